// How the Windows build starts nvidia-smi: found on PATH only (never in the
// current folder, nor through a PATH entry that names a folder relative to
// it) and started hidden, without a console window.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/windows_text.h"
#include "hosting/devices.h"
#include "hosting/fake_nvidia_smi.h"
#include "hosting/ort_lib.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kMissing = "exec: \"nvidia-smi\": executable file not found in %PATH%";

// Runs the test from another working folder for one scope.
class workingFolder {
 public:
  explicit workingFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~workingFolder() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }
  workingFolder(const workingFolder&) = delete;
  workingFolder& operator=(const workingFolder&) = delete;

 private:
  fs::path old_;
};

TEST(WindowsNvidiaSmi, FoundOnPathOnlyNeverFromTheWorkingFolder) {
  // The fake lies in a folder that is the working folder, and in its "bin".
  hostingtest::fakeNvidiaSmi smi;
  smi.behave({.banner = "CUDA Version: 12.4\r\n", .gpuTable = "0, NVIDIA T4, 15360\r\n"});
  const fs::path work = smi.bin().parent_path();
  fs::copy_file(smi.bin() / "nvidia-smi.exe", work / "nvidia-smi.exe");
  fs::copy_file(smi.bin() / "nvidia-smi.json", work / "nvidia-smi.json");
  workingFolder inWork(work);
  const std::string systemPath = "C:\\windows\\system32;C:\\windows";

  struct row {
    const char* name;
    std::string path;
    bool found;
  };
  const std::vector<row> rows = {
      {"not on PATH", systemPath, false},
      {"\".\" on PATH", ".;" + systemPath, false},
      {"a relative folder on PATH", "bin;" + systemPath, false},
      {"a folder relative to the drive's root", smi.bin().string().substr(2) + ";" + systemPath, false},
      {"the absolute folder on PATH", systemPath + ";" + smi.bin().string(), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    platform::setenv("PATH", r.path);
    auto out = hosting::systemCommandRunner()({"nvidia-smi"});
    if (r.found) {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(*out, "CUDA Version: 12.4\r\n");
      EXPECT_EQ(hosting::nvidiaGPUs(hosting::systemCommandRunner()).size(), 1u);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), kMissing);
      EXPECT_EQ(hosting::driverCUDAMajor(hosting::systemCommandRunner()), 0);
      EXPECT_TRUE(hosting::nvidiaGPUs(hosting::systemCommandRunner()).empty());
    }
  }
  // Only the start through the absolute PATH entry ran it (twice: the
  // runner's call and the GPU list), and only the copy in bin.
  EXPECT_EQ(smi.runs().size(), 2u);
  EXPECT_FALSE(fs::exists(work / "nvidia-smi.runs.jsonl")) << "the copy in the working folder was started";
}

TEST(WindowsNvidiaSmi, StartsHiddenWithoutAConsoleWindow) {
  hostingtest::fakeNvidiaSmi smi;
  smi.behave({.banner = hostingtest::smiBanner("12.4")});
  EXPECT_EQ(hosting::driverCUDAMajor(hosting::systemCommandRunner()), 12);
  const auto runs = smi.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], nlohmann::json::array());
  EXPECT_TRUE(runs[0]["showWindowFlag"].get<bool>()) << runs[0].dump();
  EXPECT_EQ(runs[0]["showWindow"].get<int>(), SW_HIDE) << runs[0].dump();
  EXPECT_FALSE(runs[0]["console"].get<bool>()) << runs[0].dump();
}

}  // namespace

/*
 * Tests how the ONNX Runtime shared library is named, found, chosen and downloaded. The tests
 * cover the per-platform table of archive names and the rules that pick a core library file in a
 * folder. GPU variant folders are chosen by a preferred name or by the CUDA major version parsed
 * from nvidia-smi, which runs through a real command runner with a size cap and a time-out.
 * Start-up puts the library's folder in front of PATH. The Download fixture serves archives from a
 * local fake server and checks the https-or-loopback address rule, the digest and each library,
 * flat extraction into runtime/cpu, and the once-per-resolver result.
 */
#include "hosting/ort_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "http/http_server.h"
#include "hosting/fake_nvidia_smi.h"
#include "hosting/runtime_check.h"
#include "hosting/test_archives.h"
#include "modelfiles/assets.h"
#include "platform/platform.h"
#include "platform/runtime_names.h"
#include "platform/signature.h"
#include "platform/system.h"
#include "support/fake_lumora.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hostingtest::archiveFormat;
using hostingtest::archiveMember;
using hostingtest::listTree;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;
using testsupport::LogCapture;
using testsupport::readAll;
using testsupport::TempDir;
using testsupport::writeAll;

// The CPU archive name for the platform the tests run on; kArchivePath is where the fake server
// serves it, matching the "/ort/" location that settings() uses.
const std::string kCpuArchive(platform::thisRuntimeNames.ortCpuArchive);
const std::string kArchivePath = "/ort/" + kCpuArchive;

// The core library's file name in this platform's release archives, the
// same library as another platform names it, and the archive format.
#ifdef _WIN32
const std::string kCoreLib = "onnxruntime.dll";
// The same library as the other platform names it; folders or archives holding only this name must
// yield no library here.
const std::string kForeignCoreLib = "libonnxruntime.so.1.26.0";
const std::string kProvidersLib = "onnxruntime_providers_shared.dll";
constexpr archiveFormat kArchiveFormat = archiveFormat::zip;
// The system runner's exact error text when nvidia-smi is not on PATH; it is also fed to
// FakeRunner as a failed answer.
const std::string kMissingProgram = "exec: \"nvidia-smi\": executable file not found in %PATH%";
#else
const std::string kCoreLib = "libonnxruntime.so.1.26.0";
const std::string kForeignCoreLib = "onnxruntime.dll";
const std::string kProvidersLib = "libonnxruntime_providers_shared.so";
constexpr archiveFormat kArchiveFormat = archiveFormat::tgz;
const std::string kMissingProgram = "exec: \"nvidia-smi\": executable file not found in $PATH";
#endif

// A path as the code under test gives it back.
std::string str(const fs::path& p) { return corvel::utf8Path(p); }

// Sets an environment variable for the test's duration (an unset one is
// put back empty).
class EnvGuard {
 public:
  // Saves the old value before setting the new one; getenv gives an unset variable as empty, so it
  // is restored as an empty value.
  EnvGuard(const char* name, const std::string& value) : name_(name), old_(platform::getenv(name)) {
    platform::setenv(name, value);
  }
  ~EnvGuard() { platform::setenv(name_, old_); }
  // Not copyable, so each guard restores its variable exactly once.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::string old_;
};

// ---------------------------------------------------------------------------
// The platform table

TEST(RuntimeNames, EachRowNamesItsPlatformsArchivesOfTheRelease) {
  EXPECT_EQ(platform::linuxRuntimeNames.ortCpuArchive, "onnxruntime-linux-x64-1.26.0.tgz");
  EXPECT_EQ(platform::windowsRuntimeNames.ortCpuArchive, "onnxruntime-win-x64-1.26.0.zip");
  for (const auto* row : {&platform::linuxRuntimeNames, &platform::windowsRuntimeNames}) {
    // Every archive of every row must carry the release version and end with that row's archive
    // suffix.
    for (std::string_view name : {row->ortCpuArchive, row->ortGpuArchive, row->ortCuda13Archive}) {
      EXPECT_NE(name.find(platform::ortVersion), std::string_view::npos) << name;
      EXPECT_TRUE(name.ends_with(row->archiveSuffix)) << name;
    }
  }
  EXPECT_EQ(platform::thisRuntimeNames.os, std::string_view(platform::osName()));
#ifdef _WIN32
  // cuda13 has its own archive; cuda12 and cuda11 both map to the plain GPU archive.
  EXPECT_EQ(platform::ortGpuArchiveFor("cuda13"), "onnxruntime-win-x64-gpu_cuda13-1.26.0.zip");
  EXPECT_EQ(platform::ortGpuArchiveFor("cuda12"), "onnxruntime-win-x64-gpu-1.26.0.zip");
  EXPECT_EQ(platform::ortGpuArchiveFor("cuda11"), "onnxruntime-win-x64-gpu-1.26.0.zip");
  // A wheel counts only when its platform tag matches this platform; on Linux an aarch64 tag and a
  // Windows tag are both refused.
  EXPECT_TRUE(platform::isPlatformWheel("nvidia_cublas_cu12-12.9.1.4-py3-none-win_amd64.whl"));
  EXPECT_FALSE(platform::isPlatformWheel("nvidia_cublas_cu12-12.9.1.4-py3-none-manylinux_2_27_x86_64.whl"));
#else
  EXPECT_EQ(platform::ortGpuArchiveFor("cuda13"), "onnxruntime-linux-x64-gpu_cuda13-1.26.0.tgz");
  EXPECT_EQ(platform::ortGpuArchiveFor("cuda12"), "onnxruntime-linux-x64-gpu-1.26.0.tgz");
  EXPECT_EQ(platform::ortGpuArchiveFor("cuda11"), "onnxruntime-linux-x64-gpu-1.26.0.tgz");
  EXPECT_TRUE(platform::isPlatformWheel("nvidia_cublas_cu12-12.9.1.4-py3-none-manylinux_2_27_x86_64.whl"));
  EXPECT_FALSE(platform::isPlatformWheel("nvidia_cublas_cu12-12.9.1.4-py3-none-manylinux_2_27_aarch64.whl"));
  EXPECT_FALSE(platform::isPlatformWheel("nvidia_cublas_cu12-12.9.1.4-py3-none-win_amd64.whl"));
#endif
  // Joined with exactly one slash, whether or not the base ends in one.
  EXPECT_EQ(hosting::releaseAddress("https://h/x", "a.tgz"), "https://h/x/a.tgz");
  EXPECT_EQ(hosting::releaseAddress("https://h/x/", "a.tgz"), "https://h/x/a.tgz");
  EXPECT_EQ(hosting::releaseAddress(platform::ortReleaseLocation, kCpuArchive),
            "https://github.com/microsoft/onnxruntime/releases/download/v1.26.0/" + kCpuArchive);
}

// ---------------------------------------------------------------------------
// Finding the core library

TEST(FindORTCoreLib, Rules) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // name, contents
    std::string linuxWant;                                   // "" = none
    std::string windowsWant;
  };
  // The rules: a zero-byte file is skipped, provider libraries never count, only this platform's
  // exact names match (case-sensitive, with a versioned .so accepted on Linux), and among several
  // matches the first in name order wins.
  const std::vector<Case> cases = {
      {"zero-byte library", {{"onnxruntime.dll", ""}, {"libonnxruntime.so", ""}}, "", ""},
      {"beside providers",
       {{"onnxruntime_providers_shared.dll", "x"},
        {"onnxruntime.dll", "x"},
        {"libonnxruntime_providers_shared.so", "x"},
        {"libonnxruntime.so", "x"}},
       "libonnxruntime.so",
       "onnxruntime.dll"},
      {"only providers",
       {{"onnxruntime_providers_shared.dll", "x"}, {"libonnxruntime_providers_cuda.so", "x"}},
       "",
       ""},
      {"versioned so", {{"libonnxruntime.so.1.26.0", "x"}}, "libonnxruntime.so.1.26.0", ""},
      {"first in name order", {{"libonnxruntime.so.1.26.0", "x"}, {"libonnxruntime.so", "x"}}, "libonnxruntime.so", ""},
      {"empty one skipped",
       {{"libonnxruntime.so", ""}, {"libonnxruntime.so.1.26.0", "x"}},
       "libonnxruntime.so.1.26.0",
       ""},
      // A folder prepared for another platform holds no core library here.
      {"windows library only", {{"onnxruntime.dll", "x"}}, "", "onnxruntime.dll"},
      {"linux library only", {{"libonnxruntime.so", "x"}}, "libonnxruntime.so", ""},
      {"macos library only", {{"libonnxruntime.1.26.0.dylib", "x"}}, "", ""},
      {"case matters", {{"OnnxRuntime.dll", "x"}, {"LIBONNXRUNTIME.so", "x"}}, "", ""},
      {"other libraries", {{"libcudnn.so.9", "x"}, {"onnxruntime.dll.bak", "x"}, {"onnxruntime.dll.so", "x"}}, "", ""},
  };
  // Each case gets a fresh folder, and the expected value is the full path of the library expected
  // on this platform, or "" when none is.
  for (const Case& c : cases) {
    TempDir dir;
    for (const auto& [name, data] : c.files) writeAll(dir.path() / name, data);
#ifdef _WIN32
    const std::string& wantName = c.windowsWant;
#else
    const std::string& wantName = c.linuxWant;
#endif
    std::string want = wantName.empty() ? "" : str(dir.path() / wantName);
    EXPECT_EQ(hosting::findORTCoreLib(dir.path()), want) << c.name;
  }
}

TEST(FindORTCoreLib, FolderThatIsNotAFile) {
  TempDir dir;
  EXPECT_EQ(hosting::findORTCoreLib(dir.path() / "missing"), "");
  fs::create_directories(dir.path() / platform::thisRuntimeNames.ortCoreLib / "x");
  // The folder is named as this platform's core library, yet only regular files are taken, so the
  // result stays empty.
  EXPECT_EQ(hosting::findORTCoreLib(dir.path()), "") << "a folder is never the core library";
}

// ---------------------------------------------------------------------------
// Variants

TEST(Variants, FromLibPath) {
  struct Case {
    std::string path;
    std::string want;
  };
  // The variant is the library's parent folder name, and only cuda12 or cuda13 count; cpu, cuda11,
  // other folders, a bare name and "" all give "".
  for (const Case& c : std::vector<Case>{
           {"/m/runtime/cuda12/libonnxruntime.so.1.26.0", "cuda12"},
           {"/m/runtime/cuda13/libonnxruntime.so", "cuda13"},
           {"/m/runtime/cpu/libonnxruntime.so", ""},
           {"/m/runtime/cuda11/libonnxruntime.so", ""},
           {"/opt/ort/lib/libonnxruntime.so", ""},
           {"libonnxruntime.so", ""},
           {"", ""},
       }) {
    EXPECT_EQ(hosting::variantFromLibPath(c.path), c.want) << c.path;
  }
}

TEST(Variants, ToTry) {
  // Below 12 nothing is tried; drivers reporting 12 and 13 both try cuda12 only, so the driver
  // never leads to cuda13.
  EXPECT_TRUE(hosting::gpuVariantsToTry(0).empty());
  EXPECT_TRUE(hosting::gpuVariantsToTry(11).empty());
  EXPECT_EQ(hosting::gpuVariantsToTry(12), std::vector<std::string>{"cuda12"});
  EXPECT_EQ(hosting::gpuVariantsToTry(13), std::vector<std::string>{"cuda12"});
}

TEST(Variants, NameValidation) {
  // Names of lowercase letters, digits, '_' and '-' pass, up to 32 characters (the 32-character
  // name passes and the 33-character one fails); dots, separators, drives, spaces, a leading dot
  // and a newline fail.
  for (std::string_view ok : std::vector<std::string_view>{"cuda12", "cuda13", "cuda11", "my_build-2",
                                                           std::string_view("abcdefghijklmnopqrstuvwxyz012345")}) {
    EXPECT_TRUE(hosting::isVariantName(ok)) << ok;
  }
  for (std::string_view bad :
       std::vector<std::string_view>{"", "..", ".", "../cpu", "cuda12/..", "a/b", "a\\b", "C:", "cuda 12", ".hidden",
                                     "cuda12\n", std::string_view("abcdefghijklmnopqrstuvwxyz0123456")}) {
    EXPECT_FALSE(hosting::isVariantName(bad)) << bad;
  }
}

// ---------------------------------------------------------------------------
// The driver's CUDA version

// A runner that answers from a script and records its calls.
struct FakeRunner {
  corvel::Result<std::string> answer = std::string();
  std::vector<std::vector<std::string>> calls;
  // The returned runner captures this, so the FakeRunner must outlive every call made through it;
  // each call records its argv and returns the scripted answer.
  hosting::commandRunner runner() {
    return [this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      return answer;
    };
  }
};

TEST(DriverCUDAMajor, ReadsTheDriverOutput) {
  struct Case {
    corvel::Result<std::string> out;
    int want;
  };
  // Both "CUDA Version:" and "CUDA UMD Version:" are read, with or without a space; an absent,
  // non-numeric or overflowing number gives 0, as does a failed run.
  const std::vector<Case> cases = {
      {"| NVIDIA-SMI 550.54.14   Driver Version: 550.54.14   CUDA Version: 12.4     |\n", 12},
      {"| NVIDIA-SMI 580.65   Driver Version: 580.65   CUDA UMD Version: 13.0 |\n", 13},
      {"CUDA Version:13.1", 13},
      {"CUDA Version: 9.2", 9},
      {"Driver Version: 550.54.14\n", 0},
      {"CUDA Version: none", 0},
      {"CUDA Version: 99999999999999999999", 0},
      {"", 0},
      {corvel::fail("exit status 9"), 0},
  };
  for (const Case& c : cases) {
    FakeRunner fake{c.out};
    EXPECT_EQ(hosting::driverCUDAMajor(fake.runner()), c.want) << (c.out ? *c.out : c.out.error().text());
    ASSERT_EQ(fake.calls.size(), 1u);
    // The version is read from a single plain nvidia-smi run with no arguments.
    EXPECT_EQ(fake.calls[0], std::vector<std::string>{"nvidia-smi"});
  }
  // An empty commandRunner cannot be called, and the result is simply 0.
  EXPECT_EQ(hosting::driverCUDAMajor(hosting::commandRunner()), 0);
}

// A fake nvidia-smi first on PATH, run through the real runner.
class FakeNvidiaSmi : public ::testing::Test {
 protected:
  hostingtest::fakeNvidiaSmi smi;
};

TEST_F(FakeNvidiaSmi, VersionFromTheProgram) {
  // The banner parses to 12; a UMD-only banner on the same fake gives 13, so the real runner
  // returns the program's output as written.
  smi.behave({.banner = hostingtest::smiBanner("12.4")});
  EXPECT_EQ(hosting::driverCUDAMajor(hosting::systemCommandRunner()), 12);
  smi.behave({.banner = "CUDA UMD Version: 13.0\n"});
  EXPECT_EQ(hosting::driverCUDAMajor(hosting::systemCommandRunner()), 13);
}

TEST_F(FakeNvidiaSmi, FailuresGiveZero) {
  struct Case {
    const char* name;
    hostingtest::smiBehaviour behaviour;  // none: no nvidia-smi at all
    bool installed;
    std::string error;
  };
  // Each case names the error text and still expects driverCUDAMajor to give 0; the cap in the
  // last case is the default of 1048576 bytes, half the 2 MiB sent.
  const std::vector<Case> cases = {
      {"missing", {}, false, kMissingProgram},
      {"non-zero exit", {.banner = "CUDA Version: 12.4\n", .exitCode = 3}, true, "exit status 3"},
      // A high exit status is still an exit status, not a signal.
      {"exit status above 128", {.banner = "CUDA Version: 12.4\n", .exitCode = 200}, true, "exit status 200"},
      {"too much output",
       {.banner = "CUDA Version: 12.4\n", .flood = 2 * 1024 * 1024},
       true,
       "nvidia-smi: more than 1048576 bytes of output"},
  };
  for (const Case& c : cases) {
    // Each case builds its own fake; when installed is false, behave is never called, so no
    // program answers.
    hostingtest::fakeNvidiaSmi own;
    if (c.installed) own.behave(c.behaviour);
    auto out = hosting::systemCommandRunner()({"nvidia-smi"});
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().text(), c.error) << c.name;
    EXPECT_EQ(hosting::driverCUDAMajor(hosting::systemCommandRunner()), 0) << c.name;
  }
}

TEST_F(FakeNvidiaSmi, OutputUpToTheCapIsWhole) {
  // The banner "CUDA Version: 12.4\n" is 19 bytes, so a flood of 1000 - 19 makes exactly 1000
  // bytes: a cap of 1000 returns it whole, and 999 refuses it.
  smi.behave({.banner = "CUDA Version: 12.4\n", .flood = 1000 - 19});
  auto out = hosting::systemCommandRunner(std::chrono::seconds(15), 1000)({"nvidia-smi"});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->size(), 1000u);
  auto over = hosting::systemCommandRunner(std::chrono::seconds(15), 999)({"nvidia-smi"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "nvidia-smi: more than 999 bytes of output");
}

TEST_F(FakeNvidiaSmi, HangingProgramIsEndedAtTheTimeOut) {
  // The output comes, but the program does not end: the time-out decides.
  smi.behave({.banner = "CUDA Version: 12.4\n", .hang = true});
  auto runner = hosting::systemCommandRunner(std::chrono::milliseconds(300));
  auto out = runner({"nvidia-smi"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "nvidia-smi: no answer within 300ms");
  EXPECT_EQ(hosting::driverCUDAMajor(runner), 0);
}

TEST_F(FakeNvidiaSmi, ProgramThatKeepsItsOutputOpenIsEnded) {
  // A child that outlives the program still holds the output open.
  smi.behave({.banner = "CUDA Version: 12.4\n", .childHoldsOutput = true});
  auto out = hosting::systemCommandRunner(std::chrono::milliseconds(300))({"nvidia-smi"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "nvidia-smi: no answer within 300ms");
}

TEST_F(FakeNvidiaSmi, ArgumentsAndOutputPassUnchanged) {
  smi.behave({});
  // The fake prints each argument in brackets, so spaces, a dollar sign, a semicolon, quotes and a
  // backslash arrive as separate, unchanged arguments with no shell in between.
  auto out = hosting::systemCommandRunner()({"nvidia-smi", "--query-gpu=index,name", "a b", "$HOME;x", "\"q\" \\"});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "[--query-gpu=index,name][a b][$HOME;x][\"q\" \\]");
}

// ---------------------------------------------------------------------------
// Choosing an installed GPU build

class ProcessGPULib : public ::testing::Test {
 protected:
  // Creates the variant's folder under gpuRuntimeDir and writes a non-empty core library, so
  // findORTCoreLib accepts it; returns the path that is expected back.
  std::string install(const std::string& variant) {
    fs::path folder = hosting::gpuRuntimeDir(dir.path(), variant);
    fs::create_directories(folder);
    writeAll(folder / kCoreLib, "ort");
    return str(folder / kCoreLib);
  }

  LogCapture log;
  TempDir dir;
};

TEST_F(ProcessGPULib, PreferredVariantIsTheOnlyFolderLookedAt) {
  std::string cuda12 = install("cuda12");
  FakeRunner driver{"CUDA Version: 12.4"};
  // With a preference, only that folder is looked at: cuda12 is installed but cuda13 is asked for,
  // so the result is empty.
  EXPECT_EQ(hosting::processGPULib(dir.path(), "cuda13", driver.runner()), "");
  std::string cuda13 = install("cuda13");
  EXPECT_EQ(hosting::processGPULib(dir.path(), "cuda13", driver.runner()), cuda13);
  std::string custom = install("cuda11");
  // A preferred cuda11 is taken even though the driver would never choose it.
  EXPECT_EQ(hosting::processGPULib(dir.path(), "cuda11", driver.runner()), custom);
  EXPECT_TRUE(driver.calls.empty()) << "the driver is not asked when a variant is preferred";
}

TEST_F(ProcessGPULib, DriverChoosesWithoutAPreference) {
  FakeRunner driver{"CUDA Version: 12.4"};
  // No preference: the 12.4 driver leads to cuda12 only, so an installed cuda13 is passed over,
  // and an 11.8 driver or a failed run chooses nothing.
  EXPECT_EQ(hosting::processGPULib(dir.path(), "", driver.runner()), "");
  install("cuda13");
  EXPECT_EQ(hosting::processGPULib(dir.path(), "", driver.runner()), "") << "cuda13 is never chosen by the driver";
  std::string cuda12 = install("cuda12");
  EXPECT_EQ(hosting::processGPULib(dir.path(), "", driver.runner()), cuda12);
  FakeRunner old{"CUDA Version: 11.8"};
  EXPECT_EQ(hosting::processGPULib(dir.path(), "", old.runner()), "");
  FakeRunner none{corvel::fail(kMissingProgram)};
  EXPECT_EQ(hosting::processGPULib(dir.path(), "", none.runner()), "");
}

// Only the other platform's library is present in both variant folders, so neither choice finds
// one; once this platform's library is in cuda12, the driver's choice succeeds.
TEST_F(ProcessGPULib, AFolderPreparedForAnotherPlatformIsNotChosen) {
  for (const char* variant : {"cuda12", "cuda13"}) {
    fs::create_directories(hosting::gpuRuntimeDir(dir.path(), variant));
    writeAll(hosting::gpuRuntimeDir(dir.path(), variant) / kForeignCoreLib, "another platform's build");
  }
  FakeRunner driver{"CUDA Version: 12.4"};
  EXPECT_EQ(hosting::processGPULib(dir.path(), "", driver.runner()), "");
  EXPECT_EQ(hosting::processGPULib(dir.path(), "cuda13", driver.runner()), "");
  std::string cuda12 = install("cuda12");
  EXPECT_EQ(hosting::processGPULib(dir.path(), "", driver.runner()), cuda12);
}

TEST_F(ProcessGPULib, InvalidPreferredVariantCountsAsEmptyAndIsLogged) {
  // A preferred variant that would climb out of the runtime folder.
  fs::create_directories(dir.path() / "runtime" / "cpu");
  writeAll(dir.path() / "runtime" / "cpu" / kCoreLib, "cpu");
  fs::create_directories(dir.path() / "elsewhere");
  writeAll(dir.path() / "elsewhere" / kCoreLib, "elsewhere");
  FakeRunner driver{"CUDA Version: 12.4"};
  // Each bad name logs one line, is treated as no preference, and leads to exactly one driver
  // query.
  for (std::string_view bad : {"../elsewhere", "..", "cuda12/../cpu", "/abs"}) {
    log.clear();
    driver.calls.clear();
    EXPECT_EQ(hosting::processGPULib(dir.path(), bad, driver.runner()), "") << bad;
    EXPECT_EQ(driver.calls.size(), 1u) << "treated as no preference: the driver decides";
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format(
                               "gpu: preferred_variant \"{}\" is not a runtime folder name; ignoring it", bad)});
  }
  std::string cuda12 = install("cuda12");
  // The same bad preference now ends in the driver's choice of the installed cuda12.
  EXPECT_EQ(hosting::processGPULib(dir.path(), "../elsewhere", driver.runner()), cuda12);
}

// ---------------------------------------------------------------------------
// The program search path

// Library paths and the PATH text as this platform writes them.
#ifdef _WIN32
const std::string kSystemPath = "C:\\Windows\\system32;C:\\Windows";
const std::string kGpuLib = "C:\\m\\runtime\\cuda12\\onnxruntime.dll";
const std::string kGpuLibDir = "C:\\m\\runtime\\cuda12";
const std::string kCpuLib = "C:\\m\\runtime\\cpu\\onnxruntime.dll";
const std::string kCpuLibDir = "C:\\m\\runtime\\cpu";
#else
const std::string kSystemPath = "/usr/bin:/bin";
const std::string kGpuLib = "/m/runtime/cuda12/libonnxruntime.so.1.26.0";
const std::string kGpuLibDir = "/m/runtime/cuda12";
const std::string kCpuLib = "/m/runtime/cpu/libonnxruntime.so";
const std::string kCpuLibDir = "/m/runtime/cpu";
#endif
// PATH's list separator on this platform, ';' on Windows and ':' elsewhere.
const char kSep = platform::thisRuntimeNames.pathListSeparator;

TEST(AddGPULibPath, PrefixesTheLibraryFolder) {
  EnvGuard path("PATH", kSystemPath);
  // An empty library path leaves PATH unchanged; otherwise the library's folder and a separator go
  // in front of the old value.
  hosting::addGPULibPath("");
  EXPECT_EQ(platform::getenv("PATH"), kSystemPath);
  hosting::addGPULibPath(kGpuLib);
  EXPECT_EQ(platform::getenv("PATH"), kGpuLibDir + kSep + kSystemPath);
}

TEST(AddGPULibPath, EmptyPathBeforeAndRelativeLibrary) {
  EnvGuard path("PATH", "");
  // An empty PATH still gets the separator after the folder.
  hosting::addGPULibPath(kCpuLib);
  EXPECT_EQ(platform::getenv("PATH"), kCpuLibDir + kSep);
  // A relative library never puts the working folder (".") on the path.
  EnvGuard again("PATH", kSystemPath);
  hosting::addGPULibPath(kCoreLib);
  // The second guard is destroyed first and restores the empty PATH, then the first guard restores
  // the original value.
  EXPECT_EQ(platform::getenv("PATH"), str(fs::current_path()) + kSep + kSystemPath);
}

// ---------------------------------------------------------------------------
// Download addresses

TEST(CheckRuntimeAddress, HttpsOrLoopbackHttpOnly) {
  struct Case {
    const char* url;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"https://github.com/microsoft/onnxruntime/releases/download/v1.26.0/x.tgz", true},
           {"HTTPS://example.com/x", true},
           {"http://127.0.0.1:8080/x.tgz", true},
           {"http://127.8.9.10/x.tgz", true},
           {"http://[::1]:8080/x.tgz", true},
           {"http://[::ffff:127.0.0.1]:8080/x.tgz", true},
           {"http://example.com/x.tgz", false},
           {"http://localhost:8080/x.tgz", false},
           {"http://10.0.0.1/x.tgz", false},
           {"http://127.0.0.1@example.com/x.tgz", false},
           {"http://128.0.0.1/x.tgz", false},
           {"ftp://127.0.0.1/x.tgz", false},
           {"file:///tmp/x.tgz", false},
           {"https:///x", false},
           {"/relative/x.tgz", false},
           {"http://127.0.0.1\\@example.com/x", false},
           {"http://127.0.0.1 /x", false},
       }) {
    auto st = hosting::checkRuntimeAddress(c.url);
    EXPECT_EQ(st.has_value(), c.ok) << c.url;
    if (!st) {
      // Each refusal quotes the address exactly as given.
      EXPECT_EQ(st.error().text(),
                fmt::format("refusing to download from {}: runtime downloads use https", corvel::goQuote(c.url)));
    }
  }
}

// ---------------------------------------------------------------------------
// Downloading the CPU runtime

// The release archive as the project publishes it for this platform: the
// real library (on Linux as a versioned file with two links to it), the
// providers library, and files that are not libraries.
const std::string& realRuntimeArchive() {
  // Built once per test program from the library at CORVEL_ORT_LIBRARY and the providers library
  // beside it; on Linux the core library is reached through two chained links, and the archive
  // holds non-library files too.
  static const std::string archive = [] {
    std::string lib = readAll(CORVEL_ORT_LIBRARY);
    std::string providers = readAll(fs::path(CORVEL_ORT_LIBRARY).parent_path() / kProvidersLib);
#ifdef _WIN32
    std::string top = "onnxruntime-win-x64-1.26.0/";
    return hostingtest::buildArchive(archiveFormat::zip,
                                     {
                                         archiveMember::dir(top),
                                         archiveMember::file(top + "VERSION_NUMBER", "1.26.0\n"),
                                         archiveMember::file(top + "include/onnxruntime_c_api.h", "/* header */\n"),
                                         archiveMember::dir(top + "lib/"),
                                         archiveMember::file(top + "lib/onnxruntime.dll", lib),
                                         archiveMember::file(top + "lib/onnxruntime.lib", "import library"),
                                         archiveMember::file(top + "lib/onnxruntime.pdb", "symbols"),
                                         archiveMember::file(top + "lib/onnxruntime_providers_shared.dll", providers),
                                         archiveMember::file(top + "lib/onnxruntime_providers_shared.lib", "import"),
                                     });
#else
    std::string top = "onnxruntime-linux-x64-1.26.0/";
    return hostingtest::buildArchive(
        archiveFormat::tgz, {
                                archiveMember::dir(top),
                                archiveMember::file(top + "VERSION_NUMBER", "1.26.0\n"),
                                archiveMember::file(top + "include/onnxruntime_c_api.h", "/* header */\n"),
                                archiveMember::dir(top + "lib/"),
                                archiveMember::symlink(top + "lib/libonnxruntime.so", "libonnxruntime.so.1"),
                                archiveMember::symlink(top + "lib/libonnxruntime.so.1", "libonnxruntime.so.1.26.0"),
                                archiveMember::file(top + "lib/libonnxruntime.so.1.26.0", lib),
                                archiveMember::file(top + "lib/libonnxruntime_providers_shared.so", providers),
                                archiveMember::file(top + "lib/pkgconfig/libonnxruntime.pc", "Name: onnxruntime\n"),
                            });
#endif
  }();
  return archive;
}

// A small archive with a stand-in core library.
std::string smallArchive(const std::string& coreName = kCoreLib) {
  // One member under ort/lib/ holding "core library"; a different coreName puts the other
  // platform's or the providers library in its place.
  return hostingtest::buildArchive(kArchiveFormat, {archiveMember::file("ort/lib/" + coreName, "core library")});
}

class Download : public ::testing::Test {
 protected:
  // The settings used by every download test: the given location, the fixture's temporary folder
  // and a 60-second time-out.
  hosting::ortLibSettings settings(const std::string& location) {
    hosting::ortLibSettings s;
    s.releaseLocation = location;
    s.fetch.tempFolder = tmp;
    s.fetch.timeout = std::chrono::seconds(60);
    // The archives here hold made-up or re-packed libraries: their
    // signatures are looked at in the Windows signature tests. This
    // stand-in records what was checked and refuses what `refuseLib` names.
    s.verifyLibrary = [this](const std::string& path) -> corvel::Status {
      // Locked because resolvers can be called from several threads at once, as in the concurrent
      // test.
      std::lock_guard lock(verifiedMu);
      const std::string name = str(fs::path(corvel::pathFromUtf8(path)).filename());
      verified.push_back(name);
      if (name == refuseLib) return corvel::fail("it is signed by \"Someone Else\", not by \"Microsoft Corporation\"");
      return corvel::ok();
    };
    return s;
  }
  // fake.url("/ort/") plus the archive name gives kArchivePath, where the tests serve their
  // archives.
  hosting::ortLibSettings settings() { return settings(fake.url("/ort/")); }

  // The temporary folder must exist before a download starts; the models folder is created too,
  // but tests may remove it.
  void SetUp() override {
    fs::create_directories(tmp);
    fs::create_directories(models);
  }

  // After any download: nothing left in the temporary folder and no staging
  // folders beside the runtime folders.
  void expectNoLeftovers() {
    EXPECT_TRUE(listTree(tmp).empty()) << "temporary archive left behind";
    std::error_code ec;
    // Every entry left under runtime must be cpu; when runtime does not exist, ec is set and the
    // loop does nothing.
    for (fs::directory_iterator it(models / "runtime", ec), end; !ec && it != end; it.increment(ec)) {
      EXPECT_EQ(it->path().filename(), "cpu") << "leftover " << it->path();
    }
  }

  TempDir dir;
  fs::path models = dir.path() / "models";
  fs::path tmp = dir.path() / "tmp";
  FakeLumora fake;
  std::vector<std::string> logs;
  hosting::logFunc log = [this](std::string_view l) { logs.emplace_back(l); };
  std::mutex verifiedMu;
  std::vector<std::string> verified;  // the libraries the stand-in checked, in order
  std::string refuseLib;
};

// What the download logs for an archive without a known digest.
std::string noDigestLine(const std::string& digest) {
  return "ocr: onnxruntime archive " + kCpuArchive + " has no known SHA-256 — " +
         (platform::kCodeSignaturesChecked ? "its libraries are signed by \"Microsoft Corporation\""
                                           : "using it unverified") +
         " (sha256 " + digest + ")";
}

TEST_F(Download, RealRuntimeIsDownloadedExtractedFoundAndLoads) {
  ASSERT_TRUE(fs::exists(CORVEL_ORT_LIBRARY))
      << "ONNX Runtime library missing at " << CORVEL_ORT_LIBRARY << ": run scripts/bootstrap.sh";
  fake.serveFile(kArchivePath, realRuntimeArchive());
  hosting::ortLibResolver resolver(settings());

  // A fresh resolver downloads, extracts and returns the core library's path under
  // models/runtime/cpu.
  auto lib = resolver.resolve(models, log);
  ASSERT_TRUE(lib) << lib.error().text();
  fs::path cpu = models / "runtime" / "cpu";
  EXPECT_EQ(*lib, str(cpu / kCoreLib));
  // Links and non-library files are dropped: cpu holds only the two libraries, flat.
  EXPECT_EQ(listTree(cpu), (std::set<std::string>{kCoreLib, kProvidersLib})) << "only library files, flat, no links";
  EXPECT_EQ(readAll(*lib), readAll(CORVEL_ORT_LIBRARY));
  ocr::sha256Hasher sha;
  sha.update(realRuntimeArchive());
  // Three log lines, in order: the download, the missing known digest (with the archive's actual
  // SHA-256), and the ready line.
  EXPECT_EQ(logs, (std::vector<std::string>{"ocr: downloading onnxruntime 1.26.0 runtime (" + kCpuArchive + ")…",
                                            noDigestLine(sha.hex()),
                                            "ocr: onnxruntime 1.26.0 runtime ready (" + kCoreLib + ")"}));
  expectNoLeftovers();

  // The library really is ONNX Runtime, of the release the program asks for.
  hostingtest::expectOrtRelease(*lib);

  // Start-up puts the chosen library's folder in front of the search path.
  EnvGuard path("PATH", "elsewhere");
  hosting::addGPULibPath(*lib);
  EXPECT_EQ(platform::getenv("PATH"), str(cpu) + platform::thisRuntimeNames.pathListSeparator + "elsewhere");

  // Once per process: a second call, even for another models folder, gets
  // the first result without a request.
  auto again = resolver.resolve(dir.path() / "other-models", log);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *lib);
  EXPECT_EQ(fake.count(kArchivePath), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / "other-models"));
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

TEST_F(Download, InstalledRuntimeIsUsedWithoutARequest) {
  fs::create_directories(models / "runtime" / "cpu");
  writeAll(models / "runtime" / "cpu" / kCoreLib, "present");
  // An existing non-empty library in runtime/cpu is returned with no log line and no request.
  auto lib = hosting::ensureORTLib(models, log, settings());
  ASSERT_TRUE(lib) << lib.error().text();
  EXPECT_EQ(*lib, str(models / "runtime" / "cpu" / kCoreLib));
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(fake.requests().empty());
}

// The runtime the installer ships beside the program comes first; a shipped
// folder without a usable core library falls through to runtime/cpu, and to
// a download when that is empty too.
TEST_F(Download, TheShippedRuntimeFolderComesFirst) {
  struct Case {
    const char* name;
    std::string shippedCore;  // "": no core library in the shipped folder
    bool installed;           // runtime/cpu holds one
    std::string want;         // "shipped", "installed" or "downloaded"
  };
  const Case cases[] = {
      {"shipped and installed", "shipped library", true, "shipped"},
      {"shipped only", "shipped library", false, "shipped"},
      {"empty shipped file", "", true, "installed"},
      {"nothing shipped or installed", "", false, "downloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir here;
    const fs::path program = here.path() / "Lumora Corvel" / "corvel.exe";
    // The shipped folder is runtime beside the program file; an empty program path gives an empty
    // folder.
    const fs::path shipped = hosting::shippedRuntimeDir(str(program));
    EXPECT_EQ(shipped, program.parent_path() / "runtime");
    fs::create_directories(shipped);
    // A zero-length shipped library counts as missing, so the empty case falls through to
    // runtime/cpu.
    writeAll(shipped / kCoreLib, c.shippedCore);
    const fs::path cpu = here.path() / "models" / "runtime" / "cpu";
    if (c.installed) {
      fs::create_directories(cpu);
      writeAll(cpu / kCoreLib, "installed library");
    }
    fake.serveFile(kArchivePath, smallArchive());
    hosting::ortLibSettings s = settings();
    s.shippedDir = shipped;
    auto lib = hosting::ensureORTLib(here.path() / "models", log, s);
    ASSERT_TRUE(lib) << lib.error().text();
    const std::string want = c.want == "shipped" ? str(shipped / kCoreLib) : str(cpu / kCoreLib);
    EXPECT_EQ(*lib, want);
    EXPECT_EQ(readAll(*lib), c.want == "shipped"     ? "shipped library"
                             : c.want == "installed" ? "installed library"
                                                     : "core library");
  }
  // The fake keeps its count across cases, so one request in total means only the last case
  // downloaded.
  EXPECT_EQ(fake.count(kArchivePath), 1u) << "only the case with nothing shipped or installed downloads";
  EXPECT_TRUE(hosting::shippedRuntimeDir("").empty());
}

TEST_F(Download, ZeroByteLibraryIsReplacedByADownload) {
  fs::path cpu = models / "runtime" / "cpu";
  fs::create_directories(cpu);
  // Both platforms' names are present but zero bytes, so neither counts as installed.
  writeAll(cpu / "onnxruntime.dll", "");
  writeAll(cpu / "libonnxruntime.so.1.26.0", "");
  fake.serveFile(kArchivePath, smallArchive());
  auto lib = hosting::ensureORTLib(models, log, settings());
  ASSERT_TRUE(lib) << lib.error().text();
  EXPECT_EQ(*lib, str(cpu / kCoreLib));
  EXPECT_EQ(readAll(*lib), "core library");
  // Only the new library remains, so the download replaces the cpu folder as a whole instead of
  // adding to it.
  EXPECT_EQ(listTree(cpu), (std::set<std::string>{kCoreLib}));
  EXPECT_EQ(fake.count(kArchivePath), 1u);
  expectNoLeftovers();
}

TEST_F(Download, AnotherPlatformsRuntimeIsNotUsed) {
  // A models folder prepared on another platform: its library is never tried,
  // this platform's runtime is downloaded in its place.
  fs::path cpu = models / "runtime" / "cpu";
  fs::create_directories(cpu);
  writeAll(cpu / kForeignCoreLib, "another platform's build");
  fake.serveFile(kArchivePath, smallArchive());
  auto lib = hosting::ensureORTLib(models, log, settings());
  ASSERT_TRUE(lib) << lib.error().text();
  EXPECT_EQ(*lib, str(cpu / kCoreLib));
  EXPECT_EQ(fake.count(kArchivePath), 1u);

  // An archive that holds only another platform's library has none for here.
  fs::remove_all(models);
  fake.serveFile(kArchivePath, smallArchive(kForeignCoreLib));
  // The archive holds only the other platform's name, so nothing is found after extracting and no
  // cpu folder is left.
  auto none = hosting::ensureORTLib(models, log, settings());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "onnxruntime lib not found after extracting " + kCpuArchive);
  EXPECT_FALSE(fs::exists(cpu));
  expectNoLeftovers();
}

TEST_F(Download, NoMemberLandsOutsideTheRuntimeFolder) {
  // Member names that climb out of the archive's folder or name another
  // place. The zip reader (Windows) refuses the archive; the Linux reader
  // takes such a library under its last name, flat in runtime/cpu, and
  // passes over names with a backslash or a drive. Either way nothing is
  // written anywhere else.
  for (const std::string& name : std::vector<std::string>{"../../outside/lib/" + kCoreLib, "/outside/lib/" + kCoreLib,
                                                          "ort/lib/../../../" + kCoreLib}) {
    SCOPED_TRACE(name);
    fs::remove_all(models);
    fake.serveFile(kArchivePath, hostingtest::buildArchive(kArchiveFormat, {archiveMember::file(name, "core")}));
    auto lib = hosting::ensureORTLib(models, log, settings());
#ifdef _WIN32
    // On Windows the whole archive is refused, and only the empty models/runtime and tmp folders
    // remain.
    ASSERT_FALSE(lib);
    EXPECT_TRUE(lib.error().text().starts_with("onnxruntime download: zip member " + corvel::goQuote(name) + ": "))
        << lib.error().text();
    EXPECT_EQ(listTree(dir.path()), (std::set<std::string>{"models/", "models/runtime/", "tmp/"}));
#else
    // On Linux the library lands flat under its last name in runtime/cpu, and nothing appears
    // outside it.
    ASSERT_TRUE(lib) << lib.error().text();
    EXPECT_EQ(listTree(dir.path()), (std::set<std::string>{"models/", "models/runtime/", "models/runtime/cpu/",
                                                           "models/runtime/cpu/" + kCoreLib, "tmp/"}));
#endif
    expectNoLeftovers();
  }
}

TEST_F(Download, NotFoundIsReportedAndKeptForTheProcess) {
  // A 404 answer becomes an error naming the status and the full address.
  fake.setDefault(kArchivePath, FakeAnswer::text(404, "404 page not found\n"));
  hosting::ortLibResolver resolver(settings());
  auto lib = resolver.resolve(models, log);
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().text(), "onnxruntime download: HTTP 404 fetching " + fake.url(kArchivePath));
  EXPECT_FALSE(fs::exists(models / "runtime" / "cpu"));
  expectNoLeftovers();

  // A failed download stays failed: same error, no new request.
  fake.serveFile(kArchivePath, smallArchive());
  // The archive is available now, but the resolver returns its first failure again without a new
  // request.
  auto again = resolver.resolve(models, log);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), lib.error().text());
  EXPECT_EQ(fake.count(kArchivePath), 1u);
}

TEST_F(Download, ArchiveProblems) {
  struct Case {
    std::string name;
    std::string archive;
    std::string want;
  };
  // Non-library files, a library outside lib/, providers only and a page that is not an archive
  // each fail with their own text and leave no cpu folder.
  std::vector<Case> cases = {
      {"no libraries",
       hostingtest::buildArchive(kArchiveFormat, {archiveMember::file("ort/lib/onnxruntime.lib", "x"),
                                                  archiveMember::file("ort/include/onnxruntime.h", "x")}),
       "onnxruntime download: no shared libs found in archive"},
      {"libraries outside lib/",
       hostingtest::buildArchive(kArchiveFormat, {archiveMember::file("ort/" + kCoreLib, "x")}),
       "onnxruntime download: no shared libs found in archive"},
      {"providers only", smallArchive(kProvidersLib), "onnxruntime lib not found after extracting " + kCpuArchive},
      {"not an archive", "<html>not found</html>",
#ifdef _WIN32
       "onnxruntime download: not a zip archive (no end of central directory)"
#else
       "onnxruntime download: open archive: Unrecognized archive format"
#endif
      },
  };
#ifndef _WIN32
  // A symbolic link is not extracted as a library, so an archive holding only a link has no
  // libraries.
  cases.push_back({"links only",
                   hostingtest::buildArchive(
                       archiveFormat::tgz, {archiveMember::symlink("ort/lib/libonnxruntime.so", "/usr/lib/libc.so.6")}),
                   "onnxruntime download: no shared libs found in archive"});
#endif
  for (const Case& c : cases) {
    fs::remove_all(models);
    fake.serveFile(kArchivePath, c.archive);
    auto lib = hosting::ensureORTLib(models, log, settings());
    ASSERT_FALSE(lib) << c.name;
    EXPECT_EQ(lib.error().text(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(models / "runtime" / "cpu")) << c.name;
    expectNoLeftovers();
  }
}

TEST_F(Download, AKnownDigestMustMatchAndTheUnpackedSizeIsCapped) {
  const std::string archive = smallArchive();
  fake.serveFile(kArchivePath, archive);
  ocr::sha256Hasher sha;
  sha.update(archive);
  const std::string digest = sha.hex();
  // No digest is known for the default archive name, so the digest checks below come only from
  // archiveSha256.
  EXPECT_EQ(platform::knownArchiveDigest(kCpuArchive), "") << "no digest of the real archive is known here";

  // A digest that differs: refused before anything is extracted.
  auto wrong = settings();
  // Sixty-four zeros never match; the mismatch is reported before extraction, naming both digests.
  wrong.archiveSha256 = std::string(64, '0');
  auto refused = hosting::ensureORTLib(models, log, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "onnxruntime download: checksum mismatch: got " + digest + ", want " + std::string(64, '0'));
  EXPECT_FALSE(fs::exists(models / "runtime" / "cpu"));
  expectNoLeftovers();

  // More than the archive may unpack: no runtime folder either.
  auto small = settings();
  // A cap of 5 bytes is below the 12-byte "core library" member, so extraction stops and names the
  // member.
  small.fetch.unpack.maxBytes = 5;
  auto over = hosting::ensureORTLib(models, log, small);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "onnxruntime download: archive unpacks to more than 5 bytes (at member \"ort/lib/" + kCoreLib + "\")");
  EXPECT_FALSE(fs::exists(models / "runtime" / "cpu"));
  expectNoLeftovers();

  // The matching digest (any letter case): used, and not called unverified.
  logs.clear();
  auto right = settings();
  // The digest is given in upper case and still matches, so the comparison ignores letter case.
  for (char c : digest) right.archiveSha256 += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto lib = hosting::ensureORTLib(models, log, right);
  ASSERT_TRUE(lib) << lib.error().text();
  EXPECT_EQ(readAll(*lib), "core library");
  for (const auto& l : logs) EXPECT_EQ(l.find("unverified"), std::string::npos) << l;
  // With a matching digest there is no digest warning: only the download line and the ready line
  // are logged.
  EXPECT_EQ(logs.size(), 2u);
}

// Every library of a download is checked (after the archive's digest)
// before the runtime folder is put in place; one refused library refuses
// the download, and nothing of it stays.
TEST_F(Download, EveryLibraryIsCheckedBeforeTheRuntimeIsInstalled) {
  const std::string archive =
      hostingtest::buildArchive(kArchiveFormat, {archiveMember::file("ort/lib/" + kCoreLib, "core library"),
                                                 archiveMember::file("ort/lib/" + kProvidersLib, "providers library")});
  fake.serveFile(kArchivePath, archive);
  // Checked in name order (the core library's name sorts first); a refusal
  // ends the checks.
  const std::vector<std::string> both = {kCoreLib, kProvidersLib};
  struct Case {
    std::string name;
    std::string refuse;       // the library the check refuses
    std::string wrongDigest;  // a known digest that does not match
    std::string error;        // "" when the runtime is installed
    std::vector<std::string> checked;
  };
  const std::vector<Case> cases = {
      {"the core library refused",
       kCoreLib,
       "",
       "onnxruntime download: " + kCoreLib +
           " was refused: it is signed by \"Someone Else\", not by \"Microsoft Corporation\"",
       {kCoreLib}},
      {"a provider library refused", kProvidersLib, "",
       "onnxruntime download: " + kProvidersLib +
           " was refused: it is signed by \"Someone Else\", not by \"Microsoft Corporation\"",
       both},
      {"the digest is looked at first", kCoreLib, std::string(64, 'a'), "*checksum mismatch", {}},
      {"every library accepted", "", "", "", both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models);
    verified.clear();
    refuseLib = c.refuse;
    auto s = settings();
    s.archiveSha256 = c.wrongDigest;
    auto lib = hosting::ensureORTLib(models, log, s);
    if (c.error.empty()) {
      ASSERT_TRUE(lib) << lib.error().text();
      EXPECT_EQ(listTree(models / "runtime" / "cpu"), (std::set<std::string>{kCoreLib, kProvidersLib}));
    } else {
      ASSERT_FALSE(lib);
      if (c.error.starts_with('*')) {
        EXPECT_NE(lib.error().text().find(c.error.substr(1)), std::string::npos) << lib.error().text();
      } else {
        EXPECT_EQ(lib.error().text(), c.error);
      }
      EXPECT_FALSE(fs::exists(models / "runtime" / "cpu"));
    }
    EXPECT_EQ(verified, c.checked);
    expectNoLeftovers();
  }
}

TEST_F(Download, InterruptedDownloadLeavesNoRuntime) {
  // A server that promises the whole archive and closes the connection half
  // way through it.
  const std::string archive = smallArchive() + std::string(1 << 20, 'x');
  corvel::http::Server server([&](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
    res.set_content_provider(archive.size(), "application/octet-stream",
                             [&](std::size_t offset, std::size_t, corvel::http::DataSink& sink) {
                               // Once the offset reaches half the declared size, returning false
                               // ends the response early even though the full length was promised.
                               if (offset >= archive.size() / 2) return false;
                               return sink.write(archive.data() + offset, archive.size() / 2 - offset);
                             });
  });
  auto port = server.bind("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().text();
  std::jthread serving([&] { (void)server.serve(); });

  auto lib = hosting::ensureORTLib(models, log, settings(fmt::format("http://127.0.0.1:{}/ort", *port)));
  server.stop();
  ASSERT_FALSE(lib);
  EXPECT_TRUE(lib.error().text().starts_with("onnxruntime download: Get \"http://127.0.0.1:")) << lib.error().text();
  EXPECT_FALSE(fs::exists(models / "runtime" / "cpu"));
  expectNoLeftovers();
  // Only the download line: the ready line is never logged for a failed transfer.
  EXPECT_EQ(logs.size(), 1u) << "no ready line";
}

TEST_F(Download, LeftoversOfAnEarlierProcessAreRemoved) {
  // The staging folder of an earlier run is removed by the next download, while other variant
  // folders such as cuda12 stay.
  fs::create_directories(models / "runtime" / ".cpu-staging-abc123");
  writeAll(models / "runtime" / ".cpu-staging-abc123" / kCoreLib, "half");
  fs::create_directories(models / "runtime" / "cuda12");
  fake.serveFile(kArchivePath, smallArchive());
  auto lib = hosting::ensureORTLib(models, log, settings());
  ASSERT_TRUE(lib) << lib.error().text();
  EXPECT_EQ(listTree(models / "runtime"), (std::set<std::string>{"cpu/", "cpu/" + kCoreLib, "cuda12/"}));
}

TEST_F(Download, RedirectsAreCheckedHopByHop) {
  fake.serveFile("/files/ort.tgz", smallArchive());
  // A 302 to another loopback path is followed, and the archive behind it is installed.
  fake.redirect(kArchivePath, 302, fake.url("/files/ort.tgz"));
  auto lib = hosting::ensureORTLib(models, log, settings());
  ASSERT_TRUE(lib) << lib.error().text();
  EXPECT_EQ(readAll(*lib), "core library");

  // Plain http elsewhere is refused by the download's own rule, other schemes
  // by the client; neither is contacted.
  struct Case {
    std::string location;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://example.invalid/ort.tgz",
            "refusing to download from \"http://example.invalid/ort.tgz\": runtime downloads use https"},
           {"ftp://127.0.0.1/ort.tgz", "unsupported protocol scheme \"ftp\""},
           {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
       }) {
    fs::remove_all(models);
    fake.redirect(kArchivePath, 302, c.location);
    auto refused = hosting::ensureORTLib(models, log, settings());
    ASSERT_FALSE(refused) << c.location;
    // Each hop is checked: plain http to a non-loopback host fails the download's own rule, while
    // ftp and file fail the client's scheme check.
    EXPECT_EQ(refused.error().text(), fmt::format("onnxruntime download: Get \"{}\": {}", c.location, c.want));
    EXPECT_FALSE(fs::exists(models / "runtime" / "cpu"));
    expectNoLeftovers();
  }
}

TEST_F(Download, PlainHttpElsewhereIsNeverContacted) {
  // The configured address itself is checked before any request, so the refusal names the full
  // archive address.
  auto lib = hosting::ensureORTLib(models, log, settings("http://example.invalid/ort/"));
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().text(), fmt::format("onnxruntime download: refusing to download from "
                                            "\"http://example.invalid/ort/{}\": runtime downloads use https",
                                            kCpuArchive));
  EXPECT_FALSE(fs::exists(models / "runtime" / "cpu"));
  expectNoLeftovers();
}

TEST_F(Download, ConcurrentCallersShareOneDownload) {
  fake.serveFile(kArchivePath, smallArchive());
  hosting::ortLibResolver resolver(settings());
  // Seeded with a failure so that a caller that never stores its result fails the checks below.
  std::vector<corvel::Result<std::string>> results(4, corvel::fail("not run"));
  {
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // Four callers and two models folders; each thread writes only its own slot, and the
      // jthreads join at the end of the block before the results are read.
      callers.emplace_back([&, i] { results[i] = resolver.resolve(i == 0 ? models : dir.path() / "m2", {}); });
    }
  }
  ASSERT_TRUE(results[0]) << results[0].error().text();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, *results[0]);
  }
  // The callers share a single request and the same path.
  EXPECT_EQ(fake.count(kArchivePath), 1u);
}

}  // namespace

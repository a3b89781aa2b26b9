/*
 * Tests how the hosting layer finds compute devices. It covers parsing nvidia-smi's GPU table, the
 * fallback to an NVIDIA device file, the fixed CUDA runtime part sizes, the CPU name taken from
 * the process's processor affinity, whether a provider's runtime folder is ready, and the final
 * device list written as JSON. Most tests use fakeSmi, a scripted command runner that records each
 * argv it is given. The last tests put a fake nvidia-smi program first on PATH and use the real
 * system runner. The expected JSON fixes the field order and puts GPUs first and the CPU last.
 */
#include "hosting/devices.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "hosting/fake_nvidia_smi.h"
#include "platform/runtime_names.h"
#include "support/temp_dir.h"

namespace hosting {
namespace {
namespace fs = std::filesystem;

// The GPU query must arrive as exactly three arguments, nvidia-smi then this then the csv format
// flag, in that order. Any other argv makes the fake fail.
const char* const kGPUQuery = "--query-gpu=index,name,memory.total";

// A fake nvidia-smi: the GPU query answers `table`, the bare call the banner
// of `cudaVersion`. Every call is recorded.
struct fakeSmi {
  std::string table;
  std::string cudaVersion = "12.4";
  std::vector<std::vector<std::string>> calls;

  commandRunner runner() {
    // The lambda captures `this`, so the fakeSmi must outlive every runner made from it. Every
    // runner made from one fakeSmi appends to the same `calls`.
    return [this](const std::vector<std::string>& argv) -> corvel::Result<std::string> {
      calls.push_back(argv);
      if (argv.empty() || argv[0] != "nvidia-smi") return corvel::fail("exec: not found");
      // A bare "nvidia-smi" gets the banner built from `cudaVersion`. Tests change that field
      // between calls to see how readiness follows the reported CUDA version.
      if (argv.size() == 1) return hostingtest::smiBanner(cudaVersion);
      if (argv.size() == 3 && argv[1] == kGPUQuery && argv[2] == "--format=csv,noheader,nounits") return table;
      return corvel::fail("unexpected arguments");
    };
  }
};

// Each row holds index, name and total memory in MB, with no header and no units.
const char* const kTwoGPUs = "0, NVIDIA GeForce RTX 4090, 24564\n1, NVIDIA T4, 15360\n";

// The core library of this platform's build of ONNX Runtime.
void placeCoreLib(const fs::path& folder) {
  fs::create_directories(folder);
  // The readiness checks in these tests accept any contents here; a file with another library's
  // name does not count, as the directml steps below show.
  testsupport::writeAll(folder / platform::thisRuntimeNames.ortCoreLib, "library");
}

// A probe without the device-file fallback, so that the machine running the
// tests does not leak into them.
deviceProbe probeWith(commandRunner run) { return deviceProbe{std::move(run), ""}; }

// On a writer failure this returns the error text in angle brackets. A broken serialisation then
// shows up as a readable mismatch in EXPECT_EQ.
std::string devicesJson(const std::vector<models::AIMachineDevice>& devices) {
  corvel::json::Writer w;
  w.beginArray();
  for (const auto& d : devices) d.writeJson(w);
  w.endArray();
  auto text = std::move(w).finish();
  return text ? *text : "<" + text.error().text() + ">";
}

TEST(NvidiaGPUsTest, ParsesTheQueryTable) {
  struct tc {
    const char* name;
    std::string output;
    std::vector<detectedGPU> want;
  };
  // The cases pin the parsing rules. Lines are trimmed and split on commas, and a line with fewer
  // than two fields is skipped. A missing or unreadable memory field gives 0. A comma in the name
  // shifts the fields, so "Tesla, Special, 16384" reads "Special" as the memory and gets 0.
  // Indexes parse the same way: "x" and the overflowing 99999999999 give 0, "+4" gives 4, and "-1"
  // memory is kept as -1.
  const std::vector<tc> cases = {
      {"two gpus", kTwoGPUs, {{0, "NVIDIA GeForce RTX 4090", 24564, "cuda"}, {1, "NVIDIA T4", 15360, "cuda"}}},
      {"carriage returns and blank lines",
       "\r\n  0, A100 ,40960\r\n\r\n\n 3 , L4, 23034 \r\n\n",
       {{0, "A100", 40960, "cuda"}, {3, "L4", 23034, "cuda"}}},
      {"memory not available", "0, NVIDIA GeForce GTX 1050, [N/A]", {{0, "NVIDIA GeForce GTX 1050", 0, "cuda"}}},
      {"two fields", "2, Quadro P400", {{2, "Quadro P400", 0, "cuda"}}},
      {"one field is skipped", "No devices were found\n1, T4, 15360", {{1, "T4", 15360, "cuda"}}},
      {"comma in the name cuts it", "0, Tesla, Special, 16384", {{0, "Tesla", 0, "cuda"}}},
      {"unreadable numbers are 0",
       "x, GPU, 12.5\n+4, GPU, -1\n99999999999, GPU, 0x10",
       {{0, "GPU", 0, "cuda"}, {4, "GPU", -1, "cuda"}, {0, "GPU", 0, "cuda"}}},
      {"empty output", "", {}},
      {"white space only", " \r\n\t\n", {}},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(parseNvidiaGPUs(c.output), c.want) << c.name;
  }
}

TEST(NvidiaGPUsTest, RunsTheQueryAndGivesNothingWhenItFails) {
  fakeSmi smi{kTwoGPUs};
  EXPECT_EQ(nvidiaGPUs(smi.runner()).size(), 2u);
  ASSERT_EQ(smi.calls.size(), 1u);
  EXPECT_EQ(smi.calls[0], (std::vector<std::string>{"nvidia-smi", kGPUQuery, "--format=csv,noheader,nounits"}));

  // A runner that fails yields an empty list rather than an error.
  EXPECT_TRUE(nvidiaGPUs([](const std::vector<std::string>&) -> corvel::Result<std::string> {
                return corvel::fail("exit status 9");
              }).empty());
  // A default-constructed, empty commandRunner is accepted and also gives no GPUs.
  EXPECT_TRUE(nvidiaGPUs(commandRunner{}).empty());
}

// The device file only has to exist, so an empty file is written. It is used only when nvidia-smi
// gives no rows or cannot run, and then yields one placeholder GPU at index 0 with 0 MB.
TEST(DetectGPUsTest, FallsBackToTheDeviceFile) {
  testsupport::TempDir dir;
  const std::string deviceFile = dir.str("nvidia0");
  testsupport::writeAll(deviceFile, "");
  fakeSmi listed{kTwoGPUs};
  fakeSmi none{""};

  // nvidia-smi's list wins over the device file.
  EXPECT_EQ(detectGPUs({listed.runner(), deviceFile}).size(), 2u);
  EXPECT_EQ(detectGPUs({none.runner(), deviceFile}), (std::vector<detectedGPU>{{0, "NVIDIA GPU", 0, "cuda"}}));
  EXPECT_EQ(detectGPUs({commandRunner{}, deviceFile}), (std::vector<detectedGPU>{{0, "NVIDIA GPU", 0, "cuda"}}));
  // A missing file or an empty path gives no fallback GPU, which is why probeWith passes "".
  EXPECT_TRUE(detectGPUs({none.runner(), dir.str("missing")}).empty());
  EXPECT_TRUE(detectGPUs({none.runner(), ""}).empty());
}

// The nine sizes sum to 215+20+600+1000+95+180+250+60+30 = 2450. Only "cuda" has parts; every
// other provider, including an empty one, totals 0.
TEST(RuntimePartsTest, CudaHasNinePartsOf2450MB) {
  const auto& parts = runtimeParts();
  ASSERT_EQ(parts.size(), 1u);
  auto it = parts.find("cuda");
  ASSERT_NE(it, parts.end());
  std::vector<std::pair<std::string, int>> got;
  for (const runtimePart& p : it->second) got.emplace_back(p.label, p.sizeMB);
  const std::vector<std::pair<std::string, int>> want = {
      {"ONNX Runtime (CUDA)", 215},
      {"CUDA runtime", 20},
      {"cuBLAS", 600},
      {"cuDNN", 1000},
      {"cuRAND", 95},
      {"cuFFT", 180},
      {"cuSPARSE", 250},
      {"NVRTC (JIT)", 60},
      {"nvJitLink", 30},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(gpuRuntimeTotalMB("cuda"), 2450);
  EXPECT_EQ(gpuRuntimeTotalMB("cpu"), 0);
  EXPECT_EQ(gpuRuntimeTotalMB("directml"), 0);
  EXPECT_EQ(gpuRuntimeTotalMB(""), 0);
}

#ifndef _WIN32
// cpuName() in a forked child limited to the first `count` processors of this
// process; "" when the limit cannot be set.
std::string cpuNameLimitedTo(int count) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return "";
  cpu_set_t limited;
  CPU_ZERO(&limited);
  int taken = 0;
  // This takes the lowest-numbered `count` processors this process may use. If fewer are allowed,
  // it gives "" so the caller can tell that the limit was not applied.
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &limited);
      ++taken;
    }
  }
  if (taken < count) return "";

  int fds[2];
  if (::pipe(fds) != 0) return "";
  // The affinity change is made in a forked child so that the test process keeps all its
  // processors. The child returns the name through the pipe and leaves with _exit, which skips the
  // exit handlers of the copied process.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::sched_setaffinity(0, sizeof limited, &limited) != 0) ::_exit(1);
    std::string name = cpuName();
    ssize_t n = ::write(fds[1], name.data(), name.size());
    ::_exit(n == static_cast<ssize_t>(name.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  // Reading ends at EOF only because the parent closed its own write end just above. The child's
  // end closes when it exits.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // If fork failed, the read above saw EOF at once, since no write end was open, and this returns
  // "". A child that could not set affinity or write the whole name exits with 1 and also gives
  // "".
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return out;
}

TEST(CpuNameTest, CountsTheProcessorsThisProcessMayUse) {
  if (logicalProcessors() < 2) GTEST_SKIP() << "needs two processors";
  EXPECT_EQ(cpuNameLimitedTo(2), "CPU (2 cores)");
  // The count comes from the affinity mask, not the machine. There is no singular form, so one
  // processor reads "1 cores".
  EXPECT_EQ(cpuNameLimitedTo(1), "CPU (1 cores)");
  EXPECT_EQ(cpuName(), fmt::format("CPU ({} cores)", logicalProcessors()));
}
#endif

TEST(GPURuntimeReadyTest, FollowsTheProvidersRuntimeFolder) {
  testsupport::TempDir models;
  fakeSmi smi{kTwoGPUs};

  // Providers that need no runtime download.
  for (const char* p : {"", "cpu", "coreml"}) EXPECT_TRUE(gpuRuntimeReady(models.str(), p, smi.runner())) << p;

  // Without any runtime folder, both GPU providers are not ready; "", cpu and coreml need none.
  EXPECT_FALSE(gpuRuntimeReady(models.str(), "cuda", smi.runner()));
  EXPECT_FALSE(gpuRuntimeReady(models.str(), "directml", smi.runner()));

  // A GPU build installed only for CUDA 13 is not the one this process uses.
  placeCoreLib(models.path() / "runtime" / "cuda13");
  // For cuda only runtime/cuda12 is looked at, so a cuda13 folder alone leaves it not ready.
  EXPECT_FALSE(gpuRuntimeReady(models.str(), "cuda", smi.runner()));

  placeCoreLib(models.path() / "runtime" / "cuda12");
  EXPECT_TRUE(gpuRuntimeReady(models.str(), "cuda", smi.runner()));
  smi.cudaVersion = "11.8";
  // With the driver reporting 11.8, the installed cuda12 build no longer counts. A runner that
  // cannot run at all also gives not ready.
  EXPECT_FALSE(gpuRuntimeReady(models.str(), "cuda", smi.runner()));
  EXPECT_FALSE(gpuRuntimeReady(models.str(), "cuda", commandRunner{}));

  // Any other provider reads its own folder; a folder without a core library
  // does not count.
  fs::create_directories(models.path() / "runtime" / "directml");
  testsupport::writeAll(models.path() / "runtime" / "directml" / "libonnxruntime_providers_shared.so", "ELF");
  // The shared providers library alone is not enough; readiness needs the core library named by
  // platform::thisRuntimeNames.
  EXPECT_FALSE(gpuRuntimeReady(models.str(), "directml", smi.runner()));
  placeCoreLib(models.path() / "runtime" / "directml");
  EXPECT_TRUE(gpuRuntimeReady(models.str(), "directml", smi.runner()));
}

TEST(DetectDevicesTest, TwoGPUsThenTheCPU) {
  testsupport::TempDir models;
  fakeSmi smi{kTwoGPUs};
  const std::string cpu = cpuName();

  struct tc {
    const char* name;
    std::string cudaVersion;
    bool installed;
    bool wantReady;
    int wantMB;
  };
  // runtime_mb is the 2450 MB download when not ready and 0 when ready. A 13.0 driver still
  // accepts the cuda12 folder, while 11.8 does not.
  const std::vector<tc> cases = {
      {"CUDA 12.4, runtime missing", "12.4", false, false, 2450},
      {"CUDA 12.4, runtime installed", "12.4", true, true, 0},
      {"CUDA 13.0, runtime installed", "13.0", true, true, 0},
      {"CUDA 11.8, runtime installed", "11.8", true, false, 2450},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error_code overload keeps the first case, where no runtime folder exists yet, from
    // throwing. Every case starts with no runtime installed.
    fs::remove_all(models.path() / "runtime", ec);
    if (c.installed) placeCoreLib(models.path() / "runtime" / "cuda12");
    smi.cudaVersion = c.cudaVersion;

    const std::vector<models::AIMachineDevice> got = detectDevices(models.str(), probeWith(smi.runner()));
    // The list is both GPUs, each with the same readiness, followed by the CPU. The CPU is index
    // 0, provider cpu, and always ready.
    ASSERT_EQ(got.size(), 3u);
    const std::string ready = c.wantReady ? "true" : "false";
    const std::string mb = std::to_string(c.wantMB);
    EXPECT_EQ(devicesJson(got),
              "[{\"index\":0,\"name\":\"NVIDIA GeForce RTX 4090\",\"vram_mb\":24564,\"provider\":\"cuda\","
              "\"kind\":\"gpu\",\"runtime_ready\":" +
                  ready + ",\"runtime_mb\":" + mb +
                  "},"
                  "{\"index\":1,\"name\":\"NVIDIA T4\",\"vram_mb\":15360,\"provider\":\"cuda\","
                  "\"kind\":\"gpu\",\"runtime_ready\":" +
                  ready + ",\"runtime_mb\":" + mb +
                  "},"
                  "{\"index\":0,\"name\":\"" +
                  cpu +
                  "\",\"vram_mb\":0,\"provider\":\"cpu\","
                  "\"kind\":\"cpu\",\"runtime_ready\":true,\"runtime_mb\":0}]");
  }
}

TEST(DetectDevicesTest, WithoutNvidiaSmiOnlyTheCPU) {
  testsupport::TempDir models;
  placeCoreLib(models.path() / "runtime" / "cuda12");
  const auto notFound = [](const std::vector<std::string>&) -> corvel::Result<std::string> {
    return corvel::fail("exec: \"nvidia-smi\": executable file not found in $PATH");
  };
  // Even with cuda12 installed, both a runner that fails and an empty runner leave only the CPU.
  for (const commandRunner& run : {commandRunner{notFound}, commandRunner{}}) {
    const std::vector<models::AIMachineDevice> got = detectDevices(models.str(), probeWith(run));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(devicesJson(got), "[{\"index\":0,\"name\":\"" + cpuName() +
                                    "\",\"vram_mb\":0,\"provider\":\"cpu\",\"kind\":\"cpu\","
                                    "\"runtime_ready\":true,\"runtime_mb\":0}]");
  }
}

TEST(DetectDevicesTest, DeviceFileFallbackWithoutTheRuntime) {
  testsupport::TempDir dir;
  testsupport::writeAll(dir.path() / "nvidia0", "");
  const std::vector<models::AIMachineDevice> got =
      detectDevices(dir.str("models"), deviceProbe{commandRunner{}, dir.str("nvidia0")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "NVIDIA GPU");
  EXPECT_EQ(got[0].Kind, "gpu");
  EXPECT_EQ(got[0].Provider, "cuda");
  EXPECT_FALSE(got[0].RuntimeReady);
  EXPECT_EQ(got[0].RuntimeMb, 2450);
  EXPECT_EQ(got[1].Kind, "cpu");
}

// The real runner against a fake nvidia-smi first on PATH.
TEST(DetectDevicesTest, RunsNvidiaSmiFromThePath) {
  hostingtest::fakeNvidiaSmi smi;
  // CRLF line ends and the T4's "[N/A]" memory go through the real process output; the T4 ends up
  // with vram_mb 0.
  smi.behave({.banner = hostingtest::smiBanner("12.4"),
              .gpuTable = "0, NVIDIA GeForce RTX 4090, 24564\r\n1, NVIDIA T4, [N/A]\r\n"});
  testsupport::TempDir dir;
  placeCoreLib(dir.path() / "models" / "runtime" / "cuda12");

  const std::vector<models::AIMachineDevice> got =
      detectDevices(dir.path() / "models", probeWith(systemCommandRunner()));
  EXPECT_EQ(devicesJson(got),
            "[{\"index\":0,\"name\":\"NVIDIA GeForce RTX 4090\",\"vram_mb\":24564,\"provider\":\"cuda\","
            "\"kind\":\"gpu\",\"runtime_ready\":true,\"runtime_mb\":0},"
            "{\"index\":1,\"name\":\"NVIDIA T4\",\"vram_mb\":0,\"provider\":\"cuda\","
            "\"kind\":\"gpu\",\"runtime_ready\":true,\"runtime_mb\":0},"
            "{\"index\":0,\"name\":\"" +
                cpuName() +
                "\",\"vram_mb\":0,\"provider\":\"cpu\","
                "\"kind\":\"cpu\",\"runtime_ready\":true,\"runtime_mb\":0}]");
}

// Whatever goes wrong with the real program, the list is the CPU alone.
TEST(DetectDevicesTest, AFailingNvidiaSmiListsOnlyTheCPU) {
  const std::string table = "0, NVIDIA T4, 15360\n";
  struct tc {
    const char* name;
    bool installed;
    hostingtest::smiBehaviour behaviour;
  };
  // "missing" installs no fake, so nvidia-smi is not found. "too much output" floods
  // std::size_t{2} << 20 = 2097152 bytes. The hanging and output-holding cases run against the
  // 1500 ms limit given to the runner below.
  const std::vector<tc> cases = {
      {"missing", false, {}},
      {"non-zero exit", true, {.banner = hostingtest::smiBanner("12.4"), .gpuTable = table, .exitCode = 9}},
      {"garbage", true, {.banner = "\x01\x02 no version", .gpuTable = "No devices were found\n\xff\xfe\n"}},
      {"too much output",
       true,
       {.banner = hostingtest::smiBanner("12.4"), .gpuTable = table, .flood = std::size_t{2} << 20}},
      {"hangs", true, {.banner = hostingtest::smiBanner("12.4"), .gpuTable = table, .hang = true}},
      {"leaves a child holding its output",
       true,
       {.banner = hostingtest::smiBanner("12.4"), .gpuTable = table, .childHoldsOutput = true}},
  };
  testsupport::TempDir dir;
  placeCoreLib(dir.path() / "models" / "runtime" / "cuda12");
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    hostingtest::fakeNvidiaSmi smi;
    if (c.installed) smi.behave(c.behaviour);
    const std::vector<models::AIMachineDevice> got =
        detectDevices(dir.path() / "models", probeWith(systemCommandRunner(std::chrono::milliseconds(1500))));
    // Printing the JSON on failure shows which extra devices a bad case produced.
    ASSERT_EQ(got.size(), 1u) << devicesJson(got);
    EXPECT_EQ(got[0].Kind, "cpu");
    EXPECT_EQ(got[0].Name, cpuName());
  }
}

}  // namespace
}  // namespace hosting

#include "hosting/gpu_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "hosting/test_archives.h"
#include "modelfiles/assets.h"
#include "platform/runtime_names.h"
#include "support/digest.h"
#include "support/fake_lumora.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hostingtest::archiveFormat;
using hostingtest::archiveMember;
using hostingtest::listTree;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;
using testsupport::readAll;
using testsupport::sha256Of;
using testsupport::TempDir;
using testsupport::writeAll;

// The platform's download forms: the release archive's format, the names of
// the libraries it and the CUDA packages hold, and the platform words of a
// package file for this platform and for another one.
#ifdef _WIN32
constexpr archiveFormat kArchiveFormat = archiveFormat::zip;
constexpr std::string_view kCoreLib = "onnxruntime.dll";
constexpr std::string_view kCudaProvider = "onnxruntime_providers_cuda.dll";
constexpr std::string_view kThisPlatform = "win_amd64";
constexpr std::string_view kThisPlatformWords = "win_amd64";
constexpr std::string_view kOtherPlatform = "manylinux2014_x86_64";
std::string cudaLibName(const std::string& mod) { return fmt::format("{}64_12.dll", mod); }
std::string cudaLibMember(const std::string& mod) { return fmt::format("nvidia/{}/bin/{}", mod, cudaLibName(mod)); }
#else
constexpr archiveFormat kArchiveFormat = archiveFormat::tgz;
constexpr std::string_view kCoreLib = "libonnxruntime.so.1.26.0";
constexpr std::string_view kCudaProvider = "libonnxruntime_providers_cuda.so";
constexpr std::string_view kThisPlatform = "manylinux2014_x86_64";
constexpr std::string_view kThisPlatformWords = "manylinux x86_64";
constexpr std::string_view kOtherPlatform = "win_amd64";
std::string cudaLibName(const std::string& mod) { return fmt::format("lib{}.so.12", mod); }
std::string cudaLibMember(const std::string& mod) { return fmt::format("nvidia/{}/lib/{}", mod, cudaLibName(mod)); }
#endif

TEST(CudaPackages, NamesLabelsAndSuffixes) {
  EXPECT_EQ(hosting::cudaPackageSuffix("cuda13"), "cu13");
  EXPECT_EQ(hosting::cudaPackageSuffix("cuda12"), "cu12");
  EXPECT_EQ(hosting::cudaPackageSuffix("cuda11"), "cu12");
  EXPECT_EQ(hosting::cudaWheels("cu12"),
            (std::vector<std::string>{"nvidia-cuda-runtime-cu12", "nvidia-cublas-cu12", "nvidia-cudnn-cu12",
                                      "nvidia-curand-cu12", "nvidia-cufft-cu12", "nvidia-cusparse-cu12",
                                      "nvidia-cuda-nvrtc-cu12", "nvidia-nvjitlink-cu12"}));
  std::vector<std::string> labels;
  for (const auto& p : hosting::cudaWheels("cu13")) labels.push_back(hosting::cudaLabel(p));
  EXPECT_EQ(labels, (std::vector<std::string>{"cuda-runtime", "cublas", "cudnn", "curand", "cufft", "cusparse",
                                              "cuda-nvrtc", "nvjitlink"}));
  EXPECT_EQ(hosting::cudaLabel("cublas"), "cublas");
  EXPECT_EQ(hosting::cudaLabel("nvidia-x-cu11"), "x-cu11");
}

TEST(GpuInstallSettings, TheEnvironmentReplacesTheAddressesOnlyWithSafeOnes) {
  const hosting::gpuInstallSettings builtIn;
  struct row {
    std::string value;
    bool taken;
  };
  const std::vector<row> rows = {
      {"", false},
      {"https://mirror.example/ort/", true},
      {"http://127.0.0.1:8080/ort", true},
      {"http://[::1]:8080", true},
      {"http://mirror.example/ort/", false},
      {"http://localhost:8080/", false},
      {"file:///tmp/ort/", false},
      {"https://mirror.example/ort/ x", false},
      {"mirror.example", false},
      {"https://user:secret@mirror.example/ort/", false},
      {"https://token@127.0.0.1/", false},
  };
  for (const row& r : rows) {
    for (const char* name : {hosting::ortReleaseURLEnv, hosting::pypiURLEnv}) {
      std::vector<std::string> lines;
      auto settings = hosting::gpuInstallSettingsFromEnv(
          [&](const char* asked) { return std::string(asked) == name ? r.value : std::string(); },
          [&](std::string_view line) { lines.emplace_back(line); });
      const bool release = std::string(name) == hosting::ortReleaseURLEnv;
      const std::string& changed = release ? settings.releaseLocation : settings.packageIndex;
      const std::string& kept = release ? settings.packageIndex : settings.releaseLocation;
      EXPECT_EQ(changed, r.taken ? r.value : (release ? builtIn.releaseLocation : builtIn.packageIndex))
          << name << "=" << r.value;
      EXPECT_EQ(kept, release ? builtIn.packageIndex : builtIn.releaseLocation) << name << "=" << r.value;
      if (r.value.empty()) {
        EXPECT_TRUE(lines.empty());
        continue;
      }
      ASSERT_EQ(lines.size(), 1u) << name << "=" << r.value;
      const bool credentials = r.value.find('@') != std::string::npos;
      const std::string want =
          r.taken       ? fmt::format("gpu: using {} from {}", r.value, name)
          : credentials ? fmt::format("gpu: ignoring {}: an address with a user name or password is not accepted", name)
                        : fmt::format("gpu: ignoring {}: refusing to download from", name);
      EXPECT_TRUE(lines[0].starts_with(want)) << lines[0];
      if (credentials) {
        EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
      }
    }
  }
}

// A fake package index and release location on loopback: the GPU archive,
// and for each package an index document naming one wheel for this platform
// (after entries that must be passed over) with its published digest.
class GpuInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp);
    fs::create_directories(models);
  }

  hosting::gpuInstallSettings settings() {
    hosting::gpuInstallSettings s;
    s.releaseLocation = fake->url("/ort/");
    s.packageIndex = fake->url("/");
    s.archiveFetch.tempFolder = tmp;
    s.archiveFetch.timeout = std::chrono::seconds(60);
    s.wheelFetch.tempFolder = tmp;
    s.wheelFetch.timeout = std::chrono::seconds(60);
    s.indexTimeout = std::chrono::seconds(30);
    return s;
  }

  static std::string gpuArchive(std::string_view variant = "cuda12") {
    return std::string(platform::ortGpuArchiveFor(variant));
  }

  void serveArchive(std::string_view variant = "cuda12", const std::string& core = fmt::format("ort/lib/{}", kCoreLib)) {
    fake->serveFile("/ort/" + gpuArchive(variant),
                    hostingtest::buildArchive(
                        kArchiveFormat, {archiveMember::file(core, "gpu core library"),
                                         archiveMember::file(fmt::format("ort/lib/{}", kCudaProvider), "cuda ep"),
                                             archiveMember::file("ort/include/onnxruntime_c_api.h", "header")}));
  }

  // The wheel of a package: one stand-in library under the package's
  // library folder and a header that is not taken.
  static std::string wheel(const std::string& pkg) {
    std::string mod = hosting::cudaLabel(pkg);
    return hostingtest::buildArchive(archiveFormat::zip,
                                     {archiveMember::file(cudaLibMember(mod), pkg),
                                      archiveMember::file(fmt::format("nvidia/{}/include/{}.h", mod, mod), "h")});
  }

  static std::string indexDoc(const std::string& fileUrl, const std::string& sha, const std::string& pkg) {
    return fmt::format(
        R"({{"info":{{"name":"{2}"}},"urls":[)"
        R"({{"filename":"{2}-1.0.tar.gz","packagetype":"sdist","url":"{0}.tar.gz","digests":{{"sha256":"{1}"}}}},)"
        R"({{"filename":"{2}-1.0-py3-none-{4}.whl","packagetype":"bdist_wheel","url":"{0}.other","digests":{{"sha256":"{1}"}}}},)"
        R"({{"filename":"{2}-1.0-py3-none-manylinux2014_aarch64.whl","packagetype":"bdist_wheel","url":"{0}.arm","digests":{{"sha256":"{1}"}}}},)"
        R"({{"filename":"{2}-1.0-py3-none-{3}.whl","packagetype":"bdist_wheel","url":"{0}","digests":{{"sha256":"{1}","md5":"x"}}}}]}})",
        fileUrl, sha, pkg, kThisPlatform, kOtherPlatform);
  }

  void servePackages(std::string_view suffix = "cu12") {
    for (const std::string& pkg : hosting::cudaWheels(suffix)) {
      std::string bytes = wheel(pkg);
      std::string path = "/files/" + pkg + ".whl";
      fake->serveFile(path, bytes);
      fake->setDefault("/pypi/" + pkg + "/json", FakeAnswer::json(indexDoc(fake->url(path), sha256Of(bytes), pkg)));
    }
  }

  // Answers requests for `path` with `a` from now on, whatever else is
  // served there.
  void answer(const std::string& path, FakeAnswer a) {
    fake->respond(path, [a](const testsupport::FakeRequest&) { return a; });
  }

  // Nothing left in the temporary folder, and nothing beside the runtime
  // folders but `kept`.
  void expectNoLeftovers(const std::set<std::string>& kept = {}) {
    EXPECT_TRUE(listTree(tmp).empty()) << "temporary archive left behind";
    std::set<std::string> seen;
    std::error_code ec;
    for (fs::directory_iterator it(models / "runtime", ec), end; !ec && it != end; it.increment(ec)) {
      seen.insert(it->path().filename().string());
    }
    EXPECT_EQ(seen, kept);
  }

  hosting::gpuProgressFunc progress = [this](bool installing, int step, int total, const std::string& label) {
    std::lock_guard lk(mu);
    steps.emplace_back(installing, step, total, label);
  };

  TempDir dir;
  fs::path models = dir.path() / "models";
  fs::path tmp = dir.path() / "tmp";
  std::unique_ptr<FakeLumora> fake = std::make_unique<FakeLumora>();
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<std::tuple<bool, int, int, std::string>> steps;
  hosting::logFunc log = [this](std::string_view l) {
    std::lock_guard lk(mu);
    logs.emplace_back(l);
  };
};

TEST_F(GpuInstall, NineStepsInstallTheRuntimeAndItsLibrariesFlat) {
  serveArchive();
  servePackages();
  auto lib = hosting::ensureGPURuntime(models, "cuda12", log, progress, settings());
  ASSERT_TRUE(lib) << lib.error().text();
  EXPECT_EQ(*lib, (models / "runtime" / "cuda12" / kCoreLib).string());
  std::set<std::string> flat = {std::string(kCoreLib), std::string(kCudaProvider)};
  for (const char* mod : {"cuda-runtime", "cublas", "cudnn", "curand", "cufft", "cusparse", "cuda-nvrtc", "nvjitlink"}) {
    flat.insert(cudaLibName(mod));
  }
  EXPECT_EQ(listTree(models / "runtime" / "cuda12"), flat);
  EXPECT_EQ(readAll(models / "runtime" / "cuda12" / cudaLibName("cublas")), "nvidia-cublas-cu12");

  const std::vector<std::tuple<bool, int, int, std::string>> want = {{true, 1, 9, "ONNX Runtime (GPU)"},
                                                                     {true, 2, 9, "cuda-runtime"},
                                                                     {true, 3, 9, "cublas"},
                                                                     {true, 4, 9, "cudnn"},
                                                                     {true, 5, 9, "curand"},
                                                                     {true, 6, 9, "cufft"},
                                                                     {true, 7, 9, "cusparse"},
                                                                     {true, 8, 9, "cuda-nvrtc"},
                                                                     {true, 9, 9, "nvjitlink"},
                                                                     {false, 0, 0, ""}};
  EXPECT_EQ(steps, want);
  ASSERT_EQ(logs.size(), 11u);
  EXPECT_EQ(logs[0], fmt::format("gpu: downloading onnxruntime cuda12 GPU runtime ({})…", gpuArchive()));
  EXPECT_TRUE(logs[1].starts_with("gpu: onnxruntime archive " + gpuArchive() + " has no known SHA-256")) << logs[1];
  EXPECT_EQ(logs[2], "gpu: downloading CUDA lib nvidia-cuda-runtime-cu12…");
  EXPECT_EQ(logs[10], fmt::format("gpu: cuda12 runtime ready in {}", (models / "runtime" / "cuda12").string()));
  expectNoLeftovers({"cuda12"});

  // Installed: nothing more is fetched and no progress is shown.
  std::size_t before = fake->requests().size();
  steps.clear();
  auto again = hosting::ensureGPURuntime(models, "cuda12", log, progress, settings());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *lib);
  EXPECT_EQ(fake->requests().size(), before);
  EXPECT_TRUE(steps.empty());
}

TEST_F(GpuInstall, Cuda13AndOtherVariantsFetchTheirOwnArchiveAndPackages) {
  serveArchive("cuda13");
  servePackages("cu13");
  auto lib = hosting::ensureGPURuntime(models, "cuda13", log, progress, settings());
  ASSERT_TRUE(lib) << lib.error().text();
  EXPECT_EQ(fake->count("/ort/" + gpuArchive("cuda13")), 1u);
  EXPECT_EQ(fake->count("/pypi/nvidia-cublas-cu13/json"), 1u);

  serveArchive("cuda11");
  servePackages("cu12");
  auto other = hosting::ensureGPURuntime(models, "cuda11", log, progress, settings());
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(fs::path(*other).parent_path().filename(), "cuda11");
  EXPECT_EQ(fake->count("/ort/" + gpuArchive("cuda12")), 1u);
  EXPECT_EQ(fake->count("/pypi/nvidia-cublas-cu12/json"), 1u);
  expectNoLeftovers({"cuda13", "cuda11"});
}

// Each failure: the wrapped message, progress cleared, no runtime folder and
// no staging folder left, no temporary file left.
TEST_F(GpuInstall, FailuresLeaveNoFolderAndClearTheProgress) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;  // exact, or a prefix when it ends with "*"
  };
  const std::string cufft = "nvidia-cufft-cu12";
  const std::vector<Case> cases = {
      {"wheel digest mismatch",
       [&] {
         answer("/pypi/" + cufft + "/json",
                FakeAnswer::json(indexDoc(fake->url("/files/" + cufft + ".whl"), std::string(64, 'a'), cufft)));
       },
       "downloading nvidia-cufft-cu12: checksum mismatch: got *"},
      {"index answers 500", [&] { answer("/pypi/" + cufft + "/json", FakeAnswer::text(500, "boom")); },
       "resolving nvidia-cufft-cu12: pypi nvidia-cufft-cu12: HTTP 500"},
      {"no wheel for this platform",
       [&] {
         answer("/pypi/" + cufft + "/json",
                FakeAnswer::json(fmt::format(R"({{"urls":[{{"filename":"x-{}.whl","packagetype":"bdist_wheel",)"
                                             R"("url":"https://example.invalid/x","digests":{{"sha256":"00"}}}}]}})",
                                             kOtherPlatform)));
       },
       fmt::format("resolving nvidia-cufft-cu12: no {} wheel for nvidia-cufft-cu12", kThisPlatformWords)},
      {"no published digest",
       [&] {
         answer("/pypi/" + cufft + "/json",
                FakeAnswer::json(fmt::format(R"({{"urls":[{{"filename":"x-{}.whl","packagetype":"bdist_wheel",)"
                                             R"("url":"https://example.invalid/x"}}]}})",
                                             kThisPlatform)));
       },
       fmt::format("resolving nvidia-cufft-cu12: pypi nvidia-cufft-cu12: no sha256 digest for x-{}.whl",
                   kThisPlatform)},
      {"wheel over plain http elsewhere",
       [&] {
         answer("/pypi/" + cufft + "/json",
                FakeAnswer::json(indexDoc("http://example.invalid/x.whl", std::string(64, 'a'), cufft)));
       },
       "downloading nvidia-cufft-cu12: refusing to download from \"http://example.invalid/x.whl\": runtime "
       "downloads use https"},
      {"wheel answers 404", [&] { answer("/files/" + cufft + ".whl", FakeAnswer::text(404, "gone")); },
       "downloading nvidia-cufft-cu12: HTTP 404 fetching wheel"},
      {"archive answers 500", [&] { answer("/ort/" + gpuArchive(), FakeAnswer::text(500, "boom")); },
       "ORT GPU download: HTTP 500 fetching http://127.0.0.1:*"},
      {"core library missing after download", [&] { serveArchive("cuda12", "ort/lib/libother.so"); },
       "onnxruntime GPU lib not found after download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = std::make_unique<FakeLumora>();
    serveArchive();
    servePackages();
    c.arrange();
    steps.clear();
    auto lib = hosting::ensureGPURuntime(models, "cuda12", log, progress, settings());
    ASSERT_FALSE(lib);
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(lib.error().text().starts_with(c.want.substr(0, c.want.size() - 1))) << lib.error().text();
    } else {
      EXPECT_EQ(lib.error().text(), c.want);
    }
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), std::make_tuple(false, 0, 0, std::string()));
    EXPECT_FALSE(fs::exists(models / "runtime" / "cuda12"));
    expectNoLeftovers();
  }
}

TEST_F(GpuInstall, APackageFileOverItsSizeCapIsRefused) {
  serveArchive();
  servePackages();
  hosting::gpuInstallSettings s = settings();
  s.wheelFetch.maxBytes = 64;
  auto lib = hosting::ensureGPURuntime(models, "cuda12", log, progress, s);
  ASSERT_FALSE(lib);
  EXPECT_TRUE(lib.error().text().starts_with("downloading nvidia-cuda-runtime-cu12: ")) << lib.error().text();
  EXPECT_NE(lib.error().text().find("too large"), std::string::npos) << lib.error().text();
  EXPECT_FALSE(fs::exists(models / "runtime" / "cuda12"));
  expectNoLeftovers();
}

TEST_F(GpuInstall, IndexRedirectsAreCheckedAndVariantNamesValidated) {
  serveArchive();
  servePackages();
  fake->redirect("/pypi/nvidia-cublas-cu12/json", 302, "http://example.invalid/pypi/json");
  auto lib = hosting::ensureGPURuntime(models, "cuda12", log, progress, settings());
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().text(),
            "resolving nvidia-cublas-cu12: Get \"http://example.invalid/pypi/json\": refusing to download from "
            "\"http://example.invalid/pypi/json\": runtime downloads use https");

  for (const std::string& bad : std::vector<std::string>{"../cpu", "a/b", "", ".hidden", std::string(40, 'x')}) {
    auto refused = hosting::ensureGPURuntime(models, bad, log, progress, settings());
    EXPECT_FALSE(refused) << bad;
  }
  expectNoLeftovers();
}

// The background installer: when it starts, once per process, and what it
// logs and does at the end.
class GpuInstaller : public GpuInstall {
 protected:
  hosting::gpuInstaller::deps deps(std::string nvidiaSmi = "CUDA Version: 12.4") {
    hosting::gpuInstaller::deps d;
    d.modelsDir = models;
    d.run = [this, nvidiaSmi](const std::vector<std::string>&) -> corvel::Result<std::string> {
      std::lock_guard lk(mu);
      ++smiRuns;
      return nvidiaSmi;
    };
    d.progress = progress;
    d.log = log;
    d.restart = [this] {
      std::lock_guard lk(mu);
      ++restarts;
    };
    d.settings = settings();
    return d;
  }
  int smiRuns = 0;
  int restarts = 0;
};

TEST_F(GpuInstaller, InstallsOnceThenRestarts) {
  serveArchive();
  servePackages();
  hosting::gpuInstaller inst(deps());
  inst.maybeInstallGPU("", true);
  inst.maybeInstallGPU("cuda13", true);  // a second call starts nothing, whatever its variant
  inst.wait();
  EXPECT_EQ(restarts, 1);
  EXPECT_FALSE(hosting::findORTCoreLib(models / "runtime" / "cuda12").empty());
  EXPECT_FALSE(fs::exists(models / "runtime" / "cuda13"));
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs.front(), "gpu: an enabled GPU node needs the cuda12 runtime — downloading (~2.5 GB)…");
  EXPECT_EQ(logs.back(), "gpu: runtime installed — restarting the node onto the GPU engine");
}

TEST_F(GpuInstaller, FailureIsLoggedOnceAndNotRetried) {
  serveArchive();
  servePackages();
  answer("/pypi/nvidia-cudnn-cu12/json", FakeAnswer::text(500, "boom"));
  hosting::gpuInstaller inst(deps());
  inst.maybeInstallGPU("", true);
  inst.wait();
  inst.maybeInstallGPU("", true);
  inst.wait();
  EXPECT_EQ(restarts, 0);
  int failures = 0;
  for (const auto& l : logs) {
    if (l.find("download failed") != std::string::npos) {
      ++failures;
      EXPECT_EQ(l,
                "gpu: cuda12 runtime download failed (resolving nvidia-cudnn-cu12: pypi nvidia-cudnn-cu12: HTTP "
                "500) — staying on CPU");
    }
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(fake->count("/ort/" + gpuArchive()), 1u);
  EXPECT_FALSE(fs::exists(models / "runtime" / "cuda12"));
  EXPECT_EQ(steps.back(), std::make_tuple(false, 0, 0, std::string()));
}

TEST_F(GpuInstaller, NothingHappensWithoutCause) {
  struct Case {
    std::string name;
    std::string smi;
    std::string preferred;
    bool gpuMayServe;
    bool installed;  // runtime/cuda12 already holds a core library
  };
  const std::vector<Case> cases = {
      {"no GPU node may serve", "CUDA Version: 12.4", "", false, false},
      {"driver older than CUDA 12", "CUDA Version: 11.8", "", true, false},
      {"no driver output", "", "", true, false},
      {"runtime already installed", "CUDA Version: 12.4", "", true, true},
      {"preferred variant installed", "", "cuda12", true, true},
      {"bad preferred variant, old driver", "CUDA Version: 11.8", "../x", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models);
    if (c.installed) {
      fs::create_directories(models / "runtime" / "cuda12");
      writeAll(models / "runtime" / "cuda12" / kCoreLib, "core");
    }
    hosting::gpuInstaller inst(deps(c.smi));
    inst.maybeInstallGPU(c.preferred, c.gpuMayServe);
    EXPECT_FALSE(inst.started());
    EXPECT_TRUE(fake->requests().empty());
  }
  EXPECT_EQ(restarts, 0);
  // The preferred variant names the only folder: the driver is not asked.
  smiRuns = 0;
  hosting::gpuInstaller inst(deps());
  inst.maybeInstallGPU("cuda12", true);
  EXPECT_EQ(smiRuns, 0);
}

}  // namespace

#include "hosting/gpu_install.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "http/http_client.h"
#include "common/json.h"
#include "common/log.h"
#include "hosting/archive.h"

namespace hosting {
namespace fs = std::filesystem;

namespace {

// Staging and set-aside folders of a GPU runtime, beside the runtime folders
// (variant names never start with ".").
constexpr std::string_view kStagingPrefix = ".gpu-staging-";
constexpr std::string_view kRetiredPrefix = ".gpu-retired-";

bool isHexDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return corvel::hexValue(c) >= 0; });
}

// The platform words of a package file name, for messages.
std::string wheelPlatformWords() {
  const platform::runtimeNames& n = platform::thisRuntimeNames;
  return n.wheelArch.empty() ? std::string(n.wheelPlatform) : fmt::format("{} {}", n.wheelPlatform, n.wheelArch);
}

}  // namespace

std::string cudaPackageSuffix(std::string_view variant) { return variant == "cuda13" ? "cu13" : "cu12"; }

std::vector<std::string> cudaWheels(std::string_view suffix) {
  static constexpr std::string_view names[] = {"nvidia-cuda-runtime", "nvidia-cublas",   "nvidia-cudnn",
                                               "nvidia-curand",       "nvidia-cufft",    "nvidia-cusparse",
                                               "nvidia-cuda-nvrtc",   "nvidia-nvjitlink"};
  std::vector<std::string> out;
  for (std::string_view n : names) out.push_back(fmt::format("{}-{}", n, suffix));
  return out;
}

std::string cudaLabel(std::string_view package) {
  if (package.starts_with("nvidia-")) package.remove_prefix(7);
  if (package.ends_with("-cu12") || package.ends_with("-cu13")) package.remove_suffix(5);
  return std::string(package);
}

gpuInstallSettings gpuInstallSettingsFromEnv(const std::function<std::string(const char*)>& env, const logFunc& log) {
  gpuInstallSettings settings;
  if (!env) return settings;
  // A user name or password in the address would be logged (here and in
  // every transport error): such an address is refused without showing it.
  auto take = [&](const char* name, std::string& address) {
    auto say = [&](const std::string& m) { logTo(log, "gpu: " + m); };
    if (auto value = corvel::http::addressFromEnv(name, env(name), checkRuntimeAddress, say))
      address = std::move(*value);
  };
  take(ortReleaseURLEnv, settings.releaseLocation);
  take(pypiURLEnv, settings.packageIndex);
  return settings;
}

corvel::Result<wheelFile> pypiWheelURL(const std::string& package, const gpuInstallSettings& settings) {
  std::string index = settings.packageIndex;
  while (index.ends_with('/')) index.pop_back();
  corvel::http::Request req;
  req.url = fmt::format("{}/pypi/{}/json", index, package);
  req.timeout = settings.indexTimeout;
  req.maxBody = settings.maxIndexBytes;
  if (auto st = checkRuntimeAddress(req.url); !st) return corvel::propagate(st);
  req.onRedirect = [](corvel::http::Request& next, const std::string&, int) { return checkRuntimeAddress(next.url); };
  auto res = corvel::http::send(std::move(req));
  if (!res) return corvel::propagate(res);
  if (res->status != 200) return corvel::fail(fmt::format("pypi {}: HTTP {}", package, res->status));
  auto doc = corvel::json::parse(res->body);
  if (!doc) return corvel::propagate(doc);
  const corvel::json::Value* urls = doc->is_object() ? corvel::json::findField(*doc, "urls") : nullptr;
  if (urls != nullptr && urls->is_array()) {
    for (const corvel::json::Value& file : *urls) {
      if (!file.is_object()) continue;
      std::string type, name, url;
      if (!corvel::json::readString(file, "packagetype", type) || !corvel::json::readString(file, "filename", name) ||
          !corvel::json::readString(file, "url", url)) {
        continue;
      }
      if (type != "bdist_wheel" || !platform::isPlatformWheel(name)) continue;
      std::string sha;
      const corvel::json::Value* digests = corvel::json::findField(file, "digests");
      if (digests != nullptr && digests->is_object()) (void)corvel::json::readString(*digests, "sha256", sha);
      if (!isHexDigest(sha)) return corvel::fail(fmt::format("pypi {}: no sha256 digest for {}", package, name));
      return wheelFile{std::move(url), std::move(sha)};
    }
  }
  return corvel::fail(fmt::format("no {} wheel for {}", wheelPlatformWords(), package));
}

corvel::Status downloadWheelLibs(const wheelFile& wheel, const fs::path& folder, const fetchSettings& settings) {
  auto file = fetchToTempFile(wheel.url, settings, "whl-", ".zip",
                              [](int status) { return fmt::format("HTTP {} fetching wheel", status); });
  if (!file) return corvel::propagate(file);
  if (!corvel::equalFoldASCII(file->sha256(), wheel.sha256)) {
    return corvel::fail(fmt::format("checksum mismatch: got {}, want {}", file->sha256(), wheel.sha256));
  }
  auto written = extractArchiveLibs(file->file(), folder, platform::thisRuntimeNames.wheelLibDir, settings.unpack);
  if (!written) return corvel::propagate(written);
  return corvel::ok();
}

corvel::Result<std::string> ensureGPURuntime(const fs::path& modelsDir, std::string_view variant, const logFunc& log,
                                             const gpuProgressFunc& progress, const gpuInstallSettings& settings) {
  if (!isVariantName(variant)) {
    return corvel::fail(fmt::format("{} is not a runtime folder name", corvel::goQuote(variant)));
  }
  const fs::path folder = gpuRuntimeDir(modelsDir, variant);
  if (std::string lib = findORTCoreLib(folder); !lib.empty()) return lib;
  auto say = [&](const std::string& line) { logTo(log, line); };
  auto show = [&](bool installing, int step, int total, const std::string& label) {
    if (progress) progress(installing, step, total, label);
  };

  auto staging = newStagingFolder(folder.parent_path(), kStagingPrefix, kRetiredPrefix);
  if (!staging) return corvel::propagate(staging);

  show(true, 1, gpuInstallSteps, std::string(gpuArchiveLabel));
  auto result = [&]() -> corvel::Result<std::string> {
    const std::string archive(platform::ortGpuArchiveFor(variant));
    const std::string want = settings.archiveSha256 ? settings.archiveSha256(archive) : std::string();
    say(fmt::format("gpu: downloading onnxruntime {} GPU runtime ({})…", variant, archive));
    auto digest =
        downloadORTLibs(releaseAddress(settings.releaseLocation, archive), *staging, settings.archiveFetch, want);
    if (!digest) return corvel::fail(corvel::Error::wrap("ORT GPU download", digest.error()));
    if (want.empty()) {
      say(fmt::format("gpu: onnxruntime archive {} has no known SHA-256 — using it unverified (sha256 {})", archive,
                      *digest));
    }
    const std::vector<std::string> packages = cudaWheels(cudaPackageSuffix(variant));
    for (std::size_t i = 0; i < packages.size(); ++i) {
      const std::string& pkg = packages[i];
      show(true, static_cast<int>(i) + 2, gpuInstallSteps, cudaLabel(pkg));
      say(fmt::format("gpu: downloading CUDA lib {}…", pkg));
      auto wheel = pypiWheelURL(pkg, settings);
      if (!wheel) return corvel::fail(corvel::Error::wrap(fmt::format("resolving {}", pkg), wheel.error()));
      if (auto st = downloadWheelLibs(*wheel, *staging, settings.wheelFetch); !st) {
        return corvel::fail(corvel::Error::wrap(fmt::format("downloading {}", pkg), st.error()));
      }
    }
    std::string staged = findORTCoreLib(*staging);
    if (staged.empty()) return corvel::fail("onnxruntime GPU lib not found after download");
    if (auto st = installFolder(*staging, folder, kRetiredPrefix); !st) return corvel::propagate(st);
    return corvel::utf8Path(folder / corvel::pathFromUtf8(staged).filename());
  }();
  std::error_code ec;
  fs::remove_all(*staging, ec);  // gone already after a successful install
  show(false, 0, 0, "");
  if (!result) return result;
  say(fmt::format("gpu: {} runtime ready in {}", variant, corvel::utf8Path(folder)));
  return result;
}

void gpuInstaller::say(const std::string& line) const { logTo(deps_.log, line); }

void gpuInstaller::maybeInstallGPU(const std::string& preferredVariant, bool gpuMayServe) {
  if (!gpuMayServe) return;
  {
    std::lock_guard lk(mu_);
    if (started_) return;
  }
  std::string variant;
  if (!preferredVariant.empty() && isVariantName(preferredVariant)) {
    variant = preferredVariant;
  } else {
    if (!preferredVariant.empty()) {
      std::lock_guard lk(mu_);
      if (!badVariantLogged_) {
        say(fmt::format("gpu: preferred_variant {} is not a runtime folder name; ignoring it",
                        corvel::goQuote(preferredVariant)));
        badVariantLogged_ = true;
      }
    }
    std::vector<std::string> tryList = gpuVariantsToTry(driverCUDAMajor(deps_.run));
    if (tryList.empty()) return;
    variant = tryList.front();
  }
  if (!findORTCoreLib(gpuRuntimeDir(deps_.modelsDir, variant)).empty()) return;

  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  worker_ = std::jthread([this, variant] {
    say(fmt::format("gpu: an enabled GPU node needs the {} runtime — downloading (~2.5 GB)…", variant));
    auto lib = ensureGPURuntime(deps_.modelsDir, variant, deps_.log, deps_.progress, deps_.settings);
    if (!lib) {
      say(fmt::format("gpu: {} runtime download failed ({}) — staying on CPU", variant, lib.error().text()));
      return;
    }
    say("gpu: runtime installed — restarting the node onto the GPU engine");
    if (deps_.restart) deps_.restart();
  });
}

bool gpuInstaller::started() const {
  std::lock_guard lk(mu_);
  return started_;
}

void gpuInstaller::wait() {
  std::lock_guard lk(mu_);
  if (worker_.joinable()) worker_.join();
}

}  // namespace hosting

#include "hosting/ort_lib.h"

#include <algorithm>
#include <charconv>
#include <regex>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "common/log.h"
#include "hosting/archive.h"
#include "platform/capture.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "platform/signature.h"

namespace hosting {
namespace fs = std::filesystem;

namespace {

// Staging and set-aside folders live beside the runtime folders under names
// that no variant can have (variants never start with ".").
constexpr std::string_view kStagingPrefix = ".cpu-staging-";
constexpr std::string_view kRetiredPrefix = ".cpu-retired-";

// Checks every library of a staged download; the first refusal.
corvel::Status verifyStagedLibraries(const fs::path& staging, const ortLibSettings& settings) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  if (ec) return corvel::fail(corvel::pathError("open", staging, ec.value()));
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const std::string path = corvel::utf8Path(file);
    corvel::Status st = corvel::ok();
    if (settings.verifyLibrary) {
      st = settings.verifyLibrary(path);
    } else if (auto held = platform::verifyCodeSignature(path, settings.publisher); !held) {
      st = std::unexpected(held.error());  // the hold ends here: nothing is loaded from the staging folder
    }
    if (!st) {
      return corvel::fail(
          corvel::Error::wrap(fmt::format("{} was refused", corvel::utf8Path(file.filename())), st.error()));
    }
  }
  return corvel::ok();
}

}  // namespace

void removeLeftovers(const fs::path& runtimeDir, std::string_view stagingPrefix, std::string_view retiredPrefix) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(runtimeDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = corvel::utf8Path(it->path().filename());
    if (name.starts_with(stagingPrefix) || name.starts_with(retiredPrefix)) stale.push_back(it->path());
  }
  for (const fs::path& p : stale) fs::remove_all(p, ec);
}

corvel::Result<fs::path> makeTempFolder(const fs::path& parent, std::string_view prefix) {
  auto made = platform::makeUniqueFolder(parent, prefix);
  if (!made) return made;
  std::error_code ec;
  fs::permissions(*made, fs::perms(0755), ec);
  return made;
}

corvel::Result<fs::path> newStagingFolder(const fs::path& runtimeDir, std::string_view stagingPrefix,
                                          std::string_view retiredPrefix) {
  std::error_code ec;
  fs::create_directories(runtimeDir, ec);
  if (ec) return corvel::fail(corvel::pathError("mkdir", runtimeDir, ec.value()));
  removeLeftovers(runtimeDir, stagingPrefix, retiredPrefix);
  return makeTempFolder(runtimeDir, stagingPrefix);
}

// Puts a complete staging folder in the place of `target`; an existing target
// is set aside first and removed once the new one is in place.
corvel::Status installFolder(const fs::path& staging, const fs::path& target, std::string_view retiredPrefix) {
  std::error_code ec;
  std::optional<fs::path> retired;
  if (fs::exists(fs::symlink_status(target, ec))) {
    auto aside = makeTempFolder(target.parent_path(), retiredPrefix);
    if (!aside) return corvel::propagate(aside);
    fs::path to = *aside / "old";
    fs::rename(target, to, ec);
    if (ec) {
      fs::remove_all(*aside, ec);
      return corvel::fail(fmt::format("rename {} {}: {}", corvel::utf8Path(target), corvel::utf8Path(to),
                                      corvel::errnoText(ec.value())));
    }
    retired = *aside;
  }
  fs::rename(staging, target, ec);
  if (ec) {
    std::string err = fmt::format("rename {} {}: {}", corvel::utf8Path(staging), corvel::utf8Path(target),
                                  corvel::errnoText(ec.value()));
    if (retired) fs::rename(*retired / "old", target, ec);  // put the old folder back
    if (retired) fs::remove_all(*retired, ec);
    return corvel::fail(err);
  }
  if (retired) fs::remove_all(*retired, ec);
  return corvel::ok();
}

commandRunner systemCommandRunner(std::chrono::milliseconds timeout, std::size_t maxOutput) {
  return [timeout, maxOutput](const std::vector<std::string>& argv) -> corvel::Result<std::string> {
    // One byte more than taken tells a cut-off answer from a whole one.
    auto out = platform::runCapture(
        argv, platform::CaptureOptions{.timeout = timeout, .maxOutput = maxOutput + 1, .hideWindow = true});
    if (!out) return corvel::propagate(out);
    if (out->output.size() > maxOutput) {
      return corvel::fail(fmt::format("{}: more than {} bytes of output", argv[0], maxOutput));
    }
    if (out->signal != 0) return corvel::fail(fmt::format("signal: {}", out->signal));
    if (out->exitStatus != 0) return corvel::fail(fmt::format("exit status {}", out->exitStatus));
    return std::move(out->output);
  };
}

void logTo(const logFunc& log, const std::string& line) {
  if (log) {
    log(line);
  } else {
    corvel::log::line(line);
  }
}

fs::path cpuRuntimeDir(const fs::path& modelsDir) { return modelsDir / "runtime" / "cpu"; }

fs::path gpuRuntimeDir(const fs::path& modelsDir, std::string_view variant) {
  return modelsDir / "runtime" / std::string(variant);
}

bool isVariantName(std::string_view variant) {
  if (variant.empty() || variant.size() > 32) return false;
  return std::all_of(variant.begin(), variant.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string findORTCoreLib(const fs::path& folder) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = corvel::utf8Path(it->path().filename());
    if (platform::isOrtCoreLibName(platform::thisRuntimeNames, name)) names.push_back(std::move(name));
  }
  if (ec) return "";
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    fs::path p = folder / name;
    std::error_code sec;
    if (!fs::is_regular_file(p, sec)) continue;
    auto size = fs::file_size(p, sec);
    if (!sec && size > 0) return corvel::utf8Path(p);
  }
  return "";
}

void addGPULibPath(const std::string& libPath) {
  if (libPath.empty()) return;
  std::error_code ec;
  fs::path dir = fs::absolute(corvel::pathFromUtf8(libPath), ec).parent_path();
  if (ec || dir.empty()) return;
  std::string value = corvel::utf8Path(dir) + platform::thisRuntimeNames.pathListSeparator + platform::getenv("PATH");
  platform::setenv("PATH", value);
}

int driverCUDAMajor(const commandRunner& run) {
  if (!run) return 0;
  static const std::regex pattern(R"(CUDA (?:UMD )?Version:\s*(\d+))");
  auto out = run({"nvidia-smi"});
  if (!out) return 0;
  std::smatch m;
  if (!std::regex_search(*out, m, pattern)) return 0;
  std::string digits = m[1].str();
  int major = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), major);
  if (err != std::errc() || end != digits.data() + digits.size()) return 0;
  return major;
}

std::vector<std::string> gpuVariantsToTry(int major) {
  if (major >= 12) return {"cuda12"};
  return {};
}

std::string processGPULib(const fs::path& modelsDir, std::string_view preferredVariant, const commandRunner& run) {
  if (!preferredVariant.empty()) {
    if (isVariantName(preferredVariant)) return findORTCoreLib(gpuRuntimeDir(modelsDir, preferredVariant));
    corvel::log::logf("gpu: preferred_variant {} is not a runtime folder name; ignoring it",
                      corvel::goQuote(preferredVariant));
  }
  for (const std::string& variant : gpuVariantsToTry(driverCUDAMajor(run))) {
    if (std::string lib = findORTCoreLib(gpuRuntimeDir(modelsDir, variant)); !lib.empty()) return lib;
  }
  return "";
}

std::string variantFromLibPath(const std::string& libPath) {
  if (libPath.empty()) return "";
  std::string folder = corvel::utf8Path(corvel::pathFromUtf8(libPath).parent_path().filename());
  if (folder == "cuda12" || folder == "cuda13") return folder;
  return "";
}

std::string releaseAddress(std::string_view location, std::string_view archiveName) {
  std::string out(location);
  if (!out.ends_with('/')) out += '/';
  out += archiveName;
  return out;
}

corvel::Result<std::string> downloadORTLibs(const std::string& address, const fs::path& folder,
                                            const fetchSettings& settings, std::string_view expectedSha256) {
  auto file = fetchToTempFile(address, settings, "ort-", platform::thisRuntimeNames.archiveSuffix,
                              [&](int status) { return fmt::format("HTTP {} fetching {}", status, address); });
  if (!file) return corvel::propagate(file);
  if (!expectedSha256.empty() && !corvel::equalFoldASCII(file->sha256(), expectedSha256)) {
    return corvel::fail(fmt::format("checksum mismatch: got {}, want {}", file->sha256(), expectedSha256));
  }
  auto written = extractArchiveLibs(file->file(), folder, platform::thisRuntimeNames.ortArchiveLibDir, settings.unpack);
  if (!written) return corvel::propagate(written);
  if (*written == 0) return corvel::fail("no shared libs found in archive");
  return file->sha256();
}

fs::path shippedRuntimeDir(const std::string& exePath) {
  if (exePath.empty()) return {};
  return corvel::pathFromUtf8(exePath).parent_path() / "runtime";
}

corvel::Result<std::string> ensureORTLib(const fs::path& modelsDir, const logFunc& log,
                                         const ortLibSettings& settings) {
  if (!settings.shippedDir.empty()) {
    if (std::string lib = findORTCoreLib(settings.shippedDir); !lib.empty()) return lib;
  }
  const fs::path folder = cpuRuntimeDir(modelsDir);
  if (std::string lib = findORTCoreLib(folder); !lib.empty()) return lib;
  auto say = [&](const std::string& line) { logTo(log, line); };
  say(fmt::format("ocr: downloading onnxruntime {} runtime ({})…", ortVersion, ortAsset));

  auto staging = newStagingFolder(folder.parent_path(), kStagingPrefix, kRetiredPrefix);
  if (!staging) return corvel::propagate(staging);

  auto result = [&]() -> corvel::Result<std::string> {
    auto digest = downloadORTLibs(releaseAddress(settings.releaseLocation, ortAsset), *staging, settings.fetch,
                                  settings.archiveSha256);
    if (!digest) return corvel::fail(corvel::Error::wrap("onnxruntime download", digest.error()));
    // The digest first (where known), then who signed each library.
    if (auto st = verifyStagedLibraries(*staging, settings); !st) {
      return corvel::fail(corvel::Error::wrap("onnxruntime download", st.error()));
    }
    if (settings.archiveSha256.empty()) {
      say(platform::kCodeSignaturesChecked
              ? fmt::format(
                    "ocr: onnxruntime archive {} has no known SHA-256 — its libraries are signed by {} (sha256 {})",
                    ortAsset, corvel::goQuote(settings.publisher), *digest)
              : fmt::format("ocr: onnxruntime archive {} has no known SHA-256 — using it unverified (sha256 {})",
                            ortAsset, *digest));
    }
    std::string staged = findORTCoreLib(*staging);
    if (staged.empty()) return corvel::fail(fmt::format("onnxruntime lib not found after extracting {}", ortAsset));
    if (auto st = installFolder(*staging, folder, kRetiredPrefix); !st) return corvel::propagate(st);
    return corvel::utf8Path(folder / corvel::pathFromUtf8(staged).filename());
  }();
  std::error_code ec;
  fs::remove_all(*staging, ec);  // gone already after a successful install
  if (!result) return result;
  say(fmt::format("ocr: onnxruntime {} runtime ready ({})", ortVersion,
                  corvel::utf8Path(corvel::pathFromUtf8(*result).filename())));
  return result;
}

corvel::Result<std::string> ortLibResolver::resolve(const fs::path& modelsDir, const logFunc& log) {
  std::call_once(once_, [&] { result_ = ensureORTLib(modelsDir, log, settings_); });
  return *result_;
}

}  // namespace hosting

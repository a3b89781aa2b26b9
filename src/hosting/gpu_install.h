// Installing the GPU build of ONNX Runtime and NVIDIA's CUDA libraries into
// models/runtime/<variant>, once per process, in the background.
//
// Nine steps: the runtime's GPU archive from the release location, then the
// eight CUDA packages, each found through the package index's JSON document
// of the project and checked against the SHA-256 the index publishes for the
// file. Everything lands in a staging folder beside the runtime folder, which
// is moved into place only when every step succeeded, so a failed install
// never leaves a folder that a later start takes for a complete runtime.
// Downloads come only over https (http only to a loopback address), on every
// redirect too, and within size caps. The new runtime takes effect through a
// restart of the program, which the caller supplies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "hosting/archive_fetch.h"
#include "hosting/ort_lib.h"
#include "platform/runtime_names.h"

namespace hosting {

// The number of installation steps: the runtime archive and eight packages.
inline constexpr int gpuInstallSteps = 9;
// The label of the first step.
inline constexpr std::string_view gpuArchiveLabel = "ONNX Runtime (GPU)";

// "cu13" for "cuda13", "cu12" for every other variant.
std::string cudaPackageSuffix(std::string_view variant);
// The eight NVIDIA package names for a suffix, in install order
// ("nvidia-cuda-runtime-cu12", "nvidia-cublas-cu12", ...).
std::vector<std::string> cudaWheels(std::string_view suffix);
// The package name without a leading "nvidia-" and then without a trailing
// "-cu12" or "-cu13" ("cublas", "cuda-runtime").
std::string cudaLabel(std::string_view package);

// One package file as the index lists it.
struct wheelFile {
  std::string url;
  std::string sha256;  // lower-case hexadecimal, as published
};

struct gpuInstallSettings {
  // The runtime release location; the archive name is appended.
  std::string releaseLocation{platform::ortReleaseLocation};
  // The package index; "/pypi/<package>/json" is appended.
  std::string packageIndex{"https://pypi.org"};
  // The index lookup of one package: whole request and answer size.
  std::chrono::milliseconds indexTimeout{std::chrono::seconds(60)};
  std::size_t maxIndexBytes = std::size_t{8} << 20;
  // The runtime archive: 20 minutes and 2 GiB (the GPU build is a few
  // hundred MB); a package file: 30 minutes and 4 GiB (cuDNN, the largest,
  // is under 1 GB). Both unpack within a runtime download's limits.
  fetchSettings archiveFetch{.maxBytes = std::uint64_t{2} << 30};
  fetchSettings wheelFetch{.timeout = std::chrono::minutes(30), .maxBytes = std::uint64_t{4} << 30};
  // The SHA-256 the runtime archive of a variant must have; by default the
  // one compiled into the platform table ("" when none is known: the archive
  // is then used unverified, and logged so).
  std::function<std::string(std::string_view archive)> archiveSha256 = [](std::string_view archive) {
    return std::string(platform::knownArchiveDigest(archive));
  };
};

// The environment variables that replace the built-in release location and
// package index (a mirror, or local stand-ins).
inline constexpr const char* ortReleaseURLEnv = "CORVEL_ORT_RELEASE_URL";
inline constexpr const char* pypiURLEnv = "CORVEL_PYPI_URL";

// The default settings, with the release location and the package index
// taken from `env` (a variable's value, "" when unset) where a variable is set
// and not empty; read once at start-up. Each replacement is logged
// ("gpu: using %s from %s"); one that is not an https address (http only to
// a loopback address) or that holds a user name or password is logged
// ("gpu: ignoring %s: %v", never showing credentials) and the built-in
// address kept. Downloads keep every address and digest check.
gpuInstallSettings gpuInstallSettingsFromEnv(const std::function<std::string(const char*)>& env,
                                             const logFunc& log = {});

// The package index's current file of `package` for this platform: the first
// entry of "urls" whose "packagetype" is "bdist_wheel" and whose "filename"
// names this platform. Fails with "pypi %s: HTTP %d", "no %s wheel for %s"
// (the platform words, the package), or "pypi %s: no sha256 digest for %s"
// (package, file name) when the index publishes none for the file.
corvel::Result<wheelFile> pypiWheelURL(const std::string& package, const gpuInstallSettings& settings = {});

// Downloads one package file, refuses it when its SHA-256 is not the
// published one ("checksum mismatch: got <digest>, want <expected>"), and
// extracts its shared libraries (members under the package's library folder)
// flat into `folder`. "HTTP %d fetching wheel" for an answer other than 200.
// A file without libraries is a success.
corvel::Status downloadWheelLibs(const wheelFile& wheel, const std::filesystem::path& folder,
                                 const fetchSettings& settings = {});

// Receives the installation progress: (installing, step, total, label).
using gpuProgressFunc = std::function<void(bool installing, int step, int total, const std::string& label)>;

// The core library of runtime/<variant>, installed first when there is none.
// The progress runs through the nine steps and is cleared when the routine
// returns. `variant` must be a runtime folder name (isVariantName).
corvel::Result<std::string> ensureGPURuntime(const std::filesystem::path& modelsDir, std::string_view variant,
                                             const logFunc& log, const gpuProgressFunc& progress,
                                             const gpuInstallSettings& settings = {});

// Starts the installation when a GPU node may serve and the runtime is
// missing, at most once per process.
class gpuInstaller {
 public:
  struct deps {
    std::filesystem::path modelsDir;
    commandRunner run;         // runs nvidia-smi
    gpuProgressFunc progress;  // null: not shown
    logFunc log;               // null: the program log
    // Called after a successful installation; returns only when the new
    // copy of the program could not be started.
    std::function<void()> restart;
    gpuInstallSettings settings;
  };
  explicit gpuInstaller(deps d) : deps_(std::move(d)) {}
  // Waits for a running installation.
  ~gpuInstaller() = default;
  gpuInstaller(const gpuInstaller&) = delete;
  gpuInstaller& operator=(const gpuInstaller&) = delete;

  // Returns at once. Nothing happens unless `gpuMayServe`; the variant is the
  // preferred one, else the first the driver allows (none: nothing happens);
  // a preferred variant that is no runtime folder name is logged and
  // ignored; an installed runtime is left alone. Otherwise the first call
  // starts the installation on a thread of its own, logged
  // "gpu: an enabled GPU node needs the %s runtime — downloading (~2.5 GB)…";
  // a failure is logged "gpu: %s runtime download failed (%v) — staying on
  // CPU", a success "gpu: runtime installed — restarting the node onto the GPU
  // engine" before the restart. Later calls start nothing.
  void maybeInstallGPU(const std::string& preferredVariant, bool gpuMayServe);

  // Whether an installation was started (for tests).
  bool started() const;
  // Waits until a started installation has ended (for tests).
  void wait();

 private:
  void say(const std::string& line) const;

  deps deps_;
  mutable std::mutex mu_;
  bool started_ = false;
  bool badVariantLogged_ = false;
  std::jthread worker_;  // declared last: joined before the rest is destroyed
};

}  // namespace hosting

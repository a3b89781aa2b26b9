// The ONNX Runtime shared library that this process runs on.
//
// Runtime folders lie under the models folder: runtime/cpu holds the CPU
// build, runtime/<variant> ("cuda12", "cuda13") a GPU build with its CUDA
// libraries; each is flat. Start-up chooses the library (the --lib option,
// else an installed GPU build: processGPULib), puts its folder in front of the
// program search path (addGPULibPath) and records its variant
// (variantFromLibPath). When nothing was chosen, the engines ask an
// ortLibResolver, which finds or downloads the CPU build once per process.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "hosting/archive_fetch.h"
#include "platform/runtime_names.h"

namespace hosting {

// Runs a program (argv[0] looked up on the program search path, never through
// a shell) and gives its standard output; an error when it cannot be started,
// does not finish in time, writes more output than the runner takes or exits
// with a non-zero status.
using commandRunner = std::function<corvel::Result<std::string>(const std::vector<std::string>& argv)>;

// The real runner, bounded by `timeout` and by `maxOutput` bytes of output
// (more fails with "<name>: more than <maxOutput> bytes of output" rather
// than giving a cut-off answer). The program runs hidden: no console window,
// its first window hidden.
commandRunner systemCommandRunner(std::chrono::milliseconds timeout = std::chrono::seconds(15),
                                  std::size_t maxOutput = std::size_t{1} << 20);

// Receives one finished log line; the program passes corvel::log::line.
using logFunc = std::function<void(std::string_view line)>;

// Writes one line to `log`, or to the program log when `log` is empty.
void logTo(const logFunc& log, const std::string& line);

// The ONNX Runtime release of every runtime download, and the CPU archive.
inline constexpr std::string_view ortVersion = platform::ortVersion;
inline constexpr std::string_view ortAsset = platform::thisRuntimeNames.ortCpuArchive;

// models/runtime/cpu and models/runtime/<variant>.
std::filesystem::path cpuRuntimeDir(const std::filesystem::path& modelsDir);
std::filesystem::path gpuRuntimeDir(const std::filesystem::path& modelsDir, std::string_view variant);

// Whether a configured variant may name a runtime folder: 1 to 32 letters,
// digits, "_" or "-".
bool isVariantName(std::string_view variant);

// The folder's core library: the first entry in ascending name order whose
// name has no "providers" in it, that is a regular file of more than zero
// bytes, and whose name is this platform's core library name
// (platform::isOrtCoreLibName: exactly "onnxruntime.dll" on Windows,
// beginning with "libonnxruntime.so" on Linux; case-sensitive), so that a
// folder prepared for another platform is never tried. The joined path, or ""
// when there is none or the folder cannot be listed.
std::string findORTCoreLib(const std::filesystem::path& folder);

// Puts the library's folder (made absolute) and the path-list separator in
// front of PATH; nothing for an empty path. Start-up calls it once, on the
// main thread, before any other thread reads the environment.
void addGPULibPath(const std::string& libPath);

// The CUDA major version that the NVIDIA driver supports, read from
// nvidia-smi's output ("CUDA Version: 12.4", "CUDA UMD Version: 13.0"); 0 when
// it cannot be run, fails, or says nothing readable.
int driverCUDAMajor(const commandRunner& run);

// The GPU variants worth trying for a driver: ["cuda12"] from CUDA 12 on,
// else none. "cuda13" is used only when the configuration prefers it.
std::vector<std::string> gpuVariantsToTry(int major);

// The core library of an installed GPU build, or "". A valid preferred
// variant names the only folder looked at (the driver is not asked); an
// invalid one is logged and counts as empty; without one, the variants of
// gpuVariantsToTry(driverCUDAMajor) are tried in order.
std::string processGPULib(const std::filesystem::path& modelsDir, std::string_view preferredVariant,
                          const commandRunner& run);

// "cuda12" or "cuda13" when the library's folder is named so, else "".
std::string variantFromLibPath(const std::string& libPath);

// Who signs ONNX Runtime's libraries: the common name of their code-signing
// certificate (platform/signature.h).
inline constexpr std::string_view kRuntimePublisher = "Microsoft Corporation";

struct ortLibSettings {
  // A runtime folder that ships with the program (the installer's "runtime"
  // folder beside the executable): its core library is taken before
  // runtime/cpu is looked at or downloaded. Empty: none.
  std::filesystem::path shippedDir;
  // The release downloads location; the archive name is appended.
  std::string releaseLocation{platform::ortReleaseLocation};
  // The SHA-256 the CPU archive must have: the one compiled into the
  // platform table, "" when none is known (logged so; on Linux the archive
  // is then used unverified).
  std::string archiveSha256{platform::knownArchiveDigest(ortAsset)};
  // Every library of a download must be signed by this publisher (Windows;
  // checked after the archive's digest, before anything is installed).
  std::string publisher{kRuntimePublisher};
  // Checks one downloaded library; empty: its code signature as
  // `publisher`'s. Tests that serve made-up libraries put a stand-in here.
  std::function<corvel::Status(const std::string& path)> verifyLibrary;
  // Time-out, temporary folder, size cap and unpack limits of a runtime
  // download.
  fetchSettings fetch;
};

// The archive address: location + "/" (unless it ends in one) + name.
std::string releaseAddress(std::string_view location, std::string_view archiveName);

// Downloads one release archive and extracts its shared libraries (members
// under "lib/") flat into `folder`, which must exist, within the settings'
// unpack limits. An archive whose SHA-256 differs from `expectedSha256` (any
// letter case; "" checks nothing) is refused before anything is extracted:
// "checksum mismatch: got <digest>, want <expected>". Fails with "HTTP %d
// fetching %s" for an answer other than 200 and with "no shared libs found in
// archive" when it holds none; other failures pass through. Returns the
// archive's SHA-256.
corvel::Result<std::string> downloadORTLibs(const std::string& address, const std::filesystem::path& folder,
                                            const fetchSettings& settings = {}, std::string_view expectedSha256 = {});

// The shipped runtime folder of the program at `exePath`: "runtime" beside
// it; empty when `exePath` is.
std::filesystem::path shippedRuntimeDir(const std::string& exePath);

// The core library of the settings' shipped folder when it has one; else the
// CPU core library in runtime/cpu, downloaded first when there is none.
// The archive is extracted into a staging folder beside runtime/cpu and put in
// its place only once it holds a core library and every library in it has
// passed settings.verifyLibrary, so a download that fails, is cut off, is
// refused by its digest or a signature ("onnxruntime download: <file> was
// refused: <reason>") or unpacks past its limits never leaves a runtime/cpu
// behind. An archive without a known digest is logged ("ocr: onnxruntime
// archive <name> has no known SHA-256 — using it unverified (sha256
// <digest>)", or where signatures are checked "... — its libraries are
// signed by \"<publisher>\" (sha256 <digest>)").
corvel::Result<std::string> ensureORTLib(const std::filesystem::path& modelsDir, const logFunc& log,
                                         const ortLibSettings& settings = {});

// Installing a runtime folder whole: it is built in a staging folder beside
// it and moved into place only when complete.
//
// Removes the staging and set-aside folders (names starting with either
// prefix) that an earlier process left in `runtimeDir`.
void removeLeftovers(const std::filesystem::path& runtimeDir, std::string_view stagingPrefix,
                     std::string_view retiredPrefix);
// Makes a new folder `prefix` + random text in `parent` (permissions 0755).
corvel::Result<std::filesystem::path> makeTempFolder(const std::filesystem::path& parent, std::string_view prefix);
// Creates `runtimeDir` (and its parents), removes the leftovers of earlier
// processes there and makes a new staging folder in it.
corvel::Result<std::filesystem::path> newStagingFolder(const std::filesystem::path& runtimeDir,
                                                       std::string_view stagingPrefix, std::string_view retiredPrefix);
// Puts a complete staging folder in the place of `target`; an existing target
// is set aside first (into a folder named with `retiredPrefix`) and removed
// once the new one is in place, or put back when the move fails.
corvel::Status installFolder(const std::filesystem::path& staging, const std::filesystem::path& target,
                             std::string_view retiredPrefix);

// The CPU library result, computed once: the first resolve() runs ensureORTLib
// with its own arguments; callers that arrive meanwhile wait for it; every
// call returns that first result, success or failure, and nothing is retried.
// Start-up makes one for the process and hands it to every engine builder.
class ortLibResolver {
 public:
  explicit ortLibResolver(ortLibSettings settings = {}) : settings_(std::move(settings)) {}
  ortLibResolver(const ortLibResolver&) = delete;
  ortLibResolver& operator=(const ortLibResolver&) = delete;

  // `log` defaults to the program log.
  corvel::Result<std::string> resolve(const std::filesystem::path& modelsDir, const logFunc& log = {});

 private:
  ortLibSettings settings_;
  std::once_flag once_;
  std::optional<corvel::Result<std::string>> result_;
};

}  // namespace hosting

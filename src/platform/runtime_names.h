// The names and folders of the ONNX Runtime and CUDA downloads that depend on
// the platform the binary is built for, in one table. A Linux build uses the
// ONNX Runtime project's Linux x86-64 archives (tgz, libraries under lib/) and
// NVIDIA's manylinux x86-64 packages (libraries under <package>/lib/); a
// Windows build uses the win-x64 zip archives and win_amd64 packages (DLLs
// under bin/).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/gotext.h"

namespace platform {

// The ONNX Runtime release that every runtime download uses.
inline constexpr std::string_view ortVersion = "1.26.0";
inline constexpr std::string_view ortReleaseTag = "v1.26.0";
// The ONNX Runtime project's published release downloads for that tag; an
// archive's address is this location followed by the archive name.
inline constexpr std::string_view ortReleaseLocation =
    "https://github.com/microsoft/onnxruntime/releases/download/v1.26.0/";

struct runtimeNames {
  std::string_view os;  // as platform::osName() names it
  // ONNX Runtime release archives.
  std::string_view ortCpuArchive;     // the CPU build
  std::string_view ortGpuArchive;     // the GPU build for CUDA 12 (and any variant but "cuda13")
  std::string_view ortCuda13Archive;  // the GPU build for CUDA 13
  // An ONNX Runtime archive member holds a library when its name contains this.
  std::string_view ortArchiveLibDir;
  // The name of ONNX Runtime's core library on this platform; with
  // ortCoreLibVersioned, names that begin with it count too
  // ("libonnxruntime.so.1.26.0"). A runtime folder prepared for another
  // platform holds no core library here.
  std::string_view ortCoreLib;
  bool ortCoreLibVersioned;
  // A CUDA package member holds a library when its name contains this.
  std::string_view wheelLibDir;
  // A CUDA package file is for this platform when its file name contains
  // both words; the first also names the platform in messages.
  std::string_view wheelPlatform;
  std::string_view wheelArch;
  // The suffix of temporary copies of the release archives.
  std::string_view archiveSuffix;
  // The separator of the program search path (PATH).
  char pathListSeparator;
  // What follows "Lumora-Corvel-<version>" in the name of the program's
  // installer for this platform.
  std::string_view installerSuffix;
};

inline constexpr runtimeNames linuxRuntimeNames{
    .os = "linux",
    .ortCpuArchive = "onnxruntime-linux-x64-1.26.0.tgz",
    .ortGpuArchive = "onnxruntime-linux-x64-gpu-1.26.0.tgz",
    .ortCuda13Archive = "onnxruntime-linux-x64-gpu_cuda13-1.26.0.tgz",
    .ortArchiveLibDir = "lib/",
    .ortCoreLib = "libonnxruntime.so",
    .ortCoreLibVersioned = true,
    .wheelLibDir = "/lib/",
    .wheelPlatform = "manylinux",
    .wheelArch = "x86_64",
    .archiveSuffix = ".tgz",
    .pathListSeparator = ':',
    .installerSuffix = "-Setup-linux-amd64",
};

inline constexpr runtimeNames windowsRuntimeNames{
    .os = "windows",
    .ortCpuArchive = "onnxruntime-win-x64-1.26.0.zip",
    .ortGpuArchive = "onnxruntime-win-x64-gpu-1.26.0.zip",
    .ortCuda13Archive = "onnxruntime-win-x64-gpu_cuda13-1.26.0.zip",
    .ortArchiveLibDir = "lib/",
    .ortCoreLib = "onnxruntime.dll",
    .ortCoreLibVersioned = false,
    .wheelLibDir = "/bin/",
    .wheelPlatform = "win_amd64",
    .wheelArch = "",
    .archiveSuffix = ".zip",
    .pathListSeparator = ';',
    .installerSuffix = "-Setup-windows-amd64.exe",
};

// The row of the platform this binary is built for.
#if defined(_WIN32)
inline constexpr const runtimeNames& thisRuntimeNames = windowsRuntimeNames;
#else
inline constexpr const runtimeNames& thisRuntimeNames = linuxRuntimeNames;
#endif

// The ONNX Runtime GPU archive of a variant: the CUDA 13 build for "cuda13",
// the CUDA 12 build for every other variant.
constexpr std::string_view ortGpuArchiveFor(std::string_view variant) {
  return variant == "cuda13" ? thisRuntimeNames.ortCuda13Archive : thisRuntimeNames.ortGpuArchive;
}

// Whether a file name (one path element, compared case-sensitively) names
// ONNX Runtime's core library as a row has it: never a name with "providers"
// in it (the execution providers' libraries).
constexpr bool isOrtCoreLibName(const runtimeNames& row, std::string_view name) {
  if (name.find("providers") != std::string_view::npos) return false;
  return row.ortCoreLibVersioned ? name.starts_with(row.ortCoreLib) : name == row.ortCoreLib;
}

// The folders under the models folder that hold runtime code, never model
// files: the native runtime libraries (runtime/cpu, runtime/<variant>) and the
// browser build of the runtime (wasm/...).
inline constexpr std::string_view runtimeFolder = "runtime";
inline constexpr std::string_view browserRuntimeFolder = "wasm";

// The SHA-256 digests (lower-case hexadecimal) of the runtime archives this
// program knows, by archive name. A download of a listed archive must match
// its digest; an archive not listed here is used unverified (and logged so).
// No digest of the 1.26.0 release archives has been taken yet: the table is
// empty until someone checks the published archives and adds them.
struct archiveDigest {
  std::string_view archive;
  std::string_view sha256;
};
inline constexpr std::array<archiveDigest, 0> knownArchiveDigests{};

// The compiled-in digest of an archive, or "" when none is known.
constexpr std::string_view knownArchiveDigest(std::string_view archive) {
  if (archive.empty()) return {};
  for (const archiveDigest& d : knownArchiveDigests) {
    if (d.archive == archive) return d.sha256;
  }
  return {};
}

// Name endings of native code and of scripts a shell would run: shared
// libraries (".so", ".so.<version>", ".dll", ".dylib") and programs (".exe",
// ".sh", ".bat", ".cmd", ".ps1", ...). Compared without regard to ASCII case
// and after dropping trailing dots and blanks, as Windows does.
inline constexpr std::string_view nativeCodeSuffixes[] = {".so",  ".dll", ".dylib", ".exe",  ".sh",  ".bash",
                                                          ".bat", ".cmd", ".ps1",   ".psm1", ".com", ".msi",
                                                          ".scr", ".vbs", ".app",   ".elf"};

// A name as Windows would open it, for comparisons: trailing dots and blanks
// dropped, ASCII letters in lower case.
inline std::string foldedFileName(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return corvel::lowerASCII(name);
}

// Whether a file name (one path element) names native code by its ending:
// one of nativeCodeSuffixes, or ".so." followed only by version digits and
// dots ("libx.so.1.26.0").
inline bool isNativeCodeName(std::string_view name) {
  const std::string n = foldedFileName(name);
  const std::string_view v(n);
  for (std::string_view suffix : nativeCodeSuffixes) {
    if (v.size() > suffix.size() && v.ends_with(suffix)) return true;
  }
  for (std::size_t at = v.find(".so."); at != std::string_view::npos; at = v.find(".so.", at + 1)) {
    std::string_view rest = v.substr(at + 4);
    if (!rest.empty() && rest.find_first_not_of("0123456789.") == std::string_view::npos) return true;
  }
  return false;
}

// Whether a CUDA package file name is one for this platform.
constexpr bool isPlatformWheel(std::string_view fileName) {
  const runtimeNames& n = thisRuntimeNames;
  return fileName.find(n.wheelPlatform) != std::string_view::npos &&
         (n.wheelArch.empty() || fileName.find(n.wheelArch) != std::string_view::npos);
}

}  // namespace platform

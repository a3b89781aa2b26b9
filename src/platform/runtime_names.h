// The names and folders of the ONNX Runtime and CUDA downloads that depend on
// the platform the binary is built for, in one table. A Linux build uses the
// ONNX Runtime project's Linux x86-64 archives (tgz, libraries under lib/) and
// NVIDIA's manylinux x86-64 packages (libraries under <package>/lib/); a
// Windows build uses the win-x64 zip archives and win_amd64 packages (DLLs
// under bin/).
#pragma once

#include <string_view>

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
};

inline constexpr runtimeNames linuxRuntimeNames{
    .os = "linux",
    .ortCpuArchive = "onnxruntime-linux-x64-1.26.0.tgz",
    .ortGpuArchive = "onnxruntime-linux-x64-gpu-1.26.0.tgz",
    .ortCuda13Archive = "onnxruntime-linux-x64-gpu_cuda13-1.26.0.tgz",
    .ortArchiveLibDir = "lib/",
    .wheelLibDir = "/lib/",
    .wheelPlatform = "manylinux",
    .wheelArch = "x86_64",
    .archiveSuffix = ".tgz",
    .pathListSeparator = ':',
};

inline constexpr runtimeNames windowsRuntimeNames{
    .os = "windows",
    .ortCpuArchive = "onnxruntime-win-x64-1.26.0.zip",
    .ortGpuArchive = "onnxruntime-win-x64-gpu-1.26.0.zip",
    .ortCuda13Archive = "onnxruntime-win-x64-gpu_cuda13-1.26.0.zip",
    .ortArchiveLibDir = "lib/",
    .wheelLibDir = "/bin/",
    .wheelPlatform = "win_amd64",
    .wheelArch = "",
    .archiveSuffix = ".zip",
    .pathListSeparator = ';',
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

// Whether a CUDA package file name is one for this platform.
constexpr bool isPlatformWheel(std::string_view fileName) {
  const runtimeNames& n = thisRuntimeNames;
  return fileName.find(n.wheelPlatform) != std::string_view::npos &&
         (n.wheelArch.empty() || fileName.find(n.wheelArch) != std::string_view::npos);
}

}  // namespace platform

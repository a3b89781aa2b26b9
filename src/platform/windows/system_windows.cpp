// Process-level facilities (Windows).
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include "common/system_io.h"
#include "common/windows_text.h"
#include "platform/system.h"
#include "platform/windows/pe_imports.h"
#include "platform/windows/process_windows.h"

namespace platform {
namespace {

// As the Linux loader words it: what was asked for, then why it failed.
std::string loaderText(std::string_view what, DWORD err, std::string_view fallback) {
  return fmt::format("{}: {}", what, err != 0 ? corvel::win::errorText(err) : std::string(fallback));
}

// No library the node loads comes near this; a larger file is not read.
constexpr std::int64_t kMaxLibraryBytes = std::int64_t{1} << 31;

struct handleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using uniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, handleCloser>;
struct viewCloser {
  void operator()(const void* v) const { ::UnmapViewOfFile(v); }
};

// The names of the DLLs the file at `path` imports, read through a read-only
// view of it (opened without write sharing, so it cannot change underneath);
// none when it cannot be opened, is empty or too large, or is no PE file.
std::vector<std::string> importedLibraries(const std::wstring& path) {
  uniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    (void)file.release();
    return {};
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 || size.QuadPart > kMaxLibraryBytes) return {};
  uniqueHandle mapping(::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (mapping == nullptr) return {};
  std::unique_ptr<const void, viewCloser> view(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
  if (view == nullptr) return {};
  return windows::peImportNames(
      std::span(static_cast<const unsigned char*>(view.get()), static_cast<std::size_t>(size.QuadPart)));
}

// Which of the DLLs `path` imports directly the loader cannot find: neither
// beside it nor in the system's folders. API sets are the system's own.
std::vector<std::string> missingImports(const std::wstring& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::vector<std::string> missing;
  for (const std::string& name : importedLibraries(path)) {
    if (windows::isApiSetName(name)) continue;
    const std::wstring wide = corvel::win::widen(name);
    const DWORD attrs = ::GetFileAttributesW((folder / wide).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
    if (HMODULE found = ::LoadLibraryExW(wide.c_str(), nullptr,
                                         LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_SEARCH_SYSTEM32)) {
      ::FreeLibrary(found);
      continue;
    }
    missing.push_back(name);
  }
  return missing;
}

}  // namespace

// The library's own folder is searched for the libraries it needs in turn
// (onnxruntime.dll finds onnxruntime_providers_shared.dll beside it), then
// the system's folders; never the current folder or PATH. `path` must be
// absolute, as everywhere the node loads a library.
corvel::Result<void*> loadLibrary(const std::string& path, std::string_view fallback) {
  const std::wstring wide = corvel::win::widen(path);
  HMODULE lib = ::LoadLibraryExW(wide.c_str(), nullptr,
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (lib == nullptr) {
    const DWORD err = ::GetLastError();
    std::string text = loaderText(path, err, fallback);
    // The file is there but a library it needs is not (the Visual C++
    // runtime, most often): say which.
    if (err == ERROR_MOD_NOT_FOUND) text += windows::missingLibrariesNote(missingImports(wide));
    return corvel::fail(text);
  }
  return reinterpret_cast<void*>(lib);
}

corvel::Result<void*> librarySymbol(void* library, const char* name, std::string_view fallback) {
  FARPROC sym = ::GetProcAddress(static_cast<HMODULE>(library), name);
  if (sym == nullptr) return corvel::fail(loaderText(name, ::GetLastError(), fallback));
  return reinterpret_cast<void*>(sym);
}

int usableProcessors() {
  DWORD_PTR mine = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &mine, &system) && mine != 0) {
    return std::popcount(static_cast<unsigned long long>(mine));
  }
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<int>(n) : 1;
}

namespace windows {

corvel::Result<std::vector<std::string>> wideCommandLineArgs() {
  int n = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (args == nullptr) return corvel::fail(fmt::format("command line: {}", corvel::win::errorText(::GetLastError())));
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(corvel::win::narrow(args[i]));
  ::LocalFree(args);
  return out;
}

}  // namespace windows

std::vector<std::string> programArgs(int argc, char** argv) {
  auto wide = windows::wideCommandLineArgs();
  if (wide && !wide->empty()) return std::move(*wide);
  return {argv, argv + argc};
}

corvel::Status randomBytes(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ULONG want = static_cast<ULONG>(std::min<std::size_t>(out.size() - got, 1u << 30));
    const NTSTATUS st = ::BCryptGenRandom(nullptr, out.data() + got, want, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return corvel::fail(fmt::format("BCryptGenRandom: status {:#010x}", static_cast<unsigned long>(st)));
    got += want;
  }
  return corvel::ok();
}

void writeStdout(std::string_view text) { corvel::sysio::writeStandardOutput(text); }
void writeStderr(std::string_view text) { corvel::sysio::writeStandardError(text); }

}  // namespace platform

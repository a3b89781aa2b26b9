// Process-level facilities (Windows).
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "common/system_io.h"
#include "common/windows_text.h"
#include "platform/system.h"
#include "platform/windows/process_windows.h"

namespace platform {
namespace {

// As the Linux loader words it: what was asked for, then why it failed.
std::string loaderText(std::string_view what, DWORD err, std::string_view fallback) {
  return fmt::format("{}: {}", what, err != 0 ? corvel::win::errorText(err) : std::string(fallback));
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
  if (lib == nullptr) return corvel::fail(loaderText(path, ::GetLastError(), fallback));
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

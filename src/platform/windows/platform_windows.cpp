// Windows implementation of the operating-system facilities. Every text
// that crosses to the system is UTF-16, every text the program keeps is
// UTF-8.
#include <windows.h>
#include <shlobj.h>

#include <cstdlib>

#include "common/log.h"
#include "common/windows_text.h"
#include "platform/platform.h"
#include "platform/windows/signals_windows.h"

// Every file of the Windows build is compiled with this (the top-level
// CMakeLists.txt says why): without it, joining a thread that was stopped just
// as it began a wait can hang for good.
#if !_GLIBCXX_USE_POSIX_SEMAPHORE
#error "the Windows build needs _GLIBCXX_USE_POSIX_SEMAPHORE=1"
#endif

namespace platform {

const char* osName() { return "windows"; }

const char* archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
#error "unsupported processor architecture"
#endif
}

std::string executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return corvel::win::narrow(buf);
    }
    if (buf.size() >= 32768) return "";  // longer than any Windows path
    buf.resize(buf.size() * 2);          // cut short: try again with more room
  }
}

std::string getenv(const char* name) {
  const std::wstring wname = corvel::win::widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(0);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return "";  // unset, or set to nothing
    if (n < value.size()) {
      value.resize(n);
      return corvel::win::narrow(value);
    }
    value.resize(n);  // n is the size needed, with the final NUL
  }
}

void setenv(const char* name, const std::string& value) {
  const std::wstring wname = corvel::win::widen(name);
  const std::wstring wvalue = corvel::win::widen(value);
  if (!::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str())) return;
  // The C runtime keeps a copy of its own, read by std::getenv.
  ::_wputenv_s(wname.c_str(), wvalue.c_str());
}

std::string localAppDataDir() {
  wchar_t* dir = nullptr;
  std::string out;
  if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &dir) == S_OK && dir != nullptr) {
    out = corvel::win::narrow(dir);
  }
  ::CoTaskMemFree(dir);
  return out;
}

std::string tempDir() {
  std::wstring buf(MAX_PATH + 2, L'\0');
  const DWORD n = ::GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  if (n == 0 || n >= buf.size()) return "";
  buf.resize(n);
  // "C:\Users\x\AppData\Local\Temp\" -> without the final separator, as on
  // Linux; a drive's root keeps it.
  if (buf.size() > 3 && buf.back() == L'\\') buf.pop_back();
  return corvel::win::narrow(buf);
}

// openWithDefaultHandler: desktop_windows.cpp, beside the rest of the shell.

void flushAndExit(int code) {
  corvel::log::flush();
  // The end of the session waits for this before Windows ends the process.
  windows::stopDone();
  ::_exit(code);
}

// The Windows heap gives large blocks (above about 512 KiB) their own
// virtual memory, which goes back to the system when freed, and trims its
// segments by itself: nothing to ask for at start.
void returnLargeBlocksAtOnce() {}

// The process heap is one heap for every thread: nothing to bound.
void boundAllocatorArenas(int) {}

void releaseFreedMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace platform

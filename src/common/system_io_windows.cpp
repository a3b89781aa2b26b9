// The bottom layer's operating-system calls (Windows): files by handle with
// share modes that let a reader never block a replace, the log's file and
// console, local calendar time. Paths reach the system as UTF-16.
#include <windows.h>
#include <io.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "common/system_io.h"
#include "common/windows_text.h"

namespace corvel {
namespace fs = std::filesystem;

namespace {

// Readers and writers of ours never keep another from reading, writing,
// renaming or removing the file: a replace of a file that is open elsewhere
// must not fail.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct HandleCloser {
  HANDLE h;
  ~HandleCloser() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// Writes all of `data`; 0 or the Windows error code.
DWORD writeWhole(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(h, data.data(), want, &wrote, nullptr)) return ::GetLastError();
    if (wrote == 0) return ERROR_WRITE_FAULT;
    data.remove_prefix(wrote);
  }
  return 0;
}

// A security descriptor that lets only the user running this program (and
// nobody it inherits from the folder) at the file: the form of mode 0600.
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    HandleCloser closer{token};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return;
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) return;
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    ::LocalFree(sid);
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr);
  }
  ~OwnerOnly() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// Renames `from` over `to` while another handle has `to` open (shared for
// deleting): the POSIX form of rename that Windows 10 and later offer, where
// the old file lives on, nameless, until its last handle closes. MoveFileExW
// refuses that case. Returns 0 or the Windows error code.
DWORD renameOverOpenFile(const fs::path& from, const fs::path& to) {
  HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  HandleCloser closer{h};
  const std::wstring& target = to.native();
  std::string buf(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t), '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  // The flags share their place with ReplaceIfExists (a union in newer
  // headers).
  const DWORD flags = 0x1 /* FILE_RENAME_FLAG_REPLACE_IF_EXISTS */ | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  std::memcpy(info, &flags, sizeof(flags));
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
  // FileRenameInfoEx (22), named by headers only for Windows 10 targets.
  constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  if (!::SetFileInformationByHandle(h, kRenameInfoEx, info, static_cast<DWORD>(buf.size()))) {
    return ::GetLastError();
  }
  return 0;
}


}  // namespace

std::string utf8Path(const fs::path& path) { return win::narrow(path.native()); }

fs::path pathFromUtf8(std::string_view text) { return fs::path(win::widen(text)); }

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const unsigned want = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30));
    const int n = ::_write(fd, data.data(), want);
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}


Status writeFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Mode bits mean nothing to Windows; a file for its owner only (no bits
  // for group and others) gets a descriptor that admits only this user.
  OwnerOnly ownerOnly;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if ((mode & 077) == 0) {
    if (ownerOnly.get() == nullptr) return fail(win::pathError("chmod", path, ::GetLastError()));
    sa.lpSecurityDescriptor = ownerOnly.get();
  }
  fs::path tmpPath;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmpPath = dir / pathFromUtf8(atomicTempPrefix(path) + win::randomNamePart(atomicTempSuffixLength));
    h = ::CreateFileW(tmpPath.c_str(), GENERIC_WRITE | DELETE | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_DELETE, &sa,
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return fail(win::pathError("open", path, ::GetLastError()));
  // Errors name the file being replaced: the temporary one is gone by the
  // time anyone reads them.
  auto abandon = [&](std::string_view op, DWORD err) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(tmpPath.c_str());
    return fail(win::pathError(op, path, err));
  };
  if (sa.lpSecurityDescriptor != nullptr) {
    // Set once more on the open file, so that the rules hold even where the
    // file system took the creation's descriptor only in part.
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(sa.lpSecurityDescriptor, &present, &dacl, &defaulted);
    const DWORD err = ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, dacl, nullptr);
    if (err != ERROR_SUCCESS) return abandon("chmod", err);
  }
  if (DWORD err = writeWhole(h, data)) return abandon("write", err);
  if (!::FlushFileBuffers(h)) return abandon("sync", ::GetLastError());
  // Windows renames no file that is still open here: close first.
  const BOOL closed = ::CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return abandon("close", ::GetLastError());
  if (!::MoveFileExW(tmpPath.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) {
      // The file is open elsewhere (a reader of ours, a virus scanner).
      const DWORD posixErr = renameOverOpenFile(tmpPath, path);
      if (posixErr == 0) return ok();
    }
    ::DeleteFileW(tmpPath.c_str());
    return fail(fmt::format("rename {} {}: {}", utf8Path(tmpPath), utf8Path(path), win::errorText(err)));
  }
  return ok();
}

Result<std::string> readFile(const fs::path& path, std::size_t maxBytes) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::pathError("open", path, ::GetLastError()));
  HandleCloser closer{h};
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h, &size) && size.QuadPart > 0) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(size.QuadPart), maxBytes) + 1);
  }
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
      return fail(win::pathError("read", path, err));
    }
    if (n == 0) break;
    if (n > maxBytes - out.size()) {
      return fail(fmt::format("read {}: file is larger than {} bytes", utf8Path(path), maxBytes));
    }
    out.append(buf, n);
  }
  return out;
}

namespace sysio {

const char* errnoDescription(int err) { return std::strerror(err); }

localClock localTime(std::time_t t) {
  localClock c;
  if (::localtime_s(&c.tm, &t) != 0) {
    ::gmtime_s(&c.tm, &t);
    return c;
  }
  std::tm copy = c.tm;
  const std::time_t asUtc = ::_mkgmtime(&copy);
  if (asUtc != static_cast<std::time_t>(-1)) c.utcOffsetSeconds = static_cast<long>(asUtc - t);
  return c;
}

Result<appendFile> openForAppend(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::pathError("open", path, ::GetLastError()));
  return reinterpret_cast<appendFile>(h);
}

void appendWhole(appendFile f, std::string_view text) { (void)writeWhole(reinterpret_cast<HANDLE>(f), text); }

void closeAppendFile(appendFile f) { ::CloseHandle(reinterpret_cast<HANDLE>(f)); }

namespace {

// A handle that leads somewhere: a file, a pipe, a console, the NUL device.
bool usableHandle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(NO_ERROR);
  return ::GetFileType(h) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

void writeStandard(DWORD which, std::string_view text) {
  HANDLE h = ::GetStdHandle(which);
  if (!usableHandle(h)) return;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 whatever its code page.
    const std::wstring wide = win::widen(text);
    DWORD wrote = 0;
    ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &wrote, nullptr);
    return;
  }
  (void)writeWhole(h, text);
}

}  // namespace

void releaseOwnConsole() {
  // A console program started by a program without a console (Explorer,
  // the Run value at sign-in) gets a console window of its own, which would
  // stand beside the tray and end the node when closed: it is hidden and let
  // go, and the log file keeps every line. A terminal shares its console
  // with the program (two or more processes on it); under Wine a program run
  // from a Linux terminal has a console without a window: both stay, with
  // their Ctrl+C.
  HWND own = ::GetConsoleWindow();
  DWORD ids[2];
  if (own != nullptr && ::GetConsoleProcessList(ids, 2) == 1) {
    ::ShowWindow(own, SW_HIDE);
    ::FreeConsole();
  }
}

void writeStandardError(std::string_view text) { writeStandard(STD_ERROR_HANDLE, text); }

void writeStandardOutput(std::string_view text) { writeStandard(STD_OUTPUT_HANDLE, text); }

}  // namespace sysio
}  // namespace corvel

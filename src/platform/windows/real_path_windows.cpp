// Real paths (Windows): the final name of an open handle, which resolves
// every link, junction and mount point on the way (std::filesystem's
// canonical in this runtime only tidies the text).
#include <windows.h>

#include <string>

#include "common/files.h"
#include "common/windows_text.h"
#include "platform/real_path.h"

namespace platform {

const corvel::Error errNotOnThisComputer = corvel::Error::sentinel("the path leads to another computer");

namespace {

// The longest path Windows' wide calls take, in UTF-16 units.
constexpr DWORD kMaxPathUnits = 32768;

}  // namespace

corvel::Result<std::filesystem::path> realPath(const std::filesystem::path& path) {
  // Attributes only, shared every way, and FILE_FLAG_BACKUP_SEMANTICS so that
  // a folder opens too.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return corvel::fail(corvel::win::pathError("resolve", path, ::GetLastError()));
  std::wstring name(MAX_PATH, L'\0');
  DWORD n = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    n = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // Too small: n is the size needed, its terminating NUL included.
    if (n < name.size() || n > kMaxPathUnits) break;
    name.assign(n, L'\0');
  }
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (n == 0) return corvel::fail(corvel::win::pathError("resolve", path, err));
  if (n >= name.size()) return corvel::fail(corvel::win::pathError("resolve", path, ERROR_FILENAME_EXCED_RANGE));
  name.resize(n);
  if (name.starts_with(L"\\\\?\\UNC\\")) {
    return std::unexpected(corvel::Error::wrap("resolve " + corvel::utf8Path(path), errNotOnThisComputer));
  }
  if (name.starts_with(L"\\\\?\\")) name.erase(0, 4);
  return std::filesystem::path(name);
}

bool onNetworkDrive(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return false;
  const char letter = path[0];
  if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return false;
  const wchar_t root[] = {static_cast<wchar_t>(letter), L':', L'\\', L'\0'};
  return ::GetDriveTypeW(root) == DRIVE_REMOTE;
}

}  // namespace platform

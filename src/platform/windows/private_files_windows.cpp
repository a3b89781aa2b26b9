// Folders of this user only (Windows): the per-user local application data
// folder is already closed to other users by Windows' own access rules.
#include <windows.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "common/windows_text.h"
#include "platform/platform.h"
#include "platform/private_files.h"

namespace platform {

std::string userCacheDir() { return localAppDataDir(); }

corvel::Status ensurePrivateDir(const std::string& dir) {
  if (dir.empty()) return corvel::fail("no folder given");
  const std::filesystem::path path = corvel::pathFromUtf8(dir);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return corvel::fail(corvel::win::pathError("mkdir", path, static_cast<unsigned long>(ec.value())));
  // A link (junction or symbolic link) to a folder elsewhere is refused.
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return corvel::fail(corvel::win::pathError("stat", path, ::GetLastError()));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return corvel::fail(fmt::format("{} is not a folder of this user", corvel::goQuote(dir)));
  }
  return corvel::ok();
}

}  // namespace platform

/*
 * Finds the per-user cache folder and makes sure a folder exists, belongs to this user and is
 * closed to everyone else. Parent folders are created with default permissions; only the last
 * folder is created, checked and narrowed to 0700.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "platform/platform.h"

namespace platform {

std::string userCacheDir() {
  // The XDG rules ignore a relative XDG_CACHE_HOME.
  if (std::string xdg = getenv("XDG_CACHE_HOME"); !xdg.empty() && xdg.front() == '/') return xdg;
  if (std::string home = getenv("HOME"); !home.empty()) return home + "/.cache";
  return "";
}

corvel::Status ensurePrivateDir(const std::string& dir) {
  if (dir.empty()) return corvel::fail("no folder given");
  const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return corvel::fail(corvel::pathError("mkdir", parent, ec.value()));
  }
  // EEXIST is accepted, so whatever already stands at dir moves on to the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return corvel::fail(corvel::pathError("mkdir", dir, errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return corvel::fail(corvel::pathError("lstat", dir, errno));
  // lstat rather than stat: a symbolic link at dir fails the folder test instead of being followed
  // to a folder that someone else may control.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return corvel::fail(fmt::format("{} is not a folder of this user", corvel::goQuote(dir)));
  }
  // Any group or other bit (mode 0755 has 055 set) is removed by setting the mode to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return corvel::fail(corvel::pathError("chmod", dir, errno));
  }
  return corvel::ok();
}

}  // namespace platform

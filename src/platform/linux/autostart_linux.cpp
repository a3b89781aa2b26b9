/*
 * On Linux, autostart is one desktop entry file, found, written or removed here. autostartFile
 * finds its path, desktopExecArg quotes the executable for the Exec line, and autostartEntry
 * builds the text. setAutostart builds that text before it makes the folder and writes the file
 * atomically. autostartEnabled only tests that a regular file is there.
 */
#include "platform/autostart.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "platform/platform.h"

namespace platform {
namespace fs = std::filesystem;

std::string autostartFile() {
  // The XDG rules ignore a relative XDG_CONFIG_HOME.
  std::string base = getenv("XDG_CONFIG_HOME");
  // An unset or relative XDG_CONFIG_HOME falls back to HOME/.config; with no HOME the path is
  // empty, so setAutostart fails and autostartEnabled answers false.
  if (base.empty() || base.front() != '/') {
    const std::string home = getenv("HOME");
    if (home.empty()) return "";
    base = home + "/.config";
  }
  return (fs::path(base) / "autostart" / autostartFileName).string();
}

corvel::Result<std::string> desktopExecArg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes and DEL (0x7f) fail the whole argument; they are never escaped.
    if (u < 0x20 || u == 0x7f) {
      return corvel::fail(fmt::format("the path {} cannot be written in a desktop entry", corvel::goQuote(arg)));
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The value's own escaping comes on top: each backslash is written twice.
  std::string out;
  // For example, /a$b is first quoted as "/a\$b", and this pass doubles its backslash, so the file
  // holds "/a\\$b".
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

corvel::Result<std::string> autostartEntry(std::string_view exePath) {
  auto exec = desktopExecArg(exePath);
  if (!exec) return corvel::propagate(exec);
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Lumora Corvel\n"
      "Comment=Lumora compute node\n"
      "Exec={} --service\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *exec);
}

bool autostartEnabled(const std::string& file) {
  if (file.empty()) return false;
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link at the path reads as not enabled; a
  // failed status also reads as false.
  return fs::is_regular_file(fs::symlink_status(file, ec));
}

corvel::Status setAutostart(const std::string& file, bool on, std::string_view exePath) {
  if (file.empty()) return corvel::fail("there is no home folder for the autostart entry");
  if (!on) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so turning autostart off twice succeeds.
    fs::remove(file, ec);
    if (ec) return corvel::fail(corvel::pathError("remove", file, ec.value()));
    return corvel::ok();
  }
  // The entry is built before the folder is made, so an empty or unquotable executable path fails
  // with nothing on disk changed.
  if (exePath.empty()) return corvel::fail("the program's own path is unknown");
  auto entry = autostartEntry(exePath);
  if (!entry) return corvel::propagate(entry);
  const fs::path folder = fs::path(file).parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return corvel::fail(corvel::pathError("mkdir", folder, ec.value()));
  return corvel::writeFileAtomic(file, *entry, 0644);
}

}  // namespace platform

// The Linux desktop: the file manager through its D-Bus interface
// (org.freedesktop.FileManager1, called with gdbus), else the folder opened
// with xdg-open; the folder window through zenity. Every program gets an
// argument vector, never a shell.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/gotext.h"
#include "platform/capture.h"
#include "platform/desktop.h"
#include "platform/platform.h"

namespace platform {

std::string fileURI(std::string_view absPath) { return "file://" + uriPathEscape(absPath); }

namespace {

// The text up to its first CR or LF.
std::string_view firstLine(std::string_view s) { return s.substr(0, s.find_first_of("\r\n")); }

// Whether `name` is an executable file in a folder of PATH.
bool onPath(const std::string& name) {
  const std::string path = getenv("PATH");
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t to = path.find(':', from);
    if (to == std::string::npos) to = path.size();
    std::string dir = path.substr(from, to - from);
    if (dir.empty()) dir = ".";
    const std::string file = dir + "/" + name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0) return true;
    from = to + 1;
  }
  return false;
}

class linuxDesktop final : public desktop {
 public:
  explicit linuxDesktop(desktopSettings s) : s_(s) {}

  corvel::Status reveal(const std::string& path, bool isFolder) override {
    if (!isFolder) {
      // The file manager selects the file in its folder. The URI is
      // percent-encoded, so nothing in the path can end the list literal.
      auto shown = runCapture({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                               "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                               "['" + fileURI(path) + "']", ""},
                              CaptureOptions{.timeout = s_.showItemsTimeout, .maxOutput = 4096});
      if (shown && shown->exitStatus == 0) return corvel::ok();
    }
    // The folder itself (for a file, the one that holds it), never the file.
    std::string folder = isFolder ? path : std::filesystem::path(path).parent_path().string();
    if (folder.empty()) folder = "/";
    auto pid = spawnDetached({"xdg-open", folder}, SpawnOptions{.hideConsole = true});
    if (!pid) return corvel::propagate(pid);
    return corvel::ok();
  }

  bool raisesWindows() const override { return false; }
  std::vector<windowHandle> fileManagerWindows() override { return {}; }
  void bringToFront(windowHandle) override {}

  corvel::Result<std::string> pickFolder(const std::string& title, const std::string& start,
                                         const std::function<bool()>& cancelled) override {
    if ((getenv("DISPLAY").empty() && getenv("WAYLAND_DISPLAY").empty()) || !onPath("zenity")) {
      return std::unexpected(errNoFolderWindow);
    }
    std::vector<std::string> argv = {"zenity", "--file-selection", "--directory", "--title=" + title};
    // A trailing "/" opens the folder itself rather than selecting it in its
    // parent.
    if (!start.empty()) argv.push_back("--filename=" + (start.ends_with('/') ? start : start + "/"));
    auto run = runCapture(
        argv,
        CaptureOptions{.timeout = s_.pickTimeout, .maxOutput = 64 * 1024, .cancelled = cancelled, .keepErrors = true});
    if (!run) return corvel::propagate(run);
    if (run->exitStatus == 1) return std::string();  // the owner cancelled
    if (run->exitStatus != 0) {
      // What the program said about its failure, else its exit status.
      std::string said = corvel::trimSpace(firstLine(run->errors));
      if (!said.empty()) return corvel::fail(std::move(said));
      return corvel::fail(fmt::format("exit status {}", run->exitStatus));
    }
    return corvel::trimSpace(firstLine(run->output));
  }

 private:
  desktopSettings s_;
};

}  // namespace

std::shared_ptr<desktop> systemDesktop(desktopSettings settings) { return std::make_shared<linuxDesktop>(settings); }

}  // namespace platform

// The owner's desktop: showing a file in the file manager and asking the
// owner for a folder. The local routes use it through this interface; tests
// give a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace platform {

// pickFolder's answer on a computer that cannot show a folder window (no
// display, no dialog program).
extern const corvel::Error errNoFolderWindow;

// A file-manager window, as the platform names it.
using windowHandle = std::uint64_t;

class desktop {
 public:
  virtual ~desktop() = default;

  // Shows `path` (absolute) in the file manager: a file selected in its
  // folder, a folder opened. Never opens or runs a file itself. Returns once
  // the file manager has been asked; an error when nothing could be started.
  virtual corvel::Status reveal(const std::string& path, bool isFolder) = 0;

  // Whether file-manager windows can be listed and brought to the front
  // here. When false, the two calls below do nothing.
  virtual bool raisesWindows() const = 0;
  // The visible file-manager windows, front to back.
  virtual std::vector<windowHandle> fileManagerWindows() = 0;
  virtual void bringToFront(windowHandle w) = 0;

  // Shows a folder window titled `title`, opened at `start` when that is not
  // empty, and waits for it. Answers the chosen folder, or "" when the owner
  // cancelled. `cancelled` is asked while the window is open; once it answers
  // true the window is closed (its process killed) and an error returned.
  // errNoFolderWindow at once when no folder window can be shown here.
  virtual corvel::Result<std::string> pickFolder(const std::string& title, const std::string& start,
                                                 const std::function<bool()>& cancelled) = 0;
};

struct desktopSettings {
  // How long the file manager's D-Bus service may take to answer before the
  // folder is opened instead.
  std::chrono::milliseconds showItemsTimeout{5000};
  // How long a folder window may stay open; the owner decides, so only a
  // bound against a window nobody ever closes.
  std::chrono::milliseconds pickTimeout{std::chrono::hours(24)};
};

// This computer's desktop.
std::shared_ptr<desktop> systemDesktop(desktopSettings settings = {});

// `path` with every byte other than ASCII letters, digits, "-", ".", "_",
// "~" and "/" percent-encoded ("/a b" -> "/a%20b").
std::string uriPathEscape(std::string_view path);

// The file URI of an absolute path: "file://" followed by the path escaped
// as above ("/a b" -> "file:///a%20b"). On Windows the path is read with "\"
// as "/", and a drive's colon stays as it is ("C:\a b" ->
// "file:///C:/a%20b", "\\host\share" -> "file://host/share").
std::string fileURI(std::string_view absPath);

}  // namespace platform

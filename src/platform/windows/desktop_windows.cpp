// The owner's desktop (Windows). Showing a file through Explorer and the
// folder window are not built yet: revealing answers that plainly, and the
// folder picker gives its own "no folder window" answer, so the owner types
// the path instead.
#include "platform/desktop.h"

namespace platform {

const corvel::Error errNoFolderWindow = corvel::Error::sentinel(
    "this computer has no folder window Corvel can open \xE2\x80\x94 type the folder's path instead");

namespace {

class windowsDesktop final : public desktop {
 public:
  corvel::Status reveal(const std::string&, bool) override {
    return corvel::fail("showing a file in Explorer is not available in this build yet");
  }
  bool raisesWindows() const override { return false; }
  std::vector<windowHandle> fileManagerWindows() override { return {}; }
  void bringToFront(windowHandle) override {}
  corvel::Result<std::string> pickFolder(const std::string&, const std::string&,
                                         const std::function<bool()>&) override {
    return corvel::fail(errNoFolderWindow);
  }
};

}  // namespace

std::shared_ptr<desktop> systemDesktop(desktopSettings) { return std::make_shared<windowsDesktop>(); }

}  // namespace platform

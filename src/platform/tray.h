// The notification-area icon with its menu (the system tray), behind one
// interface: a desktop implementation where a desktop is there to show it,
// and a headless one that shows nothing and runs until it is told to quit.
//
// Threads: run() blocks the thread that calls it until quit(). Everything
// else may be called from any thread, before, during or after run(). Clicks
// are queued and handed out one at a time by nextClick(), in the order they
// came.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// A menu item, numbered from 0 in the order the items were added (separators
// are not items).
using trayItem = int;

class trayFacility {
 public:
  trayFacility() = default;
  trayFacility(const trayFacility&) = delete;
  trayFacility& operator=(const trayFacility&) = delete;
  virtual ~trayFacility();

  // Runs the loop on the calling thread until quit(). `onReady` runs once, on
  // a thread of its own, once the icon exists; `onExit` runs after the loop
  // has ended and `onReady` has returned.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;

  // The icon, as the bytes of an ICO file whose images are stored as PNG.
  virtual void setIcon(std::span<const std::uint8_t> ico) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  virtual trayItem addItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void addSeparator() = 0;
  // A disabled item can never be clicked.
  virtual void disable(trayItem item) = 0;
  virtual void setTitle(trayItem item, const std::string& title) = 0;

  // Waits for the next click and returns its item; nothing once quit() was
  // called (clicks still queued then are dropped).
  std::optional<trayItem> nextClick();
  // Ends the run loop and wakes nextClick(). Later calls do nothing.
  void quit();
  bool quitting() const;

 protected:
  // An implementation reports a click on an enabled item.
  void clicked(trayItem item);
  // Waits until quit() was called.
  void waitForQuit();
  // A loop with nothing to show: runs `onReady` on a thread of its own,
  // waits for quit(), waits for `onReady` to return, then runs `onExit`.
  void runUntilQuit(const std::function<void()>& onReady, const std::function<void()>& onExit);
  // Called once by quit(), after the click queue is closed, so that an
  // implementation can end its own loop. Must not block.
  virtual void onQuit() {}

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<trayItem> clicks_;
  bool quit_ = false;
};

// The headless tray: shows nothing and takes no clicks; run() returns when
// quit() is called.
std::unique_ptr<trayFacility> newHeadlessTray();

// The tray for this session: the desktop one when this build has it and a
// display is there, else the headless one.
std::unique_ptr<trayFacility> newTrayFacility();

// The PNG images of an ICO file, largest first; empty when `ico` is not an
// ICO file or holds no PNG image. Each entry is checked to lie inside `ico`.
std::vector<std::span<const std::uint8_t>> icoPngImages(std::span<const std::uint8_t> ico);

}  // namespace platform

// The notification-area tray (Windows), with what its tests drive it by
// (internal to the Windows platform files and their tests).
//
// The icon belongs to a hidden top-level window (not a message-only one: it
// must hear the broadcast that the taskbar was re-created) whose message loop
// is the tray's run loop, on the thread that calls run(). Calls from other
// threads change the tray's model under its lock and post a message to the
// window, which applies them; the menu is built from the model each time it
// is shown. Without a desktop to make the window on (a service, no window
// station, no display) run() behaves as the headless tray's.
#pragma once

#include <functional>
#include <memory>

#include "platform/tray.h"

namespace platform::windows {

struct notifyTrayHooks {
  // Called in place of Shell_NotifyIconW(message, data), on the window's
  // thread; `data` is the NOTIFYICONDATAW. Empty: Shell_NotifyIconW itself.
  std::function<bool(unsigned long message, void* data)> shellNotify;
  // Told the hidden window (an HWND) once it exists, before the ready
  // callback runs.
  std::function<void(void* window)> onWindow;
};

std::unique_ptr<trayFacility> newNotifyTray(notifyTrayHooks hooks = {});

// The command (WM_COMMAND's identifier) of a menu item.
unsigned trayCommand(trayItem item);

// The message the icon sends its window (clicks on it).
unsigned trayCallbackMessage();

}  // namespace platform::windows

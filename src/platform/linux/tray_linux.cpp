// Choosing the tray for this session (Linux).
#include "platform/platform.h"
#include "platform/tray.h"

namespace platform {

#ifdef CORVEL_HAVE_APPINDICATOR
// The desktop tray (tray_indicator_linux.cpp), built only when the
// indicator library was found at build time.
std::unique_ptr<trayFacility> newIndicatorTray();
#endif

std::unique_ptr<trayFacility> newTrayFacility() {
#ifdef CORVEL_HAVE_APPINDICATOR
  if (!getenv("DISPLAY").empty() || !getenv("WAYLAND_DISPLAY").empty()) return newIndicatorTray();
#endif
  return newHeadlessTray();
}

}  // namespace platform

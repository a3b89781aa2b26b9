// Choosing the tray for this session (Windows). The notification-area icon
// (Shell_NotifyIconW) is not built yet: the node runs with the headless tray.
#include "platform/tray.h"

namespace platform {

std::unique_ptr<trayFacility> newTrayFacility() { return newHeadlessTray(); }

}  // namespace platform

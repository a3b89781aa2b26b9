/*
 * Keeps the tray's pause switch in one atomic integer, where 0 means serving.
 */
#include "local/pause_switch.h"

namespace local {

bool pauseSwitch::servingPaused() const { return v_.load() != 0; }

// The load and the store are two steps, not one atomic flip; that holds only because the tray's
// click handling is the one caller, on one thread.
void pauseSwitch::toggleServing() { v_.store(v_.load() == 0 ? 1 : 0); }

}  // namespace local

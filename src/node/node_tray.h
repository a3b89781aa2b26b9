// The program's tray, wired to this node: the status line from the node
// state, the pause switch the claim loops read, the dashboard, the log file,
// and Quit as the same clean stop as a stop signal.
#pragma once

#include <memory>
#include <string>

#include "local/pause_switch.h"
#include "local/tray.h"
#include "node/node_state.h"
#include "platform/tray.h"

namespace node {

// Starts `tray` for a node listening on `listenAddr`.
std::unique_ptr<local::trayUI> startNodeTray(std::unique_ptr<platform::trayFacility> tray,
                                             const std::string& listenAddr, std::shared_ptr<nodeState> status,
                                             std::shared_ptr<local::pauseSwitch> pause);

}  // namespace node

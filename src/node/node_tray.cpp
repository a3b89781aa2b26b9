/*
 * Builds the tray for this node. Its status callback takes a fresh snapshot of the shared node
 * state on every call and keeps only the connection word, code and reason. The pause switch passes
 * through unchanged, the dashboard opens at the listen address, the log opens by its file path,
 * and Quit asks the platform to stop.
 */
#include "node/node_tray.h"

#include <utility>

#include "common/log.h"
#include "local/dashboard.h"
#include "node/version.h"
#include "platform/platform.h"

namespace node {

std::unique_ptr<local::trayUI> startNodeTray(std::unique_ptr<platform::trayFacility> tray,
                                             const std::string& listenAddr, std::shared_ptr<nodeState> status,
                                             std::shared_ptr<local::pauseSwitch> pause) {
  local::trayDeps deps;
  // The lambda owns a share of the node state, so the state stays alive as long as the tray keeps
  // this callback.
  deps.status = [status = std::move(status)] {
    statusJSON doc = status->snapshot();
    return local::trayStatus{std::move(doc.conn), std::move(doc.code), std::move(doc.reason)};
  };
  deps.pause = std::move(pause);
  deps.openDashboard = [listenAddr] { local::openDashboard(listenAddr); };
  deps.logFile = corvel::log::logFilePath();
  deps.openLog = openPath;
  deps.quit = [] { platform::requestStop("Quit"); };
  return std::make_unique<local::trayUI>(std::move(tray), std::move(deps));
}

}  // namespace node

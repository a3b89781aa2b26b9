/*
 * Collects the platform's facts about this copy and passes them, with the models folder and
 * configuration store from Options, to local::installRouteHandlers. The three handlers it returns
 * are moved into the route table.
 */
#include "node/install_routes.h"

#include <utility>

#include "node/paths.h"
#include "node/version.h"
#include "platform/autostart.h"
#include "platform/platform.h"

namespace node {

local::installEnv thisInstallEnv() {
  return local::installEnv{
      .exePath = platform::executablePath(),
      .dataDir = userDataDir(),
      .version = kAgentVersion,
      .platform = platform::osName(),
      .autostartFile = platform::autostartFile(),
  };
}

void installRouteHandlers(local::routeHandlers& h, const Options& o) {
  // The environment is read again at each call.
  local::installHandlers ih = local::installRouteHandlers(thisInstallEnv(), o.models, o.config);
  h.installStatus = std::move(ih.status);
  h.uninstall = std::move(ih.uninstall);
  h.autostart = std::move(ih.autostart);
}

}  // namespace node

// The owner's-computer routes wired to the node: the theme (/theme,
// /theme/sync and the heartbeat's look), the library folders (/library/set
// and the library rows of /status), /reveal and /library/pick.
#pragma once

#include <memory>
#include <string>

#include "local/local_routes.h"
#include "local/relay_origin.h"
#include "local/theme.h"
#include "node/agent.h"
#include "node/config.h"
#include "node/node_state.h"
#include "platform/desktop.h"

namespace node {

// Registers the library rows of the status document and the heartbeat's
// theme step, and returns the one theme store (beside `cfgPath`).
std::shared_ptr<local::themeStore> desktopParts(const std::string& cfgPath, nodeState& status, agentDeps& deps);

struct desktopWiring {
  std::shared_ptr<nodeState> status;
  std::shared_ptr<configStore> config;
  std::shared_ptr<const local::relayOrigin> origin;
  std::shared_ptr<local::themeStore> theme;
  std::shared_ptr<platform::desktop> desktop = platform::systemDesktop();
};

// The handlers of /theme, /theme/sync, /library/set, /reveal and
// /library/pick.
void desktopRouteHandlers(local::routeHandlers& h, const desktopWiring& w);

// The answer step that applies the heartbeat's look.
answerHandler themeStep(std::shared_ptr<local::themeStore> theme);

// The library rows of the status document.
statusProvider libraryStatusProvider();

}  // namespace node

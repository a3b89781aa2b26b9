// The install status, uninstall and sign-in routes of this copy, wired with
// the platform's facts: the executable, the per-user data folder, the version.
#pragma once

#include "local/install_status.h"
#include "local/local_routes.h"
#include "node/options.h"

namespace node {

// Where this copy runs, as the platform tells.
local::installEnv thisInstallEnv();

// Sets the three handlers, with the models folder and configuration file in use.
void installRouteHandlers(local::routeHandlers& h, const Options& o);

}  // namespace node

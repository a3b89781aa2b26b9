// The install status, uninstall, sign-in and update routes of this copy,
// wired with the platform's facts: the executable, the per-user data folder,
// the version.
#pragma once

#include "local/install_status.h"
#include "local/local_routes.h"
#include "node/options.h"

namespace node {

// Where this copy runs, as the platform tells.
local::installEnv thisInstallEnv();

// Sets the three handlers, with the models folder and configuration file in use.
void installRouteHandlers(local::routeHandlers& h, const Options& o);

// Makes the one updater (manifest address from the environment; this copy
// can install when it was installed), starts its periodic check and sets the
// three /update handlers, which own it: it lives as long as the route table.
void updateRouteHandlers(local::routeHandlers& h);

}  // namespace node

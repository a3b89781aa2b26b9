// The install status, uninstall, sign-in and update routes of this copy,
// wired with the platform's facts: the executable, the per-user data folder,
// the version.
#pragma once

#include <string>

#include "local/install_status.h"
#include "local/local_routes.h"

namespace local {

// Sets the three handlers, with where this copy runs and the models folder and
// configuration file in use.
void installRouteHandlers(routeHandlers& h, const installEnv& env, const std::string& models,
                          const std::string& config);

// Makes the one updater (manifest address from the environment; this copy
// can install when it was installed), starts its periodic check and sets the
// three /update handlers, which own it: it lives as long as the route table.
void updateRouteHandlers(routeHandlers& h, const std::string& version);

}  // namespace local

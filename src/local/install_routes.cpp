#include "node/install_routes.h"

#include <memory>
#include <utility>

#include "node/paths.h"
#include "node/version.h"
#include "platform/autostart.h"
#include "platform/platform.h"
#include "update/updater.h"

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
  local::installHandlers ih = local::installRouteHandlers(thisInstallEnv(), o.models, o.config);
  h.installStatus = std::move(ih.status);
  h.uninstall = std::move(ih.uninstall);
  h.autostart = std::move(ih.autostart);
}

void updateRouteHandlers(local::routeHandlers& h) {
  auto env = [](const char* name) { return platform::getenv(name); };
  auto canInstall = [exe = platform::executablePath()] { return local::installedIsSelf(exe); };
  auto u = std::make_shared<update::updater>(kAgentVersion, update::updaterSettingsFromEnv(env, canInstall));
  u->start();
  h.updateStatus = [u](const httplib::Request& req, httplib::Response& res) { u->handleStatus(req, res); };
  h.updateCheck = [u](const httplib::Request& req, httplib::Response& res) { u->handleCheck(req, res); };
  h.updateInstall = [u](const httplib::Request& req, httplib::Response& res) { u->handleInstall(req, res); };
}

}  // namespace node

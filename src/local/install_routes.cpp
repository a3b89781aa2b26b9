/*
 * Fills the route table's install and update handlers. The install handlers are moved over from
 * the set built in install_status, and the update handlers wrap one shared updater.
 */
#include "local/install_routes.h"

#include <memory>
#include <utility>

#include "platform/platform.h"
#include "update/updater.h"

namespace local {

void installRouteHandlers(routeHandlers& h, const installEnv& env, const std::string& models,
                          const std::string& config) {
  // This calls the overload that takes installEnv by value and returns all three handlers
  // together.
  installHandlers ih = local::installRouteHandlers(env, models, config);
  h.installStatus = std::move(ih.status);
  h.uninstall = std::move(ih.uninstall);
  h.autostart = std::move(ih.autostart);
}

void updateRouteHandlers(routeHandlers& h, const std::string& version) {
  auto env = [](const char* name) { return platform::getenv(name); };
  // The executable path is captured once, when this lambda is made. installedIsSelf is evaluated
  // again on every call.
  auto canInstall = [exe = platform::executablePath()] { return installedIsSelf(exe); };
  auto u = std::make_shared<update::updater>(version, update::updaterSettingsFromEnv(env, canInstall));
  u->start();
  // All three lambdas hold the same shared_ptr, so the updater lives while any of them does.
  h.updateStatus = [u](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) { u->handleStatus(req, res); };
  h.updateCheck = [u](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) { u->handleCheck(req, res); };
  h.updateInstall = [u](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) { u->handleInstall(req, res); };
}

}  // namespace local

/*
 * Builds the local /health and /status handlers and installs them in the route table. /status
 * serialises a fresh copy of the node state's snapshot and blanks the pairing code for callers
 * that statusShowsCode turns away.
 */
#include "node/status_routes.h"

#include <string>
#include <utility>

#include "common/log.h"
#include "local/guards.h"

namespace node {

corvel::http::Handler healthHandler() {
  return [](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
    res.status = 200;
    res.set_content("ok", "text/plain; charset=utf-8");
  };
}

bool statusShowsCode(const corvel::http::ServerRequest& req) {
  if (!local::fromThisComputer(req)) return false;
  std::string origin = req.get_header_value("Origin");
  return origin.empty() || origin == "http://" + req.get_header_value("Host");
}

corvel::http::Handler statusHandler(std::shared_ptr<const nodeState> state) {
  return [state = std::move(state)](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    statusJSON doc = state->snapshot();
    // The blanking is done on this request's copy, so the shared state keeps its code for later
    // callers.
    if (!statusShowsCode(req)) doc.code.clear();
    res.set_header("Access-Control-Allow-Origin", "*");
    auto body = doc.encode();
    // An encoding failure is logged and answered 500; no partial document is sent.
    if (!body) {
      corvel::log::logf("local: status document: {}", body.error().text());
      corvel::http::plainError(res, 500, "could not build the status document");
      return;
    }
    corvel::http::writeJson(res, 200, std::move(*body));
  };
}

void statusRouteHandlers(local::routeHandlers& h, std::shared_ptr<const nodeState> state) {
  h.health = healthHandler();
  h.status = statusHandler(std::move(state));
}

}  // namespace node

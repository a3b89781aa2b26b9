// The two plain local endpoints: /health and /status.
#pragma once

#include <memory>

#include "http/http_server.h"
#include "local/local_routes.h"
#include "node/node_state.h"

namespace node {

// /health: 200 "ok" for any method and any caller.
corvel::http::Handler healthHandler();

// /status: the status document for any method and any caller, with
// Access-Control-Allow-Origin "*", as JSON followed by a line feed. The
// pairing confirmation code is shown only to statusShowsCode callers.
corvel::http::Handler statusHandler(std::shared_ptr<const nodeState> state);

// True when the request may see the pairing confirmation code: it comes from
// this computer, its Host header names this computer, and it carries no
// Origin or the dashboard's own ("http://" + the Host header).
bool statusShowsCode(const corvel::http::ServerRequest& req);

// The handlers of "/health" and "/status".
void statusRouteHandlers(local::routeHandlers& h, std::shared_ptr<const nodeState> state);

}  // namespace node

// The local route table over some of the node's handlers, as start-up
// builds it (without a relay origin), and a request sent through it.
#pragma once

#include "http/message.h"

#include <string>
#include <utility>

#include "local/local_routes.h"
#include "local/routes.h"

namespace testsupport {

inline local::routeTable localTable(const local::routeHandlers& h) {
  return local::routeTable(local::localRoutes(h), nullptr, [] { return std::vector<std::string>{}; });
}

// Serves `req` on `path` through the table; the answer.
inline corvel::http::ServerResponse serveOn(const local::routeTable& table, std::string path, corvel::http::ServerRequest req) {
  req.path = std::move(path);
  corvel::http::ServerResponse res;
  table.serve(req, res);
  return res;
}

// A server's settings with the table's body caps and the checks it makes
// before a body is read, as start-up gives them.
inline corvel::http::ServerSettings tableSettings(const local::routeTable& table) {
  return table.serverSettings();
}

}  // namespace testsupport

// A request as a route handler receives it, for calling handlers directly.
#pragma once

#include "http/message.h"

#include <string>
#include <utility>

namespace testsupport {

// `remote` is the peer's address; the Host and Origin headers are sent only
// when not empty. The default is the dashboard on this computer.
inline corvel::http::ServerRequest request(std::string method, std::string body = "", std::string remote = "127.0.0.1",
                                std::string host = "localhost:9000", std::string origin = "") {
  corvel::http::ServerRequest req;
  req.method = std::move(method);
  req.body = std::move(body);
  req.remote_addr = std::move(remote);
  if (!host.empty()) req.set_header("Host", host);
  if (!origin.empty()) req.set_header("Origin", origin);
  return req;
}

}  // namespace testsupport

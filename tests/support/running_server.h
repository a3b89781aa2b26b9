// A corvel::http::Server bound to a loopback port and serving on its own
// thread until the object goes away.
#pragma once

#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "http/http_server.h"

namespace testsupport {

class Running {
 public:
  explicit Running(corvel::http::Handler h, corvel::http::ServerSettings settings = {},
                   std::string addr = "127.0.0.1:0")
      : server_(std::move(h), settings) {
    auto port = server_.bind(addr);
    if (!port) {
      error_ = port.error().text();
      return;
    }
    port_ = *port;
    thread_ = std::jthread([this] { result_ = server_.serve(); });
  }
  ~Running() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  const std::string& bindError() const { return error_; }
  corvel::http::Server& server() { return server_; }
  httplib::Client client() const {
    using namespace std::chrono_literals;
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30s);
    c.set_write_timeout(30s);
    c.set_connection_timeout(10s);
    return c;
  }

 private:
  corvel::http::Server server_;
  int port_ = 0;
  std::string error_;
  std::optional<corvel::Status> result_;
  std::jthread thread_;
};

}  // namespace testsupport

// The local HTTP server as a client on this computer reaches it: the input
// is sent as it is over one loopback connection (request heads, pipelined
// requests, chunked and fixed-length bodies, Range, Host and Origin
// headers), then the sending side is closed. Behind the server sits a route
// table like the node's: the dashboard's files (ranges, If-None-Match), a
// route anyone may call, a relay route with cross-origin answers and a body
// cap, and a route only this computer may call. The server must answer and
// close the connection: the read waits at most a few seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "fuzz_target.h"
#include "local/dashboard.h"
#include "local/relay_origin.h"
#include "local/routes.h"

namespace {

void echoBodySize(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
  res.set_content(std::to_string(req.body.size()) + "\n", "text/plain");
}

// One server for the whole process, stopped at exit: the server goes first
// (its destructor stops it and waits for its connections), then the thread
// that served it is joined.
struct Served {
  std::jthread thread;
  std::unique_ptr<corvel::http::Server> server;
  int port = 0;
};

Served& served() {
  static Served s = [] {
    Served out;
    auto relay = std::make_shared<local::relayOrigin>();
    relay->setRelayOrigin("https://lumora.example:8443/app");
    std::vector<local::Route> routes;
    routes.push_back({.path = "/", .methods = local::kGet | local::kHead, .wrongMethod = "method not allowed",
                      .bodyCap = local::kNoBody, .handler = local::dashboardHandler()});
    routes.push_back({.path = "/health", .handler = echoBodySize});
    routes.push_back({.path = "/ocr", .methods = local::kPost | local::kOptions, .wrongMethod = "POST only",
                      .caller = local::Caller::namesThisComputer, .refused = local::kNotThisComputerText,
                      .relayCORS = true, .bodyCap = 4096, .handler = echoBodySize});
    routes.push_back({.path = "/schedule/set", .methods = local::kPost, .wrongMethod = "POST only",
                      .caller = local::Caller::thisComputer, .refused = "local only", .callerFirst = true,
                      .handler = echoBodySize});
    local::routeTable table(std::move(routes), relay, [] { return std::vector<std::string>{"fuzzhost"}; });
    corvel::http::ServerSettings settings;
    settings.readTimeout = std::chrono::seconds(2);
    settings.writeTimeout = std::chrono::seconds(2);
    settings.headerDeadline = std::chrono::seconds(2);
    settings.maxHeaderBytes = 4096;
    settings.maxHeaderLines = 20;
    settings.maxRequestBody = 8192;
    settings.keepAliveTimeout = std::chrono::seconds(1);
    settings = table.serverSettings(settings);
    out.server = std::make_unique<corvel::http::Server>(table.handler(), settings);
    auto port = out.server->bind("127.0.0.1:0");
    fuzzCheck(port.has_value(), "the server binds a loopback port");
    out.port = *port;
    out.thread = std::jthread([srv = out.server.get()] { (void)srv->serve(); });
    return out;
  }();
  return s;
}

}  // namespace

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  const int port = served().port;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  fuzzCheck(fd >= 0, "a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
  fuzzCheck(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0, "the server takes the connection");
  // The server may answer and close before everything is sent: a failed
  // send is not a finding.
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n == 0) break;
    if (n < 0) {
      fuzzCheck(errno == ECONNRESET, "the server closes the connection within 5 s");
      break;
    }
  }
  ::close(fd);
  return 0;
}

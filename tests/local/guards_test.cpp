#include "local/guards.h"
#include "local/routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "support/http_request.h"

namespace local {
namespace {

using namespace std::chrono_literals;
using testsupport::request;

TEST(OriginIsOurs, Table) {
  struct Case {
    std::string paired;  // server address the relay origin was set from
    std::string origin, host;
    bool want;
  };
  const Case cases[] = {
      // The paired server's page, byte for byte, whatever Host says.
      {"https://lumora.example/app/", "https://lumora.example", "localhost:9000", true},
      {"https://lumora.example", "https://lumora.example/", "localhost:9000", false},
      {"https://lumora.example", "https://LUMORA.example", "localhost:9000", false},
      {"https://lumora.example", "http://lumora.example", "localhost:9000", false},
      // Unpaired: nothing is the relay origin, not even an empty Origin.
      {"", "", "", false},
      {"", "https://lumora.example", "localhost:9000", false},
      // This server's own page: the origin's host and port equal Host.
      {"", "http://localhost:9000", "localhost:9000", true},
      {"", "https://localhost:9000", "localhost:9000", true},  // the scheme is not compared
      {"", "http://127.0.0.1:9000", "127.0.0.1:9000", true},
      {"", "http://[::1]:9000", "[::1]:9000", true},
      {"", "http://localhost:9000/some/path?x=1#top", "localhost:9000", true},
      {"", "http://owner@localhost:9000", "localhost:9000", true},  // user information is not the host
      {"", "http://localhost:9000/ ", "localhost:9000", true},      // a blank in the path is fine
      {"", "http://b%C3%BCcher:9000",
       "b\xC3\xBC"
       "cher:9000",
       true},                                            // host escapes are decoded
      {"", "//localhost:9000", "localhost:9000", true},  // no scheme, but an authority all the same
      // Named differently: no folding, no default ports.
      {"", "http://localhost:9000", "127.0.0.1:9000", false},
      {"", "http://localhost:9001", "localhost:9000", false},
      {"", "http://LocalHost:9000", "localhost:9000", false},
      {"", "http://localhost", "localhost:80", false},
      {"", "http://localhost:80", "localhost", false},
      {"", "http://localhost:9000", "", false},
      // No host, or not parsable: foreign.
      {"", "null", "", false},
      {"", "null", "null", false},
      {"", "localhost:9000", "localhost:9000", false},  // "localhost" reads as the scheme
      {"", "http:///localhost:9000", "localhost:9000", false},
      {"", "///localhost:9000", "localhost:9000", false},
      {"", " http://localhost:9000", "localhost:9000", false},
      {"", "http://localhost:9000 ", "localhost:9000", false},  // the port is "9000 "
      {"", "http://localhost:9000\t/", "localhost:9000", false},
      {"", "http://localhost:9000/%zz", "localhost:9000", false},
      {"", "http://local host:9000", "local host:9000", false},
      {"", "http://localhost:90a0", "localhost:90a0", false},
      {"", "http://[::1:9000", "[::1:9000", false},
  };
  for (const auto& c : cases) {
    relayOrigin relay;
    relay.setRelayOrigin(c.paired);
    EXPECT_EQ(originIsOurs(c.origin, c.host, relay), c.want)
        << "origin \"" << c.origin << "\" host \"" << c.host << "\" paired \"" << c.paired << '"';
  }
}

TEST(FromThisComputer, PeerAddressAndHost) {
  struct Case {
    std::string remote;
    std::vector<std::string> hosts;  // Host headers, in order
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", {"localhost:9000"}, true},
      {"127.0.0.1", {"localhost"}, true},
      {"127.0.0.1", {"127.0.0.1:9000"}, true},
      {"::1", {"[::1]:9000"}, true},
      {"::ffff:127.0.0.1", {"LOCALHOST:9000"}, true},  // IPv4 peer on a dual-stack listener
      // A page whose name was rebound to 127.0.0.1 sends its own name.
      {"127.0.0.1", {"evil.example:9000"}, false},
      {"127.0.0.1", {"evil.example"}, false},
      {"127.0.0.1", {}, false},
      {"127.0.0.1", {""}, false},
      {"127.0.0.1", {"localhost:9000", "evil.example:9000"}, false},
      {"127.0.0.1", {"evil.example:9000", "localhost:9000"}, false},
      // Other machines, whatever they name.
      {"192.168.1.5", {"localhost:9000"}, false},
      {"::ffff:192.168.1.5", {"127.0.0.1:9000"}, false},
      {"localhost", {"localhost:9000"}, false},
      {"", {"localhost:9000"}, false},
  };
  for (const auto& c : cases) {
    auto req = request("POST", "", c.remote, "");
    for (const auto& h : c.hosts) req.headers.emplace("Host", h);
    std::string label = c.remote + " with " + std::to_string(c.hosts.size()) + " Host headers";
    for (const auto& h : c.hosts) label += " \"" + h + '"';
    EXPECT_EQ(fromThisComputer(req), c.want) << label;

    corvel::http::ServerResponse res;
    EXPECT_EQ(requireLoopback(req, res), c.want) << label;
    if (c.want) {
      EXPECT_EQ(res.status, -1) << label;  // nothing answered
      EXPECT_TRUE(res.body.empty()) << label;
    } else {
      EXPECT_EQ(res.status, 403) << label;
      EXPECT_EQ(res.body, "local only\n") << label;
    }
  }
}

// The refusal replaces what the handler had set up, but keeps the cross-origin
// headers that withRelayCORS added before it.
TEST(RequireLoopback, PlainTextFormKeepsEarlierHeaders) {
  auto req = request("POST", "", "127.0.0.1", "evil.example:9000");
  corvel::http::ServerResponse res;
  res.set_header("Access-Control-Allow-Origin", "https://lumora.example");
  res.set_header("Content-Length", "12345");
  res.body = "half-written";
  ASSERT_FALSE(requireLoopback(req, res));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "local only\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "https://lumora.example");
  EXPECT_FALSE(res.has_header("Content-Length"));
}

// A router with one stand-in route per kind of guard, wrapped as start-up
// wraps the real one. Each stand-in records that it ran and answers
// "<name> done" when it lets the request through.
class GuardedApp {
 public:
  GuardedApp() {
    auto yes = [](auto&, auto&) { return true; };
    // One stand-in route per kind of line; the checks the real handlers make
    // themselves are in the stand-ins.
    std::vector<Route> routes = {
        // A relay route: no checks of its own.
        {.path = "/ocr", .relayCORS = true, .bodyCap = kRelayCap, .handler = stub("ocr", yes)},
        // Wrapped, and loopback-only inside.
        {.path = "/theme", .relayCORS = true, .handler = stub("theme", requireLoopback)},
        // Loopback-only, not wrapped.
        {.path = "/uninstall", .handler = stub("uninstall", requireLoopback)},
        // POST only, then a loopback test with a text of its own.
        {.path = "/library/set",
         .handler = stub("library/set",
                         [](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
                           if (req.method != "POST") {
                             corvel::http::plainError(res, 405, "method not allowed");
                             return false;
                           }
                           if (!fromThisComputer(req)) {
                             corvel::http::plainError(res, 403, "library folders can only be set on this computer");
                             return false;
                           }
                           return true;
                         })},
        {.path = "/pair", .originGuard = false, .handler = stub("pair", yes)},
        {.path = "/", .handler = stub("page", yes)},
    };
    handler_ = routeTable(std::move(routes), relay_).handler();
  }

  const corvel::http::Handler& handler() const { return handler_; }
  relayOrigin& relay() { return *relay_; }

  // The stand-ins that ran since the last call, joined with ",".
  std::string takeEntered() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& e : entered_) out += (out.empty() ? "" : ",") + e;
    entered_.clear();
    return out;
  }

 private:
  template <typename Check>
  corvel::http::Handler stub(std::string name, Check check) {
    return [this, name, check](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
      {
        std::lock_guard lock(mu_);
        entered_.push_back(name);
      }
      if (!check(req, res)) return;
      res.status = 200;
      res.set_content(name + " done", "text/plain");
    };
  }

  std::shared_ptr<relayOrigin> relay_ = std::make_shared<relayOrigin>();
  corvel::http::Handler handler_;
  std::mutex mu_;
  std::vector<std::string> entered_;
};

constexpr const char* kForeign = "this can only be changed from Corvel's own page\n";
constexpr const char* kLocalOnly = "local only\n";
const std::string kPaired = "https://lumora.example/app/";
const std::string kPairedOrigin = "https://lumora.example";
const std::string kElsewhere = "192.168.1.5";  // stands for a peer elsewhere

struct GuardCase {
  std::string name;
  std::string paired;  // the server address the relay origin is set from
  std::string method, path;
  std::string origin;  // no Origin header when empty; "$PORT" is the server's port
  std::string host;    // the Host header; "$PORT" as above
  std::string remote = "127.0.0.1";
  int status = 200;
  std::string body;
  std::string entered;        // stand-ins that ran
  bool allowHeaders = false;  // the four Access-Control-* headers for the origin
  bool vary = false;          // Vary: Origin
};

std::vector<GuardCase> guardCases() {
  const std::string self = "localhost:$PORT";
  // clang-format off
  return {
      {.name = "uninstall without Origin from this computer", .paired = kPaired, .method = "POST",
       .path = "/uninstall", .host = self, .body = "uninstall done", .entered = "uninstall"},
      {.name = "uninstall from another computer", .paired = kPaired, .method = "POST", .path = "/uninstall",
       .host = self, .remote = kElsewhere, .status = 403, .body = kLocalOnly, .entered = "uninstall"},
      {.name = "uninstall from a foreign page", .paired = kPaired, .method = "POST", .path = "/uninstall",
       .origin = "https://evil.example", .host = self, .status = 403, .body = kForeign},
      {.name = "uninstall from a page whose name was rebound to 127.0.0.1", .paired = kPaired, .method = "POST",
       .path = "/uninstall", .origin = "http://evil.example:$PORT", .host = "evil.example:$PORT", .status = 403,
       .body = kLocalOnly, .entered = "uninstall"},
      {.name = "uninstall by a program sending another Host", .paired = kPaired, .method = "POST",
       .path = "/uninstall", .host = "evil.example:9000", .status = 403, .body = kLocalOnly,
       .entered = "uninstall"},
      {.name = "uninstall with Origin null", .paired = kPaired, .method = "POST", .path = "/uninstall",
       .origin = "null", .host = self, .status = 403, .body = kForeign},
      {.name = "uninstall with an Origin that does not parse", .paired = kPaired, .method = "POST",
       .path = "/uninstall", .origin = "http://localhost:$PORT/%zz", .host = self, .status = 403, .body = kForeign},
      {.name = "GET uninstall from a foreign page passes the origin guard", .paired = kPaired, .method = "GET",
       .path = "/uninstall", .origin = "https://evil.example", .host = self, .body = "uninstall done",
       .entered = "uninstall"},

      {.name = "ocr from the paired server's page", .paired = kPaired, .method = "POST", .path = "/ocr",
       .origin = kPairedOrigin, .host = self, .body = "ocr done", .entered = "ocr", .allowHeaders = true,
       .vary = true},
      {.name = "ocr from the paired server's page, another computer", .paired = kPaired, .method = "POST",
       .path = "/ocr", .origin = kPairedOrigin, .host = "192.168.1.9:$PORT", .remote = kElsewhere,
       .body = "ocr done", .entered = "ocr", .allowHeaders = true, .vary = true},
      {.name = "ocr from a foreign page", .paired = kPaired, .method = "POST", .path = "/ocr",
       .origin = "https://evil.example", .host = self, .status = 403, .body = kForeign},
      {.name = "ocr GET without Origin", .paired = kPaired, .method = "GET", .path = "/ocr", .host = self,
       .body = "ocr done", .entered = "ocr", .vary = true},
      {.name = "ocr GET from the paired server's page", .paired = kPaired, .method = "GET", .path = "/ocr",
       .origin = kPairedOrigin, .host = self, .body = "ocr done", .entered = "ocr", .allowHeaders = true,
       .vary = true},
      {.name = "ocr preflight from the paired server's page", .paired = kPaired, .method = "OPTIONS",
       .path = "/ocr", .origin = kPairedOrigin, .host = self, .status = 204, .allowHeaders = true, .vary = true},
      {.name = "ocr POST while unpaired", .paired = "", .method = "POST", .path = "/ocr", .origin = kPairedOrigin,
       .host = self, .status = 403, .body = kForeign},
      {.name = "ocr GET while unpaired", .paired = "", .method = "GET", .path = "/ocr", .origin = kPairedOrigin,
       .host = self, .body = "ocr done", .entered = "ocr", .vary = true},
      {.name = "ocr GET without Origin while unpaired", .paired = "", .method = "GET", .path = "/ocr",
       .host = self, .body = "ocr done", .entered = "ocr", .vary = true},
      {.name = "ocr preflight while unpaired", .paired = "", .method = "OPTIONS", .path = "/ocr",
       .origin = kPairedOrigin, .host = self, .status = 204, .vary = true},

      {.name = "theme preflight from a foreign page", .paired = kPaired, .method = "OPTIONS", .path = "/theme",
       .origin = "https://evil.example", .host = self, .status = 204, .vary = true},
      {.name = "theme preflight from another computer skips the loopback test", .paired = kPaired,
       .method = "OPTIONS", .path = "/theme", .origin = kPairedOrigin, .host = self, .remote = kElsewhere,
       .status = 204, .allowHeaders = true, .vary = true},
      {.name = "theme from the paired server's page", .paired = kPaired, .method = "POST", .path = "/theme",
       .origin = kPairedOrigin, .host = self, .body = "theme done", .entered = "theme", .allowHeaders = true,
       .vary = true},
      {.name = "theme from the paired server's page with a rebound Host keeps the allow headers",
       .paired = kPaired, .method = "POST", .path = "/theme", .origin = kPairedOrigin,
       .host = "evil.example:$PORT", .status = 403, .body = kLocalOnly, .entered = "theme", .allowHeaders = true,
       .vary = true},

      {.name = "library/set from the dashboard's own page", .paired = kPaired, .method = "POST",
       .path = "/library/set", .origin = "http://localhost:$PORT", .host = self, .body = "library/set done",
       .entered = "library/set"},
      {.name = "library/set, dashboard origin by name but Host by address", .paired = kPaired, .method = "POST",
       .path = "/library/set", .origin = "http://localhost:$PORT", .host = "127.0.0.1:$PORT", .status = 403,
       .body = kForeign},
      {.name = "library/set, dashboard origin on another port", .paired = kPaired, .method = "POST",
       .path = "/library/set", .origin = "http://localhost:1", .host = self, .status = 403, .body = kForeign},
      {.name = "library/set from the dashboard on another computer", .paired = kPaired, .method = "POST",
       .path = "/library/set", .origin = "http://192.168.1.9:$PORT", .host = "192.168.1.9:$PORT",
       .remote = kElsewhere, .status = 403, .body = "library folders can only be set on this computer\n",
       .entered = "library/set"},
      {.name = "library/set GET from a foreign page reaches the handler", .paired = kPaired, .method = "GET",
       .path = "/library/set", .origin = "https://evil.example", .host = self, .status = 405,
       .body = "method not allowed\n", .entered = "library/set"},

      {.name = "pair from a foreign page", .paired = "", .method = "POST", .path = "/pair",
       .origin = "https://evil.example", .host = self, .body = "pair done", .entered = "pair"},
      {.name = "pair from another computer", .paired = kPaired, .method = "POST", .path = "/pair",
       .origin = "http://192.168.1.20:3000", .host = "192.168.1.9:$PORT", .remote = kElsewhere,
       .body = "pair done", .entered = "pair"},
      {.name = "pair's neighbour is guarded", .paired = "", .method = "POST", .path = "/pair/",
       .origin = "https://evil.example", .host = self, .status = 403, .body = kForeign},
      {.name = "POST to a page path from a foreign page", .paired = kPaired, .method = "POST",
       .path = "/some/page", .origin = "https://evil.example", .host = self, .status = 403, .body = kForeign},
      {.name = "page path from the paired server's page", .paired = kPaired, .method = "POST",
       .path = "/some/page", .origin = kPairedOrigin, .host = self, .body = "page done", .entered = "page"},
  };
  // clang-format on
}

std::string withPort(std::string text, int port) {
  const std::string mark = "$PORT";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
    text.replace(at, mark.size(), std::to_string(port));
  }
  return text;
}

// What a case looks at in an answer, whichever way it came.
struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& key) const {
    auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second;
  }
  std::size_t count(const std::string& key) const { return headers.count(key); }
};

void expectAnswer(const GuardCase& c, const Answer& got, const std::string& entered, int port) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.body, c.body);
  EXPECT_EQ(entered, c.entered);
  if (c.status >= 400) {
    EXPECT_EQ(got.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");
  }
  if (c.allowHeaders) {
    EXPECT_EQ(got.header("Access-Control-Allow-Origin"), withPort(c.origin, port));
    EXPECT_EQ(got.header("Access-Control-Allow-Methods"), "POST, OPTIONS");
    EXPECT_EQ(got.header("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(got.header("Access-Control-Max-Age"), "600");
  } else {
    EXPECT_EQ(got.count("Access-Control-Allow-Origin"), 0u);
    EXPECT_EQ(got.count("Access-Control-Allow-Methods"), 0u);
    EXPECT_EQ(got.count("Access-Control-Allow-Headers"), 0u);
    EXPECT_EQ(got.count("Access-Control-Max-Age"), 0u);
  }
  if (c.vary) {
    EXPECT_EQ(got.count("Vary"), 1u);
    EXPECT_EQ(got.header("Vary"), "Origin");
  } else {
    EXPECT_EQ(got.count("Vary"), 0u);
  }
}

// The handler start-up gives the server, called directly. The relay origin is
// stored after wrapping, as the supervisor does.
TEST(Guards, RoutesCalledDirectly) {
  GuardedApp app;
  const int port = 9000;
  for (const auto& c : guardCases()) {
    app.relay().setRelayOrigin(c.paired);
    auto req = request(c.method, "", c.remote, withPort(c.host, port), withPort(c.origin, port));
    req.path = c.path;
    corvel::http::ServerResponse res;
    app.handler()(req, res);
    expectAnswer(c, Answer{res.status, res.body, {res.headers.begin(), res.headers.end()}}, app.takeEntered(), port);
  }
}

// The same cases through a real server on a loopback port: the peer address
// and the header values are what arrives over the wire. Cases from another
// computer cannot be sent from here and are left to the direct run.
TEST(Guards, RoutesOverHTTP) {
  GuardedApp app;
  corvel::http::Server server(app.handler());
  auto bound = server.bind("127.0.0.1:0");
  ASSERT_TRUE(bound) << bound.error().text();
  const int port = *bound;
  std::optional<corvel::Status> served;
  std::jthread serving([&] { served = server.serve(); });

  int sent = 0;
  for (const auto& c : guardCases()) {
    if (c.remote != "127.0.0.1") continue;
    app.relay().setRelayOrigin(c.paired);
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(10s);
    client.set_read_timeout(30s);
    client.set_write_timeout(30s);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.set_header("Host", withPort(c.host, port));
    if (!c.origin.empty()) req.set_header("Origin", withPort(c.origin, port));
    if (c.method == "POST") {
      req.body = "page";
      req.set_header("Content-Type", "application/octet-stream");
    }
    auto res = client.send(req);
    ASSERT_TRUE(res) << c.name << ": " << httplib::to_string(res.error());
    expectAnswer(c, Answer{res->status, res->body, res->headers}, app.takeEntered(), port);
    ++sent;
  }
  EXPECT_GT(sent, 0);

  server.stop();
  serving.join();
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(*served) << served->error().text();
}

}  // namespace
}  // namespace local

// The local route table over the real route list: who reaches which handler
// with which method, peer, Origin and Host, and the body cap of each route.
#include "local/routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "local/guards.h"
#include "local/local_routes.h"
#include "local/loopback.h"
#include "local/theme.h"
#include "support/loopback_socket.h"
#include "support/running_server.h"

namespace local {
namespace {

// Every handler of the list as a stand-in answering "<path> ran".
routeHandlers standIns() {
  auto ran = [](std::string name) {
    return [name](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
      res.status = 200;
      res.set_content(name + " ran", "text/plain");
    };
  };
  routeHandlers h;
  h.ocr = ran("/ocr");
  h.detect = ran("/detect");
  h.outline = ran("/outline");
  h.health = ran("/health");
  h.status = ran("/status");
  h.scheduleAccept = ran("/schedule/accept");
  h.scheduleSet = ran("/schedule/set");
  h.taskSet = ran("/task/set");
  h.taskAccept = ran("/task/accept");
  h.pair = ran("/pair");
  h.dashboard = ran("/");
  h.theme = ran("/theme");
  h.themeSync = ran("/theme/sync");
  h.librarySet = ran("/library/set");
  h.reveal = ran("/reveal");
  h.libraryPick = ran("/library/pick");
  h.taskDisable = ran("/task/disable");
  h.carrier = ran("/carrier");
  h.carrierShare = ran("/carrier/share");
  h.installStatus = ran("/install/status");
  h.uninstall = ran("/uninstall");
  h.autostart = ran("/autostart");
  h.updateStatus = ran("/update/status");
  h.updateCheck = ran("/update/check");
  h.updateInstall = ran("/update/install");
  return h;
}

struct RouteCase {
  std::string method, path;
  std::string remote = "127.0.0.1";
  std::string origin;  // none when empty
  std::string host = "localhost:9000";
  int status;
  std::string body;
};

constexpr const char* kForeign = "this can only be changed from Corvel's own page\n";
const std::string kPaired = "https://lumora.example";

TEST(LocalRoutes, WhoReachesWhichHandler) {
  auto relay = std::make_shared<relayOrigin>();
  relay->setRelayOrigin(kPaired + "/app");
  routeTable table(localRoutes(standIns()), relay, [] { return std::vector<std::string>{"nodebox", "10.0.0.7"}; });
  const std::string rebound = "evil.example:9000";
  const std::string notNamed = std::string(kNotThisComputerText) + "\n";
  const RouteCase cases[] = {
      // The relay: any method, any peer that names this computer.
      {.method = "POST", .path = "/ocr", .status = 200, .body = "/ocr ran"},
      {.method = "GET", .path = "/detect", .status = 200, .body = "/detect ran"},
      // clang-format off
      {.method = "POST", .path = "/outline", .remote = "10.0.0.9", .host = "10.0.0.7:9000", .status = 200,
       .body = "/outline ran"},
      {.method = "POST", .path = "/ocr", .remote = "10.0.0.9", .host = "nodebox:9000", .status = 200, .body = "/ocr ran"},
      {.method = "POST", .path = "/ocr", .origin = kPaired, .host = rebound, .status = 200, .body = "/ocr ran"},
      {.method = "POST", .path = "/ocr", .host = rebound, .status = 403, .body = notNamed},
      {.method = "GET", .path = "/ocr", .origin = "http://evil.example:9000", .host = rebound, .status = 403,
       // clang-format on
       .body = notNamed},
      // A rebound page's Origin names the Host it sends, so only the caller
      // check stops it.
      // clang-format off
      {.method = "POST", .path = "/ocr", .origin = "http://evil.example:9000", .host = rebound, .status = 403,
       // clang-format on
       .body = notNamed},
      {.method = "POST", .path = "/ocr", .origin = "https://evil.example", .status = 403, .body = kForeign},
      {.method = "OPTIONS", .path = "/ocr", .origin = "http://evil.example:9000", .host = rebound, .status = 204},
      // Plain state: anyone, any method.
      {.method = "GET", .path = "/health", .remote = "10.0.0.9", .host = rebound, .status = 200, .body = "/health ran"},
      {.method = "OPTIONS", .path = "/status", .origin = "https://evil.example", .status = 200, .body = "/status ran"},
      {.method = "POST", .path = "/status", .origin = "https://evil.example", .status = 403, .body = kForeign},
      // Settings of this computer: POST, from this computer, by its name.
      {.method = "POST", .path = "/schedule/set", .status = 200, .body = "/schedule/set ran"},
      // clang-format off
      {.method = "POST", .path = "/schedule/set", .origin = "http://localhost:9000", .status = 200,
       // clang-format on
       .body = "/schedule/set ran"},
      {.method = "GET", .path = "/schedule/set", .remote = "10.0.0.9", .status = 405, .body = "POST only\n"},
      {.method = "PUT", .path = "/schedule/accept", .status = 405, .body = "POST only\n"},
      // clang-format off
      {.method = "POST", .path = "/schedule/set", .remote = "10.0.0.9", .status = 403,
       .body = "hours can only be changed from this computer\n"},
      {.method = "POST", .path = "/schedule/accept", .host = rebound, .status = 403,
       .body = "schedule changes are accepted from this computer only\n"},
      {.method = "POST", .path = "/schedule/set", .origin = "https://evil.example", .status = 403, .body = kForeign},
      {.method = "POST", .path = "/task/set", .remote = "::ffff:10.0.0.9", .status = 403,
       .body = "tasks are set from this computer only\n"},
      {.method = "POST", .path = "/task/accept", .host = "nodebox.example:9000", .status = 403,
       .body = "task changes are accepted from this computer only\n"},
      {.method = "DELETE", .path = "/task/accept", .status = 405, .body = "POST only\n"},
      {.method = "POST", .path = "/task/accept", .remote = "::1", .host = "[::1]:9000", .status = 200,
       .body = "/task/accept ran"},
      // Pairing: left to its code, from any origin and any peer.
      {.method = "POST", .path = "/pair", .remote = "10.0.0.9", .origin = "https://evil.example", .host = rebound,
       .status = 200, .body = "/pair ran"},
      // clang-format on
      {.method = "GET", .path = "/pair", .status = 200, .body = "/pair ran"},
      // Every other path is the page's, from anyone, behind the origin guard.
      {.method = "GET", .path = "/pair/", .remote = "10.0.0.9", .host = rebound, .status = 200, .body = "/ ran"},
      {.method = "HEAD", .path = "/assets/x.js", .status = 200, .body = "/ ran"},
      {.method = "POST", .path = "/nothing", .origin = "https://evil.example", .status = 403, .body = kForeign},
      // The owner's desktop: from this computer by its name; the theme and
      // the reveal also from the paired server's page.
      {.method = "GET", .path = "/theme", .status = 200, .body = "/theme ran"},
      {.method = "POST", .path = "/theme", .origin = kPaired, .status = 200, .body = "/theme ran"},
      {.method = "PUT", .path = "/theme", .status = 405, .body = "GET or POST\n"},
      {.method = "GET", .path = "/theme", .host = rebound, .status = 403, .body = "local only\n"},
      {.method = "POST", .path = "/theme", .origin = "https://evil.example", .status = 403, .body = kForeign},
      {.method = "GET", .path = "/theme/sync", .status = 405, .body = "POST only\n"},
      {.method = "POST", .path = "/theme/sync", .remote = "10.0.0.9", .status = 403, .body = "local only\n"},
      // These refuse a caller elsewhere before looking at the method; the
      // settings above look at the method first.
      {.method = "PUT", .path = "/theme", .remote = "10.0.0.9", .status = 403, .body = "local only\n"},
      {.method = "GET", .path = "/theme/sync", .remote = "10.0.0.9", .status = 403, .body = "local only\n"},
      // clang-format off
      {.method = "GET", .path = "/carrier/share", .remote = "10.0.0.9", .status = 403,
       .body = "this can only be done from this computer\n"},
      // clang-format on
      {.method = "GET", .path = "/carrier/share", .status = 405, .body = "POST only\n"},
      // The carrier's key and switch: from this computer by its name (a page
      // whose name was made to point here is refused, whatever its Origin).
      // clang-format off
      {.method = "GET", .path = "/carrier", .host = rebound, .status = 403,
       .body = "this can only be changed from this computer\n"},
      {.method = "POST", .path = "/carrier", .origin = "http://" + rebound, .host = rebound, .status = 403,
       .body = "this can only be changed from this computer\n"},
      {.method = "POST", .path = "/carrier/share", .origin = "http://" + rebound, .host = rebound, .status = 403,
       .body = "this can only be done from this computer\n"},
      // clang-format on
      {.method = "GET", .path = "/carrier", .status = 200, .body = "/carrier ran"},
      {.method = "GET", .path = "/uninstall", .remote = "10.0.0.9", .status = 403, .body = "local only\n"},
      {.method = "GET", .path = "/uninstall", .status = 405, .body = "POST only\n"},
      {.method = "GET", .path = "/task/disable", .remote = "10.0.0.9", .status = 405, .body = "POST only\n"},
      {.method = "GET", .path = "/library/set", .remote = "10.0.0.9", .status = 405, .body = "POST only\n"},
      // clang-format off
      {.method = "POST", .path = "/library/set", .remote = "10.0.0.9", .status = 403,
       .body = "this can only be changed from this computer\n"},
      {.method = "POST", .path = "/reveal", .origin = kPaired, .status = 200, .body = "/reveal ran"},
      {.method = "POST", .path = "/reveal", .remote = "10.0.0.9", .host = "nodebox:9000", .status = 403,
       .body = "only a page on this computer can open its folders\n"},
      {.method = "POST", .path = "/reveal", .origin = "http://evil.example:9000", .host = rebound, .status = 403,
       // clang-format on
       .body = "only a page on this computer can open its folders\n"},
      {.method = "OPTIONS", .path = "/reveal", .origin = kPaired, .status = 204},
      {.method = "POST", .path = "/library/pick", .status = 200, .body = "/library/pick ran"},
      // clang-format off
      {.method = "POST", .path = "/library/pick", .host = rebound, .status = 403,
       // clang-format on
       .body = "this can only be done from this computer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " from " + c.remote + " Origin " + c.origin + " Host " + c.host);
    corvel::http::ServerRequest req;
    req.method = c.method;
    req.path = c.path;
    req.remote_addr = c.remote;
    req.set_header("Host", c.host);
    if (!c.origin.empty()) req.set_header("Origin", c.origin);
    corvel::http::ServerResponse res;
    table.serve(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    if (c.status >= 400) {
      EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
    }
    const bool relayRoute =
        c.path == "/ocr" || c.path == "/detect" || c.path == "/outline" || c.path == "/theme" || c.path == "/reveal";
    // The relay wrapper runs after the origin guard and before the caller check.
    EXPECT_EQ(res.get_header_value("Vary"), relayRoute && c.body != kForeign ? "Origin" : "") << res.status;
  }
}

TEST(LocalRoutes, BodyCapsByPath) {
  routeTable table(localRoutes(standIns()), nullptr, [] { return std::vector<std::string>{}; });
  auto cap = table.bodyCap();
  struct Case {
    std::string path;
    std::size_t cap;
  } cases[] = {
      // clang-format off
      {"/ocr", kRelayCap},          {"/detect", kRelayCap},       {"/outline", kRelayCap},
      {"/health", kNoBody},         {"/status", kNoBody},         {"/schedule/set", kControlCap},
      {"/schedule/accept", kControlCap}, {"/task/set", kControlCap}, {"/task/accept", kControlCap},
      {"/pair", kControlCap},       {"/unknown", kNoBody},
      {"/theme", kThemeCap},        {"/theme/sync", kIgnoredBody},     {"/library/set", kControlCap},
      {"/reveal", kControlCap},     {"/library/pick", kControlCap},
      {"/task/disable", kControlCap}, {"/carrier", kControlCap}, {"/carrier/share", kControlCap},
      {"/install/status", kNoBody}, {"/autostart", kControlCap},  {"/update/status", kNoBody},
      // The page posts "{}" to these: a body must not be refused before the handler.
      {"/uninstall", kControlCap},  {"/update/check", kControlCap}, {"/update/install", kControlCap},
      // clang-format on
  };
  for (const auto& c : cases) {
    corvel::http::ServerRequest req;
    req.path = c.path;
    EXPECT_EQ(cap(req), c.cap) << c.path;
  }
  EXPECT_EQ(kControlCap, 64u * 1024);
}

// A raw request on a new connection and the answer, read until the server
// closes the connection (the answers below all end it) or 10 seconds pass.
std::string rawExchange(int port, const std::string& request) {
  int fd = testsupport::connectLoopback(port);
  if (fd < 0) return "";
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// On a running server the caller, Host and Origin checks come before the body
// cap: a refused request hears why whatever body it announces, and the body
// is never waited for.
TEST(LocalRoutes, GuardsAnswerBeforeTheBodyCap) {
  auto relay = std::make_shared<relayOrigin>();
  relay->setRelayOrigin(kPaired);
  routeTable table(localRoutes(standIns()), relay, [] { return std::vector<std::string>{}; });
  testsupport::Running srv(table.handler(), table.serverSettings());
  ASSERT_EQ(srv.bindError(), "");
  const std::string evil = "https://evil.example";
  const std::string rebound = "evil.example:9000";
  const std::string tooLarge = "http: request body too large\n";
  struct Case {
    std::string method, path, origin, host;
    std::string length;  // the Content-Length announced; no body follows
    int status;
    std::string text;
  } cases[] = {
      // A foreign page's POST to routes that take no body.
      {"POST", "/health", evil, "", "2", 403, kForeign},
      {"POST", "/status", evil, "", "2", 403, kForeign},
      {"POST", "/theme/sync", evil, "", "2", 403, kForeign},
      {"POST", "/anything", evil, "", "2", 403, kForeign},
      // A page whose name was rebound here, announcing more than any cap.
      {"POST", "/ocr", "", rebound, "1000000000", 403, std::string(kNotThisComputerText) + "\n"},
      {"POST", "/schedule/set", "", rebound, "1000000", 403, "hours can only be changed from this computer\n"},
      {"POST", "/reveal", kPaired, rebound, "1000000", 403, "only a page on this computer can open its folders\n"},
      {"GET", "/theme/sync", "", "", "1000000", 405, "POST only\n"},
      // Callers that pass still meet the cap.
      {"POST", "/health", "", "", "2", 413, tooLarge},
      {"POST", "/schedule/set", "", "", "1000000", 413, tooLarge},
      {"POST", "/theme/sync", "", "", "1000000", 413, tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " Origin " + c.origin + " Host " + c.host);
    std::string req = c.method + " " + c.path + " HTTP/1.1\r\nHost: " +
                      (c.host.empty() ? "localhost:" + std::to_string(srv.port()) : c.host) + "\r\n";
    if (!c.origin.empty()) req += "Origin: " + c.origin + "\r\n";
    req += "Content-Length: " + c.length + "\r\n\r\n";
    const std::string answer = rawExchange(srv.port(), req);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.text)) << answer;
    EXPECT_NE(answer.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << answer;
    // The relay wrapper's headers stay on its route's refusals, so the paired
    // server's page can read why.
    const bool relayHeaders = c.path == "/reveal" && c.status == 403;
    EXPECT_EQ(answer.find("Access-Control-Allow-Origin: " + kPaired + "\r\n") != std::string::npos, relayHeaders)
        << answer;
    EXPECT_EQ(answer.find("Vary: Origin\r\n") != std::string::npos, relayHeaders || c.path == "/ocr") << answer;
  }
}

// The page posts "{}" to /theme/sync: the body is taken and left unread.
TEST(LocalRoutes, ThemeSyncTakesTheSmallBodyThePageSends) {
  routeTable table(localRoutes(standIns()), nullptr, [] { return std::vector<std::string>{}; });
  testsupport::Running srv(table.handler(), table.serverSettings());
  ASSERT_EQ(srv.bindError(), "");
  auto cli = srv.client();
  auto res = cli.Post("/theme/sync", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "/theme/sync ran");
}

// Routes without a handler are left out, so a test can serve a part.
TEST(LocalRoutes, RoutesWithoutAHandlerAreLeftOut) {
  routeHandlers h;
  h.health = [](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) { res.set_content("ok", "text/plain"); };
  routeTable table(localRoutes(h), nullptr, [] { return std::vector<std::string>{}; });
  EXPECT_NE(table.find("/health"), nullptr);
  EXPECT_EQ(table.find("/ocr"), nullptr);
}

TEST(HostIsThisComputer, NamesAndAddressesWithTheRequestsPort) {
  const std::vector<std::string> names = {"NodeBox", "nodebox.home.example", "192.168.1.7", "fe80::1"};
  struct Case {
    std::string host;
    int localPort;
    bool ours;
  } cases[] = {
      // clang-format off
      // Loopback names, any port.
      {"localhost", 9000, true},            {"127.0.0.2:1", 9000, true},         {"[::1]:9000", 9000, true},
      // The machine's own names and addresses, on the port the request came in on.
      {"nodebox:9000", 9000, true},         {"NODEBOX:9000", 9000, true},        {"nodebox.home.example:9000", 9000, true},
      {"192.168.1.7:9000", 9000, true},     {"[fe80::1]:9000", 9000, true},      {"nodebox", 80, true},
      {"nodebox:8080", 9000, false},        {"nodebox", 9000, false},            {"192.168.1.7:80", 9000, false},
      {"nodebox:09000", 9000, true},        {"nodebox:000009000", 9000, false},
      // A request made up without a connection: any port.
      {"nodebox:8080", 0, true},            {"nodebox", -1, true},
      // Other names, and what is no name.
      {"nodebox.example:9000", 9000, false}, {"192.168.1.70:9000", 9000, false}, {"nodebox:", 9000, false},
      {"nodebox:x", 9000, false},           {"nodebox:x", 0, false},             {"[nodebox]", 9000, false},
      {"", 9000, false},                    {"evil.example:9000", 9000, false},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostIsThisComputer(c.host, names, c.localPort), c.ours) << c.host << " on port " << c.localPort;
  }
}

// The dashboard opened under this computer's own name keeps every setting:
// each route for this computer takes its names and addresses as it takes
// "localhost", and a page whose name was rebound here is still refused.
TEST(LocalRoutes, ThisComputersOwnNamesReachItsSettings) {
  routeTable table(localRoutes(standIns()), nullptr, [] { return std::vector<std::string>{"nodebox", "10.0.0.7"}; });
  for (const Route* r : {table.find("/carrier"), table.find("/theme"), table.find("/schedule/set"),
                         table.find("/autostart"), table.find("/install/status"), table.find("/update/status"),
                         table.find("/library/set"), table.find("/reveal"), table.find("/task/disable")}) {
    ASSERT_NE(r, nullptr);
    const std::string path(r->path);
    for (const auto& [remote, host, origin, want] : std::vector<std::tuple<std::string, std::string, std::string, bool>>{
             {"127.0.0.1", "nodebox:9000", "", true},
             {"127.0.0.1", "NodeBox:9000", "http://NodeBox:9000", true},
             {"127.0.0.1", "10.0.0.7:9000", "http://10.0.0.7:9000", true},
             // This computer calling its own network address comes from it.
             {"10.0.0.7", "10.0.0.7:9000", "http://10.0.0.7:9000", true},
             {"::ffff:10.0.0.7", "nodebox:9000", "", true},
             {"10.0.0.7", "localhost:9000", "", true},
             {"127.0.0.1", "nodebox:9001", "", false},
             {"127.0.0.1", "evil.example:9000", "http://evil.example:9000", false},
             {"10.0.0.7", "evil.example:9000", "", false},
             {"10.0.0.9", "nodebox:9000", "", false},
             {"10.0.0.9", "localhost:9000", "", false},
         }) {
      SCOPED_TRACE(path + " from " + remote + " Host " + host);
      corvel::http::ServerRequest req;
      req.method = "POST";
      req.path = path;
      req.remote_addr = remote;
      req.local_port = 9000;
      req.set_header("Host", host);
      if (!origin.empty()) req.set_header("Origin", origin);
      corvel::http::ServerResponse res;
      table.serve(req, res);
      if (want) {
        EXPECT_EQ(res.body, path + " ran");
      } else {
        EXPECT_EQ(res.status, 403);
      }
    }
  }
}

}  // namespace
}  // namespace local

/*
 * Tests the node's status and health routes, called directly and through a real server. The status
 * handler answers 200 with a JSON document, a wildcard CORS header and a trailing newline for any
 * method. Its pairing code appears only when statusShowsCode accepts the request, and the tests
 * check that the predicate and the handler agree. Health answers "ok" to every caller.
 * servedRoutes binds a server on a background thread so that the same checks run with the peer
 * address and Host header a real socket produces.
 */
#include "node/status_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/http_request.h"
#include "support/local_table.h"

namespace node {
namespace {

using namespace std::chrono_literals;
using testsupport::request;

// A pairing connection whose code "C0FFEE" is what every visibility check looks for in the body.
std::shared_ptr<nodeState> pairingState() {
  auto st = std::make_shared<nodeState>();
  st->setConn("pairing", "C0FFEE", "", "");
  return st;
}

TEST(StatusRoute, CodeOnlyForTheDashboardOnThisComputer) {
  struct visibilityCase {
    const char* remote;
    const char* host;
    const char* origin;
    bool code;
  };
  const visibilityCase cases[] = {
      {"127.0.0.1", "localhost:9000", "", true},
      {"::ffff:127.0.0.1", "127.0.0.1:9000", "", true},
      {"::1", "[::1]:9000", "http://[::1]:9000", true},
      {"127.0.0.1", "localhost:9000", "http://localhost:9000", true},
      {"127.0.0.1", "localhost", "http://localhost", true},
      {"127.0.0.1", "localhost:9000", "http://evil.example", false},
      {"127.0.0.1", "localhost:9000", "https://localhost:9000", false},
      {"127.0.0.1", "localhost:9000", "http://localhost:9001", false},
      {"127.0.0.1", "localhost:9000", "null", false},
      {"127.0.0.1", "evil.example:9000", "", false},
      {"127.0.0.1", "evil.example:9000", "http://evil.example:9000", false},  // a rebound name
      {"127.0.0.1", "", "", false},
      {"192.168.1.5", "localhost:9000", "", false},
      {"192.168.1.5", "192.168.1.20:9000", "http://192.168.1.20:9000", false},
      {"::ffff:192.168.1.5", "127.0.0.1:9000", "", false},
  };
  auto handler = statusHandler(pairingState());
  for (const auto& c : cases) {
    auto req = request("GET", "", c.remote, c.host, c.origin);
    // The predicate and the handler's output are checked side by side, so the handler cannot drift
    // from the rule.
    EXPECT_EQ(statusShowsCode(req), c.code) << c.remote << " / " << c.host << " / " << c.origin;
    corvel::http::ServerResponse res;
    handler(req, res);
    ASSERT_EQ(res.status, 200);
    auto doc = corvel::json::parse(res.body);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->contains("code"), c.code) << c.remote << " / " << c.host << " / " << c.origin;
    if (c.code) {
      EXPECT_EQ((*doc)["code"], "C0FFEE");
    }
    EXPECT_EQ((*doc)["conn"], "pairing") << "everyone sees the rest of the document";
  }
  // Two Host headers leave it open which one names us: no code, even when
  // the first one would do.
  auto twoHosts = request("GET");  // Host: localhost:9000
  // set_header adds a second Host rather than replacing the first. The count assertion below
  // guards that, so the test really covers duplicates.
  twoHosts.set_header("Host", "evil.example:9000");
  ASSERT_EQ(twoHosts.get_header_value_count("Host"), 2u);
  EXPECT_FALSE(statusShowsCode(twoHosts));
}

TEST(StatusRoute, AnyMethodGetsTheDocumentWithHeaders) {
  auto st = pairingState();
  auto handler = statusHandler(st);
  for (const char* method : {"GET", "POST", "OPTIONS", "DELETE"}) {
    auto req = request(method);
    corvel::http::ServerResponse res;
    handler(req, res);
    EXPECT_EQ(res.status, 200) << method;
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "*") << method;
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json") << method;
    auto want = st->snapshot().encode();
    ASSERT_TRUE(want.has_value());
    // The body must be the snapshot's encoding plus a newline, whatever the method.
    EXPECT_EQ(res.body, *want + "\n") << method;
  }
}

TEST(HealthRoute, AnswersOk) {
  auto handler = healthHandler();
  for (const char* method : {"GET", "HEAD", "POST"}) {
    // A LAN peer, a foreign Host and a foreign Origin still get "ok" from health.
    auto req = request(method, "", "192.168.1.5", "example:9000", "http://evil.example");
    corvel::http::ServerResponse res;
    handler(req, res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "ok");
  }
}

// The routes behind the real server: the peer address comes from the socket
// (plain or IPv4-mapped, depending on the listener).
class servedRoutes {
 public:
  // table_ is declared before server_, so it exists when its handler is passed to the server. A
  // failed bind leaves port_ at 0, records the text in error_ and starts no thread.
  servedRoutes(std::shared_ptr<const nodeState> st, const std::string& addr)
      : table_(tableFor(std::move(st))), server_(table_.handler(), testsupport::tableSettings(table_)) {
    auto port = server_.bind(addr);
    if (!port) {
      error_ = port.error().text();
      return;
    }
    port_ = *port;
    // The thread captures this, so it must be joined before the members it uses are destroyed.
    thread_ = std::jthread([this] { (void)server_.serve(); });
  }
  ~servedRoutes() {
    // stop comes before the join, which waits for serve to return.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  const std::string& error() const { return error_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(10s);
    c.set_read_timeout(30s);
    return c;
  }

 private:
  static local::routeTable tableFor(std::shared_ptr<const nodeState> st) {
    local::routeHandlers h;
    statusRouteHandlers(h, std::move(st));
    return testsupport::localTable(h);
  }
  local::routeTable table_;
  corvel::http::Server server_;
  int port_ = 0;
  std::string error_;
  std::jthread thread_;
};

TEST(StatusRoutesServed, OverTheWire) {
  // ":0" binds every interface on an ephemeral port, and there the peer may arrive IPv4-mapped.
  for (const char* addr : {"127.0.0.1:0", ":0"}) {
    servedRoutes srv(pairingState(), addr);
    ASSERT_TRUE(srv.error().empty()) << addr << ": " << srv.error();
    auto cli = srv.client();

    auto health = cli.Get("/health");
    ASSERT_TRUE(health) << addr;
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok");

    // httplib's client sends Host "127.0.0.1:<port>" and no Origin.
    auto local = cli.Get("/status");
    ASSERT_TRUE(local) << addr;
    EXPECT_EQ(local->status, 200);
    EXPECT_EQ(local->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(local->get_header_value("Content-Type"), "application/json");
    ASSERT_FALSE(local->body.empty());
    EXPECT_EQ(local->body.back(), '\n');
    auto doc = corvel::json::parse(local->body);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ((*doc)["code"], "C0FFEE") << addr;

    // The same local peer and Host, but a foreign Origin, is enough to hide the code.
    auto foreign = cli.Get("/status", httplib::Headers{{"Origin", "http://evil.example"}});
    ASSERT_TRUE(foreign);
    doc = corvel::json::parse(foreign->body);
    ASSERT_TRUE(doc.has_value());
    EXPECT_FALSE(doc->contains("code")) << addr;

    // OPTIONS gets the full JSON document too, not an empty preflight answer.
    auto preflight = cli.Options("/status");
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 200);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_TRUE(corvel::json::parse(preflight->body).has_value());
  }
}

}  // namespace
}  // namespace node

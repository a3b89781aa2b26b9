// Whole-program tests of who may change this node's settings.
#include <gtest/gtest.h>

#include <string>

#include "e2e/node_harness.h"
#include "node/config.h"
#include "support/fake_lumora.h"

namespace {

using e2e::Node;
using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;

const std::string kAlways(168, 'F');
std::string setBody(const std::string& pattern) { return R"({"node_id":"n1","schedule":")" + pattern + R"("})"; }

TEST(Guards, ScheduleChangesNeedThisComputerAndAPairing) {
  Node n;
  n.start();
  n.waitConn("pairing");
  const std::string port = std::to_string(n.port);
  struct Case {
    const char* what;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"unpaired", "POST", {}, 409, "not paired yet\n"},
      {"foreign page",
       "POST",
       {{"Origin", "http://evil.example"}},
       403,
       "this can only be changed from Corvel's own page\n"},
      {"rebound name",
       "POST",
       {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}},
       403,
       "hours can only be changed from this computer\n"},
      {"GET", "GET", {}, 405, "POST only\n"},
  };
  for (const auto& c : cases) {
    auto r = n.call(c.method, "/schedule/set", setBody(kAlways), c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.what;
  }
}

TEST(Guards, PairedNodeKeepsTheOwnersHours) {
  FakeLumora fake;
  fake.setDefault("/api/node/heartbeat",
                  FakeAnswer::json(R"({"machine_id":"m","nodes":[{"node_id":"n1","name":"CPU","may_serve":true}]})"));
  Node n;
  n.start({"--server", fake.baseUrl(), "--token", fake.token()});
  n.waitConn("online");
  // The dashboard's own page may change it.
  auto r = n.call("POST", "/schedule/set", setBody(kAlways), {{"Origin", "http://" + n.addr()}});
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(node::loadAgentConfig(n.cfgPath()).Schedules.at("n1"), kAlways);
  auto status = n.status();
  ASSERT_TRUE(status.contains("schedules")) << status.dump();
}

}  // namespace

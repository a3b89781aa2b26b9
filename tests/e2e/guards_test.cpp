// Whole-program tests of who may change this node's settings.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/node_harness.h"
#include "node/config.h"
#include "support/config_file.h"
#include "support/fake_lumora.h"

namespace {

using e2e::Node;
using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;

const std::string kAlways(168, 'F');
// The pattern is spliced into the JSON unescaped, so it must not contain quotes or backslashes.
std::string setBody(const std::string& pattern) { return R"({"node_id":"n1","schedule":")" + pattern + R"("})"; }

TEST(Guards, ScheduleChangesNeedThisComputerAndAPairing) {
  Node n;
  n.start();
  // Waiting for the pairing state ensures the node has no pairing before any call is made.
  n.waitConn("pairing");
  const std::string port = std::to_string(n.port);
  struct Case {
    const char* what;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // A request with no extra headers gets the 409 pairing error, while the foreign Origin and
  // rebound Host cases stop earlier with 403.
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
    // Every case sends the same well-formed body, so only the method and headers decide the
    // answer.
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
  // A 204 alone is not enough: the change must reach the config file under node id n1.
  EXPECT_EQ(testsupport::loadAgentConfig(n.cfgPath()).Schedules.at("n1"), kAlways);
  auto status = n.status();
  ASSERT_TRUE(status.contains("schedules")) << status.dump();
}

// A task switch waits for the server's lists: made while the first
// heartbeat is out it is refused (it would own the node with that task
// alone), and an id the server does not list is never taken.
TEST(Guards, TaskSwitchesOnlyForNodesTheServerListed) {
  FakeLumora fake;
  auto firstAnswer = std::make_shared<testsupport::FakeLatch>();
  FakeAnswer answer = FakeAnswer::json(
      R"({"nodes":[{"node_id":"n1","name":"CPU","may_serve":false,"allowed_tasks":["ocr","embed"]}]})");
  FakeAnswer held = answer;
  // Only the first queued heartbeat waits on the latch; every later one gets the default answer
  // straight away.
  held.hold = firstAnswer;
  fake.enqueue("/api/node/heartbeat", held);
  fake.setDefault("/api/node/heartbeat", answer);
  Node n;
  n.start({"--server", fake.baseUrl(), "--token", fake.token()});
  // Returns once the first heartbeat is held, so the server's node list has not arrived yet.
  ASSERT_TRUE(firstAnswer->waitWaiting(1));
  const std::string embedOff = R"({"node_id":"n1","task":"embed","on":false})";
  auto r = n.call("POST", "/task/set", embedOff);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "not connected yet\n");

  firstAnswer->release();
  n.waitConn("standby");
  // The id zzz is absent from the server's list, so the switch is refused with 404.
  r = n.call("POST", "/task/set", R"({"node_id":"zzz","task":"ocr","on":true})");
  EXPECT_EQ(r.status, 404) << r.body;
  r = n.call("POST", "/task/set", embedOff);
  EXPECT_EQ(r.status, 204) << r.body;
  const node::agentConfig saved = testsupport::loadAgentConfig(n.cfgPath());
  // The server allowed ocr and embed for n1; switching embed off leaves {"ocr"}.
  EXPECT_EQ(saved.TaskAllow, (std::map<std::string, std::vector<std::string>>{{"n1", {"ocr"}}}));
  // The switch is also queued once in the outbox, tagged with its node.
  ASSERT_EQ(saved.TaskOutbox.size(), 1u);
  EXPECT_EQ(saved.TaskOutbox[0].NodeID, "n1");
}

}  // namespace

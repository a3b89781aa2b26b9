// Whole-program tests of pairing and the server link: the built binary
// against the fake Lumora server, both on loopback inside a private network
// namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "http/http_client.h"
#include "common/json.h"
#include "support/fake_lumora.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "e2e/node_harness.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;
using testsupport::TempDir;
namespace fs = std::filesystem;

using e2e::Node;

// A heartbeat answer in which the node "n1" may serve. Used as the default reply so that a paired
// node goes online.
const std::string kServing = R"({"machine_id":"m","nodes":[{"node_id":"n1","name":"GPU","may_serve":true}]})";

TEST(Pairing, UnpairedNodeShowsItsCodeOnlyToThisComputer) {
  Node n;
  n.start();
  // waitConn polls /status until "conn" is "pairing". The confirmation code is read from that same
  // status document.
  auto s = n.waitConn("pairing");
  std::string code = s.value("code", "");
  // The code shown on /status is exactly six characters of upper-case hexadecimal.
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9A-F]{6}"))) << s.dump();
  std::string err = n.proc->err();
  // The same code must appear in the console banner, between the pairing-mode line and the line
  // about the local /pair endpoint.
  for (const std::string& line :
       {std::string("  PAIRING MODE \xE2\x80\x94 in Lumora: My Nodes \xE2\x86\x92 Set up local node\n"),
        "  confirmation code: " + code + "\n", std::string("  waiting on the local /pair endpoint\xE2\x80\xA6\n")}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  }
  // A request with another site's Origin still learns the connection state but not the code.
  auto foreign = n.status({{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.value("conn", ""), "pairing");
  EXPECT_FALSE(foreign.contains("code"));
  // A Host header that names another host on the node's port gets no code either. Only a request
  // addressed to this computer sees it.
  auto rebound = n.status({{"Host", "evil.example:" + std::to_string(n.port)}});
  EXPECT_FALSE(rebound.contains("code"));
}

// The first answers of an unpaired node already come from pairing mode: a
// page that sees /health answer can pair at once.
TEST(Pairing, PairingModeIsThereWhenTheFirstAnswerIs) {
  // Three fresh nodes are checked because this is about timing at start-up. Once /health answers,
  // a wrong code must already get the pairing handler's 403 and sentence.
  for (int run = 0; run < 3; ++run) {
    Node n;
    n.start();
    EXPECT_EQ(n.call("GET", "/health").status, 200);
    // The server address is never contacted here, because the code check fails first.
    auto early = n.call("POST", "/pair", R"({"server_url":"http://127.0.0.1:9","token":"t","code":"nope"})");
    EXPECT_EQ(early.status, 403) << "run " << run << ": " << early.body;
    EXPECT_EQ(early.body, "wrong confirmation code\n") << "run " << run;
  }
}

TEST(Pairing, PairOverHttpThenHeartbeatThenRemovalAfterThreeRejections) {
  FakeLumora fake;
  fake.setToken("T1");
  fake.setDefault("/api/node/heartbeat", FakeAnswer::json(kServing));
  Node n;
  n.start({}, {{"CORVEL_HEARTBEAT_INTERVAL_MS", "1000"}});
  std::string code = n.waitConn("pairing").value("code", "");
  ASSERT_EQ(code.size(), 6u);

  // A preflight from any origin gets 204 and a wildcard allow-origin, so a page served elsewhere
  // can post to /pair.
  auto options = n.call("OPTIONS", "/pair", "", {{"Origin", "https://anywhere.example"}});
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.header("access-control-allow-origin"), "*");

  // The code is sent in lower case with a space on each side. The 200 shows that the node trims
  // the code and ignores letter case.
  std::string lower = code;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string body = R"({"server_url":")" + fake.baseUrl() + R"(","token":"T1","code":" )" + lower + R"( "})";
  auto paired = n.call("POST", "/pair", body, {{"Content-Type", "application/json"}});
  EXPECT_EQ(paired.status, 200);
  EXPECT_EQ(paired.body, R"({"server_url":")" + fake.baseUrl() + R"(","status":"paired"})" + "\n");
  // Once paired, the same request is refused with 409.
  EXPECT_EQ(n.call("POST", "/pair", body).status, 409);

  // The first heartbeat carries the pairing token in X-Node-Token.
  ASSERT_TRUE(fake.waitFor("/api/node/heartbeat", 1, 30s));
  auto hb = fake.requests("/api/node/heartbeat").front();
  EXPECT_EQ(hb.header("X-Node-Token"), "T1");
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
  auto online = n.waitConn("online");
  EXPECT_EQ(online.value("server", ""), fake.baseUrl());
  EXPECT_FALSE(online.contains("code"));

  // The server forgets the node: three rejections in a row (a second apart
  // here).
  fake.setTokenPolicy(testsupport::FakeTokenPolicy::rejectQuietly);
  // From here on every heartbeat is refused. With the 1000 ms interval set at start, three
  // refusals take a few seconds, and 120 s leaves room on a busy machine.
  fake.setToken("someone-else");
  ASSERT_TRUE(
      n.proc->waitForStderr("agent: this node was removed from Lumora \xE2\x80\x94 waiting to pair again\n", 120s))
      << n.proc->err();
  // Each refusal is counted in the log, from 1/3 to 3/3, before the node gives up.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NE(n.proc->err().find("agent: Lumora rejected our token (" + std::to_string(i) + "/3)\n"),
              std::string::npos);
  }
  auto again = n.waitConn("pairing");
  // Removal deletes the saved configuration, and the node shows a new code, different from the
  // first one.
  EXPECT_FALSE(fs::exists(n.cfgPath()));
  EXPECT_EQ(again.value("code", "").size(), 6u);
  EXPECT_NE(again.value("code", ""), code);
}

TEST(Pairing, FailedHeartbeatShowsOfflineWithTheTrimmedBody) {
  FakeLumora fake;
  // A 2048-byte error body is cut to its first 512 bytes, both in /status "reason" and in the log
  // line.
  fake.setDefault("/api/node/heartbeat", FakeAnswer::text(500, std::string(2048, 'y')));
  Node n;
  // The server URL ends in "///". The check of the recorded path at the end shows the slashes are
  // dropped before the route is joined on.
  n.start({"--server", fake.baseUrl() + "///", "--token", fake.token()});
  ASSERT_TRUE(fake.waitFor("/api/node/heartbeat", 1, 30s));
  auto s = n.waitConn("offline");
  EXPECT_EQ(s.value("reason", ""), "status 500: " + std::string(512, 'y'));
  EXPECT_EQ(s.value("folders_off", ""), "offline");
  EXPECT_TRUE(n.proc->waitForStderr("agent: heartbeat failed: \"status 500: " + std::string(512, 'y') + "\"\n", 10s));
  EXPECT_EQ(fake.requests("/api/node/heartbeat").front().path, "/api/node/heartbeat");
}

}  // namespace

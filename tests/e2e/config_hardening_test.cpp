// Whole-program tests of what a server answer or a damaged configuration
// file may do to the node's pairing: the built binary against the fake
// Lumora server, both on loopback inside a private network namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/gotext.h"
#include "e2e/node_harness.h"
#include "support/fake_lumora.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;
using testsupport::FakeTokenPolicy;
using testsupport::readAll;
using testsupport::writeAll;
namespace fs = std::filesystem;

using e2e::Node;

const std::string kHeartbeat = "/api/node/heartbeat";
const std::string kServing = R"({"machine_id":"m","nodes":[{"node_id":"n1","name":"GPU","may_serve":true}]})";

// The files of the configuration folder whose names start with `prefix`.
std::vector<fs::path> filesStarting(const Node& n, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(n.cfg.path())) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

// A 307 from the heartbeat to another origin must be refused before anything is sent there, so the
// node only goes offline and keeps its token and configuration file.
TEST(ConfigHardening, AHeartbeatRedirectedToAnotherOriginNeverForgetsThePairing) {
  // The other origin answers the token-less request with 401, as a server
  // that does not know this node would.
  FakeLumora other({.tokenPolicy = FakeTokenPolicy::rejectQuietly});
  FakeLumora fake;
  // Every heartbeat, not just the first, gets the redirect, so each beat meets the refusal.
  fake.setDefault(kHeartbeat, FakeAnswer::redirect(307, other.url(kHeartbeat)));
  Node n;
  // A one-second interval lets the four beats come quickly; the 150-second wait is headroom.
  n.start({"--server", fake.baseUrl(), "--token", fake.token()}, {{"CORVEL_HEARTBEAT_INTERVAL_MS", "1000"}});
  // Snapshot of the saved file, compared at the end to show no beat rewrote or cleared it.
  const std::string saved = readAll(n.cfgPath());
  ASSERT_NE(saved.find(fake.token()), std::string::npos) << saved;

  // Four beats (a second apart here): three rejections would have removed the
  // node.
  ASSERT_TRUE(fake.waitFor(kHeartbeat, 4, 150s)) << n.proc->err();
  auto s = n.waitConn("offline");
  // The reason names the refused target and its origin; the stderr line carries the same text
  // through goQuote.
  const std::string reason =
      "Post \"" + other.url(kHeartbeat) + "\": redirect to another origin (" + other.origin() + ") refused";
  EXPECT_EQ(s.value("reason", ""), reason);
  EXPECT_EQ(s.value("folders_off", ""), "offline");
  EXPECT_TRUE(n.proc->waitForStderr("agent: heartbeat failed: " + corvel::goQuote(reason) + "\n", 10s))
      << n.proc->err();
  const std::string err = n.proc->err();
  // Neither token-rejection nor removal text may appear: a redirect is not a rejection.
  EXPECT_EQ(err.find("rejected our token"), std::string::npos) << err;
  EXPECT_EQ(err.find("removed from Lumora"), std::string::npos) << err;
  EXPECT_EQ(readAll(n.cfgPath()), saved);
  // Zero requests shows the refusal happened before sending, not after the other origin's 401.
  EXPECT_EQ(other.requests().size(), 0u);
}

TEST(ConfigHardening, AByteOrderMarkIsReadAndStaleTemporaryCopiesGo) {
  FakeLumora fake;
  fake.setDefault(kHeartbeat, FakeAnswer::json(kServing));
  Node n;
  // The file opens with a byte order mark and uses CRLF line endings, which the loader must
  // accept.
  writeAll(n.cfgPath(), "\xEF\xBB\xBF{\r\n  \"server_url\": \"" + fake.baseUrl() + "\",\r\n  \"token\": \"" +
                            fake.token() + "\"\r\n}\r\n");
  // Leftover temporary copies of the configuration and theme; the theme one holds cut-off JSON, so
  // it must be removed at start, not read.
  const std::string stale = n.cfg.str(".node.config.tmp-Q1w2E3");
  writeAll(stale, R"({"server_url":"http://old","token":"old-secret"})");
  const std::string staleTheme = n.cfg.str(".theme.json.tmp-R4t5Y6");
  writeAll(staleTheme, R"({"vars":{},"classes":[)");
  n.start();
  ASSERT_TRUE(fake.waitFor(kHeartbeat, 1, 30s)) << n.proc->err();
  // The first heartbeat carries the token from the file with the mark, which shows it was parsed.
  EXPECT_EQ(fake.requests(kHeartbeat).front().header("X-Node-Token"), fake.token());
  n.waitConn("online");
  EXPECT_FALSE(fs::exists(stale));
  const std::string err = n.proc->err();
  EXPECT_NE(err.find("config: removed " + stale + ", left by an interrupted save\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(staleTheme));
  EXPECT_NE(err.find("theme: removed " + staleTheme + ", left by an interrupted save\n"), std::string::npos) << err;
  // The mark and CRLF endings must not be reported as damage.
  EXPECT_EQ(err.find("damaged"), std::string::npos) << err;
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

TEST(ConfigHardening, ATruncatedFileIsLoggedAndKeptAsideWhenTheNodePairsAgain) {
  FakeLumora fake;
  fake.setDefault(kHeartbeat, FakeAnswer::json(kServing));
  Node n;
  // The raw string stops inside a value, so parsing reaches the end of input too early.
  const std::string truncated = R"({"server_url":"http://lumora.lan","token":"t","library_paths":{"Comics":"/srv)";
  writeAll(n.cfgPath(), truncated);
  n.start();
  // An unreadable file leaves the node unpaired; it offers a six-character pairing code.
  std::string code = n.waitConn("pairing").value("code", "");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(
      n.proc->waitForStderr("configuration file " + n.cfgPath() + " is damaged: unexpected end of JSON input\n", 10s))
      << n.proc->err();
  auto aside = filesStarting(n, "node.config.damaged-");
  ASSERT_EQ(aside.size(), 1u);
  // The aside copy's name ends in a compact UTC timestamp: eight digits, T, six digits, Z.
  EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex(R"(node\.config\.damaged-\d{8}T\d{6}Z)")))
      << aside[0];
  EXPECT_EQ(readAll(aside[0]), truncated);

  // Pairing again writes a new file; the damaged one stays for its owner.
  std::string body =
      R"({"server_url":")" + fake.baseUrl() + R"(","token":")" + fake.token() + R"(","code":")" + code + R"("})";
  EXPECT_EQ(n.call("POST", "/pair", body, {{"Content-Type", "application/json"}}).status, 200);
  ASSERT_TRUE(fake.waitFor(kHeartbeat, 1, 30s)) << n.proc->err();
  n.waitConn("online");
  EXPECT_NE(readAll(n.cfgPath()).find(fake.token()), std::string::npos);
  // Re-pairing rewrites only the main file; the aside copy keeps the damaged bytes.
  EXPECT_EQ(readAll(aside[0]), truncated);
}

}  // namespace

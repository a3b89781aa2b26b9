/*
 * Tests the local HTTP routes that change the Comic Vine settings and that share the key with the
 * paired server. The fixture builds the route table from handleCarrier and handleCarrierShare.
 * handleCarrier edits carrierState and writes configStore to a file in a temp folder.
 * handleCarrierShare posts the saved key to the server set by pair(). Requests are served
 * in-process through serveOn with a chosen remote address, loopback by default; one test instead
 * runs a real socket server so a caller can hang up. saved() reads the config file back, so disk
 * and memory can be checked separately.
 */
#include "carrier/routes.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <string>

#include "common/json.h"
#include "support/config_file.h"
#include "support/fake_lumora.h"
#include "support/http_request.h"
#include "support/local_table.h"
#include "support/loopback_socket.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace node {
namespace {

using testsupport::FakeAnswer;
using testsupport::loadAgentConfig;
using testsupport::request;

// 40 letters and digits, a length the route accepts.
const std::string kKey40 = "abcdefghij0123456789ABCDEFGHIJ0123456789";

struct CarrierRoutes : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<carrierState> carrier = std::make_shared<carrierState>();
  std::shared_ptr<configStore> config = std::make_shared<configStore>(dir.str("node.config"));
  testsupport::LogCapture log;

  local::routeTable table() {
    local::routeHandlers h;
    h.carrier = handleCarrier(carrier, config);
    h.carrierShare = handleCarrierShare(carrier);
    return testsupport::localTable(h);
  }
  corvel::http::ServerResponse post(const std::string& path, const std::string& body,
                                    const std::string& remote = "127.0.0.1") {
    return testsupport::serveOn(table(), path, request("POST", body, remote));
  }
  corvel::json::Value doc(const corvel::http::ServerResponse& res) {
    auto d = corvel::json::parse(res.body);
    EXPECT_TRUE(d) << res.body;
    return d ? *d : corvel::json::Value{};
  }
  // Loads the file again on each call, so it shows what was written to disk, not what carrierState
  // holds.
  agentConfig saved() { return loadAgentConfig(dir.str("node.config")); }
};

TEST_F(CarrierRoutes, SavesATrimmedKeyAndSwitchesOn) {
  // The spaces around the key are trimmed before it is checked and saved.
  auto res = post("/carrier", R"({"on":true,"key":"  )" + kKey40 + R"(  "})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  auto d = doc(res);
  EXPECT_EQ(d["on"], true);
  EXPECT_EQ(d["has_key"], true);
  // The hint is the key's last four characters; the key itself never appears in the reply.
  EXPECT_EQ(d["key_hint"], "6789");
  EXPECT_EQ(res.body.find(kKey40), std::string::npos) << res.body;
  EXPECT_EQ(carrier->getKey(), kKey40);
  EXPECT_TRUE(carrier->isOn());
  EXPECT_EQ(saved().ComicVineKey, kKey40);
  EXPECT_TRUE(saved().CarryComicVine);
  EXPECT_NE(log.text().find("local: a Comic Vine key was saved on this computer"), std::string::npos);
  EXPECT_NE(log.text().find("local: Comic Vine updates switched ON by this computer's owner"), std::string::npos);
  // Both changes are logged, and the key appears in neither line.
  EXPECT_EQ(log.text().find(kKey40), std::string::npos) << log.text();

  // An empty key removes it; "on" absent leaves the switch alone.
  res = post("/carrier", R"({"key":""})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(doc(res)["has_key"], false);
  // With no key, the hint field is left out rather than sent empty.
  EXPECT_FALSE(doc(res).contains("key_hint"));
  EXPECT_TRUE(carrier->isOn());
  EXPECT_EQ(saved().ComicVineKey, "");
  EXPECT_TRUE(saved().CarryComicVine);
  EXPECT_NE(log.text().find("local: a Comic Vine key was removed on this computer"), std::string::npos);
}

TEST_F(CarrierRoutes, RefusesBadBodiesAndKeysWithoutChangingAnything) {
  // The key is set in memory only, so any change made by a refused request would show here or in
  // the file.
  carrier->setKey(std::string(32, 'k'));
  const std::string keyText =
      "That does not look like a Comic Vine API key \xE2\x80\x94 it is 40 letters and numbers, from "
      "comicvine.gamespot.com/api.\n";
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"not json", 400, "bad request\n"},
      {"[1]", 400, "bad request\n"},
      {R"({"on":"yes"})", 400, "bad request\n"},
      {R"({"key":5})", 400, "bad request\n"},
      {R"({"on":true,"key":")" + std::string(4100, 'a') + R"("})", 400, "bad request\n"},
      {R"({"on":true,"key":")" + std::string(31, 'a') + R"("})", 400, keyText},
      {R"({"on":true,"key":")" + std::string(65, 'a') + R"("})", 400, keyText},
      {R"({"on":true,"key":"abc-defghij0123456789ABCDEFGHIJ0123456789"})", 400, keyText},
  };
  for (const auto& c : cases) {
    auto res = post("/carrier", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.text) << c.body;
  }
  EXPECT_EQ(carrier->getKey(), std::string(32, 'k'));
  EXPECT_FALSE(carrier->isOn());
  // No refused request wrote the config file.
  EXPECT_FALSE(std::filesystem::exists(dir.str("node.config")));
  // 64 characters pass; an empty object rewrites the file unchanged.
  EXPECT_EQ(post("/carrier", R"({"key":")" + std::string(64, 'a') + R"("})").status, 200);
  EXPECT_EQ(post("/carrier", "{}").status, 200);
  EXPECT_EQ(saved().ComicVineKey, std::string(64, 'a'));
}

TEST_F(CarrierRoutes, AFailedSaveLeavesMemoryAsItWas) {
  { std::ofstream(dir.str("file")) << "x"; }
  config = std::make_shared<configStore>(dir.str("file/node.config"));
  auto res = post("/carrier", R"({"on":true,"key":")" + kKey40 + R"("})");
  // Memory is changed only after the save succeeds: here neither the key nor the switch changes.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "could not save the change\n");
  EXPECT_EQ(carrier->getKey(), "");
  EXPECT_FALSE(carrier->isOn());
}

TEST_F(CarrierRoutes, OnlyCallersOnThisComputer) {
  auto t = table();
  for (std::string method : {"GET", "POST"}) {
    // A caller from another address is refused for both methods.
    auto res = testsupport::serveOn(t, "/carrier", request(method, "{}", "192.168.1.20"));
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "this can only be changed from this computer\n");
  }
  auto res = testsupport::serveOn(t, "/carrier/share", request("POST", "", "192.168.1.20"));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "this can only be done from this computer\n");
  // A request with no remote given passes the address check, so the 405 comes from the method
  // check.
  res = testsupport::serveOn(t, "/carrier/share", request("GET"));
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "POST only\n");
  // An IPv4-mapped loopback address counts as this computer.
  res = testsupport::serveOn(t, "/carrier", request("GET", "", "::ffff:127.0.0.1"));
  EXPECT_EQ(res.status, 200);
}

TEST_F(CarrierRoutes, SwitchingOffCancelsTheWaitingClaim) {
  bool dropped = false;
  carrier->setOn(true);
  carrier->setDrop([&] { dropped = true; });
  EXPECT_EQ(post("/carrier", R"({"on":false})").status, 200);
  // Switching off through the route must call the callback registered with setDrop.
  EXPECT_TRUE(dropped);
  EXPECT_NE(log.text().find("local: Comic Vine updates switched OFF by this computer's owner"), std::string::npos);
}

struct CarrierShare : CarrierRoutes {
  testsupport::FakeLumora fake{{.prefix = "/lumora"}};

  // A run paired with `url` has started.
  void pair(std::string url) {
    agentConfig c;
    c.ServerURL = std::move(url);
    c.Token = fake.token();
    // pairedServerOf turns the config's server URL and token into the target the share route posts
    // to.
    carrier->setServer(pairedServerOf(c));
  }
};

TEST_F(CarrierShare, PostsTheKeyAndMapsEachAnswer) {
  carrier->setKey(kKey40);
  // Trailing slashes on the server URL do not double: the recorded path below has a single slash
  // before api.
  pair(fake.baseUrl() + "//");
  struct Case {
    FakeAnswer answer;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {FakeAnswer::json(R"({"ok":true})"), 200, R"({"saved":true})"},
      {FakeAnswer::noContent(), 200, R"({"saved":true})"},
      {FakeAnswer::text(409, "  Your Lumora account already has this key.\n"), 409,
       "Your Lumora account already has this key.\n"},
      {FakeAnswer::json(R"({"error":"sign in"})", 409), 409, "Sign in to Lumora to finish saving it there.\n"},
      {FakeAnswer::text(409, ""), 409, "Sign in to Lumora to finish saving it there.\n"},
      {FakeAnswer::text(404, "404 page not found"), 404,
       "This Lumora is too old to take the key from Corvel \xE2\x80\x94 update Lumora.\n"},
      {FakeAnswer::text(405, ""), 404,
       "This Lumora is too old to take the key from Corvel \xE2\x80\x94 update Lumora.\n"},
      {FakeAnswer::text(500, "oops"), 502, "Lumora refused it: 500 Internal Server Error\n"},
      // The status line names every standard code by its own reason phrase.
      {FakeAnswer::text(410, "gone"), 502, "Lumora refused it: 410 Gone\n"},
      {FakeAnswer::text(422, ""), 502, "Lumora refused it: 422 Unprocessable Entity\n"},
      {FakeAnswer::text(451, ""), 502, "Lumora refused it: 451 Unavailable For Legal Reasons\n"},
      {FakeAnswer::text(505, ""), 502, "Lumora refused it: 505 HTTP Version Not Supported\n"},
      {FakeAnswer::text(304, ""), 502, "Lumora refused it: 304 Not Modified\n"},
      {FakeAnswer::redirect(307, "http://127.0.0.1:9/elsewhere"), 502, "Lumora refused it: 307 Temporary Redirect\n"},
  };
  for (const auto& c : cases) {
    fake.enqueue("/api/node/comicvine-key", c.answer);
    auto res = post("/carrier/share", "");
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.body);
  }
  auto sent = fake.requests("/api/node/comicvine-key");
  ASSERT_EQ(sent.size(), std::size(cases));
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/lumora/api/node/comicvine-key");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // The key travels as a JSON object with one field.
  EXPECT_EQ(sent[0].body, R"({"key":")" + kKey40 + R"("})");
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

TEST_F(CarrierShare, RefusalsBeforeAnythingIsSent) {
  // The refusals are checked in order: first a missing key, then missing pairing, then the
  // address.
  auto res = post("/carrier/share", "");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "There is no Comic Vine key saved on this computer.\n");
  carrier->setKey(kKey40);
  res = post("/carrier/share", "");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "This Corvel is not paired with a Lumora yet.\n");
  // Plain http to another computer would carry the key in the clear.
  for (std::string url : {"http://lumora.example:8080", "HTTP://192.168.1.5", "http://[2001:db8::1]:80/x",
                          "http://127.0.0.1@lumora.example",
                          // Forms the URL parser still reads as plain http to that host.
                          "http:/0.0.0.0:9", "hTTp:///0.0.0.0:9/x", "http://lumora.example\\@127.0.0.1/"}) {
    pair(url);
    res = post("/carrier/share", "");
    EXPECT_EQ(res.status, 409) << url;
    EXPECT_NE(res.body.find("plain http"), std::string::npos) << url << ": " << res.body;
  }
  // None of the refusals above sent anything to the fake.
  EXPECT_EQ(fake.count("/api/node/comicvine-key"), 0u);
  // Nobody listening, or no address a request can be sent to.
  for (std::string url : {"http://127.0.0.1:9", "lumora.example", "http:lumora.example"}) {
    pair(url);
    res = post("/carrier/share", "");
    EXPECT_EQ(res.status, 502) << url;
    EXPECT_EQ(res.body, "Lumora could not be reached.\n") << url;
  }
}

TEST_F(CarrierShare, ALocalCallerThatLeavesEndsTheRequestToTheServer) {
  using namespace std::chrono_literals;
  carrier->setKey(kKey40);
  pair(fake.baseUrl());
  auto latch = std::make_shared<testsupport::FakeLatch>();
  FakeAnswer held = FakeAnswer::noContent();
  held.hold = latch;
  fake.enqueue("/api/node/comicvine-key", held);
  std::atomic<bool> returned{false};
  // Wraps the share handler so the test can see when it returns.
  corvel::http::Server server([share = handleCarrierShare(carrier), &returned](const corvel::http::ServerRequest& req,
                                                                               corvel::http::ServerResponse& res) {
    share(req, res);
    returned = true;
  });
  auto port = server.bind("127.0.0.1:0");
  ASSERT_TRUE(port);
  std::jthread serving([&] { (void)server.serve(); });
  // A raw socket lets the test close the connection while the handler is still waiting on the
  // server.
  int fd = testsupport::connectLoopback(*port);
  ASSERT_GE(fd, 0);
  const std::string req = "POST /carrier/share HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // The fake now holds the key post open, so the handler is blocked on it.
  ASSERT_TRUE(latch->waitWaiting(1));
  ::close(fd);
  // Well within the 20-second time-out, with the server still holding its answer.
  for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(10ms);
  // Closing the local connection must make the handler return without the server's answer.
  EXPECT_TRUE(returned);
  // The latch is released only after the check, so the return above cannot have come from the
  // answer.
  latch->release();
  server.stop();
}

}  // namespace
}  // namespace node

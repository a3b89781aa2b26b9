// The Comic Vine carrier, whole program: jobs from the fake server are
// fetched from a TLS stand-in of the Comic Vine host. The node runs in a
// mount namespace of its own in which /etc/hosts names 127.0.0.1 for the host
// and the system's certificate bundle is the stand-in's certificate: the
// program itself is unchanged.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/base64.h"
#include "carrier/state.h"
#include "node/config.h"
#include "node_harness.h"
#include "support/comic_vine_standin.h"
#include "support/config_file.h"
#include "support/eventually.h"
#include "support/fake_lumora.h"

namespace e2e {
namespace {

using testsupport::FakeAnswer;
using testsupport::FakeLumora;

const std::string kKey = "Zyxwvutsrq0123456789ABCDEFGHIJ0123456789";

std::string job(const std::string& id, const std::string& url) {
  return R"({"work_id":")" + id + R"(","url":")" + url + R"(","label":"Issue )" + id + R"("})";
}

corvel::json::Value carrierBlock(const testsupport::FakeRequest& heartbeat) {
  auto doc = corvel::json::parse(heartbeat.body);
  return doc && doc->contains("carrier") ? (*doc)["carrier"] : corvel::json::Value{};
}

TEST(Carrier, RelaysJobsSharesTheKeyAndReportsInTheHeartbeat) {
  testsupport::ComicVineStandIn cv(443);
  ASSERT_TRUE(cv.ok()) << "the TLS stand-in could not listen on 443";
  cv.setHandler([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status_code":1,"results":{"name":"Batman"}})", "application/json");
  });
  testsupport::TempDir etc;
  { std::ofstream(etc.str("hosts")) << "127.0.0.1 localhost\n127.0.0.1 comicvine.gamespot.com\n"; }

  FakeLumora fake;
  fake.enqueue("/api/node/heartbeat", FakeAnswer::json(R"({"nodes":[],"takes_comic_vine_key":true})"));
  fake.enqueue("/api/node/fetch/claim",
               FakeAnswer::json(job("w1", "https://comicvine.gamespot.com/api/volumes/?filter=name:Batman")));
  fake.enqueue("/api/node/fetch/claim", FakeAnswer::json(job("w2", "https://127.0.0.1/api/volumes/")));
  auto latch = std::make_shared<testsupport::FakeLatch>();
  FakeAnswer held = FakeAnswer::json(job("w3", "https://comicvine.gamespot.com/api/issue/"));
  held.hold = latch;
  fake.enqueue("/api/node/fetch/claim", held);

  Node n;
  node::agentConfig cfg;
  cfg.ServerURL = fake.baseUrl();
  cfg.Token = fake.token();
  cfg.CarryComicVine = true;
  cfg.ComicVineKey = kKey;
  ASSERT_TRUE(node::saveAgentConfig(n.cfgPath(), cfg));
  n.wrapper = {"/usr/bin/unshare",
               "--mount",
               "--",
               "/bin/sh",
               "-c",
               "/usr/bin/mount --bind \"$1\" /etc/hosts && /usr/bin/mount --bind \"$2\" "
               "/etc/ssl/certs/ca-certificates.crt && shift 2 && "
               "exec \"$@\"",
               "sh",
               etc.str("hosts"),
               cv.certFile()};
  // Heartbeats a second apart: one after the switch-off comes soon.
  n.start({}, {{"CORVEL_HEARTBEAT_INTERVAL_MS", "1000"}});

  // The first job is fetched with the key; the second names another host and
  // is refused without a fetch.
  ASSERT_TRUE(fake.waitFor("/api/node/fetch/result", 2, std::chrono::seconds(60))) << n.proc->err();
  auto results = fake.requests("/api/node/fetch/result");
  auto r1 = corvel::json::parse(results[0].body).value();
  EXPECT_EQ(r1["work_id"], "w1");
  EXPECT_EQ(r1["status"], 200);
  EXPECT_EQ(corvel::base64StdDecode(r1.value("body_base64", "")).value(),
            R"({"status_code":1,"results":{"name":"Batman"}})");
  EXPECT_EQ(results[1].body, R"({"error":"this Corvel only calls Comic Vine","status":0,"work_id":"w2"})");
  auto fetched = cv.requests();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].target, "/api/volumes/?api_key=" + kKey + "&filter=name%3ABatman");

  // Switching off on /carrier while the third claim waits drops that claim.
  ASSERT_TRUE(latch->waitWaiting(1));
  auto off = n.call("POST", "/carrier", R"({"on":false})");
  EXPECT_EQ(off.status, 200);
  latch->release();
  auto state = corvel::json::parse(n.call("GET", "/carrier").body).value();
  EXPECT_EQ(state["on"], false);
  EXPECT_EQ(state["has_key"], true);
  EXPECT_EQ(state["key_hint"], "6789");
  EXPECT_EQ(state["total"], 1);
  EXPECT_EQ(state["last_label"], "Issue w1");
  EXPECT_EQ(state["can_share"], true);
  EXPECT_FALSE(testsupport::loadAgentConfig(n.cfgPath()).CarryComicVine);

  // Sharing the key posts it to the server; each answer has its sentence.
  auto shared = n.call("POST", "/carrier/share");
  EXPECT_EQ(shared.status, 200);
  EXPECT_EQ(shared.body, R"({"saved":true})");
  fake.enqueue("/api/node/comicvine-key", FakeAnswer::json(R"({"error":"login"})", 409));
  EXPECT_EQ(n.call("POST", "/carrier/share").body, "Sign in to Lumora to finish saving it there.\n");
  fake.enqueue("/api/node/comicvine-key", FakeAnswer::text(404, "not here"));
  EXPECT_EQ(n.call("POST", "/carrier/share").body,
            "This Lumora is too old to take the key from Corvel \xE2\x80\x94 update Lumora.\n");
  auto keyPosts = fake.requests("/api/node/comicvine-key");
  ASSERT_FALSE(keyPosts.empty());
  EXPECT_EQ(keyPosts[0].body, R"({"key":")" + kKey + R"("})");

  // The heartbeats carry the carrier block: switched on at first, and after
  // the switch-off (the next heartbeat) off with one call in the hour.
  const std::size_t beatsBeforeOff = fake.count("/api/node/heartbeat");
  ASSERT_TRUE(fake.waitFor("/api/node/heartbeat", beatsBeforeOff + 1, std::chrono::seconds(60)));
  auto beats = fake.requests("/api/node/heartbeat");
  auto first = carrierBlock(beats[0]);
  EXPECT_EQ(first["on"], true);
  EXPECT_EQ(first["key_id"], node::carrierKeyID(kKey));
  auto after = carrierBlock(beats[beatsBeforeOff]);
  EXPECT_EQ(after["on"], false);
  EXPECT_EQ(after["calls_hour"], 1);
  EXPECT_EQ(after["key_id"], node::carrierKeyID(kKey));

  // The dropped job was never fetched or answered; nothing shows the key.
  EXPECT_EQ(cv.requests().size(), 1u);
  EXPECT_EQ(fake.count("/api/node/fetch/result"), 2u);
  EXPECT_EQ(n.proc->err().find(kKey), std::string::npos);
  EXPECT_EQ(n.status().dump().find(kKey), std::string::npos);
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

}  // namespace
}  // namespace e2e

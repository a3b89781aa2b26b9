/*
 * Tests for the node agent's heartbeat loop and the helpers around it. Harness pairs a fake Lumora
 * server with a temporary config file and a shared nodeState. start() saves the config into a
 * fresh configStore and runs runAgent on its own thread with a stop token. Each test scripts the
 * fake's answers: enqueued answers are served first, one per request, and then the default answer.
 * It then checks the status snapshot, the captured log and the requests the fake recorded. The
 * second namespace block tests gpuVariantStep on its own through StepHarness, which lends a
 * configStore without running the loop.
 */
#include "node/agent.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "common/gotext.h"
#include "support/config_file.h"
#include "support/eventually.h"
#include "support/fake_lumora.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace node {
namespace {

using testsupport::loadAgentConfig;
using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;
using testsupport::LogCapture;
using testsupport::TempDir;

// One agent run against its own fake server and temp directory. A test may change deps, settings
// or cfg after construction, because start() reads them only when it is called.
struct Harness {
  TempDir dir;
  FakeLumora fake;
  agentDeps deps;
  agentSettings settings;
  agentConfig cfg;

  // The 50 ms interval keeps loop tests fast, and the 5 s timeout bounds each request. cfg points
  // at the fake's URL and token, so heartbeats are accepted unless a test changes the fake's token
  // or policy.
  explicit Harness(testsupport::FakeLumoraOptions o = {}) : fake(o) {
    deps.status = std::make_shared<nodeState>();
    settings.interval = 50ms;
    settings.heartbeatTimeout = 5s;
    cfg.ServerURL = fake.baseUrl();
    cfg.Token = fake.token();
  }
  std::string path() const { return dir.str("node.config"); }
  // Runs the loop on its own thread; the future is ready when it returns.
  // The configuration owner holds `cfg`, as after pairing.
  std::future<void> start(std::stop_token stop = {}) {
    // Each start builds a new store on the temp file. If saving fails, EXPECT_TRUE records the
    // failure but the run still starts.
    deps.config = std::make_shared<configStore>(path());
    EXPECT_TRUE(deps.config->save(cfg));
    // The lambda captures this, so the Harness must outlive the run; every test waits on the
    // future before the Harness goes away.
    return std::async(std::launch::async, [this, stop] { runAgent(pairedServerOf(cfg), deps, stop, settings); });
  }
  // Runs the loop until `beats` heartbeats have arrived, then stops it.
  void runFor(std::size_t beats) {
    std::stop_source stop;
    auto done = start(stop.get_token());
    ASSERT_TRUE(fake.waitFor("/api/node/heartbeat", beats));
    // Stop is requested only after the fake has recorded `beats` requests. The loop must then
    // notice the token and return within 30 s, or the assertion fails.
    stop.request_stop();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  }
};

// Builds an answer with machine m1, one node n1, library Comics and an empty folders_off. `reason`
// is pasted into the JSON unescaped, so it must hold no quotes or backslashes; answerWith(false,
// "x") yields "may_serve":false,"reason":"x".
std::string answerWith(bool mayServe, const std::string& reason = "") {
  return std::string(R"({"machine_id":"m1","nodes":[{"node_id":"n1","name":"GPU 0","may_serve":)") +
         (mayServe ? "true" : "false") + R"(,"reason":")" + reason + R"("}],"libraries":["Comics"],"folders_off":""})";
}

// One accepted answer, then 401 for every later request. The third rejection in a row ends the run
// without any stop request. Because a token was accepted earlier, the status reads "removed" and
// the config is no longer lent.
TEST(Agent, ThreeRejectionsInARowEndTheRun) {
  LogCapture log;
  Harness h;
  h.fake.enqueue("/api/node/heartbeat", FakeAnswer::json(answerWith(true)));
  h.fake.setDefault("/api/node/heartbeat", FakeAnswer::text(401, "unknown node"));
  auto done = h.start();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  // 4 = the accepted heartbeat plus rejectionLimit (3) rejections.
  EXPECT_EQ(h.fake.count("/api/node/heartbeat"), 4u);
  EXPECT_TRUE(log.has("agent: Lumora rejected our token (1/3)"));
  EXPECT_TRUE(log.has("agent: Lumora rejected our token (3/3)"));
  // The token worked before: a removal, told as one.
  EXPECT_FALSE(log.hasContaining("refuses this node's token"));
  statusJSON s = h.deps.status->snapshot();
  EXPECT_EQ(s.conn, "removed");
  EXPECT_EQ(s.reason, "removed from Lumora");
  EXPECT_FALSE(h.deps.config->running());
  EXPECT_TRUE(h.fake.violations().empty()) << h.fake.violationText();
}

// A token refused from the first heartbeat on (a pairing that did not take)
// is told as a refusal, in the log and in the status, not as "connecting"
// followed by a removal.
TEST(Agent, ATokenRefusedFromTheStartIsToldAsRefused) {
  LogCapture log;
  Harness h;
  // With passes about 300 ms apart, the third rejection lands about 600 ms after the first. That
  // leaves time to read the status while the run still goes.
  h.settings.interval = 300ms;
  // A quiet rejection of a token that differs from cfg's: no heartbeat in this run is ever
  // accepted.
  h.fake.setTokenPolicy(testsupport::FakeTokenPolicy::rejectQuietly);
  h.fake.setToken("another-token");
  auto done = h.start();
  ASSERT_TRUE(h.fake.waitFor("/api/node/heartbeat", 1));
  const std::string refused = "Lumora refuses this node's token \xE2\x80\x94 pair again from Lumora's My Nodes";
  ASSERT_TRUE(testsupport::eventually([&] { return h.deps.status->snapshot().reason == refused; }));
  // While the run lasts, conn stays "connecting" even though the reason already names the refusal.
  // Only the end of the run turns conn into "removed", and the same reason is kept.
  EXPECT_EQ(h.deps.status->snapshot().conn, "connecting");
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(log.has("agent: Lumora rejected our token (1/3)"));
  // The long hint appears exactly once, even though three rejections arrive, with the server URL
  // quoted by goQuote.
  EXPECT_EQ(log.count("agent: Lumora at " + corvel::goQuote(h.fake.baseUrl()) +
                      " refuses this node's token \xE2\x80\x94 if this node was just paired, the pairing did not take "
                      "(an old pairing code, or one made for another server?); pair again from Lumora's My Nodes"),
            1);
  EXPECT_TRUE(
      log.has("agent: Lumora never accepted this node's token in this run \xE2\x80\x94 pair again with a "
              "new code from Lumora's My Nodes"));
  statusJSON s = h.deps.status->snapshot();
  EXPECT_EQ(s.conn, "removed");
  EXPECT_EQ(s.reason, refused);
}

// Traced: 401, 401 (count 2), 502 resets to 0, 401, 401 (2), a good answer resets again, then
// 401×3 ends the run, giving 2+1+2+1+3 = 9 requests. If neither reset happened, the fourth request
// would already be the third rejection and the count would be 4.
TEST(Agent, AFailureInBetweenResetsTheRejectionCount) {
  LogCapture log;
  Harness h;
  for (int i = 0; i < 2; ++i) h.fake.enqueue("/api/node/heartbeat", FakeAnswer::text(401, "no"));
  h.fake.enqueue("/api/node/heartbeat", FakeAnswer::text(502, "bad gateway"));
  for (int i = 0; i < 2; ++i) h.fake.enqueue("/api/node/heartbeat", FakeAnswer::text(401, "no"));
  h.fake.enqueue("/api/node/heartbeat", FakeAnswer::json(answerWith(true)));
  for (int i = 0; i < 3; ++i) h.fake.enqueue("/api/node/heartbeat", FakeAnswer::text(401, "no"));
  auto done = h.start();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  // 2 rejections, a failure, 2 rejections, a good answer, then 3 in a row.
  EXPECT_EQ(h.fake.count("/api/node/heartbeat"), 9u);
  EXPECT_EQ(h.deps.status->snapshot().conn, "removed");
}

TEST(Agent, AFailedHeartbeatMarksTheNodeOffline) {
  LogCapture log;
  Harness h;
  // 2048 x's with two spaces on each side. The expected log line has the spaces trimmed and the
  // body cut to 510 x's, inside a quoted "status 500: …" message.
  std::string body = "  " + std::string(2048, 'x') + "  ";
  h.fake.enqueue("/api/node/heartbeat", FakeAnswer::text(500, body));
  h.fake.setDefault("/api/node/heartbeat", FakeAnswer::json(answerWith(true)));
  std::stop_source stop;
  auto done = h.start(stop.get_token());
  ASSERT_TRUE(h.fake.waitFor("/api/node/heartbeat", 1));
  std::string want = "agent: heartbeat failed: \"status 500: " + std::string(510, 'x') + "\"";
  EXPECT_TRUE(log.eventually(want));
  // The next good answer brings it back online and clears the folders-off reason.
  ASSERT_TRUE(h.fake.waitFor("/api/node/heartbeat", 3));
  stop.request_stop();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  statusJSON s = h.deps.status->snapshot();
  EXPECT_EQ(s.conn, "online");
  EXPECT_EQ(s.foldersOff, "");
}

// The primary fake answers every heartbeat with a 307 to a second fake that would reject any
// token. The agent must not follow a redirect to another origin. So `other` sees no request, and
// each pass counts as a failure that sets the node offline, never as a rejection.
TEST(Agent, AHeartbeatRedirectedToAnotherOriginIsOfflineNeverARejection) {
  LogCapture log;
  FakeLumora other({.tokenPolicy = testsupport::FakeTokenPolicy::rejectQuietly});
  Harness h;
  h.fake.setDefault("/api/node/heartbeat", FakeAnswer::redirect(307, other.url("/api/node/heartbeat")));
  std::stop_source stop;
  auto done = h.start(stop.get_token());
  ASSERT_TRUE(h.fake.waitFor("/api/node/heartbeat", 4));
  // Three rejections would have ended the run by now.
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  // The snapshot is taken before the stop, so it shows the state of the running loop.
  statusJSON s = h.deps.status->snapshot();
  stop.request_stop();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  const std::string want =
      "Post \"" + other.url("/api/node/heartbeat") + "\": redirect to another origin (" + other.origin() + ") refused";
  EXPECT_EQ(s.conn, "offline");
  EXPECT_EQ(s.reason, want);
  EXPECT_EQ(s.foldersOff, "offline");
  EXPECT_TRUE(log.has("agent: heartbeat failed: " + corvel::goQuote(want)));
  EXPECT_FALSE(log.has("rejected our token"));
  EXPECT_EQ(other.requests().size(), 0u);
}

// With only 500 answers, the status after two heartbeats is offline. Its reason is "status 500: "
// plus the body, and foldersOff reads "offline".
TEST(Agent, OfflineStateCarriesTheErrorAndFoldersOff) {
  Harness h;
  h.fake.setDefault("/api/node/heartbeat", FakeAnswer::text(500, "down for maintenance"));
  std::stop_source stop;
  auto done = h.start(stop.get_token());
  ASSERT_TRUE(h.fake.waitFor("/api/node/heartbeat", 2));
  statusJSON s = h.deps.status->snapshot();
  stop.request_stop();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(s.conn, "offline");
  EXPECT_EQ(s.reason, "status 500: down for maintenance");
  EXPECT_EQ(s.foldersOff, "offline");
}

TEST(Agent, ConnectionStateFollowsTheNodes) {
  struct Case {
    std::string answer;
    std::string conn, reason;
  };
  const Case cases[] = {
      {answerWith(true), "online", ""},
      {answerWith(false, "outside serving hours"), "standby", "outside serving hours"},
      {answerWith(false), "standby", "standing by"},
      {R"({"nodes":[]})", "standby", "standing by"},
      // Any node that may serve makes it online, not only the first; the
      // standby reason is the first node's.
      {R"({"nodes":[{"node_id":"a","may_serve":false,"reason":"paused by admin"},{"node_id":"b","may_serve":true}]})",
       "online", ""},
      {R"({"nodes":[{"node_id":"a","may_serve":false,"reason":"first"},{"node_id":"b","may_serve":false,"reason":"last"}]})",
       "standby", "first"},
      {R"({"nodes":[{"node_id":"a","may_serve":false},{"node_id":"b","may_serve":false,"reason":"last"}]})", "standby",
       "standing by"},
  };
  // Each case gets a fresh Harness and two heartbeats, so the default answer has been served
  // before the status is read. The server field must always be the fake's base URL.
  for (const auto& c : cases) {
    Harness h;
    h.fake.setDefault("/api/node/heartbeat", FakeAnswer::json(c.answer));
    h.runFor(2);
    statusJSON s = h.deps.status->snapshot();
    EXPECT_EQ(s.conn, c.conn) << c.answer;
    EXPECT_EQ(s.reason, c.reason) << c.answer;
    EXPECT_EQ(s.server, h.fake.baseUrl());
  }
}

// For both kinds of failure, the first good answer's claim-loop step registers a flag for n1 and
// switches it on. The failed heartbeat that follows must switch it off.
TEST(Agent, EveryFailedHeartbeatParksTheClaimLoops) {
  struct Case {
    std::string name;
    FakeAnswer failure;
  };
  const Case cases[] = {
      {"server error", FakeAnswer::text(500, "down")},
      {"token rejected", FakeAnswer::text(401, "no")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Harness h;
    // The claim-loop step of a good answer lets the node serve.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Putting the flag into ctx.flags is what makes it reachable for parking later. eventually()
    // polls because parking happens on the agent thread.
    h.deps.steps[answerStep::claimLoops] = [flag](const heartbeatResponse&, passContext& ctx) {
      ctx.flags["n1"] = flag;
      flag->store(true);
    };
    h.fake.enqueue("/api/node/heartbeat", FakeAnswer::json(answerWith(true)));
    h.fake.setDefault("/api/node/heartbeat", c.failure);
    std::stop_source stop;
    auto done = h.start(stop.get_token());
    ASSERT_TRUE(h.fake.waitFor("/api/node/heartbeat", 2));
    EXPECT_TRUE(testsupport::eventually([&] { return !flag->load(); })) << "the loop was not parked";
    stop.request_stop();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(flag->load());
  }
}

TEST(Agent, TheHeartbeatCarriesTheDevicesAndTheAddressAndTheDevicesAreLogged) {
  LogCapture log;
  Harness h;
  // The CPU entry leaves Index and VramMb at their defaults, and its log line shows "[cpu]" with
  // no MB figure.
  h.deps.devices = std::make_shared<const std::vector<models::AIMachineDevice>>(std::vector<models::AIMachineDevice>{
      {.Index = 1, .Name = "Test GPU", .VramMb = 8192, .Provider = "cuda", .Kind = "gpu"},
      {.Name = "CPU (4 cores)", .Provider = "cpu", .Kind = "cpu"}});
  h.deps.sources.ip = [] { return std::string("192.168.7.7"); };
  h.fake.setDefault("/api/node/heartbeat", FakeAnswer::json(answerWith(true)));
  h.runFor(2);

  // Every heartbeat, not just the first, must carry the ip from deps.sources and both devices.
  for (const auto& r : h.fake.requests("/api/node/heartbeat")) {
    auto doc = corvel::json::parse(r.body);
    ASSERT_TRUE(doc) << r.body;
    EXPECT_EQ(doc->value("ip", ""), "192.168.7.7") << r.body;
    ASSERT_TRUE(doc->contains("devices") && (*doc)["devices"].is_array()) << r.body;
    const auto& devices = (*doc)["devices"];
    ASSERT_EQ(devices.size(), 2u) << r.body;
    EXPECT_EQ(devices[0].value("name", ""), "Test GPU");
    EXPECT_EQ(devices[0].value("vram_mb", 0), 8192);
    EXPECT_EQ(devices[1].value("kind", ""), "cpu");
  }
  // Two heartbeats but one device listing: the devices are logged once per run.
  EXPECT_EQ(log.count("agent: detected 2 device(s):"), 1);
  EXPECT_TRUE(log.has("  - Test GPU [cuda, 8192 MB]"));
  EXPECT_TRUE(log.has("  - CPU (4 cores) [cpu]"));
  EXPECT_TRUE(h.fake.violations().empty()) << h.fake.violationText();
}

// Defaults when a test does not override agentSettings.
TEST(Agent, DefaultTimings) {
  const agentSettings a;
  EXPECT_EQ(a.interval, 30s);
  EXPECT_EQ(a.heartbeatTimeout, 15s);
  EXPECT_EQ(a.rejectionLimit, 3);
}

TEST(Agent, FirstHeartbeatAtOnceThenOneIntervalAfterThePassEnded) {
  LogCapture log;
  Harness h;
  // The first answer is delayed 200 ms and the interval is 300 ms. The pause counts from the end
  // of a pass, so the second request comes at least 200 + 300 = 500 ms after the first. The first
  // is sent without any pause; 10 s is only a loose bound.
  h.settings.interval = 300ms;
  FakeAnswer slow = FakeAnswer::json(answerWith(true));
  slow.delay = 200ms;
  h.fake.enqueue("/api/node/heartbeat", slow);
  h.fake.setDefault("/api/node/heartbeat", FakeAnswer::json(answerWith(true)));
  std::stop_source stop;
  auto begun = std::chrono::steady_clock::now();
  auto done = h.start(stop.get_token());
  ASSERT_TRUE(h.fake.waitFor("/api/node/heartbeat", 2));
  stop.request_stop();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto reqs = h.fake.requests("/api/node/heartbeat");
  // The second pass cannot start before the first answer (200 ms) plus the
  // pause (300 ms).
  EXPECT_GE(reqs[1].at - reqs[0].at, 500ms);
  EXPECT_LT(reqs[0].at - begun, 10s);
  EXPECT_TRUE(log.has("agent: connecting to \"" + h.fake.baseUrl() + "\" (heartbeat every 300ms)"));
  EXPECT_TRUE(h.fake.violations().empty()) << h.fake.violationText();
}

TEST(Agent, PathPrefixWithTrailingSlashesIsKept) {
  // The fake serves under /lumora, and cfg's URL ends in three slashes. Requests must drop the
  // slashes, keep the prefix, and send the token in X-Node-Token.
  Harness h({.prefix = "/lumora"});
  h.cfg.ServerURL = h.fake.baseUrl() + "///";
  std::stop_source stop;
  auto done = h.start(stop.get_token());
  ASSERT_TRUE(h.fake.waitFor("/api/node/heartbeat", 1));
  stop.request_stop();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto reqs = h.fake.requests("/api/node/heartbeat");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].path, "/lumora/api/node/heartbeat");
  EXPECT_EQ(reqs[0].header("X-Node-Token"), h.fake.token());
}

// Counts catalog calls under a mutex because the agent thread makes them. gcStaleModels returns
// two fixed names so the removal log line can be checked.
struct RecordingCatalog : catalogSink {
  std::mutex mu;
  int sets = 0, gcs = 0;
  void setCatalog(const std::vector<modelSpec>&) override {
    std::lock_guard lk(mu);
    ++sets;
  }
  std::vector<std::string> gcStaleModels() override {
    std::lock_guard lk(mu);
    ++gcs;
    return {"old.onnx", "older.onnx"};
  }
};

TEST(Agent, CatalogChangesTriggerCleanUpOnlyWhenTheSignatureChanges) {
  LogCapture log;
  Harness h;
  auto cat = std::make_shared<RecordingCatalog>();
  h.deps.catalog = cat;
  auto specs = [](const char* url, const char* name) {
    return std::string(R"({"nodes":[],"model_specs":[{"task":"ocr","name":")") + name +
           R"(","file":"det.onnx","url":")" + url + R"(","sha256":"ab","size_mb":3,"role":"det","deprecated":false}]})";
  };
  // Traced: answer 1 sets and cleans up (new signature). Answer 2 sets only, since the name is not
  // part of the signature. Answer 3 has no model_specs, so nothing is set. Answer 4 changes the
  // url, so it sets and cleans up. That gives sets = 3 and gcs = 2, and the default answers add
  // nothing.
  h.fake.enqueue("/api/node/heartbeat", FakeAnswer::json(specs("http://a/1", "first")));
  h.fake.enqueue("/api/node/heartbeat", FakeAnswer::json(specs("http://a/1", "renamed")));  // same signature
  h.fake.enqueue("/api/node/heartbeat", FakeAnswer::json(R"({"nodes":[]})"));               // no rows: unchanged
  h.fake.enqueue("/api/node/heartbeat", FakeAnswer::json(specs("http://a/2", "renamed")));  // new location
  h.fake.setDefault("/api/node/heartbeat", FakeAnswer::json(R"({"nodes":[]})"));
  std::stop_source stop;
  auto done = h.start(stop.get_token());
  ASSERT_TRUE(h.fake.waitFor("/api/node/heartbeat", 5));
  stop.request_stop();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  // Read without the lock, which is fine because the run has already returned.
  EXPECT_EQ(cat->sets, 3);
  EXPECT_EQ(cat->gcs, 2);
  EXPECT_TRUE(log.has("models: active set changed \xE2\x80\x94 removed old.onnx, older.onnx"));
}

TEST(Agent, CatalogSignatureLines) {
  std::vector<modelSpec> rows = {{"ocr", "n", "a.onnx", "http://x", "00ff", 12, "det", false},
                                 {"embed", "m", "b.onnx", "", "", 0, "", true}};
  // One line per row: task|file|url|sha256|role|deprecated, each ended by a newline. Name and
  // size_mb are left out, which is why a rename keeps the signature. Empty fields stay as empty
  // slots, as in "embed|b.onnx||||true".
  EXPECT_EQ(catalogSignature(rows), "ocr|a.onnx|http://x|00ff|det|false\nembed|b.onnx||||true\n");
}

TEST(Agent, AnswerStepsRunInTheirFixedOrderAfterTheBuiltInOnes) {
  Harness h;
  std::vector<answerStep> seen;
  std::mutex mu;
  std::string connAtClaimLoops;
  // Installs a recorder for every step value from 0 to resetRejections. The first 14 calls seen,
  // which are the first pass, must come in ascending enum order.
  for (int i = 0; i <= static_cast<int>(answerStep::resetRejections); ++i) {
    auto step = static_cast<answerStep>(i);
    h.deps.steps[step] = [&, step](const heartbeatResponse&, passContext&) {
      std::lock_guard lk(mu);
      seen.push_back(step);
      // Only the first claimLoops call records conn. "connecting" there shows the connection state
      // is still unset when the claim loops run on the first pass.
      if (step == answerStep::claimLoops && connAtClaimLoops.empty()) connAtClaimLoops = h.deps.status->snapshot().conn;
    };
  }
  h.fake.setDefault("/api/node/heartbeat", FakeAnswer::json(answerWith(true)));
  std::stop_source stop;
  auto done = h.start(stop.get_token());
  ASSERT_TRUE(h.fake.waitFor("/api/node/heartbeat", 2));
  stop.request_stop();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  std::lock_guard lk(mu);
  ASSERT_GE(seen.size(), 14u);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(static_cast<int>(seen[i]), i);
  // On the first pass the connection state is set after the claim loops are
  // reconciled.
  EXPECT_EQ(connAtClaimLoops, "connecting");
  // The built-in steps stored the answer's node list, machine id and libraries.
  statusJSON s = h.deps.status->snapshot();
  // These fields come from the built-in steps, which ran even though every numbered step was
  // replaced.
  EXPECT_EQ(s.machineID, "m1");
  EXPECT_EQ(h.deps.status->libraryRows().libraries, std::vector<std::string>{"Comics"});
  ASSERT_TRUE(s.nodes.has_value());
  EXPECT_NE(s.nodes->find("\"node_id\":\"n1\""), std::string::npos) << *s.nodes;
}

TEST(Agent, TheConfigurationIsLentToTheRunWhileTheLoopRuns) {
  Harness h;
  h.fake.setDefault("/api/node/heartbeat", FakeAnswer::json(answerWith(true)));
  bool boundDuringRun = false;
  // Runs on the agent thread during a pass, while ctx.config is lent. The update must reach the
  // file, and the token must survive it, as checked after the run.
  h.deps.steps[answerStep::schedules] = [&](const heartbeatResponse&, passContext& ctx) {
    boundDuringRun = ctx.config.running();
    ASSERT_TRUE(ctx.config.update([](agentConfig& c) { c.PreferredVariant = "cuda12"; }));
  };
  std::stop_source stop;
  auto done = h.start(stop.get_token());
  ASSERT_TRUE(h.fake.waitFor("/api/node/heartbeat", 2));
  stop.request_stop();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(boundDuringRun);
  EXPECT_FALSE(h.deps.config->running());
  EXPECT_EQ(loadAgentConfig(h.path()).PreferredVariant, "cuda12");
  EXPECT_EQ(loadAgentConfig(h.path()).Token, h.fake.token());
}

TEST(Agent, RunListenersHearThePairedServerWhileTheConfigurationIsLent) {
  Harness h;
  // Two trailing slashes that must not reach server.base as the listeners see it.
  h.cfg.ServerURL = h.fake.baseUrl() + "//";
  h.fake.setDefault("/api/node/heartbeat", FakeAnswer::json(answerWith(true)));
  std::mutex mu;
  std::vector<std::string> heard;
  h.deps.run.onStart("probe", [&](const pairedServer& server) {
    std::lock_guard lk(mu);
    // Both listeners record whether the config is lent. The expected "lent=1" at the end shows
    // ended() runs before the config is handed back.
    heard.push_back("start " + server.base + " " + server.token + " lent=" + std::to_string(h.deps.config->running()));
  });
  h.deps.run.onEnd("probe", [&] {
    std::lock_guard lk(mu);
    heard.push_back("end lent=" + std::to_string(h.deps.config->running()));
  });
  h.runFor(1);
  EXPECT_FALSE(h.deps.config->running());
  std::lock_guard lk(mu);
  EXPECT_EQ(heard,
            (std::vector<std::string>{"start " + h.fake.baseUrl() + " " + h.fake.token() + " lent=1", "end lent=1"}));
}

// Start listeners run in the order their names were first registered, and end listeners in
// reverse. Re-registering "guards" swaps in v2 but keeps its first place.
TEST(RunListeners, StartInTheOrderOfTheirNamesAndEndTheOtherWayRound) {
  runListeners run;
  std::vector<std::string> heard;
  auto start = [&](std::string what) {
    return [&heard, what](const pairedServer& s) { heard.push_back(what + s.base); };
  };
  auto end = [&](std::string what) { return [&heard, what] { heard.push_back(what); }; };
  run.onStart("guards", start("guards v1 "));
  run.onEnd("guards", end("guards end"));
  run.onStart("carrier", start("carrier "));
  run.onEnd("carrier", end("carrier end"));
  // Registering a name again replaces it where it stands.
  run.onStart("guards", start("guards v2 "));
  run.started(pairedServer{"https://h", "t"});
  run.ended();
  EXPECT_EQ(heard, (std::vector<std::string>{"guards v2 https://h", "carrier https://h", "carrier end", "guards end"}));
}

TEST(Agent, ParkAllSwitchesEveryFlagOff) {
  claimFlags flags;
  // parkAll must store false into every flag, whatever its id.
  for (const char* id : {"a", "b"}) flags[id] = std::make_shared<std::atomic<bool>>(true);
  parkAll(flags);
  for (auto& [id, f] : flags) EXPECT_FALSE(f->load()) << id;
}

TEST(Agent, InstallAndDownloadPartsFollowTheNodeState) {
  nodeState st;
  // A fresh nodeState has neither report. After setGPUInstall, the install report carries exactly
  // those four values in that order.
  EXPECT_FALSE(currentInstallReport(st).has_value());
  EXPECT_FALSE(currentModelDownloadReport(st).has_value());
  st.setGPUInstall(true, 2, 9, "cuDNN");
  auto inst = currentInstallReport(st);
  ASSERT_TRUE(inst.has_value());
  EXPECT_EQ(*inst, (installReport{true, 2, 9, "cuDNN"}));
}

}  // namespace
}  // namespace node

namespace node {
namespace {

// The answer step alone, in a run of a store bound to a file.
struct StepHarness {
  TempDir dir;
  std::unique_ptr<configStore> config;
  claimFlags flags;
  pairedServer server{"http://127.0.0.1:1", "tok"};
  int restarts = 0;
  // Each call of the restart callback adds one to restarts, so the tests can count restarts.
  answerHandler step = gpuVariantStep([this] { ++restarts; });

  explicit StepHarness(const std::string& path = "") {
    // An empty path means a file in the temp dir. A caller may pass a path that cannot be written.
    config = std::make_unique<configStore>(path.empty() ? dir.str("node.config") : path);
    // The store is lent first and then filled in place under its mutex, so the step sees a running
    // store that already holds the variant cuda12.
    config->beginRun();
    // The run's configuration, set in place (the file may not be writable).
    std::lock_guard lk(config->mu());
    agentConfig& cfg = *config->cfgLocked();
    cfg.ServerURL = server.base;
    cfg.Token = server.token;
    cfg.PreferredVariant = "cuda12";
  }
  void answer(const std::string& variant) {
    heartbeatResponse a;
    a.PreferredVariant = variant;
    // A minimal pass context: the fixed server, this store and flags, with the remaining members
    // empty or zero.
    passContext ctx{server, *config, flags, {}, 0};
    step(a, ctx);
  }
};

TEST(GpuVariantStep, ANewChoiceIsSavedThenTheNodeRestarts) {
  LogCapture log;
  StepHarness h;
  // An empty variant and the current one (cuda12) cause neither a log line nor a restart. Only
  // cuda13 triggers one save and one restart.
  h.answer("");
  h.answer("cuda12");
  EXPECT_EQ(h.restarts, 0);
  EXPECT_TRUE(log.lines().empty()) << log.text();

  h.answer("cuda13");
  EXPECT_EQ(h.restarts, 1);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"gpu: Lumora selected the cuda13 runtime — saving + restarting to switch"});
  // The saved file holds the new variant and keeps the token.
  agentConfig onDisk = loadAgentConfig(h.dir.str("node.config"));
  EXPECT_EQ(onDisk.PreferredVariant, "cuda13");
  EXPECT_EQ(onDisk.Token, "tok");
}

TEST(GpuVariantStep, AFailedSaveIsLoggedAndDoesNotRestart) {
  LogCapture log;
  TempDir d;
  testsupport::writeAll(d.path() / "file", "not a folder");
  // The path runs through a regular file, so saving must fail.
  StepHarness h((d.path() / "file" / "node.config").string());
  // The configuration owner logs its own complaints; these are the step's.
  auto gpuLines = [&] {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      if (l.starts_with("gpu: ")) out.push_back(l);
    }
    return out;
  };
  h.answer("cuda13");
  EXPECT_EQ(h.restarts, 0);
  auto lines = gpuLines();
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_EQ(lines[0], "gpu: Lumora selected the cuda13 runtime — saving + restarting to switch");
  EXPECT_TRUE(lines[1].starts_with("gpu: could not persist the variant choice: ")) << lines[1];
  // The choice is kept in memory: the same answer again changes nothing.
  h.answer("cuda13");
  EXPECT_EQ(gpuLines().size(), 2u);
  EXPECT_EQ(h.restarts, 0);
}

TEST(GpuVariantStep, AVariantThatIsNoFolderNameIsIgnored) {
  LogCapture log;
  StepHarness h;
  // Rejected: a parent-path form, a slash, a space, and a name 33 characters long. Each is given
  // twice but logged once, so 4 lines in all.
  for (const std::string& bad : std::vector<std::string>{"../cpu", "a/b", "cuda 12", std::string(33, 'c')}) {
    h.answer(bad);
    h.answer(bad);  // logged once
  }
  EXPECT_EQ(h.restarts, 0);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u) << log.text();
  EXPECT_EQ(lines[0], "gpu: ignoring the runtime variant \"../cpu\" from Lumora: not a runtime folder name");
  EXPECT_EQ(loadAgentConfig(h.dir.str("node.config")).PreferredVariant, "");  // never saved
  // Dashes and underscores are accepted, so this one saves and restarts.
  h.answer("cuda-13_b");
  EXPECT_EQ(h.restarts, 1);
}

TEST(GpuVariantStep, RunsInTheAgentLoopOncePerChoice) {
  LogCapture log;
  Harness h;
  int restarts = 0;
  std::mutex mu;
  h.deps.steps[answerStep::gpuVariant] = gpuVariantStep([&] {
    std::lock_guard lk(mu);
    ++restarts;
  });
  // Every answer asks for cuda13. The first one saves it and restarts; the later ones match the
  // saved choice and do nothing.
  h.fake.setDefault("/api/node/heartbeat", FakeAnswer::json(R"({"nodes":[],"preferred_variant":"cuda13"})"));
  h.runFor(3);
  std::lock_guard lk(mu);
  EXPECT_EQ(restarts, 1);  // later answers repeat the saved choice
  EXPECT_EQ(loadAgentConfig(h.path()).PreferredVariant, "cuda13");
}

}  // namespace
}  // namespace node

// Claim loops and work units against the fake Lumora server: the outcome
// posted for each kind of unit, when a loop claims and when it idles, retry
// after a failed claim, the end of a run, and the node-state records.
#include "node/claim_loops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/base64.h"
#include "ocr/task_table.h"
#include "support/eventually.h"
#include "support/fake_lumora.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace node {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeLatch;
using testsupport::FakeLumora;
using testsupport::LogCapture;

// Paths on the fake server. Tests count requests and read bodies by these keys.
const std::string kClaim = "/api/node/claim";
const std::string kResult = "/api/node/result";

using testsupport::eventually;

// A runner that records what reached it and answers from its script. With
// a gate, every operation waits for it first.
class scriptedRunner : public ocrRunner {
 public:
  // One recorded operation. Fields that an operation does not use stay at their defaults.
  struct call {
    std::string op;
    std::string image;
    bool rtl = false;
    std::vector<std::int64_t> tokens;
    std::string text;
    std::array<double, 4> box{};
  };

  // When set, every operation records its call first and then returns this error instead of its
  // scripted answer.
  std::optional<corvel::Error> failWith;
  std::vector<models::OCRRegion> regions;
  std::vector<float> embedding;
  std::vector<polygonPoint> polygon;
  // When set, each operation blocks after recording until the future is ready. This keeps a unit
  // in flight for as long as a test needs.
  std::optional<std::shared_future<void>> gate;

  // Returns a copy taken under the lock, so the test can read while loop threads are still
  // recording.
  std::vector<call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

  corvel::Result<std::vector<float>> EmbedImage(std::string_view image) const override {
    record({"EmbedImage", std::string(image)});
    if (failWith) return std::unexpected(*failWith);
    return embedding;
  }
  corvel::Result<std::vector<float>> EmbedText(const std::vector<std::int64_t>& ids,
                                               const std::string& text) const override {
    record({.op = "EmbedText", .tokens = ids, .text = text});
    if (failWith) return std::unexpected(*failWith);
    return embedding;
  }
  corvel::Result<std::vector<models::OCRRegion>> OCR(std::string_view image, bool rtl) const override {
    record({.op = "OCR", .image = std::string(image), .rtl = rtl});
    if (failWith) return std::unexpected(*failWith);
    return regions;
  }
  corvel::Result<std::vector<polygonPoint>> Outline(std::string_view image,
                                                    const std::array<double, 4>& box) const override {
    record({.op = "Outline", .image = std::string(image), .box = box});
    if (failWith) return std::unexpected(*failWith);
    return polygon;
  }

 private:
  // The call is recorded before the gate is waited on, so a test can see that an operation started
  // while it is still held.
  void record(call c) const {
    {
      std::lock_guard lk(mu_);
      calls_.push_back(std::move(c));
    }
    // The wait happens outside the lock, so a held operation blocks neither other operations nor
    // calls().
    if (gate) {
      std::shared_future<void> g = *gate;  // one copy per waiting thread
      g.wait();
    }
  }
  // Both are mutable because the runner's operations are const overrides.
  mutable std::mutex mu_;
  mutable std::vector<call> calls_;
};

// Builds a claim answer carrying the base64 of the image. The fixed label lets tests check the
// recent-work list.
claimResponse unitOf(std::string workID, std::string task, std::string image = "page-bytes") {
  claimResponse u;
  u.WorkID = std::move(workID);
  u.Task = std::move(task);
  u.ImageBase64 = corvel::base64StdEncode(image);
  u.Label = "Saga #1 p.3";
  return u;
}

// The name "Node <id>" is what nameOf is later expected to return. Leaving the index empty stands
// for a device index of 0.
nodeDirective directive(std::string id, bool mayServe, std::string kind = "cpu",
                        std::optional<std::int64_t> index = std::nullopt) {
  nodeDirective d;
  d.NodeID = std::move(id);
  d.Name = "Node " + d.NodeID;
  d.MayServe = mayServe;
  d.DeviceKind = std::move(kind);
  d.DeviceIndex = index;
  return d;
}

// Assumes encoding succeeds. The result is compared byte for byte with what the fake received.
std::string encoded(const resultBody& r) { return encodeResultBody(r).value(); }

// The shared objects of one test, with the intervals shrunk.
struct ClaimHarness {
  testsupport::TempDir dir;
  FakeLumora fake;
  // The configuration file lives in the temporary directory, so each harness starts from nothing
  // saved.
  std::shared_ptr<configStore> config = std::make_shared<configStore>(dir.str("node.config"));
  // Atomic because the schedule's clock below reads it from loop threads while tests flip it.
  std::atomic<bool> inHours{true};
  std::shared_ptr<schedGuard> sched;
  std::shared_ptr<taskGuard> tasks = std::make_shared<taskGuard>(config);
  std::shared_ptr<local::pauseSwitch> pause = std::make_shared<local::pauseSwitch>();
  claimDeps deps;
  std::shared_ptr<claimLoops> loops;  // made by start(); destroyed before the fake
  // Its token is handed to every reconcile. Stopping it ends the run's loops.
  std::stop_source run;
  claimFlags flags;

  ClaimHarness() {
    schedGuardSettings ss;
    // Monday 09:30 is inside the schedule below, Sunday 00:00 is not.
    ss.localNow = [this] {
      std::tm t{};
      t.tm_wday = inHours ? 1 : 0;
      t.tm_hour = inHours ? 9 : 0;
      t.tm_min = inHours ? 30 : 0;
      return t;
    };
    sched = std::make_shared<schedGuard>(config, ss);
    deps.status = std::make_shared<nodeState>();
    deps.tasks = tasks;
    deps.sched = sched;
    deps.pause = pause;
    // The idle re-check and retry pauses are shrunk to 20 ms so waits in tests stay short. The
    // claim timeout keeps its 60 s default.
    deps.settings.idleRecheck = 20ms;
    deps.settings.retryPause = 20ms;
    deps.settings.claimTimeout = 60s;
  }
  ~ClaimHarness() {
    // The stop comes first so that loops sleeping on the run token wake. Destroying the loops then
    // joins them while the fake still answers.
    run.request_stop();
    loops.reset();
  }

  // Binds a configuration to both guards, as an agent run does.
  void bind(agentConfig cfg) {
    // Points the saved configuration at the fake and its token.
    cfg.ServerURL = fake.baseUrl();
    cfg.Token = fake.token();
    EXPECT_TRUE(config->save(cfg));
    // The run begins before the guards bind, so both read the configuration just saved.
    config->beginRun();
    sched->bind();
    tasks->bind();
  }
  claimLoops& start() {
    // Created once and reused, so a later reconcile works on the same loops. Tests rely on this to
    // see loops kept across reconciles.
    if (!loops) loops = std::make_shared<claimLoops>(deps);
    return *loops;
  }
  void reconcile(const std::vector<nodeDirective>& nodes, const std::string& variant = "") {
    // reconcile fills the harness's flags map with one atomic serve flag per node that has a loop.
    start().reconcile(fake.baseUrl(), fake.token(), variant, nodes, flags, run.get_token());
  }
  serverClient client() const { return serverClient{10s, nullptr}; }
  // The body of the i-th result post. at() throws when fewer posts arrived.
  std::string postedBody(std::size_t i = 0) const { return fake.requests(kResult).at(i).body; }
};

// ---- one unit: what is run, posted and recorded ----

TEST(RunAndReturn, EachTaskReachesItsOperationAndPostsItsResult) {
  // The single region every OCR case expects back in its posted body.
  models::OCRRegion line;
  line.Text = "HELLO";
  line.Box = {0.1, 0.2, 0.3, 0.05};
  line.Conf = 0.9;
  line.Kind = "bubble";

  struct Case {
    std::string name;
    claimResponse unit;
    bool runnerFails;
    std::string wantOp;        // "" when the runner must not be called
    resultBody want;           // the posted body
    std::string wantRecorded;  // task in the recent list
    std::string wantErr;       // last error and the recent row's error
  };
  // An empty task name is expected to run as OCR. RTL is set to show the page still reaches the
  // operation.
  claimResponse rtlPage = unitOf("w-ocr", "");
  rtlPage.RTL = true;
  // embed_text carries token IDs and text rather than an image.
  claimResponse tokens = unitOf("w-text", "embed_text", "");
  tokens.TokenIDs = {101, 7592, 102};
  tokens.Text = "hello";
  claimResponse box = unitOf("w-outline", "outline");
  box.Box = {0.25, 0.5, 0.125, 0.0625};
  claimResponse badImage = unitOf("w-bad", "ocr");
  // A malformed base64 string: decoding fails before any runner call.
  badImage.ImageBase64 = "cGFnZQ=x";
  const std::vector<polygonPoint> poly = {{0.25, 0.5}, {0.375, 0.5}, {0.3, 0.5625}};

  // An empty task is recorded as "ocr" while an unknown one keeps its own name. For bad base64 the
  // posted error adds a "bad image: " prefix that lastErr and the recent row lack.
  const std::vector<Case> cases = {
      {"empty task runs as ocr", rtlPage, false, "OCR", resultBody::regions("w-ocr", {line}), "ocr", ""},
      {"ocr", unitOf("w-ocr2", "ocr"), false, "OCR", resultBody::regions("w-ocr2", {line}), "ocr", ""},
      {"embed", unitOf("w-embed", "embed"), false, "EmbedImage", resultBody::embedding("w-embed", {0.5f, -0.25f}),
       "embed", ""},
      {"embed_text without an image", tokens, false, "EmbedText", resultBody::embedding("w-text", {0.5f, -0.25f}),
       "embed_text", ""},
      {"outline", box, false, "Outline", resultBody::polygon("w-outline", poly), "outline", ""},
      {"runner error", unitOf("w-fail", "embed"), true, "EmbedImage",
       resultBody::error("w-fail", "engine gpu:0 unavailable: no model"), "embed",
       "engine gpu:0 unavailable: no model"},
      {"unknown task", unitOf("w-x", "x"), false, "", resultBody::error("w-x", "unknown task \"x\""), "x",
       "unknown task \"x\""},
      {"bad base64", badImage, false, "", resultBody::error("w-bad", "bad image: illegal base64 data at input byte 6"),
       "ocr", "illegal base64 data at input byte 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case, so post counts and status start at zero.
    ClaimHarness h;
    scriptedRunner runner;
    runner.regions = {line};
    runner.embedding = {0.5f, -0.25f};
    runner.polygon = poly;
    if (c.runnerFails) runner.failWith = corvel::Error("engine gpu:0 unavailable: no model");

    // Runs on the test thread and returns only after the result is posted, so the checks below
    // need no waiting.
    runAndReturn(h.deps, h.client(), h.fake.baseUrl(), h.fake.token(), "n1", runner, c.unit);

    auto calls = runner.calls();
    if (c.wantOp.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].op, c.wantOp);
    }
    // Exactly one post per unit, whether it succeeded, failed in the runner, or was rejected
    // before running.
    ASSERT_EQ(h.fake.count(kResult), 1u);
    EXPECT_EQ(h.postedBody(), encoded(c.want));
    // checkResultBody lists problems with the body's shape. An empty list means it conforms.
    EXPECT_TRUE(testsupport::checkResultBody(h.postedBody()).empty());
    EXPECT_EQ(h.fake.requests(kResult)[0].header("X-Node-Token"), h.fake.token());

    statusJSON s = h.deps.status->snapshot();
    // served counts every unit handed back, failures included, and inFlight is back to 0 after the
    // post.
    EXPECT_EQ(s.served, 1);
    EXPECT_EQ(s.inFlight, 0);
    EXPECT_EQ(s.lastErr, c.wantErr);
    ASSERT_EQ(s.work.recent.size(), 1u);
    EXPECT_EQ(s.work.recent[0].nodeID, "n1");
    EXPECT_EQ(s.work.recent[0].task, c.wantRecorded);
    EXPECT_EQ(s.work.recent[0].label, "Saga #1 p.3");
    EXPECT_EQ(s.work.recent[0].error, c.wantErr);
    EXPECT_TRUE(h.fake.violations().empty()) << h.fake.violationText();
  }
}

// A task the node offers must have an engine operation behind it: a unit of
// any task of the table reaches exactly one runner call and posts its result,
// never "unknown task".
TEST(RunAndReturn, EveryTaskOfTheTableReachesAnOperation) {
  for (const ocr::taskRow& row : ocr::taskTable()) {
    const std::string task(row.name);
    SCOPED_TRACE(task);
    ClaimHarness h;
    scriptedRunner runner;
    runner.embedding = {0.5f};
    claimResponse unit = unitOf("w-" + task, task);
    // Token IDs are set for every unit, so a text-embedding task has its input like the image
    // tasks.
    unit.TokenIDs = {101, 102};

    runAndReturn(h.deps, h.client(), h.fake.baseUrl(), h.fake.token(), "n1", runner, unit);

    EXPECT_EQ(runner.calls().size(), 1u);
    ASSERT_EQ(h.fake.count(kResult), 1u);
    // No "error" key at all in the body: none of the table's tasks falls through to the
    // unknown-task answer.
    EXPECT_EQ(h.postedBody().find("\"error\""), std::string::npos) << h.postedBody();
    EXPECT_EQ(h.deps.status->snapshot().lastErr, "");
  }
}

TEST(RunAndReturn, TheUnitsDataReachesTheRunner) {
  ClaimHarness h;
  scriptedRunner runner;
  // Raw bytes, including a non-ASCII first byte, must survive the base64 round trip unchanged.
  claimResponse page = unitOf("w1", "", "\x89PNG bytes");
  page.RTL = true;
  claimResponse tokens = unitOf("w2", "embed_text", "");
  tokens.TokenIDs = {101, 7592, 102};
  tokens.Text = "hello";
  claimResponse box = unitOf("w3", "outline", "jpeg");
  box.Box = {0.25, 0.5, 0.125, 0.0625};
  // The units run one after another on the same harness and runner, so the calls come in this
  // order.
  for (const auto& u : {page, tokens, box}) {
    runAndReturn(h.deps, h.client(), h.fake.baseUrl(), h.fake.token(), "n1", runner, u);
  }
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, "OCR");
  EXPECT_EQ(calls[0].image, "\x89PNG bytes");
  EXPECT_TRUE(calls[0].rtl);
  EXPECT_EQ(calls[1].op, "EmbedText");
  EXPECT_EQ(calls[1].tokens, (std::vector<std::int64_t>{101, 7592, 102}));
  EXPECT_EQ(calls[1].text, "hello");
  EXPECT_EQ(calls[2].op, "Outline");
  EXPECT_EQ(calls[2].image, "jpeg");
  EXPECT_EQ(calls[2].box, (std::array<double, 4>{0.25, 0.5, 0.125, 0.0625}));
}

// Each case either limits the node through its TaskAllow list or switches the task off
// machine-wide through DisabledTasks.
TEST(RunAndReturn, TheOwnersPolicyRefusesAUnit) {
  struct Case {
    std::string task;
    std::vector<std::string> allowed;
    std::vector<std::string> disabled;
    std::string logged;  // the task in the log line
  };
  const std::vector<Case> cases = {
      {"outline", {"ocr"}, {}, "outline"},
      {"", {"embed"}, {}, "ocr"},  // an empty task is asked about as "ocr"
      {"", {}, {"ocr"}, "ocr"},    // ... also when ocr is switched off here
      {"embed", {}, {"embed"}, "embed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    LogCapture log;
    ClaimHarness h;
    agentConfig cfg;
    // The per-node list is set only when the case has one, so an empty allowed list means no node
    // list rather than an empty one.
    if (!c.allowed.empty()) cfg.TaskAllow["n1"] = c.allowed;
    cfg.DisabledTasks = c.disabled;
    h.bind(cfg);
    scriptedRunner runner;
    runAndReturn(h.deps, h.client(), h.fake.baseUrl(), h.fake.token(), "n1", runner, unitOf("w9", c.task));

    // A refused unit never reaches the runner but is still answered with an error post.
    EXPECT_TRUE(runner.calls().empty());
    ASSERT_EQ(h.fake.count(kResult), 1u);
    EXPECT_EQ(h.postedBody(), R"({"work_id":"w9","error":"task not allowed on this node by its owner"})");
    const std::string refused =
        "agent: refused \"" + c.logged + "\" work for node \"n1\" \xE2\x80\x94 not allowed on this machine";
    EXPECT_EQ(log.count(refused), 1);
    statusJSON s = h.deps.status->snapshot();
    // A refusal still counts as served and sets lastErr, yet it adds no recent-work row.
    EXPECT_EQ(s.served, 1);
    EXPECT_EQ(s.inFlight, 0);
    EXPECT_EQ(s.lastErr, "task not allowed on this node by its owner");
    EXPECT_TRUE(s.work.recent.empty());  // a refused unit gets no work entry
  }
}

TEST(RunAndReturn, AnEmptyTaskIsAcceptedWhereOcrIsAllowed) {
  // The policy is asked about "ocr", never "": a list with only "ocr" takes
  // the unit (the refusals are in the table above).
  ClaimHarness h;
  // TaskAllow maps node ID to its allowed tasks.
  h.bind(agentConfig{.TaskAllow = {{"n1", {"ocr"}}}});
  scriptedRunner runner;
  runAndReturn(h.deps, h.client(), h.fake.baseUrl(), h.fake.token(), "n1", runner, unitOf("w1", ""));
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "OCR");
  EXPECT_EQ(h.deps.status->snapshot().work.recent.at(0).task, "ocr");
}

TEST(ClaimSettings, DefaultTimingsAndCaps) {
  const claimSettings s;
  EXPECT_EQ(s.idleRecheck, 5s);
  EXPECT_EQ(s.claimTimeout, 60s);
  EXPECT_EQ(s.retryPause, 5s);
  EXPECT_EQ(s.maxNodes, 16u);
  // Caps of the loops: at most 16 nodes get a loop, and 2 units are in flight at a time.
  EXPECT_EQ(s.unitsInFlight, 2u);  // one running, one being prepared
  // stoppingPosts bounds how long a stop spends posting its answers.
  EXPECT_EQ(s.stoppingPosts, 5s);
}

TEST(RunAndReturn, TheNoEngineRunnerAnswersEveryTaskWithItsError) {
  ClaimHarness h;
  noEngineRunner runner;
  claimResponse tokens = unitOf("w-t", "embed_text", "");
  tokens.TokenIDs = {1};
  // One unit per task, including token IDs for embed_text, so each one reaches an operation of the
  // runner.
  std::vector<claimResponse> units = {unitOf("w-o", "ocr"), unitOf("w-e", "embed"), tokens, unitOf("w-l", "outline")};
  for (const auto& u : units) {
    runAndReturn(h.deps, h.client(), h.fake.baseUrl(), h.fake.token(), "n1", runner, u);
  }
  auto posts = h.fake.requests(kResult);
  ASSERT_EQ(posts.size(), units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(posts[i].body, encoded(resultBody::error(units[i].WorkID, "this node has no inference engine yet")));
  }
  // All four units count as served, even though each posted an error.
  EXPECT_EQ(h.deps.status->snapshot().served, 4);
}

// ---- the claim loop ----

TEST(ClaimLoop, AClaimedUnitIsAnsweredOnceWithTheNoEngineError) {
  ClaimHarness h;
  // Only the first claim gets a unit. Claims after it get the fake's default answer.
  h.fake.enqueue(kClaim, FakeAnswer::json(encodeClaimResponse(unitOf("w1", "ocr")).value()));
  h.reconcile({directive("n1", true)});

  ASSERT_TRUE(h.fake.waitFor(kResult, 1));
  ASSERT_TRUE(h.fake.waitFor(kClaim, 2));  // claims on after handing the unit over
  // The unit runs off the claim thread, so its end is polled for rather than assumed.
  ASSERT_TRUE(eventually([&] { return h.loops->unitsRunning() == 0; }));
  EXPECT_EQ(h.fake.count(kResult), 1u);
  const std::string body = h.postedBody();
  EXPECT_EQ(body, R"({"work_id":"w1","error":"this node has no inference engine yet"})");
  EXPECT_TRUE(testsupport::checkResultBody(body).empty());
  // The claim names the node through the node_id query parameter.
  EXPECT_EQ(h.fake.requests(kClaim)[0].param("node_id"), "n1");
  statusJSON s = h.deps.status->snapshot();
  EXPECT_EQ(s.served, 1);
  EXPECT_EQ(s.inFlight, 0);
  EXPECT_EQ(s.lastErr, "this node has no inference engine yet");
  ASSERT_EQ(s.work.recent.size(), 1u);
  EXPECT_EQ(s.work.recent[0].task, "ocr");
  EXPECT_TRUE(h.fake.violations().empty()) << h.fake.violationText();
}

TEST(ClaimLoop, AnIdleNodeDoesNotClaimUntilItMayServe) {
  struct Case {
    std::string name;
    std::function<void(ClaimHarness&)> makeIdle;
    std::function<void(ClaimHarness&)> wake;
  };
  // Each case idles the single loop one way and then lifts that one cause only.
  const std::vector<Case> cases = {
      {"serve flag off", [](ClaimHarness& h) { h.reconcile({directive("n1", false)}); },
       [](ClaimHarness& h) { h.reconcile({directive("n1", true)}); }},
      {"paused",
       [](ClaimHarness& h) {
         h.pause->toggleServing();
         h.reconcile({directive("n1", true)});
       },
       [](ClaimHarness& h) { h.pause->toggleServing(); }},
      {"outside serving hours",
       [](ClaimHarness& h) {
         agentConfig cfg;
         cfg.Schedules["n1"] = std::string(33, '0') + "2" + std::string(134, '0');  // Monday 09:30-09:44
         h.bind(cfg);
         // The clock now reports Sunday midnight, outside the bound schedule.
         h.inHours = false;
         h.reconcile({directive("n1", true)});
       },
       [](ClaimHarness& h) { h.inHours = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimHarness h;
    c.makeIdle(h);
    // The loop exists even while it may not claim: idling is not the same as having no loop.
    ASSERT_EQ(h.loops->loopsRunning(), 1u);
    std::this_thread::sleep_for(200ms);  // ten re-check intervals
    EXPECT_EQ(h.fake.count(kClaim), 0u);
    // Lifting the cause must lead to a claim within waitFor's bound. The loop finds out at its
    // next re-check, not through a new reconcile.
    c.wake(h);
    EXPECT_TRUE(h.fake.waitFor(kClaim, 1));
  }
}

TEST(ClaimLoop, PausingStopsClaimsOnEveryNode) {
  ClaimHarness h;
  // The fake holds each empty claim 5 ms, so claims keep flowing at a steady rate without a tight
  // spin.
  h.fake.setClaimHold(5ms);
  // Two nodes on two devices, so the pause switch must reach both loops.
  h.reconcile({directive("a", true), directive("b", true, "gpu", 0)});
  ASSERT_TRUE(h.fake.waitFor(kClaim, 4));
  h.pause->toggleServing();
  EXPECT_TRUE(h.pause->servingPaused());
  // Each loop may have one claim past its check when the switch flips; none
  // follows it.
  const std::size_t atFlip = h.fake.count(kClaim);
  std::this_thread::sleep_for(300ms);
  const std::size_t after = h.fake.count(kClaim);
  EXPECT_LE(after, atFlip + 2);
  h.pause->toggleServing();
  EXPECT_FALSE(h.pause->servingPaused());
  // After resuming, both loops claim again, giving four more claims.
  EXPECT_TRUE(h.fake.waitFor(kClaim, after + 4));
}

TEST(ClaimLoop, EmptyAnswersAreFollowedByTheNextClaimAtOnce) {
  ClaimHarness h;
  // Any wait would last an hour: only claiming again at once gets further.
  h.deps.settings.idleRecheck = 1h;
  h.deps.settings.retryPause = 1h;
  // Each empty claim is held 1 ms before its answer.
  h.fake.setClaimHold(1ms);
  h.reconcile({directive("n1", true)});
  // Five claims and no results show that empty answers keep the loop claiming without a pause.
  EXPECT_TRUE(h.fake.waitFor(kClaim, 5));
  EXPECT_EQ(h.fake.count(kResult), 0u);
}

TEST(ClaimLoop, AFailedClaimIsLoggedAndRetriedAfterThePause) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"503", FakeAnswer::text(503, "  busy \n"), "agent: claim failed (node \"n1\"): \"status 503: busy\""},
      // The server's text cannot add a line of its own to the log.
      {"forged line", FakeAnswer::text(503, "busy\n2026/01/01 00:00:00 agent: paired"),
       "agent: claim failed (node \"n1\"): \"status 503: busy\\n2026/01/01 00:00:00 agent: paired\""},
      {"bad answer", FakeAnswer::json(R"({"work_id":5})"),
       "agent: claim failed (node \"n1\"): \"json: cannot unmarshal number into Go struct field claimResponse.work_id "
       "of type string\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture spans both blocks, so the second block's count of 2 includes the line logged in
    // the first.
    LogCapture log;
    {
      // With an hour's pause the failure is followed by no claim at all.
      ClaimHarness h;
      h.deps.settings.retryPause = 1h;
      h.fake.enqueue(kClaim, c.answer);
      h.reconcile({directive("n1", true)});
      ASSERT_TRUE(h.fake.waitFor(kClaim, 1));
      ASSERT_TRUE(eventually([&] { return log.count(c.logged) == 1; }));
      // Within 200 ms no second claim arrives, showing the loop is inside its hour-long retry
      // pause.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(h.fake.count(kClaim), 1u);
      // The run's end cuts the pause short.
      h.run.request_stop();
      EXPECT_TRUE(eventually([&] { return h.loops->loopsRunning() == 0; }));
    }
    {
      // With a short pause the loop claims again.
      ClaimHarness h;
      h.fake.enqueue(kClaim, c.answer);
      // The first claim fails and the retry 20 ms later gets a unit, whose result post ends the
      // wait.
      h.fake.enqueue(kClaim, FakeAnswer::json(encodeClaimResponse(unitOf("w2", "ocr")).value()));
      h.reconcile({directive("n1", true)});
      EXPECT_TRUE(h.fake.waitFor(kResult, 1));
      EXPECT_EQ(log.count(c.logged), 2);
    }
  }
}

TEST(ClaimLoop, EndingTheLoopsCancelsAHeldClaimAndWakesAnIdleLoop) {
  struct Case {
    std::string name;
    std::function<bool(ClaimHarness&)> end;  // true once every loop has ended
  };
  // Two ways to end the loops. Both must finish well before any of the long waits set up below.
  const std::vector<Case> cases = {
      {"the run's stop",
       [](ClaimHarness& h) {
         h.run.request_stop();
         return eventually([&] { return h.loops->loopsRunning() == 0; });
       }},
      // The destructor returns once it has joined every loop.
      {"destroying the loops",
       [](ClaimHarness& h) {
         h.loops.reset();
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ClaimHarness h;
    h.deps.settings.idleRecheck = 1h;  // the idle loop would otherwise sleep that long
    // The latch holds the first claim's answer until released. waitWaiting(1) returns once one
    // request is being held.
    auto latch = std::make_shared<testsupport::FakeLatch>();
    FakeAnswer held = FakeAnswer::noContent();
    held.hold = latch;
    h.fake.enqueue(kClaim, held);
    // The "busy" node's claim is held at the fake. The "idle" node may not serve, so it sleeps
    // through its re-check interval.
    h.reconcile({directive("busy", true), directive("idle", false)});
    ASSERT_TRUE(latch->waitWaiting(1));
    ASSERT_EQ(h.loops->loopsRunning(), 2u);

    // Without cancellation the held claim would last the 60 s claim
    // time-out, and the idle loop would sleep for an hour.
    auto ended = std::async(std::launch::async, [&] { return c.end(h); });
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(ended.get());
    // A cancelled claim is not logged as a failed claim.
    EXPECT_EQ(log.countStarting("agent: claim failed"), 0);
    EXPECT_EQ(h.fake.count(kClaim), 1u);
    // Letting the held request finish lets the fake's handler end before the harness is destroyed.
    latch->release();
  }
}

TEST(ClaimLoop, AUnitOutlivesTheRunAndPostsWithItsToken) {
  ClaimHarness h;
  std::promise<void> open;
  auto runner = std::make_shared<scriptedRunner>();
  // The gate holds the unit inside the runner until the promise is fulfilled.
  runner->gate = open.get_future().share();
  runner->embedding = {1.0f};
  // The same runner serves every device, so the test can watch every call.
  h.deps.runnerFor = [runner](const std::string&, std::int64_t) { return runner; };
  h.fake.enqueue(kClaim, FakeAnswer::json(encodeClaimResponse(unitOf("w7", "embed")).value()));
  // The token is read before the run starts. The later post must carry this same token after the
  // run has ended.
  const std::string token = h.fake.token();
  h.reconcile({directive("n1", true)});
  ASSERT_TRUE(eventually([&] { return runner->calls().size() == 1; }));

  h.run.request_stop();
  ASSERT_TRUE(eventually([&] { return h.loops->loopsRunning() == 0; }));
  // The loops have ended, yet the unit keeps running and still counts as in flight.
  EXPECT_EQ(h.loops->unitsRunning(), 1u);
  EXPECT_EQ(h.deps.status->snapshot().inFlight, 1);
  EXPECT_EQ(h.fake.count(kResult), 0u);

  // Opening the gate lets the unit finish and post its result, though its run is over.
  open.set_value();
  ASSERT_TRUE(h.fake.waitFor(kResult, 1));
  EXPECT_EQ(h.postedBody(), R"({"work_id":"w7","embedding":[1]})");
  EXPECT_EQ(h.fake.requests(kResult)[0].header("X-Node-Token"), token);
  EXPECT_TRUE(eventually([&] { return h.loops->unitsRunning() == 0; }));
  EXPECT_EQ(h.deps.status->snapshot().inFlight, 0);
}

// A runner whose operations wait until let go, one at a time.
class heldRunner : public ocrRunner {
 public:
  // The other operations fail at once. Only OCR is held.
  corvel::Result<std::vector<float>> EmbedImage(std::string_view) const override { return corvel::fail("not here"); }
  corvel::Result<std::vector<float>> EmbedText(const std::vector<std::int64_t>&, const std::string&) const override {
    return corvel::fail("not here");
  }
  corvel::Result<std::vector<polygonPoint>> Outline(std::string_view, const std::array<double, 4>&) const override {
    return corvel::fail("not here");
  }
  corvel::Result<std::vector<models::OCRRegion>> OCR(std::string_view, bool) const override {
    // Counts the start, wakes any thread waiting on the count, then waits for a released slot and
    // uses it up. Each letOneGo releases exactly one waiting OCR.
    std::unique_lock lk(mu_);
    ++started_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return freed_ > 0; });
    --freed_;
    return std::vector<models::OCRRegion>{};
  }
  void letOneGo() {
    std::lock_guard lk(mu_);
    ++freed_;
    cv_.notify_all();
  }
  void letAllGo() {
    std::lock_guard lk(mu_);
    // A count large enough for every held call and any that start later.
    freed_ = 1 << 20;
    cv_.notify_all();
  }
  int started() const {
    std::lock_guard lk(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int started_ = 0;
  mutable int freed_ = 0;
};

// A fake whose every claim is answered with a new OCR unit (w0, w1, ...).
void alwaysWork(FakeLumora& fake) {
  // The counter is shared by the handler's copies and is atomic because the fake may answer on
  // several threads. The units come out as w0, w1, and so on, in claim order.
  auto next = std::make_shared<std::atomic<int>>(0);
  fake.respond(kClaim, [next](const testsupport::FakeRequest&) {
    return FakeAnswer::json(encodeClaimResponse(unitOf("w" + std::to_string((*next)++), "ocr")).value());
  });
}

TEST(ClaimLoop, AtMostTheBoundOfUnitsIsInFlight) {
  for (std::size_t bound : {1u, 2u, 3u}) {
    SCOPED_TRACE(bound);
    ClaimHarness h;
    h.deps.settings.unitsInFlight = bound;
    auto runner = std::make_shared<heldRunner>();
    h.deps.runnerFor = [runner](const std::string&, std::int64_t) { return runner; };
    alwaysWork(h.fake);
    h.reconcile({directive("n1", true)});

    // Every in-flight slot gets a unit and each one is held inside OCR.
    ASSERT_TRUE(eventually([&] { return runner->started() == static_cast<int>(bound); }));
    // A server that always has work gets no claim beyond the bound.
    std::this_thread::sleep_for(200ms);
    // The number of claims equals the bound: while the bound is reached the loop does not claim,
    // though the server always has work.
    EXPECT_EQ(h.fake.count(kClaim), bound);
    EXPECT_EQ(h.loops->unitsRunning(), bound);
    EXPECT_EQ(h.deps.status->snapshot().inFlight, static_cast<std::int64_t>(bound));

    // A unit that ends (its result posted) makes room for one more claim.
    runner->letOneGo();
    ASSERT_TRUE(h.fake.waitFor(kResult, 1));
    // One ended unit frees one slot, giving exactly one more claim.
    ASSERT_TRUE(h.fake.waitFor(kClaim, bound + 1));
    ASSERT_TRUE(eventually([&] { return runner->started() == static_cast<int>(bound) + 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.fake.count(kClaim), bound + 1);
    // Releasing every held unit before stopping lets the harness's threads end.
    runner->letAllGo();
    h.run.request_stop();
  }
}

TEST(ClaimLoop, AUnitWithoutAThreadIsAnsweredAndTheLoopPauses) {
  LogCapture log;
  ClaimHarness h;
  h.deps.settings.retryPause = 1h;
  // A fresh in-flight tracker, so this test can check that the failed unit left no count behind.
  h.deps.inFlight = std::make_shared<workInFlight>();
  h.fake.enqueue(kClaim, FakeAnswer::json(encodeClaimResponse(unitOf("w1", "ocr")).value()));
  auto runner = std::make_shared<scriptedRunner>();
  // The node's serve flag is on, as reconcile would set it.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  std::stop_source stop;
  {
    workThreads units;
    // A closed pool refuses every unit, so the unit cannot be handed to a thread.
    units.close();  // no thread can be had
    // The loop runs directly on a jthread, which joins at the end of this scope. The stop below
    // must come first, or the join would wait out the hour's pause.
    std::jthread loop(
        [&] { claimLoop(h.deps, units, h.fake.baseUrl(), h.fake.token(), "n1", runner, flag, stop.get_token()); });
    ASSERT_TRUE(h.fake.waitFor(kResult, 1));
    // The unit is still answered, with an error naming its work ID and the pool's refusal.
    EXPECT_EQ(h.postedBody(), R"({"work_id":"w1","error":"could not start work unit w1: closing"})");
    // Not run on the claim thread, and no claim follows during the pause.
    EXPECT_TRUE(runner->calls().empty());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.fake.count(kClaim), 1u);
    EXPECT_EQ(h.deps.inFlight->units(), 0u);
    statusJSON s = h.deps.status->snapshot();
    EXPECT_EQ(s.inFlight, 0);
    EXPECT_EQ(s.lastErr, "could not start work unit w1: closing");
    stop.request_stop();  // ends the pause
  }
  // After the join no further result was posted.
  EXPECT_EQ(h.fake.count(kResult), 1u);
}

TEST(ClaimLoops, AStopAnswersTheUnitsStillRunningAtItsDeadline) {
  LogCapture log;
  ClaimHarness h;
  auto runner = std::make_shared<heldRunner>();
  h.deps.runnerFor = [runner](const std::string&, std::int64_t) { return runner; };
  alwaysWork(h.fake);
  h.reconcile({directive("n1", true)});
  ASSERT_TRUE(eventually([&] { return runner->started() == 2; }));

  // With units held past the 50 ms deadline, settle returns their work IDs and answers each with
  // the stopping error.
  const std::vector<std::string> left = h.loops->settle(std::chrono::steady_clock::now() + 50ms);
  EXPECT_EQ(left, (std::vector<std::string>{"w0", "w1"}));
  ASSERT_EQ(h.fake.count(kResult), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(h.postedBody(i), "{\"work_id\":\"w" + std::to_string(i) + "\",\"error\":\"the node is stopping\"}");
    EXPECT_EQ(log.count("agent: work unit \"w" + std::to_string(i) +
                        "\" still running at the stop \xE2\x80\x94 answered \"the node is stopping\""),
              1);
  }
  // No claim follows the stop: the two claims are those of the held units.
  EXPECT_EQ(h.fake.count(kClaim), 2u);

  // When the units end after all, their outcomes are not posted a second
  // time.
  runner->letAllGo();
  // Later outcomes are logged, not posted, and no longer count as in flight once answered.
  ASSERT_TRUE(eventually([&] { return h.loops->unitsRunning() == 0; }));
  EXPECT_EQ(h.fake.count(kResult), 2u);
  EXPECT_EQ(log.countStarting("agent: the outcome of work unit w"), 2);
  EXPECT_EQ(h.loops->unitsInFlight(), 0u);
  EXPECT_TRUE(h.fake.violations().empty()) << h.fake.violationText();
}

// The end of the session: no grace, and the stop's answers end by the bound
// it is given (a sign-out's hold), not after the claim loops' own 5 s.
TEST(ClaimLoops, AStopWithoutGraceAnswersAtOnceAndEndsByItsBound) {
  LogCapture log;
  ClaimHarness h;
  // The default 5 s posting bound stays in place, so the shorter bound given to settle must be the
  // one that applies.
  ASSERT_EQ(h.deps.settings.stoppingPosts, 5s);
  auto runner = std::make_shared<heldRunner>();
  h.deps.runnerFor = [runner](const std::string&, std::int64_t) { return runner; };
  h.fake.enqueue(kClaim, FakeAnswer::json(encodeClaimResponse(unitOf("w1", "ocr")).value()));
  h.fake.enqueue(kClaim, FakeAnswer::json(encodeClaimResponse(unitOf("w2", "ocr")).value()));
  // The first answer of the stop is taken at once; the second gets none.
  h.fake.enqueue(kResult, FakeAnswer::noContent());
  // After the first queued answer, every result post is held until a latch that is never released.
  FakeAnswer never = FakeAnswer::noContent();
  never.hold = std::make_shared<testsupport::FakeLatch>();
  h.fake.setDefault(kResult, never);
  h.reconcile({directive("n1", true)});
  ASSERT_TRUE(eventually([&] { return runner->started() == 2; }));

  const auto start = std::chrono::steady_clock::now();
  // Two time points: a grace deadline equal to now, meaning no wait for the units, and a bound of
  // 800 ms for posting the answers.
  const std::vector<std::string> left = h.loops->settle(start, start + 800ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(left, (std::vector<std::string>{"w1", "w2"}));
  // 3 s leaves margin over the 800 ms bound while staying below the default 5 s.
  EXPECT_LT(took, 3s) << "the stop's answers outlived their bound";
  ASSERT_EQ(h.fake.count(kResult), 2u);
  EXPECT_EQ(h.postedBody(0), R"({"work_id":"w1","error":"the node is stopping"})");
  EXPECT_EQ(h.postedBody(1), R"({"work_id":"w2","error":"the node is stopping"})");
  // The held second post is cut off at the bound and logged as failed.
  EXPECT_EQ(log.countStarting("agent: result post failed for \"w2\""), 1);
  runner->letAllGo();
  ASSERT_TRUE(eventually([&] { return h.loops->unitsRunning() == 0; }));
  // The units' later outcomes are not posted over the stop's answers.
  EXPECT_EQ(h.fake.count(kResult), 2u);
}

TEST(ClaimLoops, AStopWaitsForAUnitThatEndsInTimeAndCancelsTheClaimInFlight) {
  LogCapture log;
  ClaimHarness h;
  auto runner = std::make_shared<heldRunner>();
  h.deps.runnerFor = [runner](const std::string&, std::int64_t) { return runner; };
  h.fake.enqueue(kClaim, FakeAnswer::json(encodeClaimResponse(unitOf("w1", "ocr")).value()));
  // The claim after the first unit is held for an hour, so only cancellation can end it.
  h.fake.setClaimHold(1h);  // the next claim would be held for an hour
  h.reconcile({directive("n1", true)});
  ASSERT_TRUE(eventually([&] { return runner->started() == 1; }));
  // The second claim has arrived and is being held.
  ASSERT_TRUE(h.fake.waitFor(kClaim, 2));

  auto settled =
      std::async(std::launch::async, [&] { return h.loops->settle(std::chrono::steady_clock::now() + 60s); });
  // The held claim is cancelled at once; the unit is waited for.
  ASSERT_EQ(settled.wait_for(200ms), std::future_status::timeout);
  runner->letOneGo();
  ASSERT_EQ(settled.wait_for(20s), std::future_status::ready);
  // An empty list means no unit was still running at the deadline. The unit's own result was
  // posted, not the stopping error.
  EXPECT_TRUE(settled.get().empty());
  ASSERT_EQ(h.fake.count(kResult), 1u);
  EXPECT_EQ(h.postedBody(), R"({"work_id":"w1","regions":[]})");
  EXPECT_EQ(log.countStarting("agent: claim failed"), 0);

  // Held: no claim until resumed.
  h.fake.setClaimHold(1ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.fake.count(kClaim), 2u);
  h.loops->resume();
  EXPECT_TRUE(h.fake.waitFor(kClaim, 3));
  runner->letAllGo();
}

// ---- reconciliation ----

TEST(ReconcileLoops, OneLoopPerNodeIdForTheWholeRun) {
  LogCapture log;
  ClaimHarness h;
  h.bind({});
  std::mutex mu;
  std::vector<std::string> made;
  // Records each device a runner is made for, in order. The mutex is there because loops may call
  // this concurrently.
  h.deps.runnerFor = [&](const std::string& kind, std::int64_t index) -> std::shared_ptr<const ocrRunner> {
    std::lock_guard lk(mu);
    made.push_back(fmt::format("{}:{}", kind, index));
    return std::make_shared<noEngineRunner>();
  };
  std::vector<std::string> installCalls;
  // Records the variant and the count of listed entries on each reconcile.
  h.deps.maybeInstallGPU = [&](const std::string& variant, const std::vector<nodeDirective>& nodes) {
    installCalls.push_back(fmt::format("{} {}", variant, nodes.size()));
  };
  // Empty claims are held 5 ms, so claims keep arriving at a steady rate.
  h.fake.setClaimHold(5ms);

  nodeDirective gpu = directive("gpu-node", true, "gpu", 1);
  gpu.AllowedTasks = {"ocr", "embed"};
  nodeDirective cpu = directive("cpu-node", true);  // no device index: 0
  cpu.AllowedTasks = {"ocr"};
  h.reconcile({gpu, cpu}, "cuda12");
  ASSERT_EQ(h.loops->loopsRunning(), 2u);
  EXPECT_TRUE(h.flags.at("gpu-node")->load());
  EXPECT_TRUE(h.flags.at("cpu-node")->load());
  // One runner per loop, made in listing order, with the empty device index taken as 0.
  EXPECT_EQ(made, (std::vector<std::string>{"gpu:1", "cpu:0"}));
  // The "connected" line is logged once per loop, when the loop is created.
  EXPECT_EQ(log.count("agent: node \"gpu-node\" on gpu:1 \xE2\x80\x94 connected"), 1);
  EXPECT_EQ(log.count("agent: node \"cpu-node\" on cpu:0 \xE2\x80\x94 connected"), 1);
  // Each loop claims for its own node.
  ASSERT_TRUE(eventually([&] {
    bool a = false, b = false;
    for (const auto& r : h.fake.requests(kClaim)) {
      a = a || r.param("node_id") == "gpu-node";
      b = b || r.param("node_id") == "cpu-node";
    }
    return a && b;
  }));
  // The directive's task list reached the owner's policy.
  EXPECT_TRUE(h.tasks->accepts("gpu-node", "embed"));
  EXPECT_FALSE(h.tasks->accepts("cpu-node", "embed"));
  // The directive's name reaches the task guard as well.
  EXPECT_EQ(h.tasks->nameOf("gpu-node"), "Node gpu-node");

  // No longer listed: switched off, loop kept. A node listed twice: its last
  // entry decides.
  h.reconcile({directive("gpu-node", true, "cpu", 5), directive("gpu-node", false)});
  // gpu-node's second entry, with serving off, wins over its first. cpu-node is not listed, so its
  // loop is switched off too.
  EXPECT_FALSE(h.flags.at("gpu-node")->load());
  EXPECT_FALSE(h.flags.at("cpu-node")->load());
  EXPECT_EQ(h.loops->loopsRunning(), 2u);
  // Each loop may have one claim past its check when its flag went off.
  const std::size_t atOff = h.fake.count(kClaim);
  std::this_thread::sleep_for(300ms);
  const std::size_t settled = h.fake.count(kClaim);
  // Each loop may have one claim past its check when its flag went off.
  EXPECT_LE(settled, atOff + 2);

  // Listed again: the same loop resumes on its first device.
  h.reconcile({gpu, cpu}, "cuda12");
  EXPECT_TRUE(h.fake.waitFor(kClaim, settled + 2));
  EXPECT_EQ(h.loops->loopsRunning(), 2u);
  // Only the two original "connected" lines exist: reconciling again creates no loop.
  EXPECT_EQ(log.countStarting("agent: node "), 2);
  // No new runner either: the loops keep the devices they were made with.
  EXPECT_EQ(made.size(), 2u);
  // Called on every reconcile. The middle call had an empty variant and two entries, since
  // gpu-node was listed twice.
  EXPECT_EQ(installCalls, (std::vector<std::string>{"cuda12 2", " 2", "cuda12 2"}));
  // Flags exist only for nodes that have a loop.
  EXPECT_EQ(h.flags.size(), 2u);
}

TEST(ReconcileLoops, AnEmptyListSwitchesEveryLoopOff) {
  ClaimHarness h;
  h.reconcile({directive("a", true), directive("b", true)});
  // An empty list keeps the loops but turns every flag off.
  h.reconcile({});
  EXPECT_FALSE(h.flags.at("a")->load());
  EXPECT_FALSE(h.flags.at("b")->load());
  EXPECT_EQ(h.loops->loopsRunning(), 2u);
}

TEST(ReconcileLoops, OnlyTheFirstListedNodesUpToTheCapGetALoop) {
  LogCapture log;
  ClaimHarness h;
  h.deps.settings.maxNodes = 2;
  h.fake.setClaimHold(5ms);
  std::vector<nodeDirective> many;
  for (int i = 0; i < 5; ++i) many.push_back(directive("n" + std::to_string(i), true));
  h.reconcile(many);
  // Reconciling the same list again logs the cap warning only once and adds no loop.
  h.reconcile(many);
  EXPECT_EQ(h.loops->loopsRunning(), 2u);
  EXPECT_EQ(h.flags.size(), 2u);
  EXPECT_TRUE(h.flags.contains("n0"));
  EXPECT_TRUE(h.flags.contains("n1"));
  EXPECT_EQ(log.count("agent: Lumora lists 5 nodes for this machine \xE2\x80\x94 claiming work for the first 2 only"),
            1);
  EXPECT_EQ(log.countStarting("agent: node "), 2);
  // A node that has its loop keeps it when others come first later.
  h.reconcile({directive("x", true), directive("n1", true), directive("n0", false)});
  EXPECT_EQ(h.flags.size(), 2u);
  EXPECT_TRUE(h.flags.at("n1")->load());
  EXPECT_FALSE(h.flags.at("n0")->load());
  // A node beyond the cap never claims.
  for (const auto& r : h.fake.requests(kClaim)) EXPECT_NE(r.param("node_id"), "n4");
}

// ---- plugged into the agent loop ----

TEST(ClaimLoopsStep, AnAgentRunStartsLoopsAndItsEndStopsThem) {
  ClaimHarness h;
  std::mutex mu;
  std::vector<std::string> variants;
  // A copy of the harness's dependencies with a hook that records each variant under the mutex.
  claimDeps withHook = h.deps;
  withHook.maybeInstallGPU = [&](const std::string& v, const std::vector<nodeDirective>&) {
    std::lock_guard lk(mu);
    variants.push_back(v);
  };
  auto loops = std::make_shared<claimLoops>(withHook);

  agentDeps deps;
  deps.status = h.deps.status;
  deps.config = h.config;
  // The loops are attached to the agent as its claim-loops step, so heartbeats drive their
  // reconciliation.
  deps.steps[answerStep::claimLoops] = claimLoopsStep(loops);
  // The guards are bound when a run starts and released when it ends, as the agent's own hooks
  // would do.
  deps.run.onStart("guards", [&h](const pairedServer&) {
    h.sched->bind();
    h.tasks->bind();
  });
  deps.run.onEnd("guards", [&h] {
    h.sched->release();
    h.tasks->release();
  });
  agentSettings as;
  // A heartbeat every 50 ms, so several reconciles happen within the test.
  as.interval = 50ms;
  agentConfig cfg;
  cfg.ServerURL = h.fake.baseUrl();
  cfg.Token = h.fake.token();
  cfg.PreferredVariant = "cuda12";
  // Every heartbeat lists the same two nodes, one on the CPU and one on GPU 0.
  h.fake.setDefault("/api/node/heartbeat",
                    FakeAnswer::json(R"({"nodes":[{"node_id":"n1","may_serve":true,"device_kind":"cpu"},)"
                                     R"({"node_id":"n2","may_serve":true,"device_kind":"gpu","device_index":0}]})"));
  h.fake.enqueue(kClaim, FakeAnswer::json(encodeClaimResponse(unitOf("w1", "outline")).value()));

  ASSERT_TRUE(h.config->save(cfg));
  std::stop_source supervisor;
  // runAgent blocks until the supervisor stops it, so it runs on its own thread.
  auto done = std::async(std::launch::async, [&] { runAgent(pairedServerOf(cfg), deps, supervisor.get_token(), as); });
  ASSERT_TRUE(h.fake.waitFor(kResult, 1));
  // Three heartbeats mean repeated reconciles, which must still leave exactly two loops.
  ASSERT_TRUE(h.fake.waitFor("/api/node/heartbeat", 3));
  EXPECT_EQ(loops->loopsRunning(), 2u);
  EXPECT_EQ(h.postedBody(), R"({"work_id":"w1","error":"this node has no inference engine yet"})");

  // Stopping the supervisor ends the agent's run, and the run's end stops the loops.
  supervisor.request_stop();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return loops->loopsRunning() == 0; }));
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(variants.empty());
    // The configured PreferredVariant reached the install hook.
    EXPECT_EQ(variants.front(), "cuda12");
  }
  EXPECT_TRUE(h.fake.violations().empty()) << h.fake.violationText();
}

}  // namespace
}  // namespace node

namespace node {
namespace {

// ---- units that fail for a reason of this computer ----

TEST(ClaimBrake, OnlyLocalFailuresInARowPauseWithAGrowingBoundedPause) {
  // An allocation failure carrying the out-of-memory cause: localFailure goes by the cause, not by
  // the message.
  const corvel::Error oom =
      corvel::Error::withCause("Failed to allocate memory for requested buffer of size 64", corvel::errOutOfMemory);
  // The thread-start cause is found even though another error wraps it.
  const corvel::Error noThread =
      corvel::Error::wrap("could not start work unit w1",
                          corvel::Error::withCause("resource temporarily unavailable", platform::errThreadStart));
  const corvel::Error work("decode: png: invalid format");
  EXPECT_TRUE(localFailure(oom));
  EXPECT_TRUE(localFailure(noThread));
  EXPECT_FALSE(localFailure(work));
  // The words alone are not the identity.
  EXPECT_FALSE(localFailure(corvel::Error("Failed to allocate memory")));

  using clock = std::chrono::steady_clock;
  clock::time_point now{};
  std::vector<claimPauseInfo> reports;
  LogCapture logs;
  // Arguments in order: the settings, a callback that collects each pause report, and an injected
  // clock so holds can be checked without waiting.
  claimBrake brake(
      {.failuresBeforePause = 3, .firstPause = 10s, .maxPause = 40s},
      [&](const claimPauseInfo& p) { reports.push_back(p); }, [&] { return now; });
  struct Step {
    std::optional<corvel::Error> outcome;
    std::chrono::milliseconds wantHold;
  };
  // Failure counts run 1, 2, 3, so the third pauses for 10 s. The next three give 20 s, then 40 s,
  // then 40 s again, since doubling stops at maxPause. The work failure resets the count and ends
  // the hold. The nullopt success resets the two following ooms, so three more are needed, and the
  // pause starts over at 10 s.
  const Step steps[] = {
      {oom, 0s},  {noThread, 0s}, {oom, 10s},  // the third in a row pauses
      {oom, 20s}, {oom, 40s},     {oom, 40s},  // doubling, up to the bound
      {work, 0s},                              // a failure of the work ends the run
      {oom, 0s},  {oom, 0s},      {std::nullopt, 0s}, {oom, 0s}, {oom, 0s}, {oom, 10s},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    brake.unitEnded(steps[i].outcome);
    EXPECT_EQ(brake.holdLeft(), steps[i].wantHold);
  }
  // 4 s into the last 10 s pause leaves 6 s.
  now += 4s;
  EXPECT_EQ(brake.holdLeft(), 6s);
  now += 6s;
  EXPECT_EQ(brake.holdLeft(), 0s);

  // The 3-in-a-row, 10 s message appears for the first pause and for the last one.
  EXPECT_EQ(logs.count("agent: 3 work units in a row failed on this computer (Failed to allocate memory for requested "
                       "buffer of size 64) \xE2\x80\x94 claims paused for 10s"),
            2);
  EXPECT_EQ(logs.countStarting("agent: 5 work units in a row failed on this computer"), 1);
  // Each pause is reported, and so is its end by a unit that did not fail locally.
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports[0].failures, 3);
  EXPECT_EQ(reports[0].reason, oom.text());
  EXPECT_EQ(reports[4].failures, 0);
  EXPECT_EQ(reports[5].failures, 3);
}

TEST(ClaimLoop, UnitsFailingForALocalReasonPauseTheClaimsAndSaySo) {
  struct Case {
    std::string name;
    corvel::Error err;
    bool pauses;
  };
  const Case cases[] = {
      {"out of memory", corvel::Error::withCause("Failed to allocate memory", corvel::errOutOfMemory), true},
      {"a page that cannot be read", corvel::Error("decode: png: invalid format"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    ClaimHarness h;
    // The hour-long pause outlasts the test, so any claim after the pause begins would show.
    h.deps.settings.brake = {.failuresBeforePause = 3, .firstPause = 1h, .maxPause = 1h};
    auto runner = std::make_shared<scriptedRunner>();
    runner->failWith = c.err;
    h.deps.runnerFor = [runner](const std::string&, std::int64_t) { return runner; };
    alwaysWork(h.fake);
    h.reconcile({directive("n1", true)});
    if (c.pauses) {
      // Three failed results reach the third failure in a row.
      ASSERT_TRUE(h.fake.waitFor(kResult, 3));
      ASSERT_TRUE(eventually([&] { return h.deps.status->snapshot().claimsPaused.has_value(); }));
      // No claim beyond those already in flight when the pause began.
      std::this_thread::sleep_for(300ms);
      const std::size_t claims = h.fake.count(kClaim);
      // Claims already in flight when the pause began may still land, up to the in-flight cap.
      EXPECT_LE(claims, 3u + h.deps.settings.unitsInFlight);
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(h.fake.count(kClaim), claims);
      const statusJSON s = h.deps.status->snapshot();
      ASSERT_TRUE(s.claimsPaused);
      EXPECT_EQ(s.claimsPaused->reason, "Failed to allocate memory");
      EXPECT_GE(s.claimsPaused->failures, 3);
      // More than 3000 of the 3600 seconds remain, since the pause has only just begun.
      EXPECT_GT(s.claimsPaused->secondsLeft, 3000);
      // The pause also appears in the encoded status under "claims_paused".
      const std::string doc = s.encode().value();
      EXPECT_NE(doc.find(R"("claims_paused":{"reason":"Failed to allocate memory","failures":)"), std::string::npos)
          << doc;
      EXPECT_EQ(logs.countStarting("agent: 3 work units in a row failed on this computer"), 1);
    } else {
      // Ten failed results with no pause: failures of the work itself never trip the brake.
      ASSERT_TRUE(h.fake.waitFor(kResult, 10));
      EXPECT_FALSE(h.deps.status->snapshot().claimsPaused);
      EXPECT_EQ(logs.countStarting("agent: 3 work units in a row"), 0);
    }
    h.run.request_stop();
  }
}

// ---- results the server did not take ----

TEST(RunAndReturn, AResultTheServerDidNotTakeIsKeptAndPostedLater) {
  LogCapture logs;
  ClaimHarness h;
  std::atomic<bool> down{true};
  // The fake answers 503 while down is set, and 204 once it is cleared.
  h.fake.respond(kResult, [&](const testsupport::FakeRequest&) {
    return down ? FakeAnswer::text(503, "away") : FakeAnswer::noContent();
  });
  outboxSettings os;
  // The outbox retries every 20 to 50 ms, so a kept result is posted soon after the server
  // recovers.
  os.firstPause = 20ms;
  os.maxPause = 50ms;
  h.deps.outbox = std::make_shared<resultOutbox>(std::filesystem::path(), os);
  // The unit's own tries start 10 ms apart and double, within a budget of 200 ms.
  h.deps.settings.resultRetry = {.firstPause = 10ms, .growth = 2, .budget = 200ms, .lastAttemptRoom = 10ms};
  scriptedRunner runner;
  runAndReturn(h.deps, h.client(), h.fake.baseUrl(), h.fake.token(), "n1", runner, unitOf("w1", "ocr"));
  // The unit's own tries are over; the outbox holds the result.
  EXPECT_GE(h.fake.count(kResult), 2u);
  EXPECT_EQ(h.deps.outbox->count(), 1u);
  // Once its own tries are spent, the result is handed to the outbox and that is logged.
  EXPECT_EQ(logs.count("agent: result of \"w1\" kept to be posted again"), 1);

  down = false;
  ASSERT_TRUE(eventually([&] { return h.deps.outbox->count() == 0; }));
  // The outbox posted the same body the unit produced.
  EXPECT_EQ(h.fake.requests(kResult).back().body, R"({"work_id":"w1","regions":[]})");

  // A result the server refused is not kept.
  h.fake.enqueue(kResult, FakeAnswer::text(409, "already answered"));
  runAndReturn(h.deps, h.client(), h.fake.baseUrl(), h.fake.token(), "n1", runner, unitOf("w2", "ocr"));
  EXPECT_EQ(h.deps.outbox->count(), 0u);
  EXPECT_EQ(logs.countStarting("agent: result of \"w2\" kept"), 0);
}

// A stop whose deadline comes while a unit's own result post is under way
// (the server holds it) cuts that post short rather than wait out its
// minute, and the result is kept for later.
TEST(ClaimLoops, AStopCutsAUnitsOwnResultPostShortAndKeepsTheResult) {
  LogCapture logs;
  ClaimHarness h;
  auto latch = std::make_shared<FakeLatch>();
  FakeAnswer held = FakeAnswer::noContent();
  held.hold = latch;
  // Every result post is held at the fake until the latch is released.
  h.fake.setDefault(kResult, held);
  h.fake.enqueue(kClaim, FakeAnswer::json(encodeClaimResponse(unitOf("w1", "ocr")).value()));
  // Claims after the first unit are held for an hour, so no further unit arrives.
  h.fake.setClaimHold(1h);
  outboxSettings os;
  // A first pause of one hour keeps the outbox from posting the kept result again during the test.
  os.firstPause = 1h;
  h.deps.outbox = std::make_shared<resultOutbox>(std::filesystem::path(), os);
  // A 10 s posting bound, which the 100 ms deadline must cut well short.
  h.deps.settings.stoppingPosts = 10s;
  auto runner = std::make_shared<scriptedRunner>();
  h.deps.runnerFor = [runner](const std::string&, std::int64_t) { return runner; };
  h.reconcile({directive("n1", true)});
  // The unit's own post has reached the fake and is now being held.
  ASSERT_TRUE(h.fake.waitFor(kResult, 1));

  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> left = h.loops->settle(start + 100ms);
  // Cut at the deadline, not after the post's minute or the stop's 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(left, std::vector<std::string>{"w1"});
  // The unit no longer counts as in flight once its result is kept.
  EXPECT_EQ(h.loops->unitsInFlight(), 0u);
  EXPECT_EQ(h.fake.count(kResult), 1u);  // no "stopping" answer over the unit's own
  EXPECT_EQ(h.deps.outbox->count(), 1u);
  EXPECT_EQ(logs.count("agent: result of \"w1\" kept to be posted again"), 1);
  // Letting the held post finish lets the fake's handler end before teardown.
  latch->release();
}

}  // namespace
}  // namespace node

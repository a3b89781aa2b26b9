// The fake Lumora server itself: what it records, what it checks, how it
// answers. Later tests lean on it, so its checks must catch real faults.
#include "support/fake_lumora.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "node/protocol_records.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;
namespace http = corvel::http;

// Paths are relative to the fake's prefix; the recorded apiPath has the prefix stripped, so count,
// waitFor, enqueue and the other per-path calls take these prefix-free forms.
const std::string kHeartbeat = "/api/node/heartbeat";
const std::string kClaim = "/api/node/claim";
const std::string kResult = "/api/node/result";

// A heartbeat body that passes checkHeartbeatReport: every required key in the order the check
// demands and no optional key, so only the table cases vary it.
const char* const kGoodHeartbeat =
    R"({"os":"linux","agent_version":"0.2.2","devices":[],"engine":{"ready":false,"runtime":""},)"
    R"("stats":{"served":0,"in_flight":0},"carrier":{"on":false,"calls_hour":0}})";

// Sends one request to fake.url(path), adding the fake's current token unless withToken is false.
// A transport failure is recorded as a test failure and a default Response is returned, so the
// caller's own status check fails too instead of the test dereferencing an empty result. The 20 s
// timeout keeps a stuck fake from hanging the suite.
http::Response call(const FakeLumora& fake, std::string method, std::string path, std::string body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}, bool withToken = true,
                    bool follow = true) {
  http::Request req;
  req.method = std::move(method);
  req.url = fake.url(path);
  req.body = std::move(body);
  req.headers = std::move(headers);
  if (withToken) req.headers.emplace_back("X-Node-Token", fake.token());
  req.followRedirects = follow;
  req.timeout = 20s;
  auto res = http::send(req);
  EXPECT_TRUE(res) << res.error().text();
  return res ? *res : http::Response{};
}

// Adds Content-Type application/json, which the fake checks on heartbeat calls; call() alone sends
// no content type.
http::Response postJson(const FakeLumora& fake, std::string path, std::string body) {
  return call(fake, "POST", std::move(path), std::move(body), {{"Content-Type", "application/json"}});
}

// Substring match: tests pin only a telling part of a violation, so the wording around it can
// vary.
bool anyContains(const std::vector<std::string>& v, std::string_view part) {
  for (const auto& s : v) {
    if (s.find(part) != std::string::npos) return true;
  }
  return false;
}

struct CheckCase {
  std::string body;
  std::string problem;  // a part of the expected violation; "" = none
};

// Runs a body check over a table: a well-formed body has no violation, a
// faulty one the named problem.
template <std::size_t N>
void expectChecks(std::vector<std::string> (*check)(std::string_view), const CheckCase (&cases)[N]) {
  // An empty problem means the body must pass with no violation at all, and on failure the first
  // one is printed; otherwise at least one violation must contain the problem text, and others may
  // appear beside it.
  for (const auto& c : cases) {
    auto v = check(c.body);
    if (c.problem.empty()) {
      EXPECT_TRUE(v.empty()) << c.body << "\n" << (v.empty() ? "" : v.front());
    } else {
      EXPECT_TRUE(anyContains(v, c.problem)) << c.body << "\nwant: " << c.problem;
    }
  }
}

TEST(FakeLumora, RecordsEveryRequestWithPathQueryHeadersAndBody) {
  // The trailing slash of the prefix is dropped, so baseUrl is origin plus /lumora.
  FakeLumora fake({.prefix = "/lumora/"});
  EXPECT_EQ(fake.baseUrl(), fake.origin() + "/lumora");
  // A zero hold makes the claim answer at once with its quiet 204 instead of waiting.
  fake.setClaimHold(0ms);
  auto res = call(fake, "GET", "/api/node/claim?node_id=a+b%26c", "", {{"X-Extra", "1"}});
  EXPECT_EQ(res.status, 204);

  auto all = fake.requests();
  ASSERT_EQ(all.size(), 1u);
  const FakeRequest& r = all[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/lumora/api/node/claim");
  EXPECT_EQ(r.apiPath, kClaim);
  // target keeps the raw query, query is the raw text after the question mark, and param decodes
  // it: + becomes a space and %26 an ampersand, giving a b&c.
  EXPECT_EQ(r.target, "/lumora/api/node/claim?node_id=a+b%26c");
  EXPECT_EQ(r.query, "node_id=a+b%26c");
  EXPECT_EQ(r.param("node_id"), "a b&c");
  // Header lookup ignores case in both directions.
  EXPECT_EQ(r.header("x-extra"), "1");
  EXPECT_EQ(r.header("X-EXTRA"), "1");
  EXPECT_EQ(r.header("X-Node-Token"), fake.token());
  EXPECT_FALSE(r.hasHeader("X-Missing"));
  EXPECT_EQ(r.remoteAddr, "127.0.0.1");
  EXPECT_EQ(fake.count(kClaim), 1u);
  EXPECT_EQ(fake.count(kHeartbeat), 0u);
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();

  // A path outside the prefix is answered 404 and noted.
  http::Request outside;
  // Built from origin, not url(), so the path lacks the /lumora prefix.
  outside.url = fake.origin() + "/api/node/claim?node_id=x";
  outside.headers = {{"X-Node-Token", fake.token()}};
  auto o = http::send(outside);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, 404);
  EXPECT_TRUE(anyContains(fake.violations(), "outside the prefix /lumora")) << fake.violationText();
}

TEST(FakeLumora, ChecksTheNodeTokenOnNodeCallsByPolicy) {
  FakeLumora fake({.token = "right"});
  // withToken is false, so the only X-Node-Token sent is the wrong one.
  auto wrong = call(fake, "POST", kHeartbeat, kGoodHeartbeat,
                    {{"Content-Type", "application/json"}, {"X-Node-Token", "wrong"}}, /*withToken=*/false);
  EXPECT_EQ(wrong.status, 401);
  auto missing = call(fake, "GET", "/api/node/look", "", {}, /*withToken=*/false);
  EXPECT_EQ(missing.status, 401);
  auto v = fake.violations();
  // Under the default policy each bad or missing token gives a 401 and exactly one violation, in
  // arrival order; the heartbeat body is valid, so no body violation joins them.
  ASSERT_EQ(v.size(), 2u) << fake.violationText();
  EXPECT_EQ(v[0], R"(POST /api/node/heartbeat: X-Node-Token "wrong" (want "right"))");
  EXPECT_EQ(v[1], R"(GET /api/node/look: X-Node-Token missing (want "right"))");
  fake.clearViolations();

  // rejectQuietly still answers 401 but records nothing; ignore lets the call through to its quiet
  // 204 default.
  fake.setTokenPolicy(FakeTokenPolicy::rejectQuietly);
  EXPECT_EQ(call(fake, "GET", "/api/node/look", "", {}, false).status, 401);
  EXPECT_TRUE(fake.violations().empty());

  fake.setTokenPolicy(FakeTokenPolicy::ignore);
  EXPECT_EQ(call(fake, "GET", "/api/node/look", "", {}, false).status, 204);

  fake.setTokenPolicy(FakeTokenPolicy::reject);
  // setToken changes the expected token and token() now returns it, so call() passes the check.
  fake.setToken("rotated");
  EXPECT_EQ(call(fake, "GET", "/api/node/look").status, 204);  // call() sends the current token

  // Files are not node calls: no token needed.
  fake.serveFile("/models/det.onnx", "ONNX");
  EXPECT_EQ(call(fake, "GET", "/models/det.onnx", "", {}, false).body, "ONNX");
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

TEST(FakeLumora, HeartbeatBodiesAreCheckedAgainstTheReportRecord) {
  // tail and head are the parts of the valid heartbeat around devices, so each case splices one
  // key or one fault into the middle.
  const std::string tail = R"("engine":{"ready":false,"runtime":""},"stats":{"served":0,"in_flight":0},)"
                           R"("carrier":{"on":false,"calls_hour":0}})";
  const std::string head = R"({"os":"linux","agent_version":"0.2.2",)";
  // The cases show the rules: keys in record order, required keys present, unknown keys rejected,
  // optional keys non-empty when present, map keys sorted, device fields typed and complete,
  // install.installing true whenever install is sent, nested records ordered too, and the body
  // exactly one JSON object.
  const CheckCase cases[] = {
      {kGoodHeartbeat, ""},
      {head + R"("ip":"10.0.0.2","devices":[],)" + tail, ""},
      {R"({"agent_version":"0.2.2","os":"linux","devices":[],)" + tail, "heartbeat: os: key out of order"},
      {head + R"("devices":[],"engine":{"ready":false,"runtime":""},"stats":{"served":0,"in_flight":0}})",
       "heartbeat: carrier: missing"},
      {head + R"("devices":[],"colour":"blue",)" + tail, "heartbeat: colour: unexpected key"},
      {head + R"("ip":"","devices":[],)" + tail, "heartbeat: ip: present but empty"},
      {head + R"("devices":[],"capabilities":[],)" + tail, "heartbeat: capabilities: present but empty"},
      {head + R"("devices":[],"resident":{"gpu:0":true,"cpu:0":true},)" + tail,
       "heartbeat: resident: map keys not in sorted order"},
      {head + R"("devices":[{"index":"0"}],)" + tail, "heartbeat: devices[0].index: want an integer"},
      {head + R"("devices":[{"index":0,"name":"c","vram_mb":0,"provider":"cpu","kind":"cpu","runtime_ready":true}],)" +
           tail,
       "heartbeat: devices[0].runtime_mb: missing"},
      {head + R"("devices":[],"install":{"installing":false,"step":0,"total":0,"label":""},)" + tail,
       "install.installing: must be true"},
      {head + R"("devices":[],"task_events":[{"node_id":"n","on":true,"task":"ocr"}],)" + tail,
       "heartbeat: task_events[0].task: key out of order"},
      {head + R"("devices":[],"engine":{"ready":false,"runtime":"","error":""},"stats":{"served":0,"in_flight":0},)"
              R"("carrier":{"on":false,"calls_hour":0}})",
       "heartbeat: engine.error: present but empty"},
      {R"({"os":"linux"} {"second":1})", "heartbeat: body is not one JSON document"},
      {"[]", "heartbeat: want an object"},
  };
  expectChecks(checkHeartbeatReport, cases);

  // The same checks run on what arrives, with the method and content type.
  FakeLumora fake;
  EXPECT_EQ(postJson(fake, kHeartbeat, kGoodHeartbeat).status, 200);
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
  // One bad request can carry several violations: here both the method and the content type are
  // wrong.
  call(fake, "PUT", kHeartbeat, kGoodHeartbeat, {{"Content-Type", "text/plain"}});
  auto v = fake.violations();
  EXPECT_TRUE(anyContains(v, "PUT /api/node/heartbeat: method must be POST")) << fake.violationText();
  EXPECT_TRUE(anyContains(v, R"(Content-Type "text/plain" (want "application/json"))")) << fake.violationText();
}

TEST(FakeLumora, ResultAndClaimRequestsAreChecked) {
  // A result holds work_id first and non-empty, then exactly one of regions, embedding, polygon or
  // error. A block of -1, an empty id or order_source, and a tiny exponent all pass, while an
  // empty kind does not.
  const CheckCase cases[] = {
      {R"({"work_id":"w","regions":[{"text":"a","box":[0,0,1,1],"conf":0.9,"block":-1}]})", ""},
      {R"({"work_id":"w","regions":[{"id":"","text":"a","box":[0,0,1,1],"conf":0.9,"block":0,"order_source":""}]})",
       ""},
      {R"({"work_id":"w","embedding":[0.1,1e-7]})", ""},
      {R"({"work_id":"w","polygon":[[0.5,0.5]]})", ""},
      {R"({"work_id":"w","error":"bad image: x"})", ""},
      {R"({"work_id":"w"})", "want exactly one of"},
      {R"({"work_id":"w","error":"x","embedding":[1]})", "want exactly one of"},
      {R"({"error":"x","work_id":"w"})", "the first key must be work_id"},
      {R"({"work_id":"","error":"x"})", "work_id must be a non-empty string"},
      {R"({"work_id":"w","error":""})", "result.error: want a non-empty string"},
      {R"({"work_id":"w","regions":[{"text":"a","box":[0,0,1],"conf":0.9,"block":0}]})",
       "result.regions[0].box: want 4 elements"},
      {R"({"work_id":"w","regions":[{"text":"a","box":[0,0,1,1],"conf":0.9,"block":0,"kind":""}]})",
       "result.regions[0].kind: present but empty"},
      {R"({"work_id":"w","polygon":[[0.5,"0.5"]]})", "result.polygon[0][1]: want a number"},
      {R"({"work_id":"w","vectors":[1]})", "result.vectors: unexpected key"},
  };
  expectChecks(checkResultBody, cases);

  FakeLumora fake;
  // A zero hold so the claims answer at once.
  fake.setClaimHold(0ms);
  // No query at all, so the got text in the violation is empty.
  call(fake, "GET", kClaim);
  // One request with three faults: an extra query parameter, the wrong method and a body.
  call(fake, "POST", "/api/node/claim?node_id=n1&x=2", "{}");
  auto v = fake.violations();
  EXPECT_TRUE(anyContains(v, R"(the query must hold exactly a non-empty node_id, got "")")) << fake.violationText();
  EXPECT_TRUE(anyContains(v, R"(got "node_id=n1&x=2")")) << fake.violationText();
  EXPECT_TRUE(anyContains(v, "POST /api/node/claim: method must be GET")) << fake.violationText();
  EXPECT_TRUE(anyContains(v, "a claim sends no body")) << fake.violationText();

  fake.clearViolations();
  // A valid result is answered 204 with no violation.
  EXPECT_EQ(postJson(fake, kResult, R"({"work_id":"w","error":"x"})").status, 204);
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

TEST(FakeLumora, AnswersFromTheQueueThenTheDefault) {
  FakeLumora fake;
  // text() sets the status and a text/plain; charset=utf-8 body; headers added to the answer are
  // sent as given.
  FakeAnswer first = FakeAnswer::text(503, "busy");
  first.headers.emplace_back("Retry-After", "5");
  // Queued answers are served first in, first out, each only once, before the path's default.
  fake.enqueue(kHeartbeat, first);
  // json() defaults to status 200 and Content-Type application/json.
  fake.enqueue(kHeartbeat, FakeAnswer::json(R"({"machine_id":"second"})"));

  auto a = postJson(fake, kHeartbeat, kGoodHeartbeat);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "busy");
  EXPECT_EQ(a.header("Retry-After"), "5");
  EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  auto b = postJson(fake, kHeartbeat, kGoodHeartbeat);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, R"({"machine_id":"second"})");
  EXPECT_EQ(b.header("Content-Type"), "application/json");

  // The built-in default is a valid heartbeat answer.
  auto c = postJson(fake, kHeartbeat, kGoodHeartbeat);
  EXPECT_EQ(c.status, 200);
  // With the queue empty the built-in default applies, and it must decode with the node's own
  // heartbeat decoder: machine id fake-machine and no nodes.
  auto decoded = node::decodeHeartbeatResponse(c.body);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->MachineID, "fake-machine");
  EXPECT_TRUE(decoded->Nodes.empty());

  // setDefault replaces the standing answer; unlike queued ones it is not used up.
  fake.setDefault(kHeartbeat, FakeAnswer::json(R"({"machine_id":"standing"})"));
  EXPECT_EQ(postJson(fake, kHeartbeat, kGoodHeartbeat).body, R"({"machine_id":"standing"})");
  EXPECT_EQ(postJson(fake, kHeartbeat, kGoodHeartbeat).body, R"({"machine_id":"standing"})");

  // The other node calls have quiet defaults.
  fake.setClaimHold(0ms);
  EXPECT_EQ(call(fake, "GET", "/api/node/claim?node_id=n").status, 204);
  EXPECT_EQ(call(fake, "GET", "/api/node/look").status, 204);
  EXPECT_EQ(call(fake, "GET", "/api/node/fetch/claim").status, 204);
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();

  // Nothing scripted anywhere: 404 and a note.
  EXPECT_EQ(call(fake, "GET", "/nowhere").status, 404);
  EXPECT_TRUE(anyContains(fake.violations(), "GET /nowhere: unexpected request")) << fake.violationText();
}

TEST(FakeLumora, ARespondersAnswerIsComputedFromTheRequest) {
  FakeLumora fake;
  // The responder gets the recorded request, so its answer can echo the body.
  fake.respond("/api/node/fetch/result",
               [](const FakeRequest& r) { return FakeAnswer::json("{\"echo\":" + r.body + "}", 202); });
  auto res = call(fake, "POST", "/api/node/fetch/result", R"({"a":1})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.body, R"({"echo":{"a":1}})");

  // Queued answers still come first.
  fake.enqueue("/api/node/fetch/result", FakeAnswer::noContent());
  EXPECT_EQ(call(fake, "POST", "/api/node/fetch/result", "{}").status, 204);
  EXPECT_EQ(call(fake, "POST", "/api/node/fetch/result", "{}").status, 202);
}

TEST(FakeLumora, ExtraValidatorsAddViolations) {
  FakeLumora fake;
  // Extra validators run on each request to their path and append to the same violation list as
  // the built-in checks.
  fake.validate("/api/node/fetch/claim", [](const FakeRequest& r, std::vector<std::string>& out) {
    if (!r.hasHeader("X-Carrier-Key-Id")) out.push_back("fetch claim without X-Carrier-Key-Id");
  });
  fake.setClaimHold(0ms);
  call(fake, "GET", "/api/node/fetch/claim", "", {{"X-Carrier-Key-Id", "abc"}});
  EXPECT_TRUE(fake.violations().empty());
  call(fake, "GET", "/api/node/fetch/claim");
  // The list holds only the validator's message, so the built-in checks raise nothing for this
  // fetch claim without the header.
  EXPECT_EQ(fake.violations(), std::vector<std::string>{"fetch claim without X-Carrier-Key-Id"});
}

TEST(FakeLumora, AHeldAnswerWaitsForItsLatch) {
  FakeLumora fake;
  // The latch is shared: the test keeps a reference to watch waiting() and to release it while the
  // fake's handler blocks on it.
  auto latch = std::make_shared<FakeLatch>();
  FakeAnswer held = FakeAnswer::json(R"({"machine_id":"late"})");
  held.hold = latch;
  fake.enqueue(kHeartbeat, held);

  std::atomic<bool> answered{false};
  http::Response res;
  // The client runs on its own thread because the held answer blocks its request until release.
  std::jthread client([&] {
    res = postJson(fake, kHeartbeat, kGoodHeartbeat);
    answered = true;
  });
  // waitFor succeeds as soon as the request is recorded, before any answer is sent; waitWaiting
  // then confirms the handler has reached the latch.
  ASSERT_TRUE(fake.waitFor(kHeartbeat, 1));  // recorded on arrival
  ASSERT_TRUE(latch->waitWaiting(1));
  EXPECT_EQ(latch->waiting(), 1);
  EXPECT_FALSE(answered.load());  // still held: the handler is blocked on the latch
  // Release unblocks the handler, which then sends the queued JSON, and waiting() drops back to
  // zero.
  latch->release();
  client.join();
  EXPECT_TRUE(answered.load());
  EXPECT_EQ(res.body, R"({"machine_id":"late"})");
  EXPECT_TRUE(latch->released());
  EXPECT_EQ(latch->waiting(), 0);
}

TEST(FakeLumora, ClosingReleasesHeldAndDelayedAnswers) {
  auto latch = std::make_shared<FakeLatch>();
  // The threads live outside the block, so the fake is destroyed while both requests are still
  // unanswered; they are joined only after that.
  std::jthread heldClient, slowClient;
  std::atomic<int> ended{0};
  {
    FakeLumora fake;
    FakeAnswer held = FakeAnswer::noContent();
    held.hold = latch;
    fake.enqueue(kClaim, held);
    fake.setDefault("/api/node/look", [] {
      FakeAnswer a = FakeAnswer::noContent();
      // A ten-minute delay, far beyond the 60 s client timeout, so the test would stall if closing
      // waited for it.
      a.delay = std::chrono::minutes(10);
      return a;
    }());
    const std::string claimUrl = fake.url("/api/node/claim?node_id=n");
    const std::string lookUrl = fake.url("/api/node/look");
    const std::string token = fake.token();
    // The lambda copies the URL and token, so nothing of the fake is read after it is gone; only
    // the ended counter is shared.
    auto run = [&ended, token](std::string url) {
      http::Request req;
      req.url = std::move(url);
      req.headers = {{"X-Node-Token", token}};
      req.timeout = 60s;
      (void)http::send(req);  // answered 503 or cut off as the fake closes
      ++ended;
    };
    heldClient = std::jthread(run, claimUrl);
    slowClient = std::jthread(run, lookUrl);
    // Both requests must be inside their handlers before the fake closes, so the test covers
    // answers in progress rather than refused connections.
    ASSERT_TRUE(latch->waitWaiting(1));
    ASSERT_TRUE(fake.waitFor("/api/node/look", 1));
  }  // the fake's destructor must not wait for the latch or the 10-minute delay
  heldClient.join();
  slowClient.join();
  EXPECT_EQ(ended.load(), 2);
  // Closing released the latch, which the test never released itself.
  EXPECT_TRUE(latch->released());
}

TEST(FakeLumora, ADelayedAnswerStillArrives) {
  FakeLumora fake;
  FakeAnswer slow = FakeAnswer::json(R"({"machine_id":"slow"})");
  // A short delay that is still answered in full.
  slow.delay = 50ms;
  fake.enqueue(kHeartbeat, slow);
  EXPECT_EQ(postJson(fake, kHeartbeat, kGoodHeartbeat).body, R"({"machine_id":"slow"})");
}

TEST(FakeLumora, ServesFilesWithOrWithoutContentLength) {
  FakeLumora fake({.prefix = "/dl"});
  // 100 KiB plus 7 bytes, filled with a varying byte pattern that includes zero bytes, so a
  // truncated, reordered or text-mangled body would not compare equal.
  std::string big(100 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  fake.serveFile("/models/a.onnx", big);
  // omitContentLength makes the fake send the body chunked with no Content-Length.
  fake.serveFile("/models/b.onnx", big, /*omitContentLength=*/true);
  // The fourth argument overrides the default application/octet-stream content type.
  fake.serveFile("/manifest.json", R"({"version":"9.9.9"})", false, "application/json");
  // An empty file sent chunked still yields 200 with an empty body.
  fake.serveFile("/empty.bin", "", true);

  auto a = call(fake, "GET", "/models/a.onnx", "", {}, false);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, big);
  EXPECT_EQ(a.header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");

  auto b = call(fake, "GET", "/models/b.onnx", "", {}, false);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, big);
  EXPECT_EQ(b.header("Content-Length"), "");
  EXPECT_EQ(b.header("Transfer-Encoding"), "chunked");

  auto m = call(fake, "GET", "/manifest.json", "", {}, false);
  EXPECT_EQ(m.body, R"({"version":"9.9.9"})");
  EXPECT_EQ(m.header("Content-Type"), "application/json");

  auto e = call(fake, "GET", "/empty.bin", "", {}, false);
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "");

  // A scripted failure comes before the file, once.
  fake.enqueue("/models/a.onnx", FakeAnswer::text(500, "disk error"));
  EXPECT_EQ(call(fake, "GET", "/models/a.onnx", "", {}, false).status, 500);
  EXPECT_EQ(call(fake, "GET", "/models/a.onnx", "", {}, false).body, big);
  EXPECT_EQ(fake.count("/models/a.onnx"), 3u);
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

TEST(FakeLumora, RedirectsPointWhereTheyAreTold) {
  FakeLumora mirror;
  mirror.serveFile("/files/rec.onnx", "weights");
  FakeLumora fake;
  // A redirect answer names the status and the Location; here it points at a second fake.
  fake.redirect("/models/rec.onnx", 302, mirror.url("/files/rec.onnx"));

  auto followed = call(fake, "GET", "/models/rec.onnx", "", {}, false);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "weights");
  // finalUrl is the mirror's URL once the redirect is followed.
  EXPECT_EQ(followed.finalUrl, mirror.url("/files/rec.onnx"));

  auto raw = call(fake, "GET", "/models/rec.onnx", "", {}, false, /*follow=*/false);
  EXPECT_EQ(raw.status, 302);
  EXPECT_EQ(raw.header("Location"), mirror.url("/files/rec.onnx"));
  // The mirror saw only the followed request; the unfollowed one stopped at the 302.
  EXPECT_EQ(mirror.count("/files/rec.onnx"), 1u);
}

TEST(FakeLumora, WaitForCountsArrivalsAndTimesOut) {
  FakeLumora fake;
  // With nothing arriving, waitFor returns false after the 50 ms timeout instead of blocking.
  EXPECT_FALSE(fake.waitFor(kResult, 1, 50ms));
  constexpr int kClients = 12;
  {
    // Twelve clients post at once; the jthreads join at the end of the block, after waitFor has
    // seen all twelve.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back(
          [&fake, i] { postJson(fake, kResult, "{\"work_id\":\"w" + std::to_string(i) + "\",\"error\":\"x\"}"); });
    }
    EXPECT_TRUE(fake.waitFor(kResult, kClients));
  }
  // count and requests(path) agree, and concurrent valid results raise no violation.
  EXPECT_EQ(fake.count(kResult), static_cast<std::size_t>(kClients));
  EXPECT_EQ(fake.requests(kResult).size(), static_cast<std::size_t>(kClients));
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

}  // namespace
}  // namespace testsupport

/*
 * Tests carrierLoop, which claims fetch jobs from a fake server, fetches each allowed address from
 * cv, and posts a result object back. The fixture runs the loop on a jthread with the fake's base
 * URL and token. It shares carrierState and pauseSwitch with the loop, so a test can set the key
 * and the switches before start() or flip them while the loop runs. Results are read back from the
 * fake's recorded posts. TearDown stops the loop first, then requires that the fake saw no
 * violations.
 */
#include "carrier/loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/base64.h"
#include "common/json.h"
#include "support/comic_vine_standin.h"
#include "support/eventually.h"
#include "support/fake_lumora.h"
#include "support/log_capture.h"

namespace node {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeAnswer;

// A 40-character key; the tests check that it never appears in posted bodies or in the log.
const std::string kKey = "abcdefghij0123456789ABCDEFGHIJ0123456789";

// Builds one claim answer as the fake returns it. as_sent and label are passed through to the loop
// unchanged.
std::string job(const std::string& id, const std::string& url, bool asSent = false, const std::string& label = "") {
  corvel::json::Writer w;
  w.beginObject().field("work_id", id).field("url", url).field("label", label).field("as_sent", asSent).endObject();
  return std::move(w).finish().value();
}

struct CarrierLoop : ::testing::Test {
  testsupport::FakeLumora fake{{.prefix = "/lumora", .claimHold = 50ms}};
  testsupport::ComicVineStandIn cv;
  std::shared_ptr<carrierState> carrier = std::make_shared<carrierState>();
  std::shared_ptr<local::pauseSwitch> pause = std::make_shared<local::pauseSwitch>();
  // idle and gap are short so the tests run fast. retry is long enough that a second claim seen
  // within a test shows the loop did not wait for it.
  carrierLoopSettings settings{.idle = 50ms, .retry = 30s, .gap = 400ms};
  testsupport::LogCapture log;
  std::jthread loop;

  void SetUp() override { ASSERT_TRUE(cv.ok()); }
  void TearDown() override {
    // Assigning an empty jthread requests a stop and joins, so the loop is gone before the
    // violations are read.
    loop = {};
    EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
  }
  void start() {
    carrierLoopDeps deps{carrier, pause, std::make_shared<carrierFetcher>(carrierFetchSettings{}, cv.route())};
    loop = std::jthread(
        [this, deps](std::stop_token st) { carrierLoop(fake.baseUrl(), fake.token(), st, deps, settings); });
  }
  // The result bodies posted so far, decoded.
  std::vector<corvel::json::Value> results() {
    std::vector<corvel::json::Value> out;
    for (const auto& r : fake.requests("/api/node/fetch/result")) out.push_back(corvel::json::parse(r.body).value());
    return out;
  }
  bool waitResults(std::size_t n) {
    // Polls until at least n results have been posted.
    return testsupport::eventually([&] { return fake.count("/api/node/fetch/result") >= n; });
  }
};

TEST_F(CarrierLoop, FetchesJobsWithTheKeyAndHandsTheAnswersBack) {
  carrier->setKey(kKey);
  carrier->setOn(true);
  cv.setHandler([](const httplib::Request& req, httplib::Response& res) {
    res.status = req.path == "/api/missing/" ? 404 : 200;
    res.set_content("answer for " + req.path, "application/json");
  });
  fake.enqueue("/api/node/fetch/claim",
               FakeAnswer::json(
                   job("w1", "https://comicvine.gamespot.com/api/issue/?format=json&filter=id:1", false, "Issue 1")));
  fake.enqueue("/api/node/fetch/claim", FakeAnswer::json(job("w2", "https://comicvine.gamespot.com/api/missing/")));
  start();
  ASSERT_TRUE(waitResults(2));
  auto seen = cv.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The key is added as api_key, the query is sorted, and the colon in id:1 is escaped. The job
  // with no query gets only the key.
  EXPECT_EQ(seen[0].query, "api_key=" + kKey + "&filter=id%3A1&format=json");
  EXPECT_EQ(seen[1].query, "api_key=" + kKey);
  // At least the gap between the end of one fetch and the start of the next.
  EXPECT_GE(seen[1].at - seen[0].at, settings.gap);
  auto r = results();
  EXPECT_EQ(r[0]["work_id"], "w1");
  EXPECT_EQ(r[0]["status"], 200);
  // The handler echoes req.path, which excludes the query, so the body names only the path.
  EXPECT_EQ(corvel::base64StdDecode(r[0]["body_base64"].get<std::string>()).value(), "answer for /api/issue/");
  EXPECT_EQ(r[1]["work_id"], "w2");
  // A 404 from the site is handed back as a result with its body, not treated as a failure.
  EXPECT_EQ(r[1]["status"], 404);
  EXPECT_EQ(corvel::base64StdDecode(r[1]["body_base64"].get<std::string>()).value(), "answer for /api/missing/");
  // The claim names the key by its id only.
  auto claims = fake.requests("/api/node/fetch/claim");
  ASSERT_FALSE(claims.empty());
  EXPECT_EQ(claims[0].header("X-Carrier-Key-Id"), carrierKeyID(kKey));
  carrierStatus s = carrier->snapshot();
  EXPECT_EQ(s.total, 2);
  EXPECT_EQ(s.callsHour, 2);
  // The status shows the site name, not the job's label "Issue 1".
  EXPECT_EQ(s.lastLabel, "Comic Vine");
  for (const auto& req : fake.requests()) EXPECT_EQ(req.body.find(kKey), std::string::npos) << req.body;
  EXPECT_EQ(log.text().find(kKey), std::string::npos) << log.text();
  // The answers to the result posts are not read, and that is no failure.
  EXPECT_EQ(log.text().find("could not hand a reply back"), std::string::npos) << log.text();
}

TEST_F(CarrierLoop, RefusedJobsAreAnsweredWithoutFetchingOrCounting) {
  carrier->setOn(true);  // no key saved
  struct Case {
    std::string url;
    bool asSent;
    std::string error;
  };
  const Case cases[] = {
      {"https://evil.example/api/", false, "this Corvel only calls Comic Vine"},
      {"https://comicvine.gamespot.com:443/api/", true, "this Corvel only calls Comic Vine"},
      {"http://comicvine.gamespot.com/api/", false, "this Corvel only calls Comic Vine"},
      {"https://comicvine.gamespot.com/api/x/?format=json", false,
       "this Corvel has no Comic Vine key saved, and the request carried none"},
  };
  int n = 0;
  for (const auto& c : cases)
    fake.enqueue("/api/node/fetch/claim", FakeAnswer::json(job("r" + std::to_string(n++), c.url, c.asSent)));
  start();
  ASSERT_TRUE(waitResults(std::size(cases)));
  auto r = results();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(r[i]["error"], cases[i].error) << cases[i].url;
    EXPECT_EQ(r[i]["status"], 0) << cases[i].url;
    EXPECT_EQ(r[i]["work_id"], "r" + std::to_string(i));
  }
  // Refused jobs send nothing to cv and do not raise the total.
  EXPECT_TRUE(cv.requests().empty());
  EXPECT_EQ(carrier->snapshot().total, 0);
  EXPECT_NE(log.text().find("carrier: refused a request that was not for Comic Vine"), std::string::npos);
}

TEST_F(CarrierLoop, AsSentAndOwnKeysAreFetchedUnchanged) {
  carrier->setKey(kKey);
  carrier->setOn(true);
  fake.enqueue("/api/node/fetch/claim",
               FakeAnswer::json(job("a", "https://comicvine.gamespot.com/api/x/?z=1&a=%3a", true)));
  fake.enqueue("/api/node/fetch/claim",
               FakeAnswer::json(job("b", "https://comicvine.gamespot.com/api/y/?z=1&api_key=OWN&a=%3a")));
  start();
  ASSERT_TRUE(waitResults(2));
  auto seen = cv.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/x/?z=1&a=%3a");
  EXPECT_EQ(seen[1].target, "/api/y/?z=1&api_key=OWN&a=%3a");
}

TEST_F(CarrierLoop, SwitchingOffEndsAWaitingClaimAtOnce) {
  carrier->setOn(true);
  auto latch = std::make_shared<testsupport::FakeLatch>();
  FakeAnswer held = FakeAnswer::json(job("late", "https://comicvine.gamespot.com/api/x/"));
  held.hold = latch;
  fake.enqueue("/api/node/fetch/claim", held);
  start();
  // Waits until the fake is holding the one claim open.
  ASSERT_TRUE(latch->waitWaiting(1)) << fake.count("/api/node/fetch/claim") << " claims; " << fake.violationText();
  auto before = std::chrono::steady_clock::now();
  carrier->setOn(false);
  std::this_thread::sleep_for(300ms);
  // The loop is idle now, and takes up claims again at once when switched
  // on: no 30-second wait after the cancelled claim.
  std::size_t claims = fake.count("/api/node/fetch/claim");
  carrier->setOn(true);
  ASSERT_TRUE(testsupport::eventually([&] { return fake.count("/api/node/fetch/claim") > claims; }));
  // Far below the 30 s retry: a claim cancelled by switching off does not count as a failed claim.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  latch->release();
  // The held job, released after its claim was cancelled, is never fetched or answered.
  EXPECT_EQ(fake.count("/api/node/fetch/result"), 0u);
  EXPECT_TRUE(cv.requests().empty());
}

TEST_F(CarrierLoop, IdlesWhileOffOrPausedAndWaitsAfterAFailedClaim) {
  start();
  std::this_thread::sleep_for(300ms);
  // Switched off by default, so no claims are made.
  EXPECT_EQ(fake.count("/api/node/fetch/claim"), 0u);
  pause->toggleServing();
  // Pausing also blocks claims, even with the switch on.
  carrier->setOn(true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake.count("/api/node/fetch/claim"), 0u);
  pause->toggleServing();
  // A 500 answer makes the first claim fail, which starts the retry wait.
  fake.enqueue("/api/node/fetch/claim", FakeAnswer::text(500, "down"));
  ASSERT_TRUE(testsupport::eventually([&] { return fake.count("/api/node/fetch/claim") >= 1; }));
  // The next claim waits for the retry pause (30 s here).
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fake.count("/api/node/fetch/claim"), 1u);
  // Stopping ends the wait at once.
  auto before = std::chrono::steady_clock::now();
  loop = {};
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

// A claim answer over the cap is a failed claim: its job is neither fetched
// nor answered, and the next claim waits for the retry pause.
TEST_F(CarrierLoop, AClaimAnswerOverItsCapIsAFailedClaim) {
  // Lowered so that a 400-character label pushes the claim answer past the cap.
  settings.maxClaimBytes = 300;
  carrier->setKey(kKey);
  carrier->setOn(true);
  const std::string url = "https://comicvine.gamespot.com/api/issue/";
  const std::string big = job("w1", url, false, std::string(400, 'x'));
  ASSERT_GT(big.size(), settings.maxClaimBytes);
  fake.enqueue("/api/node/fetch/claim", FakeAnswer::json(big));
  start();
  ASSERT_TRUE(testsupport::eventually([&] { return fake.count("/api/node/fetch/claim") >= 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fake.count("/api/node/fetch/claim"), 1u);
  EXPECT_TRUE(cv.requests().empty());
  EXPECT_EQ(fake.count("/api/node/fetch/result"), 0u);
}

TEST_F(CarrierLoop, ResultObjectForms) {
  // Keys come out in sorted order. The body is standard base64, and an empty body gives an empty
  // string.
  EXPECT_EQ(carrierResultJson("w", 200, "hi", std::nullopt), R"({"body_base64":"aGk=","status":200,"work_id":"w"})");
  EXPECT_EQ(carrierResultJson("w", 0, "", std::nullopt), R"({"body_base64":"","status":0,"work_id":"w"})");
  // With an error, error replaces body_base64 and the body is dropped, while the status is kept.
  EXPECT_EQ(carrierResultJson("w", 502, "ignored", std::string("Comic Vine's reply was cut off")),
            R"({"error":"Comic Vine's reply was cut off","status":502,"work_id":"w"})");
}

}  // namespace
}  // namespace node

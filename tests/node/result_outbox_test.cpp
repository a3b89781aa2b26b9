// The results kept until the server takes them: posted again when the server
// is back (a hang included), kept across a restart in their file, bounded,
// drained at a stop, and a damaged file set aside.
#include "node/result_outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "support/eventually.h"
#include "support/fake_lumora.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace node {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::FakeAnswer;
using testsupport::FakeLatch;
using testsupport::FakeLumora;
using testsupport::LogCapture;
namespace fs = std::filesystem;

// Route the outbox posts to; every fake answer below is registered on it, and requests are counted
// against it.
const std::string kResult = "/api/node/result";

// Pauses and time-outs shrunk to milliseconds.
outboxSettings quick() {
  // The shortened pauses keep retry waiting well under a second. The attempt time-out stays at
  // seconds so an ordinary answer from the local fake is never cut off; AHangIsTriedAgain shortens
  // it itself.
  outboxSettings s;
  s.firstPause = 20ms;
  s.maxPause = 100ms;
  s.attemptTimeout = 2s;
  return s;
}

// The body's size depends only on the id's length, so the w1, w2 and w3 bodies are equal in size,
// which the byte bounds in BoundedInCountBytesAndAge rely on.
std::string body(const std::string& id) { return R"({"work_id":")" + id + R"(","error":"x"})"; }

// What the report callback last said.
struct reported {
  // Starts at -1 so a check can tell an initial report of zero from no report at all. The fields
  // are atomic because the test thread polls them while the outbox writes them.
  std::atomic<std::int64_t> count{-1};
  std::atomic<std::int64_t> bytes{-1};
  // The callback captures this, so the reported object must outlive the outbox holding it; each
  // test declares it before the box.
  resultOutbox::reportFn fn() {
    return [this](std::int64_t c, std::int64_t b, std::chrono::steady_clock::time_point) {
      count = c;
      bytes = b;
    };
  }
};

TEST(ResultOutbox, KeptResultsArePostedOnceTheServerIsBack) {
  LogCapture logs;
  testsupport::TempDir dir;
  FakeLumora fake;
  std::atomic<bool> down{true};
  // The handler reads down on every request, so flipping the flag later turns the fake from 503 to
  // 204 without registering a new answer.
  fake.respond(kResult, [&](const testsupport::FakeRequest&) {
    return down ? FakeAnswer::text(503, "away") : FakeAnswer::noContent();
  });
  reported r;
  resultOutbox box(dir.path() / "result_outbox.json", quick(), r.fn());
  // The constructor reports once at start, so count reads 0 rather than the initial -1.
  EXPECT_EQ(r.count, 0);
  box.keep(fake.baseUrl(), fake.token(), "w1", body("w1"));
  box.keep(fake.baseUrl(), fake.token(), "w2", body("w2"));
  EXPECT_EQ(r.count, 2);
  // The byte count is the sum of the kept body sizes, not the size of the file.
  EXPECT_EQ(r.bytes, static_cast<std::int64_t>(body("w1").size() + body("w2").size()));
  EXPECT_TRUE(fs::exists(dir.path() / "result_outbox.json"));

  // Tried again while the server is away, and kept.
  ASSERT_TRUE(fake.waitFor(kResult, 4));
  EXPECT_EQ(box.count(), 2u);

  down = false;
  // Reported once the file is written (here: removed).
  ASSERT_TRUE(eventually([&] { return r.count == 0; }));
  EXPECT_EQ(box.count(), 0u);
  // Each body as it was kept, with the node's token.
  std::vector<std::string> taken;
  for (const auto& req : fake.requests(kResult)) {
    EXPECT_EQ(req.header("X-Node-Token"), fake.token());
    taken.push_back(req.body);
  }
  // Posting order is not checked, only that each body arrived unaltered.
  EXPECT_NE(std::find(taken.begin(), taken.end(), body("w1")), taken.end());
  EXPECT_NE(std::find(taken.begin(), taken.end(), body("w2")), taken.end());
  EXPECT_FALSE(fs::exists(dir.path() / "result_outbox.json"));  // nothing kept, no file
  EXPECT_EQ(logs.count("agent: kept result of \"w1\" taken by the server"), 1);
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

// A server that takes the post and never answers: the attempt ends at its
// own time-out and the result is posted again.
TEST(ResultOutbox, AHangIsTriedAgain) {
  FakeLumora fake;
  auto latch = std::make_shared<FakeLatch>();
  FakeAnswer held = FakeAnswer::noContent();
  held.hold = latch;
  // Only this one answer carries the latch; the count of 2 below shows the second post was taken
  // after the first attempt timed out.
  fake.enqueue(kResult, held);
  outboxSettings s = quick();
  s.attemptTimeout = 200ms;
  resultOutbox box({}, s);
  box.keep(fake.baseUrl(), fake.token(), "w1", body("w1"));
  ASSERT_TRUE(eventually([&] { return box.count() == 0; }));
  EXPECT_EQ(fake.count(kResult), 2u);
  // Released at the end so the held request in the fake can return before the fake is destroyed.
  latch->release();
}

TEST(ResultOutbox, KeptAcrossARestartInItsFile) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "result_outbox.json";
  FakeLumora fake;
  std::atomic<bool> down{true};
  fake.respond(kResult, [&](const testsupport::FakeRequest&) {
    return down ? FakeAnswer::text(503, "away") : FakeAnswer::noContent();
  });
  {
    // The scope closes the first outbox before the second opens the same file, as a stop and
    // restart would.
    resultOutbox box(file, quick());
    box.keep(fake.baseUrl(), fake.token(), "w1", body("w1"));
  }
  // The file holds the result and its token, for this user only.
  auto text = corvel::readFile(file);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(fake.token()), std::string::npos);
  // Owner read and write only, because the file holds the node token.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  LogCapture logs;
  down = false;
  reported r;
  resultOutbox again(file, quick(), r.fn());
  // The loaded results are logged in the constructor, before any post.
  EXPECT_EQ(logs.count("result outbox: 1 result(s) kept from the last run"), 1);
  ASSERT_TRUE(eventually([&] { return r.count == 0; }));
  EXPECT_EQ(again.count(), 0u);
  EXPECT_EQ(fake.requests(kResult).back().body, body("w1"));
  EXPECT_FALSE(fs::exists(file));
}

TEST(ResultOutbox, BoundedInCountBytesAndAge) {
  FakeLumora fake;
  fake.setDefault(kResult, FakeAnswer::text(503, "away"));
  struct Case {
    std::string name;
    std::size_t maxCount;
    std::size_t maxBytes;
    std::vector<std::string> wantKept;
  };
  const std::size_t one = body("w1").size();
  // Each case keeps three equal-size bodies, and the oldest, w1, goes when a bound would be
  // exceeded. With bytes at 2 * one, keeping w3 would need 3 * one, so w1 is dropped and w2, w3
  // remain.
  const Case cases[] = {
      {"count", 2, 1 << 20, {"w2", "w3"}},
      {"bytes", 100, 2 * one, {"w2", "w3"}},
      {"within both", 3, 3 * one, {"w1", "w2", "w3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    outboxSettings s = quick();
    s.firstPause = 1h;  // nothing is posted during the test
    s.maxCount = c.maxCount;
    s.maxBytes = c.maxBytes;
    testsupport::TempDir dir;
    {
      resultOutbox box(dir.path() / "o.json", s);
      for (const char* id : {"w1", "w2", "w3"}) box.keep(fake.baseUrl(), fake.token(), id, body(id));
      EXPECT_EQ(box.count(), c.wantKept.size());
      EXPECT_LE(box.bytes(), c.maxBytes);
      // Exactly one drop line is expected when w1 was dropped, that is when fewer than three are
      // kept.
      EXPECT_EQ(logs.countStarting("agent: result of \"w1\" dropped from the outbox (the outbox is full)"),
                c.wantKept.size() < 3 ? 1 : 0);
    }
    // The file is read back after the box closes, so this checks what was persisted and in what
    // order.
    auto doc = corvel::json::parse(corvel::readFile(dir.path() / "o.json").value()).value();
    std::vector<std::string> ids;
    for (const auto& r : doc["results"]) ids.push_back(r["work_id"].get<std::string>());
    EXPECT_EQ(ids, c.wantKept);
  }

  // Results older than the age bound are dropped when loaded.
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "o.json";
  // kept_at is in Unix seconds. 7200 s back is beyond the one-hour bound the log line below names;
  // 60 s back is within it.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(corvel::writeFileAtomic(
      file,
      R"({"results":[{"work_id":"old","server":"http://127.0.0.1:1","token":"t","kept_at":)" +
          std::to_string(now - 7200) +
          R"(,"body":"{}"},{"work_id":"new","server":"http://127.0.0.1:1","token":"t","kept_at":)" +
          std::to_string(now - 60) + R"(,"body":"{}"}]})",
      0600));
  LogCapture logs;
  outboxSettings s = quick();
  s.firstPause = 1h;
  resultOutbox box(file, s);
  EXPECT_EQ(box.count(), 1u);
  EXPECT_EQ(logs.count("agent: result of \"old\" dropped from the outbox (kept longer than 1h0m0s)"), 1);
}

// A 401 is not retried: one request, then the result is dropped with the status and text logged.
TEST(ResultOutbox, ARefusedResultIsDropped) {
  LogCapture logs;
  FakeLumora fake;
  fake.enqueue(kResult, FakeAnswer::text(401, "unknown token"));
  resultOutbox box({}, quick());
  box.keep(fake.baseUrl(), fake.token(), "w1", body("w1"));
  ASSERT_TRUE(eventually([&] { return box.count() == 0; }));
  EXPECT_EQ(fake.count(kResult), 1u);
  EXPECT_EQ(logs.count("agent: kept result of \"w1\" refused, dropped: status 401: unknown token"), 1);
}

TEST(ResultOutbox, AStopTriesEachOnceWithinItsDeadline) {
  LogCapture logs;
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "o.json";
  FakeLumora fake;
  auto latch = std::make_shared<FakeLatch>();
  FakeAnswer held = FakeAnswer::noContent();
  held.hold = latch;
  // The first queued answer takes w1; later posts get the held default, so w2's post never
  // answers.
  fake.enqueue(kResult, FakeAnswer::noContent());  // w1 is taken
  fake.setDefault(kResult, held);                  // w2 hangs
  outboxSettings s = quick();
  s.firstPause = 1h;  // only the stop posts
  resultOutbox box(file, s);
  box.keep(fake.baseUrl(), fake.token(), "w1", body("w1"));
  box.keep(fake.baseUrl(), fake.token(), "w2", body("w2"));
  const auto start = std::chrono::steady_clock::now();
  // drain takes an absolute deadline and must return near it even though w2's post hangs.
  box.drain(start + 500ms);
  // The generous 5 s ceiling still fails if drain waited out the 2 s attempt time-out more than
  // twice.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(box.count(), 1u);
  // What drain could not deliver is logged and left in the file for the next start.
  EXPECT_EQ(logs.count("agent: result outbox: 1 result(s) kept for the next start"), 1);
  auto doc = corvel::json::parse(corvel::readFile(file).value()).value();
  ASSERT_EQ(doc["results"].size(), 1u);
  EXPECT_EQ(doc["results"][0]["work_id"], "w2");
  latch->release();
}

TEST(ResultOutbox, ADamagedFileIsSetAside) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "result_outbox.json";
  for (const std::string& damaged :
       {std::string("{not json"), std::string(R"({"results":[{"work_id":5}]})"), std::string(R"({"results":{}})")}) {
    SCOPED_TRACE(damaged);
    ASSERT_TRUE(corvel::writeFileAtomic(file, damaged, 0600));
    LogCapture logs;
    {
      resultOutbox box(file, quick());
      EXPECT_EQ(box.count(), 0u);
    }
    EXPECT_EQ(logs.countStarting("result outbox " + corvel::utf8Path(file) + " is damaged: "), 1);
    EXPECT_EQ(logs.countStarting("result outbox: the damaged file is kept as "), 1);
    // The damaged file is moved away, so the next start does not load it again.
    EXPECT_FALSE(fs::exists(file));
    bool asideFound = false;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      // Only the prefix of the set-aside name is checked, and the content compared. The copy is
      // then removed so the next case finds a single one.
      if (e.path().filename().string().starts_with("result_outbox.json.damaged-")) {
        asideFound = corvel::readFile(e.path()).value() == damaged;
        if (asideFound) fs::remove(e.path());
      }
    }
    EXPECT_TRUE(asideFound);
  }
}

}  // namespace
}  // namespace node

// Whole-program tests of the work units under load and faults: a server that
// always has work, a stop with a unit in flight, and a server that fails
// result posts for a while.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <fstream>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/base64.h"
#include "common/files.h"
#include "e2e/node_harness.h"
#include "app/startup.h"
#include "ocr/png_writer.h"
#include "support/thread_census.h"
#include "support/fake_lumora.h"

namespace {

using e2e::Node;
using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;
using testsupport::FakeRequest;
namespace fs = std::filesystem;

const fs::path kModels = CORVEL_OCR_FIXTURE_MODELS;
const fs::path kPages = CORVEL_TEST_PAGES;
const fs::path kDetectors = CORVEL_PAGE_DETECTORS;
const std::string kClaim = "/api/node/claim";
const std::string kResult = "/api/node/result";

// The models folder of `n` with the OCR files linked in, all but `leaveOut`.
fs::path ocrModels(Node& n, const std::string& leaveOut = "") {
  fs::path models = n.cfg.path() / "models";
  fs::create_directories(models);
  if (leaveOut != "detector.onnx") fs::create_symlink(kDetectors / "p4_lone.detector.onnx", models / "detector.onnx");
  for (const char* m :
       {"PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
    if (m != leaveOut) fs::create_symlink(kModels / m, models / m);
  }
  return models;
}

void startPaired(Node& n, const FakeLumora& fake, const fs::path& models,
                 std::map<std::string, std::optional<std::string>> env = {}) {
  n.start(
      {"--server", fake.baseUrl(), "--token", fake.token(), "--models", models.string(), "--lib", CORVEL_ORT_LIBRARY},
      std::move(env));
}

// The nice value of each thread of process `pid`, by thread id.
std::map<long, long> threadNices(int pid) {
  std::map<long, long> out;
  for (const auto& [tid, f] : testsupport::threadStatFields("/proc/" + std::to_string(pid) + "/task")) {
    if (f.size() > 16) out[tid] = std::stol(f[16]);
  }
  return out;
}

std::string unitJson(const std::string& id, const std::string& task, const std::string& image) {
  return R"({"work_id":")" + id + R"(","task":")" + task + R"(","image_base64":")" + image + R"("})";
}

std::string workIdOf(const std::string& body) {
  auto doc = corvel::json::parse(body);
  if (!doc || !doc->is_object() || !(*doc)["work_id"].is_string()) return "";
  return (*doc)["work_id"].get<std::string>();
}

// Polls `cond` every 20 ms until it holds or `timeout` has passed (model
// runs on a busy machine may take a while).
template <class F>
bool within(F cond, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

int sigterm(Node& n) {
  EXPECT_EQ(::kill(n.proc->pid(), SIGTERM), 0);
  auto status = n.proc->wait(60s);
  EXPECT_TRUE(status.has_value()) << n.proc->err();
  return status.value_or(-1);
}

// A server that answers every claim with a new unit: a small blank page, so
// that many units are read in a test's time.
void serveEndlessPages(FakeLumora& fake, std::shared_ptr<std::atomic<int>> next) {
  fake.setDefault("/api/node/heartbeat", FakeAnswer::json(e2e::ocrHeartbeatAnswer()));
  ocr::RGBAImage blank = ocr::RGBAImage::make(96, 64);
  std::fill(blank.pix.begin(), blank.pix.end(), 255);
  const std::string image = corvel::base64StdEncode(ocrtest::encodePng(blank));
  fake.respond(kClaim, [next, image](const FakeRequest&) {
    return FakeAnswer::json(unitJson("w" + std::to_string((*next)++), "ocr", image));
  });
}

TEST(WorkLoad, AServerThatAlwaysHasWorkGetsEveryUnitReadInTurn) {
  FakeLumora fake;
  serveEndlessPages(fake, std::make_shared<std::atomic<int>>(0));

  Node n;
  startPaired(n, fake, ocrModels(n), {{"CORVEL_CONCURRENT_RUNS", "2"}});

  // While units are read: the node's units in flight, its threads and their
  // priorities as the system reports them.
  std::atomic<bool> sampling{true};
  std::atomic<long> peakThreads{0};
  std::atomic<long> peakInFlight{0};
  std::jthread sampler([&] {
    while (sampling) {
      peakThreads = std::max(peakThreads.load(), testsupport::procStatusValue(n.proc->pid(), "Threads").value_or(-1));
      auto s = n.status();
      if (s.is_object() && s.contains("stats")) {
        peakInFlight = std::max<long>(peakInFlight.load(), s["stats"].value("in_flight", 0L));
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(fake.waitFor(kResult, 8, 200s)) << n.proc->err();
  sampling = false;
  sampler.join();
  EXPECT_EQ(sigterm(n), 0);

  // Every unit claimed was answered once: with the page's (no) lines, or,
  // for the units still running at the stop, with the stop's error.
  std::map<std::string, int> posts;
  int stopping = 0;
  for (const auto& r : fake.requests(kResult)) {
    ++posts[workIdOf(r.body)];
    auto doc = corvel::json::parse(r.body);
    ASSERT_TRUE(doc) << r.body;
    if (doc->value("error", "") == "the node is stopping") {
      ++stopping;
      continue;
    }
    EXPECT_FALSE(doc->contains("error")) << r.body;
    EXPECT_TRUE((*doc)["regions"].is_array()) << r.body;
  }
  // At most the units in flight (two running, one prepared) are cut by the stop.
  EXPECT_LE(stopping, 3);
  // A claim the stop cancelled may have been answered by the fake after the
  // node stopped listening: the node never had that unit.
  const std::size_t claims = fake.count(kClaim);
  EXPECT_GE(posts.size() + 1, claims) << n.proc->err();
  for (const auto& [id, count] : posts) EXPECT_EQ(count, 1) << id;
  // Two units running and one being prepared; a node without the bound had
  // a thread for each unit the server handed out.
  EXPECT_LE(peakInFlight.load(), 3);
  // The engine's thread pools and the local server's threads, with two
  // unit threads; without the bound the node ran one thread per unit
  // handed out (145 were seen).
  EXPECT_LT(peakThreads.load(), 100) << "peak threads";
  EXPECT_EQ(n.proc->err().find("out of memory"), std::string::npos) << n.proc->err();
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

// At the default priority claimed work runs below the owner's programs (the
// unit threads and the device engine's model threads at nice 19), the main
// thread (the HTTP server) at the normal priority. Seen while the units are
// read, without waiting for them: at nice 19 a busy machine may give them
// next to no processor.
TEST(WorkLoad, ClaimedWorkRunsBelowTheOwnersPrograms) {
  FakeLumora fake;
  serveEndlessPages(fake, std::make_shared<std::atomic<int>>(0));

  Node n;
  startPaired(n, fake, ocrModels(n), {{"CORVEL_CONCURRENT_RUNS", "2"}, {node::kWorkPriorityEnv, std::nullopt}});
  int mostLowered = 0;
  long mainNice = -100;
  const bool lowered = within(
      [&] {
        const std::map<long, long> nices = threadNices(n.proc->pid());
        int atNice19 = 0;
        for (const auto& [tid, nice] : nices) atNice19 += nice == 19 ? 1 : 0;
        mostLowered = std::max(mostLowered, atNice19);
        if (auto it = nices.find(n.proc->pid()); it != nices.end()) mainNice = it->second;
        return mostLowered > 1;
      },
      120s);
  EXPECT_TRUE(lowered) << "no work thread ran at nice 19 (at most " << mostLowered << ")\n" << n.proc->err();
  // The node starts at the nice value of whoever started it (this test).
  const std::map<long, long> own = threadNices(::getpid());
  ASSERT_TRUE(own.contains(::getpid()));
  EXPECT_EQ(mainNice, own.at(::getpid()));
}

TEST(WorkLoad, ASigtermWithAUnitInFlightAnswersItBeforeTheNodeEnds) {
  struct Case {
    std::string name;
    // Holds the unit in flight past the stop's grace period.
    std::function<void(FakeLumora&, std::vector<std::string>& rows)> hold;
    std::string wantPosted;  // the unit's one post, "" for its own result
    std::string wantLogged;
  };
  // The fake releases its holds when it closes.
  const std::vector<Case> cases = {
      // The engine waits for a model file that never comes: the stop posts
      // its error for the unit.
      {"the unit is still running",
       [](FakeLumora& fake, std::vector<std::string>& rows) {
         FakeAnswer never = FakeAnswer::bytes("x");
         never.hold = std::make_shared<testsupport::FakeLatch>();
         fake.setDefault("/models/detector.onnx", never);
         rows[0] = R"({"task":"ocr","name":"m","file":"detector.onnx","url":")" + fake.url("/models/detector.onnx") +
                   R"(","sha256":"","size_mb":1,"role":"detector"})";
       },
       R"({"work_id":"w1","error":"the node is stopping"})",
       "agent: work unit \"w1\" still running at the stop \xE2\x80\x94 answered \"the node is stopping\"\n"},
      // The unit's own post gets no answer: it went out, and the stop cuts it.
      {"the result post is unanswered",
       [](FakeLumora& fake, std::vector<std::string>&) {
         FakeAnswer never = FakeAnswer::noContent();
         never.hold = std::make_shared<testsupport::FakeLatch>();
         fake.setDefault(kResult, never);
       },
       "", "agent: result post failed for \"w1\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLumora fake;
    std::vector<std::string> rows;
    for (const char* f : {"detector.onnx", "PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx",
                          "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
      rows.push_back(std::string(R"({"task":"ocr","name":"m","file":")") + f +
                     R"(","url":"","sha256":"","size_mb":1,"role":""})");
    }
    c.hold(fake, rows);
    std::string joined;
    for (const auto& r : rows) joined += (joined.empty() ? "" : ",") + r;
    fake.setDefault("/api/node/heartbeat",
                    FakeAnswer::json(R"({"machine_id":"m","nodes":[{"node_id":"n1","name":"CPU","device_kind":"cpu",)"
                                     R"("device_index":0,"may_serve":true,"allowed_tasks":["ocr"]}],"model_specs":[)" +
                                     joined + "]}"));
    auto page = corvel::readFile(kPages / "p4_lone.png");
    ASSERT_TRUE(page);
    fake.enqueue(kClaim, FakeAnswer::json(unitJson("w1", "ocr", corvel::base64StdEncode(*page))));

    Node n;
    startPaired(n, fake, ocrModels(n, c.wantPosted.empty() ? "" : "detector.onnx"));
    // The unit is in flight: running, or its result on the way.
    ASSERT_TRUE(within(
        [&] {
          auto s = n.status();
          return s.is_object() && s["stats"].value("in_flight", 0) == 1;
        },
        120s))
        << n.proc->err();
    if (c.wantPosted.empty()) {
      ASSERT_TRUE(fake.waitFor(kResult, 1, 120s)) << n.proc->err();
    }
    ASSERT_TRUE(fake.waitFor(kClaim, 2));  // the loop claims on beside it

    EXPECT_EQ(sigterm(n), 0);
    const std::string err = n.proc->err();
    auto posts = fake.requests(kResult);
    ASSERT_EQ(posts.size(), 1u) << err;
    if (c.wantPosted.empty()) {
      auto doc = corvel::json::parse(posts[0].body);
      ASSERT_TRUE(doc) << posts[0].body;
      EXPECT_NE(e2e::unitText(*doc).find("WAIT"), std::string::npos) << posts[0].body;
    } else {
      EXPECT_EQ(posts[0].body, c.wantPosted);
    }
    EXPECT_NE(err.find(c.wantLogged), std::string::npos) << err;
    EXPECT_NE(err.find("work still in flight after 5s"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with(" Lumora Corvel stopped\n")) << err;
    EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
  }
}

TEST(WorkLoad, ResultsAreResentUntilTheServerTakesThem) {
  FakeLumora fake;
  fake.setDefault("/api/node/heartbeat", FakeAnswer::json(e2e::ocrHeartbeatAnswer()));
  // Units the node answers at once with an error (no GPU here for "embed").
  for (const char* id : {"w1", "w2", "w3"}) fake.enqueue(kClaim, FakeAnswer::json(unitJson(id, "embed", "")));
  // Each result is refused twice with a 500, then taken.
  std::mutex mu;
  std::map<std::string, int> seen;
  std::map<std::string, int> takenAt;
  fake.respond(kResult, [&](const FakeRequest& r) {
    std::lock_guard lk(mu);
    const std::string id = workIdOf(r.body);
    const int n = ++seen[id];
    if (n <= 2) return FakeAnswer::text(500, "database unavailable");
    takenAt.try_emplace(id, n);
    return FakeAnswer::noContent();
  });

  Node n;
  startPaired(n, fake, ocrModels(n));
  ASSERT_TRUE(within(
      [&] {
        std::lock_guard lk(mu);
        return takenAt.size() == 3;
      },
      120s))
      << n.proc->err();
  EXPECT_EQ(sigterm(n), 0);

  std::lock_guard lk(mu);
  for (const char* id : {"w1", "w2", "w3"}) {
    EXPECT_EQ(seen[id], 3) << id;  // posted until taken, never after
    EXPECT_EQ(takenAt[id], 3) << id;
  }
  const std::string err = n.proc->err();
  EXPECT_EQ(err.find("result post failed"), std::string::npos) << err;
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

}  // namespace

// The node's claim loop under a server that always has work: runs a built
// node program against an in-process fake Lumora whose every claim is
// answered with an OCR unit (the test pages in turn), for a chosen time,
// then stops it with SIGTERM. Reports units answered per second, the
// answers by kind, the node's peak thread count and peak resident memory,
// and what became of the units in flight at the stop.
//
//   build/release/bench/claim_load --binary build/release/src/corvel --seconds 180
//
// Options: --binary <node program> (required), --seconds <run time> (120),
// --lib <ONNX Runtime library> (the test build's), --rss-limit-mb <MB>
// (6144: a node whose resident memory passes it is killed there and the
// figures so far are reported, so that a node without a bound on its work
// cannot take a shared machine's memory). The node's models folder,
// configuration and log live in a temporary folder. Run it in a private
// network namespace (tests/e2e/in_netns.sh) so that the node reaches
// nothing beyond this machine.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/files.h"
#include "common/json.h"
#include "support/fake_lumora.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const fs::path kModels = CORVEL_OCR_FIXTURE_MODELS;
const fs::path kPages = CORVEL_TEST_PAGES;
const fs::path kDetectors = CORVEL_PAGE_DETECTORS;

// The kind of an answer: "regions" or its error text cut to its first words.
std::string kindOf(const std::string& body) {
  auto doc = corvel::json::parse(body);
  if (!doc || !doc->is_object()) return "unreadable answer";
  if (doc->contains("regions")) return "regions";
  if (doc->contains("error")) {
    std::string e = (*doc)["error"].is_string() ? (*doc)["error"].get<std::string>() : "?";
    // Page coordinates and sizes differ from unit to unit: keep the words.
    std::string kind;
    for (char c : e) {
      if (c >= '0' && c <= '9') continue;
      kind += c;
      if (kind.size() >= 60) break;
    }
    return "error: " + kind;
  }
  return "other answer";
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  std::string lib = CORVEL_ORT_LIBRARY;
  int seconds = 120;
  long rssLimitMB = 6144;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--binary")
      binary = argv[i + 1];
    else if (a == "--seconds")
      seconds = std::stoi(argv[i + 1]);
    else if (a == "--lib")
      lib = argv[i + 1];
    else if (a == "--rss-limit-mb")
      rssLimitMB = std::stol(argv[i + 1]);
  }
  if (binary.empty()) {
    std::fprintf(stderr, "usage: claim_load --binary <node program> [--seconds N] [--lib <libonnxruntime.so>]\n");
    return 2;
  }

  std::vector<std::string> pages;
  for (const char* p : {"p1_panels.png", "p2_weak.jpg", "p3_turned.png", "p4_lone.png"}) {
    auto bytes = corvel::readFile(kPages / p);
    if (!bytes) {
      std::fprintf(stderr, "cannot read %s: %s\n", p, bytes.error().text().c_str());
      return 1;
    }
    pages.push_back(corvel::base64StdEncode(*bytes));
  }

  FakeLumora fake;
  fake.setDefault("/api/node/heartbeat", FakeAnswer::json(FakeLumora::ocrHeartbeatAnswer()));
  std::mutex mu;
  std::set<std::string> claimed;
  std::map<std::string, int> posts;  // work id -> result posts
  std::map<std::string, int> kinds;  // first answer of each unit, by kind
  std::atomic<long> next{0};
  fake.respond("/api/node/claim", [&](const testsupport::FakeRequest&) {
    const long n = next++;
    const std::string id = "w" + std::to_string(n);
    {
      std::lock_guard lk(mu);
      claimed.insert(id);
    }
    return FakeAnswer::json(R"({"work_id":")" + id + R"(","task":"ocr","image_base64":")" +
                            pages[static_cast<std::size_t>(n) % pages.size()] + R"("})");
  });
  auto firstAnswer = clock_type::time_point{};
  fake.respond("/api/node/result", [&](const testsupport::FakeRequest& r) {
    auto doc = corvel::json::parse(r.body);
    std::string id =
        doc && doc->is_object() && (*doc)["work_id"].is_string() ? (*doc)["work_id"].get<std::string>() : "";
    std::lock_guard lk(mu);
    if (posts[id]++ == 0) ++kinds[kindOf(r.body)];
    if (firstAnswer == clock_type::time_point{}) firstAnswer = clock_type::now();
    return FakeAnswer::noContent();
  });

  testsupport::TempDir home;
  const fs::path models = home.path() / "models";
  fs::create_directories(models);
  fs::create_symlink(kDetectors / "p1_panels.detector.onnx", models / "detector.onnx");
  for (const char* m :
       {"PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
    fs::create_symlink(kModels / m, models / m);
  }
  const int port = testsupport::freePort();
  testsupport::ChildProcess node({binary, "--service", "--addr", "127.0.0.1:" + std::to_string(port), "--config",
                                  (home.path() / "node.config").string(), "--server", fake.baseUrl(), "--token",
                                  fake.token(), "--models", models.string(), "--lib", lib},
                                 {{"HOME", home.str()}, {"XDG_DATA_HOME", std::nullopt}});
  if (!node.waitForStderr("listening on", 30s)) {
    std::fprintf(stderr, "the node did not start:\n%s\n", node.err().c_str());
    return 1;
  }

  std::printf("node at http://127.0.0.1:%d/ (log: %s)\n", port, (home.path() / "corvel.log").c_str());
  std::fflush(stdout);
  const auto start = clock_type::now();
  const auto end = start + std::chrono::seconds(seconds);
  long peakThreads = 0;
  long peakRssKiB = 0;
  long peakInFlight = 0;
  double limitHitAt = -1;
  while (clock_type::now() < end) {
    peakThreads = std::max(peakThreads, testsupport::procStatusValue(node.pid(), "Threads").value_or(-1));
    peakRssKiB = std::max(peakRssKiB, testsupport::procStatusValue(node.pid(), "VmHWM").value_or(-1));
    {
      std::lock_guard lk(mu);
      peakInFlight = std::max(peakInFlight, static_cast<long>(claimed.size()) - static_cast<long>(posts.size()));
    }
    if (testsupport::procStatusValue(node.pid(), "VmRSS").value_or(0) > rssLimitMB * 1024) {
      limitHitAt = std::chrono::duration<double>(clock_type::now() - start).count();
      break;
    }
    if (node.wait(200ms)) {
      std::fprintf(stderr, "the node ended early:\n%s\n", node.err().c_str());
      return 1;
    }
  }
  if (limitHitAt >= 0) {
    std::printf("RSS passed the %ld MB limit after %.1f s: the node is killed\n", rssLimitMB, limitHitAt);
    node.kill();
  }
  std::size_t answeredAtStop = 0;
  std::size_t claimedAtStop = 0;
  {
    std::lock_guard lk(mu);
    answeredAtStop = posts.size();
    claimedAtStop = claimed.size();
  }
  const auto stopAt = clock_type::now();
  if (limitHitAt < 0) ::kill(node.pid(), SIGTERM);
  const auto code = node.wait(60s);
  const double stopSeconds = std::chrono::duration<double>(clock_type::now() - stopAt).count();

  std::lock_guard lk(mu);
  const double runSeconds = std::chrono::duration<double>(stopAt - start).count();
  int regions = kinds.count("regions") ? kinds["regions"] : 0;
  std::size_t twice = 0;
  for (const auto& [id, n] : posts) twice += n > 1 ? 1 : 0;
  std::size_t unanswered = 0;
  for (const auto& id : claimed) unanswered += posts.contains(id) ? 0 : 1;
  std::printf("binary: %s\n", binary.c_str());
  if (firstAnswer == clock_type::time_point{}) {
    std::printf("run: %.1f s (no answer)\n", runSeconds);
  } else {
    std::printf("run: %.1f s (first answer %.1f s after start)\n", runSeconds,
                std::chrono::duration<double>(firstAnswer - start).count());
  }
  std::printf("units claimed: %zu, answered: %zu (at the stop: %zu claimed, %zu answered)\n", claimed.size(),
              posts.size(), claimedAtStop, answeredAtStop);
  std::printf("units/s answered: %.2f, with text regions: %.2f\n", answeredAtStop / runSeconds, regions / runSeconds);
  std::printf("answers by kind:\n");
  for (const auto& [kind, n] : kinds) std::printf("  %6d  %s\n", n, kind.c_str());
  std::printf("units never answered: %zu, answered more than once: %zu\n", unanswered, twice);
  std::printf("peak units claimed and not yet answered: %ld\n", peakInFlight);
  std::printf("peak threads: %ld (sampled every 200 ms), peak RSS: %.0f MB (VmHWM before the stop)\n", peakThreads,
              peakRssKiB / 1024.0);
  std::printf("stop: exit %s after %.2f s\n", code ? std::to_string(*code).c_str() : "none (killed)", stopSeconds);
  const std::string log = node.err();
  for (const char* needle : {"work still in flight", "still running at the stop", "result post failed"}) {
    std::size_t n = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    std::printf("log lines with \"%s\": %zu\n", needle, n);
  }
  // The stop as the log tells it.
  std::printf("the log from the stop on:\n");
  const std::size_t at = log.rfind("SIGTERM received");
  std::printf("%s", at == std::string::npos ? "(no stop line)\n" : log.substr(at).c_str());
  if (!code) node.kill();
  return 0;
}

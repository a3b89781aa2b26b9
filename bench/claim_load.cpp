// The node's claim loop under a server that always has work: runs a built
// node program against an in-process fake Lumora whose every claim is
// answered with an OCR unit (the test pages in turn), for a chosen time,
// then stops it with SIGTERM. Reports units answered per second, the
// answers by kind, the node's peak thread count and peak resident memory,
// and what became of the units in flight at the stop; the CPU-seconds the
// node spent per answered unit and the cores it kept busy (its CPU time
// over the run's wall time and the processors).
//
//   build/release/bench/claim_load --binary build/release/src/corvel --seconds 180
//
// The owner's programs beside it: --busy K runs K busy loops (threads of
// this program at the normal priority, each counting iterations) for
// --busy-seconds alone first, then beside the node from its first answer
// on, and prints their rate beside the node over their rate alone.
// --pages DIR takes the pages (.png, .jpg) of a folder instead of the test
// pages; --node-arg ARG (repeatable) is passed on to the node. The node
// takes this program's environment, so CORVEL_CONCURRENT_RUNS and
// CORVEL_WORK_PRIORITY set beside it reach the node.
//
// Options: --binary <node program> (required), --seconds <run time> (120),
// --lib <ONNX Runtime library> (the test build's), --rss-limit-mb <MB>
// (6144: a node whose resident memory passes it is killed there and the
// figures so far are reported, so that a node without a bound on its work
// cannot take a shared machine's memory). The node's models folder,
// configuration and log live in a temporary folder. Run it in a private
// network namespace (tests/e2e/in_netns.sh) so that the node reaches
// nothing beyond this machine.
//
// For a soak (bench/claim_soak.sh runs one under an address-space limit):
//   --sample-seconds N  every N s one line: units answered, errors, the
//                       node's VmSize, RSS and threads, and from its /status
//                       the results kept in its outbox and a claim pause
//   --ocr-every-ms N    a light relay load beside the claims: one /ocr
//                       request of a test page at a time, N ms apart
//   --faults LIST       the server away for a while, e.g.
//                       "down@60+45,hang@200+60": from second 60 for 45 s
//                       every call is answered 503 ("down"), or held without
//                       an answer ("hang", 503 once the window is over)
//   --drain-seconds N   after the run no more work is handed out, and the
//                       node gets up to N s to answer every unit it claimed
//                       before it is stopped
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/files.h"
#include "common/json.h"
#include "http/http_client.h"
#include "support/fake_lumora.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/thread_census.h"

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

double runSecondsAll(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The process's user and system CPU time in seconds (/proc/<pid>/stat).
double cpuSecondsOf(int pid) {
  auto stat = corvel::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  const std::string s(stat->begin(), stat->end());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> f;
  std::string w;
  for (char c : s.substr(close + 2)) {
    if (c == ' ') {
      f.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (f.size() < 13) return -1;
  // utime and stime are the 14th and 15th fields (the state is the 3rd).
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The node's threads by nice value (/proc/<pid>/task/*/stat, the 19th
// field), with the main thread's (the HTTP server's with --service) apart.
struct threadNices {
  std::map<long, int> byNice;
  long mainNice = 0;
};
threadNices nicesOf(int pid) {
  threadNices out;
  for (const auto& [tid, f] : testsupport::threadStatFields("/proc/" + std::to_string(pid) + "/task")) {
    if (f.size() < 17) continue;
    const long nice = std::stol(f[16]);
    out.byNice[nice] += 1;
    if (tid == pid) out.mainNice = nice;
  }
  return out;
}

// One scripted time of the server away: from `at` for `length` seconds.
struct fault {
  std::string kind;  // "down" or "hang"
  double at = 0;
  double length = 0;
};

std::vector<fault> parseFaults(const std::string& text) {
  std::vector<fault> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    const std::string one = text.substr(pos, end - pos);
    const std::size_t atSign = one.find('@');
    const std::size_t plus = one.find('+');
    if (atSign != std::string::npos && plus != std::string::npos && plus > atSign) {
      out.push_back({one.substr(0, atSign), std::stod(one.substr(atSign + 1, plus - atSign - 1)),
                     std::stod(one.substr(plus + 1))});
    }
    pos = end + 1;
  }
  return out;
}

// K threads spinning at the normal priority, each counting its iterations.
class busyLoops {
 public:
  explicit busyLoops(int k) : counts_(static_cast<std::size_t>(k)) {
    for (auto& c : counts_) c.store(0);
    for (int i = 0; i < k; ++i) {
      threads_.emplace_back([this, i] {
        std::atomic<long>& c = counts_[static_cast<std::size_t>(i)];
        volatile double x = 1.0;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int j = 0; j < 20000; ++j) x = x * 1.0000001 + 0.0000001;
          c.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  ~busyLoops() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long total() const {
    long n = 0;
    for (const auto& c : counts_) n += c.load();
    return n;
  }

 private:
  std::vector<std::atomic<long>> counts_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The answer of a server that is away, or nothing while it is there.
std::optional<FakeAnswer> awayAnswer(const std::vector<fault>& faults, double t) {
  for (const fault& f : faults) {
    if (t < f.at || t >= f.at + f.length) continue;
    FakeAnswer a = FakeAnswer::text(503, "the server is away");
    if (f.kind == "hang") a.delay = std::chrono::milliseconds(static_cast<long>((f.at + f.length - t) * 1000) + 1);
    return a;
  }
  return std::nullopt;
}

// A GET of the node's /status: the outbox's count and whether claims are
// paused, as "outbox=N paused=yes|no".
std::string statusLine(int port) {
  corvel::http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/status";
  req.timeout = 5s;
  auto res = corvel::http::send(std::move(req));
  if (!res) return "status: " + res.error().text();
  auto doc = corvel::json::parse(res->body);
  if (!doc || !doc->is_object()) return "status: unreadable";
  long outbox = 0;
  if (doc->contains("results_outbox")) outbox = (*doc)["results_outbox"].value("count", 0L);
  return fmt::format("outbox={} paused={}", outbox, doc->contains("claims_paused") ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  std::string pagesDir;
  std::vector<std::string> nodeArgs;
  int busy = 0;
  int busySeconds = 20;
  std::string lib = CORVEL_ORT_LIBRARY;
  int seconds = 120;
  long rssLimitMB = 6144;
  int sampleSeconds = 0;
  int ocrEveryMs = 0;
  int drainSeconds = 0;
  std::vector<fault> faults;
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
    else if (a == "--pages")
      pagesDir = argv[i + 1];
    else if (a == "--node-arg")
      nodeArgs.emplace_back(argv[i + 1]);
    else if (a == "--busy")
      busy = std::stoi(argv[i + 1]);
    else if (a == "--busy-seconds")
      busySeconds = std::stoi(argv[i + 1]);
    else if (a == "--sample-seconds")
      sampleSeconds = std::stoi(argv[i + 1]);
    else if (a == "--ocr-every-ms")
      ocrEveryMs = std::stoi(argv[i + 1]);
    else if (a == "--faults")
      faults = parseFaults(argv[i + 1]);
    else if (a == "--drain-seconds")
      drainSeconds = std::stoi(argv[i + 1]);
  }
  if (binary.empty()) {
    std::fprintf(stderr, "usage: claim_load --binary <node program> [--seconds N] [--lib <libonnxruntime.so>]\n");
    return 2;
  }

  std::vector<fs::path> pageFiles;
  if (pagesDir.empty()) {
    for (const char* p : {"p1_panels.png", "p2_weak.jpg", "p3_turned.png", "p4_lone.png"})
      pageFiles.push_back(kPages / p);
  } else {
    for (const auto& e : fs::directory_iterator(pagesDir)) {
      const std::string ext = e.path().extension().string();
      if (ext == ".png" || ext == ".jpg") pageFiles.push_back(e.path());
    }
    std::sort(pageFiles.begin(), pageFiles.end());
  }
  std::vector<std::string> pages;
  for (const fs::path& p : pageFiles) {
    auto bytes = corvel::readFile(p);
    if (!bytes) {
      std::fprintf(stderr, "cannot read %s: %s\n", p.c_str(), bytes.error().text().c_str());
      return 1;
    }
    pages.push_back(corvel::base64StdEncode(*bytes));
  }

  FakeLumora fake;
  std::mutex mu;
  std::set<std::string> claimed;
  std::map<std::string, int> posts;  // work id -> result posts
  std::map<std::string, int> kinds;  // first answer of each unit, by kind
  std::atomic<long> next{0};
  // Seconds since the run began (0 before), and whether work is still handed out.
  std::atomic<long> startNs{0};
  std::atomic<bool> handingOut{true};
  auto runTime = [&] {
    const long s0 = startNs.load();
    if (s0 == 0) return -1.0;
    return std::chrono::duration<double>(clock_type::now().time_since_epoch()).count() - s0 / 1e9;
  };
  std::atomic<long> awayAnswers{0};
  auto away = [&]() -> std::optional<FakeAnswer> {
    auto a = awayAnswer(faults, runTime());
    if (a) ++awayAnswers;
    return a;
  };
  fake.respond("/api/node/heartbeat", [&](const testsupport::FakeRequest&) {
    if (auto a = away()) return *a;
    return FakeAnswer::json(FakeLumora::ocrHeartbeatAnswer());
  });
  fake.respond("/api/node/claim", [&](const testsupport::FakeRequest&) {
    if (auto a = away()) return *a;
    if (!handingOut) {
      FakeAnswer none = FakeAnswer::noContent();
      none.delay = 1s;
      return none;
    }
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
    if (auto a = away()) return *a;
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
  // The owner's programs alone first.
  std::unique_ptr<busyLoops> loops;
  double aloneRate = 0;
  if (busy > 0) {
    loops = std::make_unique<busyLoops>(busy);
    std::this_thread::sleep_for(1s);
    const long n0 = loops->total();
    std::this_thread::sleep_for(std::chrono::seconds(busySeconds));
    aloneRate = static_cast<double>(loops->total() - n0) / busySeconds;
  }

  const int port = testsupport::freePort();
  std::vector<std::string> args{binary,     "--service",
                                "--addr",   "127.0.0.1:" + std::to_string(port),
                                "--config", (home.path() / "node.config").string(),
                                "--server", fake.baseUrl(),
                                "--token",  fake.token(),
                                "--models", models.string(),
                                "--lib",    lib};
  args.insert(args.end(), nodeArgs.begin(), nodeArgs.end());
  testsupport::ChildProcess node(args, {{"HOME", home.str()}, {"XDG_DATA_HOME", std::nullopt}});
  if (!node.waitForStderr("listening on", 30s)) {
    std::fprintf(stderr, "the node did not start:\n%s\n", node.err().c_str());
    return 1;
  }

  std::printf("node at http://127.0.0.1:%d/ (log: %s)\n", port, (home.path() / "corvel.log").c_str());
  std::fflush(stdout);
  const auto start = clock_type::now();
  const long busyAtStart = loops ? loops->total() : 0;
  startNs = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
  const auto end = start + std::chrono::seconds(seconds);
  long peakThreads = 0;
  long peakRssKiB = 0;
  long peakVmKiB = 0;
  long peakInFlight = 0;
  threadNices mostLowered;  // the sample with the most threads below nice 0
  double limitHitAt = -1;
  // The node's CPU time and the loops' count from its first answer on, when
  // the engine is built and the backlog runs.
  double cpuAtFirst = -1;
  long busyAtFirst = 0;
  clock_type::time_point firstSeen{};
  std::size_t answeredAtFirst = 0;

  // A light relay load beside the claims: one page at a time.
  std::atomic<long> ocrOk{0}, ocrFailed{0};
  std::jthread relayLoad;
  if (ocrEveryMs > 0) {
    relayLoad = std::jthread([&, port](std::stop_token st) {
      for (std::size_t n = 0; !st.stop_requested(); ++n) {
        corvel::http::Request req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/ocr";
        req.body = R"({"image_base64":")" + pages[n % pages.size()] + R"("})";
        req.timeout = 120s;
        auto res = corvel::http::send(std::move(req));
        const bool read = res && res->status == 200 && res->body.find("\"error\"") == std::string::npos;
        ++(read ? ocrOk : ocrFailed);
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        cv.wait_for(lk, st, std::chrono::milliseconds(ocrEveryMs), [] { return false; });
      }
    });
  }

  auto sample = [&](double t) {
    std::size_t answered = 0;
    int errors = 0;
    {
      std::lock_guard lk(mu);
      answered = posts.size();
      for (const auto& [kind, n] : kinds) errors += kind == "regions" ? 0 : n;
    }
    std::printf("t=%6.0fs answered=%zu errors=%d VmSize=%ld MB RSS=%ld MB threads=%ld ocr=%ld/%ld %s\n", t, answered,
                errors, testsupport::procStatusValue(node.pid(), "VmSize").value_or(-1) / 1024,
                testsupport::procStatusValue(node.pid(), "VmRSS").value_or(-1) / 1024,
                testsupport::procStatusValue(node.pid(), "Threads").value_or(-1), ocrOk.load(),
                ocrOk.load() + ocrFailed.load(), statusLine(port).c_str());
    std::fflush(stdout);
  };
  auto nextSample = start;
  auto watch = [&]() -> bool {  // false when the run must end
    {
      std::lock_guard lk(mu);
      if (cpuAtFirst < 0 && !posts.empty()) {
        cpuAtFirst = cpuSecondsOf(node.pid());
        busyAtFirst = loops ? loops->total() : 0;
        firstSeen = clock_type::now();
        answeredAtFirst = posts.size();
      }
    }
    peakThreads = std::max(peakThreads, testsupport::procStatusValue(node.pid(), "Threads").value_or(-1));
    {
      threadNices n = nicesOf(node.pid());
      auto lowered = [](const threadNices& t) {
        int k = 0;
        for (const auto& [nice, count] : t.byNice) k += nice > 0 ? count : 0;
        return k;
      };
      if (lowered(n) > lowered(mostLowered)) mostLowered = n;
    }
    peakRssKiB = std::max(peakRssKiB, testsupport::procStatusValue(node.pid(), "VmHWM").value_or(-1));
    peakVmKiB = std::max(peakVmKiB, testsupport::procStatusValue(node.pid(), "VmPeak").value_or(-1));
    {
      std::lock_guard lk(mu);
      peakInFlight = std::max(peakInFlight, static_cast<long>(claimed.size()) - static_cast<long>(posts.size()));
    }
    if (sampleSeconds > 0 && clock_type::now() >= nextSample) {
      sample(std::chrono::duration<double>(clock_type::now() - start).count());
      nextSample += std::chrono::seconds(sampleSeconds);
    }
    if (testsupport::procStatusValue(node.pid(), "VmRSS").value_or(0) > rssLimitMB * 1024) {
      limitHitAt = std::chrono::duration<double>(clock_type::now() - start).count();
      return false;
    }
    return true;
  };
  while (clock_type::now() < end) {
    if (!watch()) break;
    if (node.wait(200ms)) {
      std::fprintf(stderr, "the node ended early:\n%s\n", node.err().c_str());
      return 1;
    }
  }
  // No more work: the node answers what it claimed, from its outbox too.
  handingOut = false;
  const auto drainEnd = clock_type::now() + std::chrono::seconds(drainSeconds);
  while (limitHitAt < 0 && clock_type::now() < drainEnd) {
    std::size_t open = 0;
    {
      std::lock_guard lk(mu);
      for (const auto& id : claimed) open += posts.contains(id) ? 0 : 1;
    }
    if (open == 0) break;
    if (!watch()) break;
    if (node.wait(200ms)) {
      std::fprintf(stderr, "the node ended early:\n%s\n", node.err().c_str());
      return 1;
    }
  }
  if (relayLoad.joinable()) {
    relayLoad.request_stop();
    relayLoad.join();
  }
  if (sampleSeconds > 0) sample(std::chrono::duration<double>(clock_type::now() - start).count());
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
  const double cpuAtStop = cpuSecondsOf(node.pid());
  const long busyAtStop = loops ? loops->total() : 0;
  loops.reset();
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
  if (cpuAtFirst >= 0) {
    const double steady = std::chrono::duration<double>(stopAt - firstSeen).count();
    const double units = static_cast<double>(answeredAtStop - answeredAtFirst);
    const double cpu = cpuAtStop - cpuAtFirst;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::printf(
        "from the first answer on: %.1f s, %.0f units, %.3f units/s, %.2f CPU-s per unit, %.2f of %ld cores busy "
        "(%.0f %%)\n",
        steady, units, units / steady, units > 0 ? cpu / units : 0.0, cpu / steady, cores,
        100.0 * cpu / steady / static_cast<double>(cores));
    if (busy > 0) {
      const double besideRate = static_cast<double>(busyAtStop - busyAtFirst) / steady;
      std::printf("busy loops: %d, rate alone %.0f/s, beside the node's backlog %.0f/s, ratio %.3f\n", busy, aloneRate,
                  besideRate, besideRate / aloneRate);
    }
  }
  if (busy > 0) {
    const double besideRate = static_cast<double>(busyAtStop - busyAtStart) / runSecondsAll(start, stopAt);
    std::printf("busy loops over the whole run (engine build included): beside the node %.0f/s, ratio %.3f\n",
                besideRate, besideRate / aloneRate);
  }
  std::printf("answers by kind:\n");
  for (const auto& [kind, n] : kinds) std::printf("  %6d  %s\n", n, kind.c_str());
  std::printf("units never answered: %zu, answered more than once: %zu\n", unanswered, twice);
  std::printf("peak units claimed and not yet answered: %ld\n", peakInFlight);
  std::printf("threads by nice value (the sample with the most lowered ones): main thread nice %ld;",
              mostLowered.mainNice);
  for (const auto& [nice, count] : mostLowered.byNice) std::printf(" nice %ld: %d", nice, count);
  std::printf("\n");
  std::printf(
      "peak threads: %ld (sampled every 200 ms), peak RSS: %.0f MB (VmHWM before the stop), peak VmSize: %.0f MB\n",
      peakThreads, peakRssKiB / 1024.0, peakVmKiB / 1024.0);
  if (ocrEveryMs > 0) std::printf("relay /ocr pages read: %ld of %ld\n", ocrOk.load(), ocrOk.load() + ocrFailed.load());
  if (!faults.empty()) std::printf("answers given while the server was away: %ld\n", awayAnswers.load());
  std::printf("stop: exit %s after %.2f s\n", code ? std::to_string(*code).c_str() : "none (killed)", stopSeconds);
  const std::string log = node.err();
  for (const char* needle :
       {"work still in flight", "still running at the stop", "result post failed", "kept to be posted again",
        "taken by the server", "dropped", "claims paused", "could not start", "claim failed"}) {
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

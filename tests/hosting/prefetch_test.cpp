#include "hosting/prefetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modelfiles/assets.h"
#include "modelfiles/catalog.h"
#include "ocr/embed_image.h"
#include "ocr/embed_text.h"
#include "ocr/outline.h"
#include "support/eventually.h"
#include "support/fake_lumora.h"
#include "support/temp_dir.h"

namespace hosting {
namespace {

namespace fs = std::filesystem;
using Tasks = std::vector<std::string>;

// Fake presence tests and downloads: which tasks have files, which fetches
// fail, and a gate that holds every fetch until it is opened.
class fakeModels {
 public:
  std::set<std::string> present;
  std::map<std::string, int> failuresLeft;  // fetches of the task that fail first
  std::set<std::string> off;                // the switched-off tasks

  prefetchDeps deps() {
    prefetchDeps d;
    d.disabledTasks = [this] {
      std::lock_guard lk(mu_);
      return Tasks(off.begin(), off.end());
    };
    d.present = [this](const fs::path&, const std::string& task) {
      std::lock_guard lk(mu_);
      looked_.push_back(task);
      return present.contains(task);
    };
    d.ensure = [this](const fs::path& dir, const std::string& task,
                      const corvel::http::CancelToken*) -> corvel::Status {
      std::unique_lock lk(mu_);
      fetched_.push_back(task);
      dirs_.insert(dir.string());
      cv_.wait(lk, [&] { return open_; });
      if (failuresLeft[task] > 0) {
        --failuresLeft[task];
        return corvel::fail("connection refused");
      }
      present.insert(task);
      return corvel::ok();
    };
    d.log = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      log_.emplace_back(line);
    };
    return d;
  }
  void hold() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  Tasks fetched() const {
    std::lock_guard lk(mu_);
    return fetched_;
  }
  Tasks looked() const {
    std::lock_guard lk(mu_);
    return looked_;
  }
  Tasks log() const {
    std::lock_guard lk(mu_);
    return log_;
  }
  std::set<std::string> dirs() const {
    std::lock_guard lk(mu_);
    return dirs_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  Tasks fetched_, looked_, log_;
  std::set<std::string> dirs_;
};

bool idle(const modelPrefetch& p) {
  return testsupport::eventually([&] { return !p.running(); });
}

const std::string kFetching = "models: outline is enabled for this machine \xE2\x80\x94 fetching its model";

TEST(Prefetch, SortsTheListIntoPresentOffAndNeeded) {
  struct Case {
    const char* what;
    Tasks tasks;
    std::set<std::string> present, off;
    Tasks fetched;
    std::set<std::string> done;
  };
  const Case cases[] = {
      {"missing files are fetched in order",
       {"embed_text", "outline"},
       {},
       {},
       {"embed_text", "outline"},
       {"embed_text", "outline"}},
      {"present files are noted, not fetched", {"ocr", "outline"}, {"ocr"}, {}, {"outline"}, {"ocr", "outline"}},
      {"a switched-off task is neither fetched nor noted", {"ocr", "embed"}, {}, {"embed"}, {"ocr"}, {"ocr"}},
      {"a switched-off task that is present is not noted", {"embed"}, {"embed"}, {"embed"}, {}, {}},
      {"the switch compares names exactly", {"embed"}, {}, {"EMBED"}, {"embed"}, {"embed"}},
      {"every task present: no pass", {"ocr", "outline"}, {"ocr", "outline"}, {}, {}, {"ocr", "outline"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakeModels m;
    m.present = c.present;
    m.off = c.off;
    modelPrefetch p(m.deps());
    p.prefetchModels("/models", c.tasks);
    ASSERT_TRUE(idle(p));
    EXPECT_EQ(m.fetched(), c.fetched);
    EXPECT_EQ(p.done(), c.done);
    if (c.fetched.empty()) {
      EXPECT_TRUE(m.log().empty());
    }
  }
}

TEST(Prefetch, ATaskOfNoKnownKindIsPresentWithoutFetching) {
  // The real presence test, on an empty folder.
  testsupport::TempDir dir;
  EXPECT_TRUE(taskAssetsPresent(dir.path(), "translate"));
  EXPECT_TRUE(ensureTaskAssets(dir.path(), "translate").has_value());
  EXPECT_FALSE(taskAssetsPresent(dir.path(), "outline"));
  EXPECT_FALSE(taskAssetsPresent(dir.path(), "embed_text"));

  prefetchDeps d;
  d.ensure = [](const fs::path&, const std::string& task, const corvel::http::CancelToken*) -> corvel::Status {
    ADD_FAILURE() << "fetched " << task;
    return corvel::ok();
  };
  modelPrefetch p(std::move(d));
  p.prefetchModels(dir.path(), {"translate"});
  EXPECT_FALSE(p.running());
  EXPECT_EQ(p.done(), (std::set<std::string>{"translate"}));
}

// The real presence test looks at each task's own files: a folder holding
// the files of one task makes that task present and no other.
TEST(Prefetch, EachTaskIsPresentByItsOwnFiles) {
  const std::map<std::string, const std::vector<ocr::assetSpec>*> files = {
      {"embed", &ocr::embedAssets()}, {"outline", &ocr::samAssets()}, {"embed_text", &ocr::embedTextAssets()}};
  for (const auto& [holder, specs] : files) {
    SCOPED_TRACE("files of " + holder);
    testsupport::TempDir dir;
    for (const auto& a : *specs) {
      fs::create_directories((dir.path() / a.rel).parent_path());
      testsupport::writeAll(dir.path() / a.rel, "x");
    }
    for (const auto& [task, unused] : files) EXPECT_EQ(taskAssetsPresent(dir.path(), task), task == holder) << task;
  }
}

TEST(Prefetch, LogsEachFetchAndItsOutcome) {
  fakeModels m;
  m.failuresLeft["embed"] = 1;
  modelPrefetch p(m.deps());
  p.prefetchModels("/srv/models", {"embed", "outline"});
  ASSERT_TRUE(idle(p));
  EXPECT_EQ(m.log(), (Tasks{"models: embed is enabled for this machine \xE2\x80\x94 fetching its model",
                            "models: fetching the embed model failed (will retry): connection refused", kFetching,
                            "models: outline model ready"}));
  EXPECT_EQ(m.dirs(), (std::set<std::string>{"/srv/models"}));
  // The failed task stays out of the record; the other one is in.
  EXPECT_EQ(p.done(), (std::set<std::string>{"outline"}));
}

TEST(Prefetch, OnePassAtATime) {
  fakeModels m;
  m.hold();
  modelPrefetch p(m.deps());
  p.prefetchModels("/models", {"outline"});
  ASSERT_TRUE(testsupport::eventually([&] { return m.fetched() == Tasks{"outline"}; }));
  EXPECT_TRUE(p.running());
  const Tasks lookedBefore = m.looked();
  // While the pass runs, nothing is looked at, not even a task of no pass.
  p.prefetchModels("/models", {"embed_text", "outline"});
  p.prefetchModels("/models", {"embed"});
  EXPECT_EQ(m.looked(), lookedBefore);
  EXPECT_TRUE(p.done().empty());
  m.release();
  ASSERT_TRUE(idle(p));
  EXPECT_EQ(m.fetched(), Tasks{"outline"});
  EXPECT_EQ(p.done(), (std::set<std::string>{"outline"}));
  // The next call after the pass sees the task that was turned away.
  p.prefetchModels("/models", {"embed_text", "outline"});
  ASSERT_TRUE(idle(p));
  EXPECT_EQ(m.fetched(), (Tasks{"outline", "embed_text"}));
}

TEST(Prefetch, AFailedFetchIsRetriedByTheNextCallOnly) {
  fakeModels m;
  m.failuresLeft["outline"] = 2;
  modelPrefetch p(m.deps());
  for (int call = 0; call < 4; ++call) {
    p.prefetchModels("/models", {"outline"});
    ASSERT_TRUE(idle(p));
  }
  // Two failures, one success, and then the record answers: the files are
  // not even looked at by the fourth call.
  EXPECT_EQ(m.fetched(), (Tasks{"outline", "outline", "outline"}));
  EXPECT_EQ(m.looked(), (Tasks{"outline", "outline", "outline"}));
  EXPECT_EQ(p.done(), (std::set<std::string>{"outline"}));
}

TEST(Prefetch, AForgottenTaskIsLookedAtAgain) {
  fakeModels m;
  m.present = {"outline"};
  modelPrefetch p(m.deps());
  p.prefetchModels("/models", {"outline"});
  EXPECT_EQ(p.done(), (std::set<std::string>{"outline"}));
  // The owner switches it off and deletes its files, then on again.
  m.off = {"outline"};
  m.present.clear();
  p.forget("outline");
  p.prefetchModels("/models", {"outline"});
  ASSERT_TRUE(idle(p));
  EXPECT_TRUE(m.fetched().empty());
  EXPECT_TRUE(p.done().empty());
  m.off.clear();
  p.prefetchModels("/models", {"outline"});
  ASSERT_TRUE(idle(p));
  EXPECT_EQ(m.fetched(), Tasks{"outline"});
  EXPECT_EQ(p.done(), (std::set<std::string>{"outline"}));
}

// The task switch forgets tasks from its own thread while a pass records
// the tasks it fetched: the record stays whole (run under ThreadSanitizer,
// this also shows that both sides take the prefetch lock).
TEST(Prefetch, ForgettingWhileAPassRecordsIsSafe) {
  Tasks tasks;
  for (int i = 0; i < 200; ++i) tasks.push_back("t" + std::to_string(i));
  std::atomic<int> fetches{0};
  prefetchDeps d;
  d.present = [](const fs::path&, const std::string&) { return false; };
  d.ensure = [&](const fs::path&, const std::string&, const corvel::http::CancelToken*) -> corvel::Status {
    fetches.fetch_add(1, std::memory_order_relaxed);
    return corvel::ok();
  };
  d.log = [](std::string_view) {};
  modelPrefetch p(std::move(d));
  std::atomic<bool> passDone{false};
  std::thread forgetter([&] {
    // Forgets every odd task, over and over, until the pass has ended.
    while (!passDone.load(std::memory_order_relaxed)) {
      for (std::size_t i = 1; i < tasks.size(); i += 2) p.forget(tasks[i]);
    }
    for (std::size_t i = 1; i < tasks.size(); i += 2) p.forget(tasks[i]);
  });
  p.prefetchModels("/models", tasks);
  const bool ended = idle(p);
  passDone = true;
  forgetter.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(fetches.load(), 200);
  std::set<std::string> even;
  for (std::size_t i = 0; i < tasks.size(); i += 2) even.insert(tasks[i]);
  EXPECT_EQ(p.done(), even);
}

TEST(Prefetch, EndingStopsTheDownloadInFlight) {
  // A fetch that waits for the cancellation; destruction must cancel it
  // rather than wait for a download that never ends.
  std::atomic<bool> entered{false}, cancelled{false};
  {
    prefetchDeps d;
    d.present = [](const fs::path&, const std::string&) { return false; };
    d.ensure = [&](const fs::path&, const std::string&, const corvel::http::CancelToken* cancel) -> corvel::Status {
      entered = true;
      if (cancel == nullptr) return corvel::fail("no cancellation");
      while (!cancel->canceled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancelled = true;
      return corvel::fail("canceled");
    };
    d.log = [](std::string_view) {};
    modelPrefetch p(std::move(d));
    p.prefetchModels("/models", {"outline", "embed"});
    ASSERT_TRUE(testsupport::eventually([&] { return entered.load(); }));
  }
  EXPECT_TRUE(cancelled);
}

// The OCR bundle is fetched without step reports, yet its bytes reach the
// reports handed in: the fetch must end the download it showed, or the
// status document keeps a finished download on display.
TEST(Prefetch, AnOcrFetchEndsTheDownloadItShowed) {
  testsupport::TempDir dir;
  testsupport::FakeLumora fake;
  fake.serveFile("/m/det.onnx", std::string(40000, 'd'));
  ocr::SetCatalog({{.Task = "ocr", .File = "det.onnx", .URL = fake.url("/m/det.onnx"), .Role = "det"}});
  std::mutex mu;
  Tasks events;
  auto reports = std::make_shared<const ocr::downloadReports>(ocr::downloadReports{
      .steps =
          [&](int done, int total, const std::string& name) {
            std::lock_guard lk(mu);
            events.push_back(total > done && !name.empty() ? "step: active" : "step: ended");
          },
      .bytes =
          [&](const std::string& name, std::int64_t, std::int64_t) {
            std::lock_guard lk(mu);
            if (events.empty() || events.back() != "bytes " + name) events.push_back("bytes " + name);
          },
  });
  auto st = ensureTaskAssets(dir.path(), "ocr", nullptr, reports);
  ocr::SetCatalog({});
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_TRUE(fs::exists(dir.path() / "det.onnx"));
  EXPECT_EQ(events, (Tasks{"bytes det.onnx", "step: ended"}));
}

}  // namespace
}  // namespace hosting

// The default engine's build: its order of steps, the node-state reports and
// log lines of each failure, the configuration it builds with, and the
// background thread. A successful build over real models is tested with the
// relay endpoints (tests/local/relay_test.cpp), which serve it.
#include "hosting/default_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ocr/ort_fixture.h"
#include "ocr/page_truth.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

struct engineReport {
  bool ready;
  std::string runtime;
  std::string error;
  bool operator==(const engineReport&) const = default;
};

std::ostream& operator<<(std::ostream& os, const engineReport& r) {
  return os << "{" << r.ready << ", " << r.runtime << ", " << r.error << "}";
}

// Records what initEngine reports, logs and asks for.
struct recorder {
  std::mutex mu;
  std::vector<engineReport> reports;
  std::vector<std::string> logs;
  std::vector<std::string> calls;
  std::vector<std::tuple<int, int, std::string>> progress;
  ocr::Config built;

  void call(std::string what) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(what));
  }

  // Dependencies whose steps succeed, except that the build always fails
  // (a real ocr::Engine comes only from ocr::New over real models).
  hosting::defaultEngineDeps deps() {
    hosting::defaultEngineDeps d;
    d.setEngine = [this](bool ready, std::string runtime, std::string error) {
      std::lock_guard lk(mu);
      reports.push_back({ready, std::move(runtime), std::move(error)});
    };
    d.downloads = std::make_shared<const ocr::downloadReports>(
        ocr::downloadReports{.steps = [this](int done, int total, const std::string& name) {
          std::lock_guard lk(mu);
          progress.emplace_back(done, total, name);
        }});
    d.ensureAssets = [this](const std::filesystem::path& dir,
                            const std::shared_ptr<const ocr::downloadReports>& r) -> corvel::Status {
      call("assets " + dir.string());
      // A folder that already holds the bundle reports (0, 0, "") once.
      if (r && r->steps) r->steps(0, 0, "");
      return corvel::ok();
    };
    d.resolveLib = [this](const std::filesystem::path& dir) -> corvel::Result<std::string> {
      call("lib " + dir.string());
      return std::string("/resolved/libonnxruntime.so");
    };
    d.build = [this](const ocr::Config& cfg) -> corvel::Result<std::unique_ptr<ocr::Engine>> {
      call("build");
      std::lock_guard lk(mu);
      built = cfg;
      return corvel::fail("ocr: load detector: no such file");
    };
    d.log = [this](std::string_view line) {
      std::lock_guard lk(mu);
      logs.emplace_back(line);
    };
    return d;
  }
};

TEST(DefaultEngine, RuntimeNameIsTheProviderOrCpu) {
  EXPECT_EQ(hosting::runtimeName(""), "cpu");
  EXPECT_EQ(hosting::runtimeName("cuda"), "cuda");
  EXPECT_EQ(hosting::runtimeName("DirectML"), "DirectML");
}

TEST(DefaultEngine, EachFailingStepReportsAndLogsItsOwnForm) {
  struct row {
    const char* name;
    int failAt;  // 0 assets, 1 library, 2 build
    std::string ep;
    std::vector<std::string> calls;
    std::string log;
    engineReport last;
  };
  const std::vector<row> rows = {
      {"assets",
       0,
       "",
       {"assets /m"},
       "model bootstrap failed (ocr: download a.onnx: HTTP 404) — OCR is off until the engine is built again (tried "
       "again by itself); pairing/connect unaffected",
       {false, "cpu", "model bootstrap failed: ocr: download a.onnx: HTTP 404"}},
      {"library",
       1,
       "cuda",
       {"assets /m", "lib /m"},
       "onnxruntime runtime (HTTP 503 fetching x.tgz) — OCR is off until the engine is built again (tried again by "
       "itself); pairing/connect unaffected",
       {false, "cuda", "onnxruntime: HTTP 503 fetching x.tgz"}},
      {"build",
       2,
       "",
       {"assets /m", "lib /m", "build"},
       "engine init failed (ocr: load detector: no such file) — OCR is off until the engine is built again (tried "
       "again by itself); pairing/connect unaffected",
       {false, "cpu", "ocr: load detector: no such file"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    recorder rec;
    auto deps = rec.deps();
    if (r.failAt == 0) {
      deps.ensureAssets = [&](const std::filesystem::path& dir,
                              const std::shared_ptr<const ocr::downloadReports>&) -> corvel::Status {
        rec.call("assets " + dir.string());
        return corvel::fail("ocr: download a.onnx: HTTP 404");
      };
    }
    if (r.failAt == 1) {
      deps.resolveLib = [&](const std::filesystem::path& dir) -> corvel::Result<std::string> {
        rec.call("lib " + dir.string());
        return corvel::fail("HTTP 503 fetching x.tgz");
      };
    }
    hosting::defaultEngine slot;
    hosting::initEngine(slot, "/m", "", r.ep, deps);

    EXPECT_EQ(slot.get(), nullptr);
    EXPECT_EQ(rec.calls, r.calls);
    EXPECT_EQ(rec.logs, std::vector<std::string>{r.log});
    const std::vector<engineReport> want = {{false, hosting::runtimeName(r.ep), ""}, r.last};
    EXPECT_EQ(rec.reports, want);
    // The slot keeps the same text for the relay.
    EXPECT_EQ(slot.failure(), r.last.error);
  }
}

TEST(DefaultEngine, BuildsWithTheChosenLibraryAndTheProviderUnchanged) {
  recorder rec;
  hosting::defaultEngine slot;
  hosting::initEngine(slot, "/models", "/opt/cuda12/libonnxruntime.so.1", "", rec.deps());
  // A chosen library is used as it is: the resolver is not asked.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"assets /models", "build"}));
  EXPECT_EQ(rec.built.ModelsDir, "/models");
  EXPECT_EQ(rec.built.SharedLibPath, "/opt/cuda12/libonnxruntime.so.1");
  // Empty stays empty (the CPU provider) even under a GPU library; the
  // report still says "cpu".
  EXPECT_EQ(rec.built.ExecutionProvider, "");
  EXPECT_EQ(rec.built.GPUDeviceID, 0);
  EXPECT_EQ(rec.built.RecFile, "");
  EXPECT_EQ(rec.built.DetFile, "");
  EXPECT_EQ(rec.built.GPUMemLimitMB, 0);
  EXPECT_EQ(rec.built.GPUTotalMB, 0);
  EXPECT_EQ(rec.reports.front(), (engineReport{false, "cpu", ""}));

  recorder rec2;
  hosting::initEngine(slot, "/models", "", "cuda", rec2.deps());
  EXPECT_EQ(rec2.built.SharedLibPath, "/resolved/libonnxruntime.so");
  EXPECT_EQ(rec2.built.ExecutionProvider, "cuda");
}

TEST(DefaultEngine, ModelProgressReachesTheNodeStateHook) {
  recorder rec;
  hosting::defaultEngine slot;
  auto deps = rec.deps();
  hosting::initEngine(slot, "/models", "/lib.so", "", deps);
  EXPECT_EQ(rec.progress, (std::vector<std::tuple<int, int, std::string>>{{0, 0, ""}}));
  // The engine's own later downloads (its lazily loaded tasks) report there
  // too.
  EXPECT_EQ(rec.built.downloads, deps.downloads);
  EXPECT_NE(rec.built.downloads, nullptr);
}

TEST(DefaultEngine, NoResolverMeansTheLibraryStepFails) {
  recorder rec;
  auto deps = rec.deps();
  deps.resolveLib = nullptr;
  hosting::defaultEngine slot;
  hosting::initEngine(slot, "/models", "", "", deps);
  ASSERT_EQ(rec.reports.size(), 2u);
  EXPECT_EQ(rec.reports[1].error.rfind("onnxruntime: ", 0), 0u) << rec.reports[1].error;
  EXPECT_EQ(rec.calls, std::vector<std::string>{"assets /models"});
}

// The real builder over the real runtime: a models folder without the model
// files fails the build, and the failure is reported with the engine's text.
TEST(DefaultEngine, RealBuildOverAnEmptyFolderFails) {
  testsupport::TempDir dir;
  recorder rec;
  auto deps = rec.deps();
  deps.build = nullptr;  // ocr::New
  hosting::defaultEngine slot;
  hosting::initEngine(slot, dir.path(), CORVEL_ORT_LIBRARY, "", deps);
  EXPECT_EQ(slot.get(), nullptr);
  ASSERT_EQ(rec.reports.size(), 2u);
  EXPECT_FALSE(rec.reports[1].ready);
  EXPECT_NE(rec.reports[1].error, "");
  ASSERT_EQ(rec.logs.size(), 1u);
  EXPECT_EQ(rec.logs[0],
            "engine init failed (" + rec.reports[1].error +
                ") — OCR is off until the engine is built again (tried again by itself); pairing/connect unaffected");
}

TEST(DefaultEngine, BackgroundThreadReportsAndSurvivesAThrowingStep) {
  recorder rec;
  auto slot = std::make_shared<hosting::defaultEngine>();
  { hosting::defaultEngineBuilder b(slot, "/models", "/lib.so", "", rec.deps()); }
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"assets /models", "build"}));
  ASSERT_EQ(rec.reports.size(), 2u);
  EXPECT_EQ(rec.reports[1].error, "ocr: load detector: no such file");

  recorder rec2;
  auto deps = rec2.deps();
  deps.build = [](const ocr::Config&) -> corvel::Result<std::unique_ptr<ocr::Engine>> {
    throw std::runtime_error("boom");
  };
  { hosting::defaultEngineBuilder b(slot, "/models", "/lib.so", "", deps); }
  EXPECT_EQ(slot->get(), nullptr);
  ASSERT_EQ(rec2.reports.size(), 2u);
  EXPECT_EQ(rec2.reports[1], (engineReport{false, "cpu", "boom"}));
  EXPECT_EQ(rec2.logs, std::vector<std::string>{"engine init failed (boom) — OCR is off until the engine is built "
                                                "again (tried again by itself); pairing/connect unaffected"});
}

// After a failed build the builder waits out its pause, growing it up to
// the cap; a notice that the files are present cuts the pause short.
TEST(DefaultEngineBuilder, AFailedBuildIsTriedAgainAfterAGrowingPauseOrAtOnceWhenTheFilesArrive) {
  recorder rec;
  auto slot = std::make_shared<hosting::defaultEngine>();
  auto builds = [&] {
    std::lock_guard lk(rec.mu);
    return std::count(rec.calls.begin(), rec.calls.end(), std::string("build"));
  };
  auto logged = [&](const std::string& line) {
    std::lock_guard lk(rec.mu);
    return std::count(rec.logs.begin(), rec.logs.end(), line);
  };
  {
    hosting::defaultEngineBuilder b(
        slot, "/models", "/lib.so", "", rec.deps(),
        {.retryAfter = std::chrono::milliseconds(10), .retryMax = std::chrono::milliseconds(40)});
    ASSERT_TRUE(testsupport::eventually([&] { return builds() >= 5; }));
  }
  EXPECT_EQ(logged("default engine: building again (after 10ms)"), 1);
  EXPECT_EQ(logged("default engine: building again (after 20ms)"), 1);
  EXPECT_GE(logged("default engine: building again (after 40ms)"), 2);
  EXPECT_EQ(logged("default engine: building again (after 80ms)"), 0);

  // With a pause far longer than the test, only the notice starts a build.
  recorder rec2;
  {
    hosting::defaultEngineBuilder b(slot, "/models", "/lib.so", "", rec2.deps(),
                                    {.retryAfter = std::chrono::hours(1), .retryMax = std::chrono::hours(1)});
    ASSERT_TRUE(testsupport::eventually([&] {
      std::lock_guard lk(rec2.mu);
      return rec2.reports.size() == 2;
    }));
    b.filesPresent();
    ASSERT_TRUE(testsupport::eventually([&] {
      std::lock_guard lk(rec2.mu);
      return rec2.reports.size() == 4;
    }));
  }
  std::lock_guard lk(rec2.mu);
  EXPECT_EQ(rec2.calls, (std::vector<std::string>{"assets /models", "build", "assets /models", "build"}));
  EXPECT_EQ(rec2.logs.at(1), "default engine: building again (the model files are present)");
  EXPECT_EQ(rec2.reports[2], (engineReport{false, "cpu", ""}));
  EXPECT_EQ(slot->get(), nullptr);
}

// A build asked for because the files are present does not count as a
// waited-out pause: the pause after it is still the one before it, and
// only the next pause that runs out doubles it.
TEST(DefaultEngineBuilder, ARebuildForPresentFilesDoesNotDoubleThePause) {
  recorder rec;
  auto slot = std::make_shared<hosting::defaultEngine>();
  auto afters = [&] {
    std::lock_guard lk(rec.mu);
    std::vector<std::string> out;
    for (const auto& l : rec.logs) {
      if (l.starts_with("default engine: building again")) out.push_back(l);
    }
    return out;
  };
  {
    hosting::defaultEngineBuilder b(
        slot, "/models", "/lib.so", "", rec.deps(),
        {.retryAfter = std::chrono::milliseconds(300), .retryMax = std::chrono::seconds(10)});
    // The first build has failed; the files arrive well inside its pause.
    ASSERT_TRUE(testsupport::eventually([&] {
      std::lock_guard lk(rec.mu);
      return rec.reports.size() == 2;
    }));
    b.filesPresent();
    ASSERT_TRUE(testsupport::eventually([&] { return afters().size() >= 3; }));
  }
  const std::vector<std::string> lines = afters();
  EXPECT_EQ(lines[0], "default engine: building again (the model files are present)");
  EXPECT_EQ(lines[1], "default engine: building again (after 300ms)");
  EXPECT_EQ(lines[2], "default engine: building again (after 600ms)");
}

// The real builder: a models folder missing the recogniser fails the build;
// once the file is back and the builder hears of it, the engine is built
// and published, and nothing is built after that.
TEST(DefaultEngineBuilder, TheEngineComesBackOnceItsFileIsBackAndIsThenKept) {
  ASSERT_TRUE(ocrtest::haveFixtureModels());
  testsupport::TempDir dir;
  namespace fs = std::filesystem;
  ocrtest::placeModel(ocrtest::kPageDetectors / "p1_panels.detector.onnx", dir.path() / "detector.onnx");
  for (const char* m : {"PP-OCRv6_det_small.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
    ocrtest::placeModel(ocrtest::kFixtureModels / m, dir.path() / m);
  }
  recorder rec;
  auto deps = rec.deps();
  deps.build = nullptr;  // ocr::New
  auto slot = std::make_shared<hosting::defaultEngine>();
  hosting::defaultEngineBuilder b(slot, dir.path(), CORVEL_ORT_LIBRARY, "", deps,
                                  {.retryAfter = std::chrono::hours(1), .retryMax = std::chrono::hours(1)});
  auto reports = [&] {
    std::lock_guard lk(rec.mu);
    return rec.reports;
  };
  ASSERT_TRUE(testsupport::eventually([&] { return reports().size() == 2; }));
  EXPECT_FALSE(reports()[1].ready);
  EXPECT_EQ(slot->get(), nullptr);

  ocrtest::placeModel(ocrtest::kFixtureModels / "PP-OCRv6_rec_medium.onnx", dir.path() / "PP-OCRv6_rec_medium.onnx");
  b.filesPresent();
  ASSERT_TRUE(testsupport::eventually([&] { return slot->get() != nullptr; }));
  ASSERT_TRUE(testsupport::eventually([&] { return reports().size() == 4; }));
  EXPECT_EQ(reports()[3], (engineReport{true, "cpu", ""}));
  const std::shared_ptr<ocr::Engine> first = slot->get();

  // Published: a later notice builds nothing, and the engine stays.
  b.filesPresent();
  b.filesPresent();
  EXPECT_EQ(reports().size(), 4u);
  EXPECT_EQ(slot->get(), first);
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(std::count(rec.logs.begin(), rec.logs.end(), std::string("OCR engine ready")), 1);
}

TEST(DefaultEngine, NothingIsPublishedForANullEngine) {
  hosting::defaultEngine slot;
  EXPECT_FALSE(slot.publish(nullptr));
  EXPECT_EQ(slot.get(), nullptr);
}

}  // namespace

#include "hosting/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hosting/factory_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using hostingtest::cpuDevice;
using hostingtest::factoryHarness;
using hostingtest::gpuDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Lets a held loader go when the test leaves, before the factory (declared
// earlier) joins its loads.
struct letGoAtEnd {
  hostingtest::fakeLoader& l;
  ~letGoAtEnd() { l.letGo(); }
};

// Waits (up to a minute) until the device engine is in state `s`.
bool waitState(const hosting::deviceEngine& de, hosting::engineState s) {
  for (int i = 0; i < 60000 && de.state() != s; ++i) std::this_thread::sleep_for(1ms);
  return de.state() == s;
}

TEST(EngineFactory, DeviceKeysProvidersAndDeviceIDs) {
  factoryHarness h;
  auto f = h.make({gpuDevice(0), gpuDevice(1, "directml"), cpuDevice()});
  struct tc {
    std::string kind;
    std::int64_t index;
    std::string key, ep;
    std::int64_t devID;
  };
  for (const tc& c : std::vector<tc>{
           {"gpu", 0, "gpu:0", "cuda", 0},
           {"gpu", 1, "gpu:1", "directml", 1},
           {"gpu", 3, "gpu:3", "cpu", 0},  // no GPU 3 on this machine
           {"cpu", 0, "cpu:0", "cpu", 0},
           {"cpu", 1, "cpu:1", "cpu", 0},  // the index does not pick a GPU
           {"npu", 2, "npu:2", "cpu", 0},  // an unknown kind gets a CPU engine of its own
           {"GPU", 0, "GPU:0", "cpu", 0},  // only exactly "gpu" looks for a GPU
       }) {
    SCOPED_TRACE(c.kind + ":" + std::to_string(c.index));
    auto de = f->device(c.kind, c.index);
    EXPECT_EQ(de->key(), c.key);
    EXPECT_EQ(de->ep(), c.ep);
    EXPECT_EQ(de->devID(), c.devID);
    EXPECT_EQ(de->state(), hosting::engineState::cold);
    EXPECT_EQ(f->device(c.kind, c.index), de) << "one device engine per key";
  }
  EXPECT_EQ(f->states().size(), 7u);
  EXPECT_THAT(h.loader.configs(), IsEmpty()) << "nothing loads before a unit arrives";
}

TEST(EngineFactory, TwoAcquiresWhileColdStartOneLoadAndShareTheEngine) {
  factoryHarness h;
  auto f = h.make({gpuDevice(0), cpuDevice()});
  letGoAtEnd guard{h.loader};
  auto de = f->device("gpu", 0);
  h.loader.hold();

  auto first = std::async(std::launch::async, [&] { return de->acquire(f->modelsDir(), f->lib()); });
  ASSERT_TRUE(h.loader.waitBuilds(1));
  EXPECT_EQ(de->state(), hosting::engineState::loading);
  EXPECT_THAT(f->states(), ElementsAre(Pair("gpu:0", "loading")));
  auto second = std::async(std::launch::async, [&] { return de->acquire(f->modelsDir(), f->lib()); });
  // Give the second caller time to find the engine loading (the outcome
  // does not depend on it).
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  h.loader.letGo();

  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(&a->engine(), &b->engine());
  EXPECT_EQ(h.loader.configs().size(), 1u) << "exactly one load";
  EXPECT_EQ(de->inFlight(), 2);
  EXPECT_THAT(f->states(), ElementsAre(Pair("gpu:0", "ready")));
  EXPECT_THAT(f->resident(), ElementsAre(Pair("gpu:0", true)));
  ASSERT_TRUE(h.log.waitFor("engine gpu:0 — warmed in "));
  EXPECT_EQ(h.log.count("engine gpu:0 — warmed in "), 1);
  EXPECT_EQ(h.log.count(" (unloads after 5m0s idle)"), 1);

  a->release();
  a->release();  // a second end of the same use changes nothing
  EXPECT_EQ(de->inFlight(), 1);
  { auto moved = std::move(*b); }
  EXPECT_EQ(de->inFlight(), 0);
}

TEST(EngineFactory, LoadPassesTheConfigurationAndLogsItsTime) {
  factoryHarness h;
  auto f = h.make({gpuDevice(0), gpuDevice(1)}, "/opt/runtime/cuda12/libonnxruntime.so");
  auto lease = f->device("gpu", 1)->acquire(f->modelsDir(), f->lib());
  ASSERT_TRUE(lease) << lease.error().text();
  auto cfgs = h.loader.configs();
  ASSERT_EQ(cfgs.size(), 1u);
  ocr::Config want;
  want.ModelsDir = "/models";
  want.SharedLibPath = "/opt/runtime/cuda12/libonnxruntime.so";
  want.ExecutionProvider = "cuda";
  want.GPUDeviceID = 1;
  EXPECT_EQ(cfgs[0], want);
  EXPECT_EQ(h.loader.resolves(), 0) << "a chosen library is used as it is";
  EXPECT_EQ(h.loader.ensures(), 1);
  // The fake clock did not move during the load.
  EXPECT_TRUE(h.log.waitFor("engine gpu:1 — warmed in "));
  EXPECT_EQ(h.log.count("engine gpu:1 — warmed in 0s (unloads after 5m0s idle)"), 1)
      << ::testing::PrintToString(h.log.all());
}

TEST(EngineFactory, LoadStepsFailWithTheirPrefixes) {
  struct tc {
    std::string name;
    std::string lib;
    std::string ensureErr, resolveErr;
    std::string wantErr;  // "" : the load succeeds
    std::string wantLib;
    int wantResolves;
    std::size_t wantBuilds;
  };
  for (const tc& c : std::vector<tc>{
           {"bundle", "", "ocr: download PP-OCRv6_det_small.onnx: HTTP 404", "",
            "model bootstrap: ocr: download PP-OCRv6_det_small.onnx: HTTP 404", "", 0, 0},
           {"runtime", "", "", "onnxruntime download: HTTP 503 fetching x",
            "onnxruntime runtime: onnxruntime download: HTTP 503 fetching x", "", 1, 0},
           {"resolved", "", "", "", "", "/resolved/runtime/cpu/libonnxruntime.so", 1, 1},
           {"chosen", "/chosen/libonnxruntime.so.1.26.0", "", "resolver must not be asked", "",
            "/chosen/libonnxruntime.so.1.26.0", 0, 1},
       }) {
    SCOPED_TRACE(c.name);
    factoryHarness h;
    if (!c.ensureErr.empty()) h.loader.failEnsure(c.ensureErr);
    if (!c.resolveErr.empty()) h.loader.failResolve(c.resolveErr);
    auto f = h.make({cpuDevice()}, c.lib);
    auto de = f->device("cpu", 0);
    auto lease = de->acquire(f->modelsDir(), f->lib());
    EXPECT_EQ(h.loader.resolves(), c.wantResolves);
    ASSERT_EQ(h.loader.configs().size(), c.wantBuilds);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(lease) << lease.error().text();
      EXPECT_EQ(h.loader.configs()[0].SharedLibPath, c.wantLib);
      EXPECT_EQ(de->lastError(), "");
      continue;
    }
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().text(), "engine cpu:0 unavailable: " + c.wantErr);
    EXPECT_EQ(de->state(), hosting::engineState::failed);
    EXPECT_EQ(de->lastError(), c.wantErr);
    EXPECT_EQ(h.log.count("engine cpu:0 — init failed (" + c.wantErr + ")"), 1);
  }
}

TEST(EngineFactory, FailedLoadIsAnsweredAtOnceForTwoMinutesThenRetried) {
  factoryHarness h;
  h.loader.failBuild("cuda", "no CUDA");
  h.loader.failBuild("cpu", "ocr: load detector: no such file");
  auto f = h.make({gpuDevice(0), cpuDevice()});
  auto de = f->device("gpu", 0);

  const std::string want = "engine gpu:0 unavailable: ocr: load detector: no such file";
  auto first = de->acquire(f->modelsDir(), f->lib());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), want) << "the CPU retry's error, not the CUDA one";
  EXPECT_EQ(h.log.count("engine gpu:0 — GPU unavailable (no CUDA); running on CPU"), 1);
  EXPECT_EQ(h.log.count("engine gpu:0 — init failed (ocr: load detector: no such file)"), 1);
  EXPECT_EQ(de->ep(), "cuda");
  EXPECT_EQ(h.loader.configs().size(), 2u);
  EXPECT_THAT(f->states(), ElementsAre(Pair("gpu:0", "failed")));
  EXPECT_THAT(f->resident(), ElementsAre(Pair("gpu:0", false)));

  h.clock.advance(119s);
  auto held = de->acquire(f->modelsDir(), f->lib());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(), want);
  EXPECT_EQ(h.loader.configs().size(), 2u) << "no new load within two minutes";

  h.loader.clearBuildFailures();
  h.clock.advance(1s);
  auto retried = de->acquire(f->modelsDir(), f->lib());
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(h.loader.configs().size(), 3u) << "a new load after two minutes";
  EXPECT_EQ(de->lastError(), "") << "a successful load empties the error";
  EXPECT_EQ(de->state(), hosting::engineState::ready);
}

TEST(EngineFactory, CallerWaitingForALoadThatFailsGetsItsError) {
  factoryHarness h;
  h.loader.failBuild("cpu", "boom");
  auto f = h.make({cpuDevice()});
  letGoAtEnd guard{h.loader};
  auto de = f->device("cpu", 0);
  h.loader.hold();
  auto starter = std::async(std::launch::async, [&] { return de->acquire(f->modelsDir(), f->lib()); });
  ASSERT_TRUE(h.loader.waitBuilds(1));
  auto waiter = std::async(std::launch::async, [&] { return de->acquire(f->modelsDir(), f->lib()); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  h.loader.letGo();
  for (auto* fut : {&starter, &waiter}) {
    auto r = fut->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "engine cpu:0 unavailable: boom");
  }
  EXPECT_EQ(h.loader.configs().size(), 1u);
}

TEST(EngineFactory, CpuDeviceFailureIsNotRetried) {
  factoryHarness h;
  h.loader.failBuild("cpu", "bad model");
  auto f = h.make({cpuDevice()});
  auto r = f->device("cpu", 0)->acquire(f->modelsDir(), f->lib());
  ASSERT_FALSE(r);
  EXPECT_EQ(h.loader.configs().size(), 1u);
  EXPECT_EQ(h.log.count("GPU unavailable"), 0);
}

TEST(EngineFactory, CudaFailureRunsOnTheCpuAndKeepsTheProvider) {
  factoryHarness h;
  h.loader.failBuild("cuda", "CUDA driver version is insufficient");
  auto f = h.make({gpuDevice(0), gpuDevice(1)}, "/rt/libonnxruntime.so");
  auto de = f->device("gpu", 1);
  auto lease = de->acquire(f->modelsDir(), f->lib());
  ASSERT_TRUE(lease) << lease.error().text();
  auto cfgs = h.loader.configs();
  ASSERT_EQ(cfgs.size(), 2u);
  EXPECT_EQ(cfgs[0].ExecutionProvider, "cuda");
  EXPECT_EQ(cfgs[0].GPUDeviceID, 1);
  EXPECT_EQ(cfgs[1].ExecutionProvider, "cpu");
  EXPECT_EQ(cfgs[1].GPUDeviceID, 0);
  EXPECT_EQ(cfgs[1].SharedLibPath, "/rt/libonnxruntime.so");
  EXPECT_EQ(cfgs[1].ModelsDir, "/models");
  EXPECT_EQ(h.log.count("engine gpu:1 — GPU unavailable (CUDA driver version is insufficient); running on CPU"), 1);
  EXPECT_EQ(de->ep(), "cuda");
  EXPECT_THAT(f->states(), ElementsAre(Pair("gpu:1", "ready")));
}

TEST(EngineFactory, NotReadyWithinTheWaitLimitIsStillWarming) {
  factoryHarness h;
  auto f = h.make({gpuDevice(0)});
  letGoAtEnd guard{h.loader};
  auto de = f->device("gpu", 0);
  h.loader.hold();
  auto waiting = std::async(std::launch::async, [&] { return de->acquire(f->modelsDir(), f->lib()); });
  ASSERT_TRUE(h.loader.waitBuilds(1));
  h.clock.advance(120s);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "exactly two minutes is not past the limit";
  h.clock.advance(1s);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "engine gpu:0 still warming after 2m0s");
  EXPECT_EQ(de->state(), hosting::engineState::loading) << "the load goes on";

  h.loader.letGo();
  ASSERT_TRUE(waitState(*de, hosting::engineState::ready));
  auto later = de->acquire(f->modelsDir(), f->lib());
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(h.loader.configs().size(), 1u);
}

TEST(EngineFactory, SweepUnloadsOnlyIdleEnginesWithNothingInFlight) {
  factoryHarness h;
  auto f = h.make({gpuDevice(0), cpuDevice()});
  auto de = f->device("gpu", 0);
  auto lease = de->acquire(f->modelsDir(), f->lib());
  ASSERT_TRUE(lease);

  h.clock.advance(24h);
  f->sweepOnce();
  EXPECT_EQ(de->state(), hosting::engineState::ready) << "a unit in flight keeps the engine, however long it runs";

  lease->release();
  h.clock.advance(300s);
  f->sweepOnce();
  EXPECT_EQ(de->state(), hosting::engineState::ready) << "exactly five minutes is not idle enough";
  EXPECT_EQ(h.loader.script->closes, 0);

  h.clock.advance(1s);
  f->sweepOnce();
  EXPECT_EQ(de->state(), hosting::engineState::cold);
  EXPECT_EQ(h.loader.script->closes, 1);
  EXPECT_EQ(h.log.count("engine gpu:0 — idle 5m0s, unloaded (memory freed)"), 1);
  EXPECT_THAT(f->resident(), ElementsAre(Pair("gpu:0", false)));
  f->sweepOnce();
  EXPECT_EQ(h.loader.script->closes, 1) << "a cold engine is left alone";

  // The next unit loads it again.
  auto again = de->acquire(f->modelsDir(), f->lib());
  ASSERT_TRUE(again);
  EXPECT_EQ(h.loader.configs().size(), 2u);
}

TEST(EngineFactory, IdleTimeCountsFromTheLastAcquireOrRelease) {
  factoryHarness h;
  auto f = h.make({cpuDevice()});
  auto de = f->device("cpu", 0);
  ASSERT_TRUE(de->acquire(f->modelsDir(), f->lib()));  // released at once
  h.clock.advance(200s);
  ASSERT_TRUE(de->acquire(f->modelsDir(), f->lib()));
  h.clock.advance(200s);
  f->sweepOnce();
  EXPECT_EQ(de->state(), hosting::engineState::ready);
  h.clock.advance(101s);
  f->sweepOnce();
  EXPECT_EQ(de->state(), hosting::engineState::cold);
}

TEST(EngineFactory, SweepThreadUnloadsAndStopsWithTheFactory) {
  factoryHarness h;
  auto s = h.settings();
  s.sweepEvery = 2ms;
  auto f = h.make({gpuDevice(0)}, "", s);
  auto de = f->device("gpu", 0);
  ASSERT_TRUE(de->acquire(f->modelsDir(), f->lib()));
  h.clock.advance(301s);
  ASSERT_TRUE(waitState(*de, hosting::engineState::cold)) << "the sweep thread never unloaded the engine";
  ASSERT_TRUE(h.log.waitFor("unloaded"));
  EXPECT_EQ(h.log.count("engine gpu:0 — idle 5m0s, unloaded (memory freed)"), 1);

  f->stopSweep();
  f->stopSweep();
  ASSERT_TRUE(de->acquire(f->modelsDir(), f->lib()));
  h.clock.advance(301s);
  f->startSweep();  // a stopped sweep does not start again
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(de->state(), hosting::engineState::ready);
}

TEST(EngineFactory, DestructionEndsASweepThatIsWaiting) {
  factoryHarness h;
  auto s = h.settings();
  s.sweepEvery = 24h;
  auto f = h.make({cpuDevice()}, "", s);
  auto gone = std::async(std::launch::async, [f = std::move(f)]() mutable { f.reset(); });
  EXPECT_EQ(gone.wait_for(60s), std::future_status::ready) << "the sweep thread did not stop";
}

TEST(EngineFactory, CapabilitiesFollowModelFilesAndLocalSwitches) {
  struct tc {
    std::string name;
    bool embed, outline, embedText;
    std::vector<std::string> disabled;
    std::vector<std::string> want;
  };
  for (const tc& c : std::vector<tc>{
           {"only ocr", false, false, false, {}, {"ocr"}},
           {"all present", true, true, true, {}, {"ocr", "embed", "outline", "embed_text"}},
           {"text only", false, false, true, {}, {"ocr", "embed_text"}},
           {"ocr switched off", true, true, true, {"ocr"}, {"embed", "outline", "embed_text"}},
           {"all switched off", true, true, true, {"embed_text", "ocr", "outline", "embed"}, {}},
           {"case matters", true, false, false, {"OCR", "Embed"}, {"ocr", "embed"}},
           {"absent task switched off", false, false, false, {"outline"}, {"ocr"}},
       }) {
    SCOPED_TRACE(c.name);
    factoryHarness h;
    h.disabled = c.disabled;
    auto d = h.deps();
    d.present = [&](const std::filesystem::path& p, std::string_view task) {
      if (task == "embed") return p == "/models" && c.embed;
      if (task == "outline") return c.outline;
      return task == "embed_text" && c.embedText;
    };
    auto f = hosting::newEngineFactory("/models", "", {cpuDevice()}, std::move(d), h.settings());
    EXPECT_EQ(f->capabilities(), c.want);
  }
}

TEST(EngineFactory, CapabilitiesWithoutSourcesOfferOcr) {
  hosting::factoryDeps d;
  auto f = hosting::newEngineFactory("/models", "", {}, std::move(d));
  EXPECT_THAT(f->capabilities(), ElementsAre("ocr"));
}

TEST(EngineFactory, WithoutLocallyDisabledKeepsOrder) {
  const std::vector<std::string> tasks{"ocr", "embed", "outline"};
  EXPECT_EQ(hosting::withoutLocallyDisabled(tasks, {}), tasks);
  EXPECT_THAT(hosting::withoutLocallyDisabled(tasks, {"embed", "nope"}), ElementsAre("ocr", "outline"));
  EXPECT_THAT(hosting::withoutLocallyDisabled({}, {"ocr"}), IsEmpty());
}

TEST(EngineFactory, ReportsStatesResidencyAndLoadedSets) {
  factoryHarness h;
  auto f = h.make({gpuDevice(0), cpuDevice()});
  EXPECT_THAT(f->states(), IsEmpty());
  EXPECT_THAT(f->resident(), IsEmpty());
  EXPECT_EQ(f->residentTasks(), hosting::residentTaskSet{});

  // gpu:0 ready with the outline sessions, cpu:0 failed, npu:0 cold.
  {
    std::lock_guard lk(h.loader.script->mu);
    h.loader.script->sets.outline = true;
    h.loader.script->files = {"/models/det.onnx", "/models/rec.onnx"};
  }
  ASSERT_TRUE(f->device("gpu", 0)->acquire(f->modelsDir(), f->lib()));
  h.loader.failBuild("cpu", "broken");
  ASSERT_FALSE(f->device("cpu", 0)->acquire(f->modelsDir(), f->lib()));
  f->device("npu", 0);

  EXPECT_THAT(f->states(),
              UnorderedElementsAre(Pair("gpu:0", "ready"), Pair("cpu:0", "failed"), Pair("npu:0", "cold")));
  EXPECT_THAT(f->resident(), UnorderedElementsAre(Pair("gpu:0", true), Pair("cpu:0", false), Pair("npu:0", false)));
  EXPECT_EQ(f->residentTasks(), (hosting::residentTaskSet{"ocr", "outline"}));
  // Only the ready engine holds files (the failed and cold ones, built from
  // the same script, hold none).
  EXPECT_THAT(f->filesInUse(), ElementsAre("/models/det.onnx", "/models/rec.onnx"));

  h.clock.advance(301s);
  f->sweepOnce();
  EXPECT_EQ(f->residentTasks(), hosting::residentTaskSet{}) << "an unloaded engine holds no sets";
  EXPECT_THAT(f->filesInUse(), IsEmpty()) << "nor files";
}

TEST(EngineFactory, LoaderFaultCountsAsAFailedLoad) {
  factoryHarness h;
  auto d = h.deps();
  d.loader.build = [](const ocr::Config&) -> corvel::Result<std::unique_ptr<hosting::engineOps>> {
    throw std::runtime_error("out of memory");
  };
  auto f = hosting::newEngineFactory("/models", "/lib.so", {cpuDevice()}, std::move(d), h.settings());
  auto r = f->device("cpu", 0)->acquire(f->modelsDir(), f->lib());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "engine cpu:0 unavailable: engine load stopped by a fault: out of memory");
}

// With the real ONNX Runtime CPU build, enabling CUDA fails; the factory logs
// the runtime's own error and builds the engine on the CPU instead.
TEST(EngineFactory, RealRuntimeFallsBackFromCuda) {
  const std::string lib = CORVEL_ORT_LIBRARY;
  std::error_code ec;
  ASSERT_TRUE(std::filesystem::exists(lib, ec))
      << "ONNX Runtime library missing at " << lib << ": run scripts/bootstrap.sh";
  testsupport::TempDir empty;
#ifdef CORVEL_OCR_FIXTURE_MODELS
  const std::string models = CORVEL_OCR_FIXTURE_MODELS;
#else
  const std::string models = empty.str();  // no model files: the CPU attempt fails on the first one
#endif
  hostingtest::logLines log;
  hosting::factoryDeps d;
  d.loader.build = hosting::buildOcrEngine;  // the bundle is not fetched: nothing may leave this machine
  d.log = log.fn();
  hosting::factorySettings s;
  s.sweepEvery = 1h;
  auto f = hosting::newEngineFactory(models, lib, {gpuDevice(0), cpuDevice()}, std::move(d), s);
  auto de = f->device("gpu", 0);
  auto lease = de->acquire(f->modelsDir(), f->lib());

  ASSERT_EQ(log.count("engine gpu:0 — GPU unavailable ("), 1) << ::testing::PrintToString(log.all());
  EXPECT_EQ(log.count("); running on CPU"), 1);
  EXPECT_EQ(de->ep(), "cuda");
#ifdef CORVEL_OCR_FIXTURE_MODELS
  ASSERT_TRUE(lease) << lease.error().text();
  EXPECT_THAT(f->states(), ElementsAre(Pair("gpu:0", "ready")));
  // The real engine names the files its sessions were opened from.
  const std::filesystem::path dir = models;
  EXPECT_THAT(f->filesInUse(),
              ElementsAre(dir / "detector.onnx", dir / "PP-OCRv6_det_small.onnx", dir / "PP-OCRv6_rec_medium.onnx",
                          dir / "ch_ppocr_mobile_v2.0_cls_mobile.onnx"));
#else
  ASSERT_FALSE(lease);
  EXPECT_THAT(lease.error().text(), ::testing::StartsWith("engine gpu:0 unavailable: ocr: load detector: "));
  EXPECT_EQ(log.count("engine gpu:0 — init failed (ocr: load detector: "), 1);
  // The CUDA error is only in the log line, never the engine's error.
  const std::string cudaLine = log.all().front();
  EXPECT_THAT(cudaLine, HasSubstr("(ocr: enable cuda execution provider: "));
  EXPECT_EQ(de->lastError().find("CUDA"), std::string::npos) << de->lastError();
#endif
}

}  // namespace

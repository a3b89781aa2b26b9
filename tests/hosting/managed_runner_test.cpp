/*
 * Tests the runner a factory hands out for one device, which sends OCR, Outline, EmbedImage and
 * EmbedText to that device's shared engine. factoryHarness supplies a scripted fake engine
 * (h.loader.script): its fields set what each operation returns and record the inputs it received.
 * loader.configs() records one entry per engine load, and h.clock drives the factory's idle sweep.
 * Each operation claims the engine, raising inFlight, and gives it back even on an error or an
 * exception. Further tests cover thread priority, the GPU-only rule for image embedding, refusals
 * that leave the engine cold, and engines shared between runners.
 */
#include "hosting/managed_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hosting/engine_ops.h"
#include "hosting/factory_fixture.h"
#include "platform/thread_priority.h"
#include "support/ocr_region.h"

namespace {

using namespace std::chrono_literals;
using hostingtest::cpuDevice;
using hostingtest::factoryHarness;
using hostingtest::gpuDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A reference dynamic_cast throws std::bad_cast when the runner is of another type, so a wrong
// factory result fails the test instead of being read as a managedRunner.
const hosting::managedRunner& managed(const std::shared_ptr<const hosting::ocrRunner>& r) {
  return dynamic_cast<const hosting::managedRunner&>(*r);
}

// Every region gets the same box, score and kind, so ElementsAre comparisons tell regions apart
// only by their text and their order.
models::OCRRegion line(std::string text) {
  return testsupport::ocrLine(std::move(text), {0.1, 0.2, 0.3, 0.05}, 0.9, 0, "bubble");
}

TEST(ManagedRunner, OperationsReachTheEngineAndReturnItsResultsUnchanged) {
  factoryHarness h;
  auto& s = *h.loader.script;
  s.ocr = std::vector<models::OCRRegion>{line("HELLO"), line("THERE")};
  s.outline = std::vector<hosting::polygonPoint>{{0.25, 0.5}, {0.375, 0.5}, {0.3, 0.5625}};
  s.embedImage = std::vector<float>{0.5f, -1.25f};
  s.embedText = std::vector<float>{0.125f};
  // The CPU device is listed but never used, so the single load counted at the end also shows that
  // an unused device never loads an engine.
  auto f = h.make({gpuDevice(0), cpuDevice()});
  auto runner = f->runnerFor("gpu", 0);
  const auto& de = *managed(runner).device();

  // The true argument reaches the script as s.rtl, and the image bytes arrive unchanged as
  // s.image.
  auto regions = runner->OCR("page-bytes", true);
  ASSERT_TRUE(regions) << regions.error().text();
  EXPECT_THAT(*regions, ElementsAre(line("HELLO"), line("THERE")));
  EXPECT_EQ(s.image, "page-bytes");
  EXPECT_TRUE(s.rtl);
  EXPECT_EQ(de.inFlight(), 0);

  auto poly = runner->Outline("outline-page", {0.1, 0.2, 0.3, 0.4});
  ASSERT_TRUE(poly) << poly.error().text();
  EXPECT_EQ(*poly, (std::vector<hosting::polygonPoint>{{0.25, 0.5}, {0.375, 0.5}, {0.3, 0.5625}}));
  EXPECT_EQ(s.image, "outline-page");
  EXPECT_EQ(s.box, (std::array<double, 4>{0.1, 0.2, 0.3, 0.4}));

  auto img = runner->EmbedImage("cover");
  ASSERT_TRUE(img) << img.error().text();
  EXPECT_THAT(*img, ElementsAre(0.5f, -1.25f));
  EXPECT_EQ(s.image, "cover");

  // Only the token ids reach the engine (s.ids); the raw-text argument is accepted and not passed
  // on.
  auto txt = runner->EmbedText({151643, 9707, 42}, "raw text that is never used");
  ASSERT_TRUE(txt) << txt.error().text();
  EXPECT_THAT(*txt, ElementsAre(0.125f));
  EXPECT_THAT(s.ids, ElementsAre(151643, 9707, 42));

  // One script call per operation: four operations give four calls, with no retries or extra runs.
  EXPECT_EQ(s.calls, 4);
  EXPECT_EQ(de.inFlight(), 0) << "every operation gave the engine back";
  EXPECT_EQ(de.state(), hosting::engineState::ready);
  EXPECT_EQ(h.loader.configs().size(), 1u) << "one load serves every operation";
}

// Claimed work runs below the owner's programs: every operation lowers its
// calling thread (a unit's own thread) to the factory's work priority, read
// back from the system, and the engine is built for that priority and the
// factory's runs at once. At the normal priority no thread changes.
TEST(ManagedRunner, OperationsRunAtTheWorkPriority) {
#ifdef _WIN32
  // The low-priority text that platform::currentThreadPriorityText reports on each platform.
  const std::string low = "priority -1";
#else
  const std::string low = "nice 19";
#endif
  // Read on the test's own thread before any run, so the normal case expects the priority to be
  // left exactly as found.
  const std::string normal = platform::currentThreadPriorityText().value_or("?");
  struct tc {
    platform::threadPriority priority;
    std::string want;
  };
  for (const tc& c : {tc{platform::threadPriority::low, low}, tc{platform::threadPriority::normal, normal}}) {
    SCOPED_TRACE(platform::priorityWord(c.priority));
    factoryHarness h;
    auto& s = *h.loader.script;
    std::string seen;
    // The during hook runs inside the engine operation on the calling thread, so it records the
    // priority that the operation set on that thread.
    s.during = [&] { seen = platform::currentThreadPriorityText().value_or("failed"); };
    hosting::factorySettings fs = h.settings();
    fs.workPriority = c.priority;
    fs.concurrentRuns = 3;
    fs.downloads = std::make_shared<const ocr::downloadReports>();
    auto f = h.make({cpuDevice()}, "", fs);
    auto runner = f->runnerFor("cpu", 0);
    // Run on a separate thread so that lowering its priority cannot touch the test thread, which
    // is checked after the loop.
    std::thread unit([&] { ASSERT_TRUE(runner->OCR("page", false)); });
    unit.join();
    EXPECT_EQ(seen, c.want);
    ASSERT_EQ(h.loader.configs().size(), 1u);
    EXPECT_EQ(h.loader.configs()[0].RunPriority, c.priority);
    EXPECT_EQ(h.loader.configs()[0].ConcurrentRuns, 3);
    // shared_ptr equality compares pointers, so the engine must receive the same downloads object,
    // not a copy.
    EXPECT_EQ(h.loader.configs()[0].downloads, fs.downloads) << "the engine's downloads report where start-up says";
  }
  EXPECT_EQ(platform::currentThreadPriorityText().value_or("?"), normal) << "the test's own thread was changed";
}

TEST(ManagedRunner, EngineErrorsAreReturnedAndTheEngineIsGivenBack) {
  factoryHarness h;
  auto& s = *h.loader.script;
  // Each std::unexpected makes the matching operation return that error, so the loop below can
  // compare error texts one to one.
  s.ocr = std::unexpected(corvel::Error("image: unknown format"));
  s.outline = std::unexpected(corvel::Error("ocr: outline: decoder failed"));
  s.embedImage = std::unexpected(corvel::Error("embed: got 12 dims, want 4096"));
  s.embedText = std::unexpected(corvel::Error("embed_text: model missing"));
  auto f = h.make({gpuDevice(0)});
  auto runner = f->runnerFor("gpu", 0);
  const auto& de = *managed(runner).device();

  struct tc {
    std::string name;
    std::function<corvel::Status()> run;
    std::string want;
  };
  // Turns any operation's Result into a Status: ok on a value, otherwise the error passed on by
  // corvel::propagate, so every case can be checked the same way.
  auto status = [](const auto& r) -> corvel::Status {
    if (r) return corvel::ok();
    return corvel::propagate(r);
  };
  for (const tc& c : std::vector<tc>{
           {"ocr", [&] { return status(runner->OCR("not an image", false)); }, "image: unknown format"},
           {"outline",
            [&] {
              return status(runner->Outline("x", {0, 0, 1, 1}));
            },
            "ocr: outline: decoder failed"},
           {"embed", [&] { return status(runner->EmbedImage("x")); }, "embed: got 12 dims, want 4096"},
           {"embed_text", [&] { return status(runner->EmbedText({1}, "")); }, "embed_text: model missing"},
       }) {
    SCOPED_TRACE(c.name);
    auto st = c.run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(de.inFlight(), 0);
    EXPECT_EQ(de.state(), hosting::engineState::ready) << "a failed operation leaves the engine loaded";
  }
}

TEST(ManagedRunner, EngineIsGivenBackWhenAnOperationEndsInAFault) {
  factoryHarness h;
  // Every script call throws, so both operations leave through the exception; an inFlight of 0
  // afterwards shows the engine is given back during unwinding.
  h.loader.script->during = [] { throw std::runtime_error("fault in a model run"); };
  auto f = h.make({cpuDevice()});
  auto runner = f->runnerFor("cpu", 0);
  EXPECT_THROW((void)runner->OCR("page", false), std::runtime_error);
  EXPECT_THROW((void)runner->Outline("page", {0, 0, 1, 1}), std::runtime_error);
  EXPECT_EQ(managed(runner).device()->inFlight(), 0);
}

TEST(ManagedRunner, EmbedImageNeedsAGpuProvider) {
  struct tc {
    std::vector<models::AIMachineDevice> devs;
    std::string kind;
    std::int64_t index;
    std::string wantErr;  // "": runs
  };
  // gpu:3 is not among the devices and is reported as running on cpu; directml is refused; the
  // default GPU provider and coreml are accepted.
  for (const tc& c : std::vector<tc>{
           {{cpuDevice()}, "cpu", 0, "embed needs a GPU device — node cpu:0 runs on cpu"},
           {{gpuDevice(0)}, "gpu", 3, "embed needs a GPU device — node gpu:3 runs on cpu"},
           {{gpuDevice(0, "directml")}, "gpu", 0, "embed needs a GPU device — node gpu:0 runs on directml"},
           {{gpuDevice(0)}, "gpu", 0, ""},
           {{gpuDevice(1, "coreml")}, "gpu", 1, ""},
       }) {
    SCOPED_TRACE(c.kind + ":" + std::to_string(c.index));
    factoryHarness h;
    auto f = h.make(c.devs);
    auto runner = f->runnerFor(c.kind, c.index);
    auto r = runner->EmbedImage("img");
    if (c.wantErr.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.wantErr);
    // The provider check comes before any engine load: nothing is in configs and the device stays
    // cold.
    EXPECT_THAT(h.loader.configs(), IsEmpty()) << "the refusal does not load the engine";
    EXPECT_EQ(managed(runner).device()->state(), hosting::engineState::cold);
  }
}

TEST(ManagedRunner, EmbedImageRunsOnAGpuEngineThatFellBackToTheCpu) {
  factoryHarness h;
  // The CUDA build fails, so the engine is built for cpu instead; EmbedImage still runs because
  // the check looks at the device, not at the engine's provider.
  h.loader.failBuild("cuda", "no CUDA here");
  auto f = h.make({gpuDevice(0)});
  auto r = f->runnerFor("gpu", 0)->EmbedImage("img");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(h.loader.configs().back().ExecutionProvider, "cpu");
}

TEST(ManagedRunner, EmbedTextWithoutTokenIDsFailsWithoutTouchingTheEngine) {
  factoryHarness h;
  // Every cpu build fails, so any attempt to load the engine would fail; the first call shows the
  // id check happens before any load.
  h.loader.failBuild("cpu", "broken");
  auto f = h.make({cpuDevice()});
  auto runner = f->runnerFor("cpu", 0);
  const std::string want = "embed_text: no token ids in the unit — an older Lumora sent raw text";

  auto cold = runner->EmbedText({}, "some text");
  ASSERT_FALSE(cold);
  EXPECT_EQ(cold.error().text(), want);
  EXPECT_THAT(h.loader.configs(), IsEmpty()) << "a cold engine stays cold";

  // This OCR call tries a load, which fails and leaves the engine failed; the next EmbedText still
  // reports the missing token ids instead of the load failure.
  ASSERT_FALSE(runner->OCR("page", false));  // the engine is now failed
  auto failed = runner->EmbedText({}, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), want) << "the precondition comes before the engine's state";
}

TEST(ManagedRunner, AcquireErrorsPassThroughUnchanged) {
  factoryHarness h;
  h.loader.failBuild("cpu", "ocr: load recognizer: file missing");
  auto f = h.make({cpuDevice()});
  auto runner = f->runnerFor("cpu", 0);
  auto r = runner->OCR("page", false);
  ASSERT_FALSE(r);
  // The build error is kept word for word behind the device prefix, and no script call runs after
  // a failed acquire.
  EXPECT_EQ(r.error().text(), "engine cpu:0 unavailable: ocr: load recognizer: file missing");
  EXPECT_EQ(h.loader.script->calls, 0);
}

TEST(ManagedRunner, RunnersOfOneDeviceShareItsEngine) {
  factoryHarness h;
  auto f = h.make({gpuDevice(0), cpuDevice()});
  auto a = f->runnerFor("gpu", 0);
  // Asking twice for gpu:0 yields runners over the same device object, so they share one engine
  // and one in-flight count.
  auto b = f->runnerFor("gpu", 0);
  auto c = f->runnerFor("cpu", 0);
  EXPECT_EQ(managed(a).device(), managed(b).device());
  EXPECT_NE(managed(a).device(), managed(c).device());
  ASSERT_TRUE(a->OCR("p", false));
  ASSERT_TRUE(b->OCR("p", false));
  EXPECT_EQ(h.loader.configs().size(), 1u) << "the second runner did not load a second engine";
  ASSERT_TRUE(c->OCR("p", false));
  EXPECT_EQ(h.loader.configs().size(), 2u);
}

TEST(ManagedRunner, ConcurrentUnitsAreCountedInFlight) {
  factoryHarness h;
  constexpr int kUnits = 6;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  // A barrier: each unit counts itself in and then blocks inside the engine until the test sets
  // open, so all six are in flight at once.
  h.loader.script->during = [&] {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  };
  auto f = h.make({gpuDevice(0)});
  auto runner = f->runnerFor("gpu", 0);
  const auto& de = *managed(runner).device();

  std::vector<std::future<bool>> units;
  for (int i = 0; i < kUnits; ++i) {
    units.push_back(std::async(std::launch::async, [&, i] {
      // Even units run OCR and odd units run EmbedImage, so two kinds of operation hold the engine
      // together.
      return i % 2 == 0 ? runner->OCR("page", false).has_value() : runner->EmbedImage("img").has_value();
    }));
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return inside == kUnits; }));
  }
  EXPECT_EQ(de.inFlight(), kUnits);
  // An hour of idle time would make the sweep a candidate for unloading the engine, but the six
  // claims in flight keep it ready.
  h.clock.advance(1h);
  f->sweepOnce();
  EXPECT_EQ(de.state(), hosting::engineState::ready) << "units in flight keep the engine loaded";
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  // get() joins every unit; the engine's one load served all of them, and inFlight returns to 0.
  for (auto& u : units) EXPECT_TRUE(u.get());
  EXPECT_EQ(de.inFlight(), 0);
  EXPECT_EQ(h.loader.configs().size(), 1u);
}

TEST(ManagedRunner, EngineOpMissingNamesTheOperation) {
  auto e = hosting::engineOpMissing("page OCR");
  EXPECT_EQ(e.text(), "ocr: page OCR is not built into this engine yet");
  // The error carries the errEngineOpMissing tag; a plain Error with identical text does not, so
  // is() tests the tag, not the text.
  EXPECT_TRUE(e.is(hosting::errEngineOpMissing));
  EXPECT_FALSE(corvel::Error("ocr: page OCR is not built into this engine yet").is(hosting::errEngineOpMissing));
}

}  // namespace

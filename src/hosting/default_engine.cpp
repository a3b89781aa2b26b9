/*
 * Holds the process's single published inference engine and builds it. initEngine makes one
 * attempt (assets, runtime library, engine build, publish) and reports each outcome through the
 * injected callbacks. buildCaught turns exceptions into ordinary failures, and
 * defaultEngineBuilder runs attempts on its own thread until an engine is published. The slot
 * (defaultEngine) is the state that the builder thread and readers share; its lock guards the
 * engine pointer and the failure text. The builder's own mutex guards the filesPresent_ flag,
 * which wakes the retry loop early.
 */
#include "hosting/default_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/files.h"
#include "common/gotext.h"
#include "common/log.h"
#include "hosting/factory.h"

namespace hosting {

namespace {

// Appended to each failure log line, after the step's own error text.
constexpr std::string_view kDisabledTail =
    "— OCR is off until the engine is built again (tried again by itself); pairing/connect unaffected";

void logLine(const defaultEngineDeps& deps, const std::string& line) { logTo(deps.log, line); }

void report(const defaultEngineDeps& deps, bool ready, const std::string& runtime, std::string error) {
  if (deps.setEngine) deps.setEngine(ready, runtime, std::move(error));
}

// A failed build: kept in the slot for the relay and reported to the node state.
void reportFailure(defaultEngine& slot, const defaultEngineDeps& deps, const std::string& runtime,
                   const std::string& error) {
  slot.fail(error);
  report(deps, false, runtime, error);
}

}  // namespace

std::shared_ptr<ocr::Engine> defaultEngine::get() const {
  std::lock_guard lk(mu_);
  return engine_;
}

// Null or second engines are refused without touching the stored one, so the first published
// engine stays for the life of the process.
bool defaultEngine::publish(std::shared_ptr<ocr::Engine> e) {
  if (!e) return false;
  std::lock_guard lk(mu_);
  if (engine_) return false;
  engine_ = std::move(e);
  return true;
}

void defaultEngine::fail(std::string why) {
  std::lock_guard lk(mu_);
  // A failure after publish is dropped, so failure() stays empty once an engine exists.
  if (!engine_) failure_ = std::move(why);
}

std::string defaultEngine::failure() const {
  std::lock_guard lk(mu_);
  return failure_;
}

std::string runtimeName(std::string_view executionProvider) {
  return executionProvider.empty() ? std::string("cpu") : std::string(executionProvider);
}

defaultEngineDeps programDefaultEngineDeps(std::shared_ptr<ortLibResolver> libs, engineReportFn setEngine,
                                           std::shared_ptr<const ocr::downloadReports> downloads,
                                           std::int64_t concurrentRuns, std::int64_t textMapMemoryMB) {
  defaultEngineDeps d;
  d.concurrentRuns = concurrentRuns;
  d.textMapMemoryMB = textMapMemoryMB;
  d.setEngine = std::move(setEngine);
  d.downloads = std::move(downloads);
  d.ensureAssets = [](const std::filesystem::path& modelsDir,
                      const std::shared_ptr<const ocr::downloadReports>& downloads) {
    return ensureOcrAssets(modelsDir, downloads);
  };
  // Without a resolver, resolveLib stays empty, and initEngine then fails whenever no libPath was
  // given.
  if (libs) {
    // The lambda holds its own reference to the resolver, which keeps the resolver alive as long
    // as the deps.
    d.resolveLib = [libs = std::move(libs)](const std::filesystem::path& modelsDir) {
      return libs->resolve(modelsDir);
    };
  }
  return d;
}

void initEngine(defaultEngine& slot, const std::filesystem::path& modelsDir, const std::string& libPath,
                const std::string& executionProvider, const defaultEngineDeps& deps) {
  const std::string runtime = runtimeName(executionProvider);
  // Reported as not ready before any step, so while this attempt runs the node state shows a build
  // in progress with no error.
  report(deps, false, runtime, "");

  if (deps.ensureAssets) {
    if (auto st = deps.ensureAssets(modelsDir, deps.downloads); !st) {
      logLine(deps, fmt::format("model bootstrap failed ({}) {}", st.error().text(), kDisabledTail));
      reportFailure(slot, deps, runtime, "model bootstrap failed: " + st.error().text());
      return;
    }
  }

  std::string lib = libPath;
  if (lib.empty()) {
    auto resolved = deps.resolveLib ? deps.resolveLib(modelsDir)
                                    : corvel::Result<std::string>(corvel::fail("no runtime library was chosen"));
    if (!resolved) {
      logLine(deps, fmt::format("onnxruntime runtime ({}) {}", resolved.error().text(), kDisabledTail));
      reportFailure(slot, deps, runtime, "onnxruntime: " + resolved.error().text());
      return;
    }
    lib = std::move(*resolved);
  }

  ocr::Config cfg;
  cfg.ModelsDir = corvel::utf8Path(modelsDir);
  cfg.SharedLibPath = lib;
  cfg.ExecutionProvider = executionProvider;
  cfg.GPUDeviceID = 0;
  cfg.ConcurrentRuns = deps.concurrentRuns;
  cfg.downloads = deps.downloads;
  cfg.textMapMemoryMB = deps.textMapMemoryMB;
  auto built = deps.build ? deps.build(cfg) : ocr::New(cfg);
  // A successful result that holds null is treated as a failure with its own text, so publish is
  // never given null.
  if (!built || *built == nullptr) {
    const std::string text = built ? std::string("ocr: engine builder returned no engine") : built.error().text();
    logLine(deps, fmt::format("engine init failed ({}) {}", text, kDisabledTail));
    reportFailure(slot, deps, runtime, text);
    return;
  }

  // publish refuses when an engine already exists; the ready log and report still follow, since an
  // engine is published either way.
  if (!slot.publish(std::shared_ptr<ocr::Engine>(std::move(*built)))) {
    // Only one build runs per process; a second one keeps the first engine.
    logLine(deps, "default engine already published — keeping the first one");
  }
  logLine(deps, "OCR engine ready");
  report(deps, true, runtime, "");
}

namespace {

// initEngine with anything thrown reported as a failed build.
void buildCaught(defaultEngine& slot, const std::filesystem::path& modelsDir, const std::string& libPath,
                 const std::string& ep, const defaultEngineDeps& deps) {
  std::string what;
  try {
    initEngine(slot, modelsDir, libPath, ep, deps);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // Reporting runs in a separate try because logging or the report callback may throw too, and
  // nothing may escape the builder thread.
  try {
    logLine(deps, fmt::format("engine init failed ({}) {}", what, kDisabledTail));
    reportFailure(slot, deps, runtimeName(ep), what);
  } catch (...) {
    corvel::log::line("default engine: reporting a failed build failed");
  }
}

}  // namespace

// thread_ is the last member, so it starts only after every field that run() reads has been
// initialised.
defaultEngineBuilder::defaultEngineBuilder(std::shared_ptr<defaultEngine> slot, std::filesystem::path modelsDir,
                                           std::string libPath, std::string executionProvider, defaultEngineDeps deps,
                                           defaultEngineSettings settings)
    : slot_(std::move(slot)),
      modelsDir_(std::move(modelsDir)),
      libPath_(std::move(libPath)),
      ep_(std::move(executionProvider)),
      deps_(std::move(deps)),
      settings_(settings),
      thread_([this](std::stop_token stop) { run(stop); }) {}

defaultEngineBuilder::~defaultEngineBuilder() {
  if (thread_.joinable()) {
    // request_stop wakes the wait in run(); an attempt that is already running is waited for, not
    // interrupted.
    thread_.request_stop();
    thread_.join();
  }
}

void defaultEngineBuilder::filesPresent() {
  // Once an engine is published no further attempt happens, so the flag is not set.
  if (slot_->get()) return;
  {
    std::lock_guard lk(mu_);
    filesPresent_ = true;
  }
  // The notification comes after the lock is released, so the woken thread need not block on mu_.
  wake_.notify_all();
}

void defaultEngineBuilder::detach() {
  if (thread_.joinable()) thread_.detach();
}

void defaultEngineBuilder::run(std::stop_token stop) {
  buildCaught(*slot_, modelsDir_, libPath_, ep_, deps_);
  std::chrono::milliseconds pause = settings_.retryAfter;
  while (!slot_->get() && !stop.stop_requested()) {
    bool present = false;
    {
      std::unique_lock lk(mu_);
      // A notice that came during the attempt counts: the files may have
      // arrived after the attempt looked for them.
      wake_.wait_for(lk, stop, pause, [&] { return filesPresent_; });
      if (stop.stop_requested()) return;
      // The flag is reset, so one notice leads to one attempt.
      present = std::exchange(filesPresent_, false);
    }
    logLine(deps_, present ? std::string("default engine: building again (the model files are present)")
                           : fmt::format("default engine: building again (after {})", corvel::goDuration(pause)));
    // Only a wait that timed out doubles the pause. With the defaults the waits run 2, 4, 8, 16,
    // then 30 minutes and stay at 30; an early wake-up keeps the current pause.
    if (!present) pause = std::min(pause * 2, settings_.retryMax);
    buildCaught(*slot_, modelsDir_, libPath_, ep_, deps_);
  }
}

}  // namespace hosting

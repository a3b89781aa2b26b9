// The default engine: the one inference engine behind the relay endpoints
// (/ocr, /detect, /outline), through which a Lumora page in the owner's
// browser runs work on this computer directly.
//
// It is built in the background, right after start-up has chosen the
// runtime library, and published once: it is never counted, unloaded,
// replaced or rebuilt, and it alone uses the --ep option. A failed build is
// tried again (defaultEngineBuilder): at once when the model bundle's files
// are found present or have been fetched by another download, else after a
// slow, growing pause; the relay endpoints answer "not ready" meanwhile.
//
// The node state is reached only through the injected callbacks of
// defaultEngineDeps (this library does not know the node library).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "hosting/ort_lib.h"
#include "modelfiles/assets.h"
#include "ocr/config.h"
#include "ocr/engine.h"

namespace hosting {

// The published default engine. Empty until the build succeeds, then set
// once and never replaced or cleared. A reader that sees the engine sees it
// whole. The reference sits behind a small lock of its own, held only to
// copy it (libstdc++ 12's atomic shared_ptr hides its lock from the thread
// sanitizer); nothing else is ever taken while it is held.
class defaultEngine {
 public:
  // The engine, or null while none is published.
  std::shared_ptr<ocr::Engine> get() const;
  // Publishes `e` when nothing is published yet; false (and `e` not taken)
  // otherwise, or for a null engine.
  bool publish(std::shared_ptr<ocr::Engine> e);
  // Records why the build failed (the text the node state reports), for
  // the callers that find no engine; empty while building or once ready.
  void fail(std::string why);
  std::string failure() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ocr::Engine> engine_;
  std::string failure_;
};

// The runtime name that the node state reports: the execution provider when
// it is not empty, else "cpu". Only reported, never used for the build.
std::string runtimeName(std::string_view executionProvider);

// The node state's engine report: (ready, runtime name, error text).
using engineReportFn = std::function<void(bool ready, std::string runtime, std::string error)>;

// What initEngine calls. Every member may be empty.
struct defaultEngineDeps {
  // The node state's engine report. Empty: not reported.
  engineReportFn setEngine;
  // Where model downloads report (the node state's model download report),
  // handed to ensureAssets and to the engine's configuration. Null: nowhere.
  std::shared_ptr<const ocr::downloadReports> downloads;
  // Makes the OCR model bundle present and verified, reporting to
  // `downloads`. Empty: nothing to fetch.
  std::function<corvel::Status(const std::filesystem::path& modelsDir,
                               const std::shared_ptr<const ocr::downloadReports>& downloads)>
      ensureAssets;
  // The CPU runtime library, asked only when no library path was chosen.
  // Empty: that step fails.
  std::function<corvel::Result<std::string>(const std::filesystem::path& modelsDir)> resolveLib;
  // Builds the engine. Empty: ocr::New.
  std::function<corvel::Result<std::unique_ptr<ocr::Engine>>(const ocr::Config& cfg)> build;
  // One log line per call. Empty: the program log.
  logFunc log;
  // Model runs the engine executes at once on the CPU
  // (ocr::Config::ConcurrentRuns); its threads keep the normal priority.
  std::int64_t concurrentRuns = 1;
  // The text-line detector's memory budget (ocr::Config::textMapMemoryMB).
  std::int64_t textMapMemoryMB = ocr::kDefaultTextMapMemoryMB;
};

// The program's dependencies: ensureOcrAssets,
// the CPU library from `libs` (the process's one resolver, shared with the
// engine factory; null: none), ocr::New, the program log and the model
// runs at once of a CPU engine and its text-line detector's memory budget.
defaultEngineDeps programDefaultEngineDeps(std::shared_ptr<ortLibResolver> libs, engineReportFn setEngine,
                                           std::shared_ptr<const ocr::downloadReports> downloads,
                                           std::int64_t concurrentRuns = 1,
                                           std::int64_t textMapMemoryMB = ocr::kDefaultTextMapMemoryMB);

// Builds and publishes the default engine, in this order: reports (not
// ready, runtime name, ""); makes the model bundle present; resolves the CPU
// library when `libPath` is empty; builds the engine with `executionProvider`
// unchanged (empty selects the CPU provider), GPU device 0 and no file
// overrides; publishes it, logs "OCR engine ready" and reports (ready,
// runtime name, ""). A failing step logs one line ending "— OCR is off until
// the engine is built again (tried again by itself); pairing/connect
// unaffected" (the builder below always tries again), reports (not ready, runtime name, its error
// text) and stops: "model bootstrap failed: <err>", "onnxruntime: <err>" or
// the build error alone; the same text is kept in the slot (failure()).
// One attempt, on the caller's thread; see defaultEngineBuilder.
void initEngine(defaultEngine& slot, const std::filesystem::path& modelsDir, const std::string& libPath,
                const std::string& executionProvider, const defaultEngineDeps& deps);

struct defaultEngineSettings {
  // After a failed build, the pause before the next attempt; it doubles
  // after each failed attempt that the pause started, up to retryMax.
  std::chrono::milliseconds retryAfter{std::chrono::minutes(2)};
  std::chrono::milliseconds retryMax{std::chrono::minutes(30)};
};

// The default engine's build on a thread of its own, tried again until an
// engine is published (then never again): at once after filesPresent()
// (the model bundle's files were found present or fetched by another
// download), otherwise after the settings' pause. Each attempt is initEngine
// (with its log lines and reports, anything thrown caught as a failed
// build), preceded by "default engine: building again (<why>)".
// The destructor stops the waiting and waits for an attempt in progress.
class defaultEngineBuilder {
 public:
  defaultEngineBuilder(std::shared_ptr<defaultEngine> slot, std::filesystem::path modelsDir, std::string libPath,
                       std::string executionProvider, defaultEngineDeps deps, defaultEngineSettings settings = {});
  ~defaultEngineBuilder();
  defaultEngineBuilder(const defaultEngineBuilder&) = delete;
  defaultEngineBuilder& operator=(const defaultEngineBuilder&) = delete;

  // The bundle's files are present: a failed engine is built again without
  // waiting for its pause. Nothing once the engine is published. Any thread.
  void filesPresent();
  // Lets the thread go without waiting for it (at process exit).
  void detach();

 private:
  void run(std::stop_token stop);

  const std::shared_ptr<defaultEngine> slot_;
  const std::filesystem::path modelsDir_;
  const std::string libPath_;
  const std::string ep_;
  const defaultEngineDeps deps_;
  const defaultEngineSettings settings_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool filesPresent_ = false;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace hosting

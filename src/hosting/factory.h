// The engine factory: one inference engine per compute device for the work
// units of the claim loops.
//
// A device engine is built when the first unit for its device arrives
// (acquire), shared by every unit that runs on that device (counted while in
// flight), and unloaded by the idle sweep once it has been idle for more than
// five minutes with nothing in flight, so that GPU memory is given back. A
// failed load is answered at once for two minutes, then retried by the next
// unit. The factory also reports what the node can do: the task list
// ("capabilities"), the loaded engines ("resident"), the engine states and
// the loaded optional model sets.
//
// The default engine of the relay endpoints is built elsewhere and is not
// managed, counted or unloaded here.
//
// Threads: the sweep runs on a thread the factory owns, stops and joins (at
// destruction or stopSweep). A load runs on a thread its device engine owns;
// the device engine's destruction waits for it.
//
// Locks, in nesting order: the factory's lock (the engine map only), then a
// device engine's lock (its fields), then the engine's own lock. A load runs
// outside every lock and takes its device engine's lock only to publish the
// outcome; acquire and release never take the factory's lock. The sweep holds
// the factory's lock only to copy the map. No lock is held while a loader
// hook, the disabled-tasks source or a presence test runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "hosting/engine_ops.h"
#include "hosting/ort_lib.h"
#include "hosting/runner.h"
#include "models/device.h"
#include "modelfiles/assets.h"
#include "ocr/config.h"
#include "platform/thread_priority.h"

namespace hosting {

// A device engine's state; its word shows in the status document.
enum class engineState { cold, loading, ready, failed };
// "cold", "loading", "ready", "failed".
std::string_view stateWord(engineState s);

struct factorySettings {
  using clock = std::chrono::steady_clock;
  // How often the sweep looks for idle engines (real time).
  std::chrono::milliseconds sweepEvery{std::chrono::seconds(30)};
  // An engine idle for longer than this with nothing in flight is unloaded.
  std::chrono::milliseconds idleLimit{std::chrono::minutes(5)};
  // How long acquire waits for a loading engine.
  std::chrono::milliseconds warmLimit{std::chrono::minutes(2)};
  // How long a failed load is answered at once before it is retried.
  std::chrono::milliseconds failedHold{std::chrono::minutes(2)};
  // A waiting acquire looks at the clock at least this often; the end of a
  // load wakes it at once.
  std::chrono::milliseconds pollEvery{250};
  // The clock of idle times, deadlines and the failed hold; empty: the
  // steady clock.
  std::function<clock::time_point()> now;
  // Model runs a CPU engine executes at once (ocr::Config::ConcurrentRuns;
  // a GPU engine runs one at a time).
  std::int64_t concurrentRuns = 1;
  // The text-line detector's memory budget (ocr::Config::textMapMemoryMB).
  std::int64_t textMapMemoryMB = ocr::kDefaultTextMapMemoryMB;
  // The priority of claimed work: the engines' model threads, and the
  // calling thread of every runner operation (a work unit's own thread),
  // which is lowered for good. normal changes no thread.
  platform::threadPriority workPriority = platform::threadPriority::normal;
  // Where the engines' model downloads report (ocr::Config::downloads);
  // null: nowhere.
  std::shared_ptr<const ocr::downloadReports> downloads;
};

// The model runs at once of a CPU engine when the owner sets none: one for
// every four processors this process may use, at least one. On eight cores
// two pages of a backlog run side by side, which keeps the cores fed where
// one page alone leaves most of them idle between its runs.
std::int64_t defaultConcurrentRuns(int processors);

// How a device engine is loaded.
struct engineLoader {
  // Makes the OCR model bundle present and verified. Empty: nothing to fetch.
  std::function<corvel::Status(const std::filesystem::path& modelsDir)> ensureAssets;
  // The CPU runtime library, asked only when the factory has no library.
  // Empty: such a load fails.
  std::function<corvel::Result<std::string>(const std::filesystem::path& modelsDir)> resolveLib;
  // Builds an engine. Empty: every load fails.
  std::function<corvel::Result<std::unique_ptr<engineOps>>(const ocr::Config& cfg)> build;
};

// The program's loader: ensureOcrAssets with `downloads` (the node state's
// model download report; may be null), the CPU library from `libs` (the
// process's one resolver, shared with the default engine), and ocr::New.
engineLoader ocrEngineLoader(std::shared_ptr<ortLibResolver> libs,
                             std::shared_ptr<const ocr::downloadReports> downloads);

// ocr::EnsureAssetsProgress with the program log, its step reports and byte
// reports going to `downloads` (may be null).
corvel::Status ensureOcrAssets(const std::filesystem::path& modelsDir,
                               const std::shared_ptr<const ocr::downloadReports>& downloads);

// Whether the model files of `task` are in the models folder (presence with a
// size above 0 only).
using presenceTest = std::function<bool(const std::filesystem::path& modelsDir, std::string_view task)>;

struct factoryDeps {
  engineLoader loader;
  // The tasks switched off on this computer (node.config's disabled_tasks,
  // read afresh on each call). Empty: none.
  std::function<std::vector<std::string>()> disabledTasks;
  // The presence test of the tasks that are offered only with their files.
  // Empty: only the tasks offered always are offered.
  presenceTest present;
  // One log line per call. Empty: the program log.
  logFunc log;
};

// The tasks of `tasks`, in order, that are not equal (exactly) to any entry of
// `disabled`; the list unchanged when `disabled` is empty.
std::vector<std::string> withoutLocallyDisabled(const std::vector<std::string>& tasks,
                                                const std::vector<std::string>& disabled);

class deviceEngine;

// One in-flight use of a ready engine. Its end (destruction or release())
// ends the use exactly once, on every path.
class engineLease {
 public:
  engineLease(engineLease&& other) noexcept = default;
  engineLease& operator=(engineLease&& other) noexcept;
  engineLease(const engineLease&) = delete;
  engineLease& operator=(const engineLease&) = delete;
  ~engineLease() { release(); }

  // The engine; valid until the lease ends.
  engineOps& engine() const { return *eng_; }
  // Ends the use now; later calls do nothing.
  void release();

 private:
  friend class deviceEngine;
  engineLease(std::shared_ptr<deviceEngine> de, std::shared_ptr<engineOps> eng)
      : de_(std::move(de)), eng_(std::move(eng)) {}
  std::shared_ptr<deviceEngine> de_;
  std::shared_ptr<engineOps> eng_;
};

// What device engines share with their factory.
struct engineContext {
  engineLoader loader;
  logFunc log;
  factorySettings settings;
  factorySettings::clock::time_point now() const;
  void logLine(const std::string& line) const;
};

// The engine of one device key. Made by engineFactory::device.
class deviceEngine : public std::enable_shared_from_this<deviceEngine> {
 public:
  deviceEngine(std::string key, std::string ep, std::int64_t devID, std::shared_ptr<const engineContext> ctx);
  // Waits for a load in progress.
  ~deviceEngine() = default;
  deviceEngine(const deviceEngine&) = delete;
  deviceEngine& operator=(const deviceEngine&) = delete;

  const std::string& key() const { return key_; }
  // The provider fixed at creation ("cuda", "cpu", ...): kept when a load
  // falls back to the CPU.
  const std::string& ep() const { return ep_; }
  std::int64_t devID() const { return devID_; }

  // Waits until the engine is ready, starting its load when it is cold, and
  // counts the caller in flight until the lease ends. Errors:
  //   "engine <key> unavailable: <load error>"  a load failed less than
  //       failedHold ago (also for a caller that was waiting for that load)
  //   "engine <key> still warming after 2m0s"   not ready within warmLimit;
  //       the load goes on in the background
  corvel::Result<engineLease> acquire(const std::filesystem::path& modelsDir, const std::string& libPath);

  engineState state() const;
  std::int64_t inFlight() const;
  // The last failed load's error text ("" after a successful load).
  std::string lastError() const;

  // One sweep look: unloads the engine when it is ready, nothing is in flight
  // and it has been idle for more than idleLimit ("engine <key> — idle 5m0s,
  // unloaded (memory freed)"). True when it was unloaded.
  bool unloadIfIdle();
  // The engine's loaded sets when it is ready, else nothing.
  std::optional<ocr::loadedSets> readySets() const;
  // The model files the engine holds when it is ready, else none.
  std::vector<std::filesystem::path> readyFiles() const;

 private:
  friend class engineLease;
  void release();
  // Runs on loader_: builds the engine and publishes the outcome.
  void load(const std::filesystem::path& modelsDir, const std::string& libPath);
  corvel::Result<std::unique_ptr<engineOps>> buildEngine(const std::filesystem::path& modelsDir,
                                                         const std::string& libPath);
  void fail(const corvel::Error& e);

  const std::string key_;
  const std::string ep_;
  const std::int64_t devID_;
  const std::shared_ptr<const engineContext> ctx_;

  mutable std::mutex mu_;
  std::condition_variable settled_;  // a load has ended
  engineState state_ = engineState::cold;
  std::shared_ptr<engineOps> eng_;  // present exactly while ready
  std::string err_;
  corvel::Error errValue_{""};  // err_ with its causes
  factorySettings::clock::time_point errAt_{};
  std::int64_t inFlight_ = 0;
  factorySettings::clock::time_point lastUsed_{};
  // The load thread; it touches mu_ last when it publishes, so joining it
  // under mu_ cannot wait for mu_. Declared last: destroyed (joined) first.
  std::jthread loader_;
};

// The tasks whose models some ready engine holds, for the status document's
// model rows: the tasks every ready engine holds once one is ready, and each
// lazily loaded task once a ready engine has loaded its sessions.
using residentTaskSet = std::set<std::string, std::less<>>;

class engineFactory : public std::enable_shared_from_this<engineFactory> {
 public:
  // Use newEngineFactory.
  engineFactory(std::filesystem::path modelsDir, std::string lib, std::vector<models::AIMachineDevice> devs,
                factoryDeps deps, factorySettings settings);
  // Stops and joins the sweep.
  ~engineFactory();
  engineFactory(const engineFactory&) = delete;
  engineFactory& operator=(const engineFactory&) = delete;

  const std::filesystem::path& modelsDir() const { return modelsDir_; }
  // The library chosen at start-up; "" when each load resolves the CPU one.
  const std::string& lib() const { return lib_; }
  const std::vector<models::AIMachineDevice>& devices() const { return devs_; }
  const factorySettings& settings() const { return ctx_->settings; }

  // The device engine of key "<kind>:<index>", created cold on first use.
  // For kind "gpu" its provider and device id come from the detected GPU of
  // that index; otherwise (another kind, or no such GPU) "cpu" and 0.
  std::shared_ptr<deviceEngine> device(std::string_view kind, std::int64_t index);
  // A managedRunner of this factory and device(kind, index); matches
  // runnerFactory.
  std::shared_ptr<const ocrRunner> runnerFor(const std::string& kind, std::int64_t index);

  // The tasks of the task table in their capabilities order: those offered
  // always, the others when their files are present; before the tasks
  // switched off on this computer are dropped.
  std::vector<std::string> offeredTasks() const;
  // offeredTasks without the tasks switched off on this computer.
  std::vector<std::string> capabilities() const;
  // Device key -> the engine is ready.
  std::map<std::string, bool> resident() const;
  // Device key -> state word.
  std::map<std::string, std::string> states() const;
  residentTaskSet residentTasks() const;
  // The model files the ready engines hold, for the clean-up of stale models.
  std::vector<std::filesystem::path> filesInUse() const;

  // One sweep pass over every device engine.
  void sweepOnce();
  // Starts the sweep thread (newEngineFactory does); nothing once stopped.
  void startSweep();
  // Stops the sweep thread and waits for it; later calls do nothing.
  void stopSweep();

 private:
  void sweepLoop(std::stop_token stop);

  const std::filesystem::path modelsDir_;
  const std::string lib_;
  const std::vector<models::AIMachineDevice> devs_;
  const std::function<std::vector<std::string>()> disabledTasks_;
  const presenceTest present_;
  const std::shared_ptr<const engineContext> ctx_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<deviceEngine>, std::less<>> engines_;

  std::mutex sweepMu_;  // guards the two below
  bool sweepStopped_ = false;
  std::jthread sweeper_;
};

// The process's factory over the models folder, the library chosen at
// start-up ("" when none) and the devices detected once; its sweep runs until
// the factory is destroyed.
std::shared_ptr<engineFactory> newEngineFactory(std::filesystem::path modelsDir, std::string lib,
                                                std::vector<models::AIMachineDevice> devs, factoryDeps deps,
                                                factorySettings settings = {});

}  // namespace hosting

// The program's start-up: options, log, pairing, and the Node that owns the
// process's long-lived parts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "http/http_server.h"
#include "hosting/default_engine.h"
#include "hosting/factory.h"
#include "hosting/ort_lib.h"
#include "hosting/prefetch.h"
#include "local/pair_limiter.h"
#include "local/pause_switch.h"
#include "local/relay_gate.h"
#include "local/relay_origin.h"
#include "local/theme.h"
#include "local/routes.h"
#include "local/tray.h"
#include "models/device.h"
#include "node/agent.h"
#include "carrier/loop.h"
#include "carrier/state.h"
#include "node/claim_loops.h"
#include "node/config.h"
#include "node/node_state.h"
#include "node/options.h"
#include "node/pairer.h"
#include "platform/platform.h"
#include "node/result_outbox.h"
#include "node/schedule_guard.h"
#include "node/task_guard.h"
#include "platform/thread_priority.h"
#include "platform/tray.h"

namespace node {

// The variable that shortens the heartbeat interval (whole milliseconds,
// 1000 to 30000) for the whole-program tests, which would otherwise wait
// 30 s for each heartbeat after the first.
inline constexpr const char* kHeartbeatIntervalEnv = "CORVEL_HEARTBEAT_INTERVAL_MS";

// The interval `value` names, or nullopt when it is not 1000 to 30000 whole
// milliseconds written in digits.
std::optional<std::chrono::milliseconds> heartbeatIntervalFrom(std::string_view value);

// The variables that set how claimed work shares this computer, read once at
// start (a value that is not one of their words is logged and ignored):
// the priority of claimed work ("low", the default, "idle" or "normal") and
// the model runs a CPU engine executes at once ("auto", the default, or 1 to
// 16) and the memory in MiB the text-line detector's runs at once are
// estimated to hold (ocr::Config::textMapMemoryMB).
inline constexpr const char* kWorkPriorityEnv = "CORVEL_WORK_PRIORITY";
inline constexpr const char* kConcurrentRunsEnv = "CORVEL_CONCURRENT_RUNS";
inline constexpr const char* kTextMapMemoryEnv = "CORVEL_TEXT_MAP_MEMORY_MB";
// Allocator heaps of the process (see platform::boundAllocatorArenas).
inline constexpr int kAllocatorArenas = 4;

struct nodeSettings {
  // Claimed work (the claim loops' units and the device engines' model
  // threads) runs at this priority; the server and the relay stay normal.
  platform::threadPriority workPriority = platform::threadPriority::low;
  // Model runs a CPU engine executes at once; nullopt: one per four
  // processors (hosting::defaultConcurrentRuns).
  std::optional<int> concurrentRuns;
  // The text-line detector's memory budget of every engine, in MiB;
  // nullopt: ocr::kDefaultTextMapMemoryMB.
  std::optional<int> textMapMemoryMB;
  // After SIGINT or SIGTERM: how long work in flight (a claimed unit and its
  // result post, a relay page) may still take before the process exits.
  std::chrono::seconds stopGrace{5};
  // At the end of the session (platform::sessionEnding: Windows ends the
  // process about 5 s after telling it) there is no grace: the units in
  // flight are answered "the node is stopping" at once, and the whole stop,
  // those answers included, keeps within this.
  std::chrono::milliseconds sessionStop{3500};
  // Past stopGrace: how long the answers of relay requests cut by the stop
  // may take to be written before the process exits.
  std::chrono::milliseconds stopAnswers{1000};
  corvel::http::ServerSettings server;
  // How long an address that another socket holds is tried again before
  // start-up gives up: a program started by a copy that was just killed
  // may hold its listening socket for a moment. A restarted copy waits
  // longer, for the copy that started it to let go.
  std::chrono::milliseconds bindRetry{3000};
  // How long serving waits for the supervisor's first decision (pairing mode
  // with its code, or a pairing to run the agent loop with).
  std::chrono::milliseconds settleWait{5000};
  // The agent loop's heartbeat interval and time-out.
  agentSettings agent;
  local::relayGateSettings relayGate;
  hosting::defaultEngineSettings defaultEngine;
  local::pairLimiterSettings pairTries;
  // The tray shown unless the node runs as a service.
  std::function<std::unique_ptr<platform::trayFacility>()> tray = platform::newTrayFacility;
};

// The process's long-lived parts, owned in one place. Construction is
// start-up after the pairing options: it binds the listening address first,
// and only when that worked builds and wires the rest, logs the listening
// line and starts the background tasks (default engine build, supervisor
// with pairing mode). Lock order and threads: see the parts' own headers.
class Node {
 public:
  Node(const Options& opts, std::shared_ptr<configStore> config, nodeSettings settings = {});
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The bind failure ("listen tcp ...: bind: address already in use"), or
  // success; nothing else was built or started when it failed.
  const corvel::Status& bound() const { return bound_; }

  // Serves until SIGINT or SIGTERM or Quit from the tray (or a serving
  // failure: "listen: %v", status 1), then stops: no new connections or work units, up to
  // stopGrace for work in flight (none at the end of the session, within
  // sessionStop), a last log line. Returns the exit status.
  int run();

 private:
  // Start-up after the bind, step by step in this order.
  void build();
  void cleanUpLeftovers();  // interrupted saves, stale downloads; the theme store
  void chooseRuntime();     // the runtime library and the runs at once
  void buildEngines();      // default engine, devices, engine factory, prefetch
  void buildGuards();       // serving hours and task lists
  void buildPairing();      // relay gate, pairing tries, pairer
  void wireAgent();         // the agent loop's sources, answer steps and run listeners
  void wireClaims();        // result outbox and claim loops
  void wireCarrier();       // the Comic Vine carrier
  void onModelProgress(int done, int total, const std::string& name);
  std::vector<local::Route> routes();
  void startSupervisor();
  // Stops the server, the supervisor and the claims: the claimed units get
  // until `unitsDeadline` to answer for themselves, the stop's own answers
  // end by `postsEnd` (when given, else the claim loops' own bound) and the
  // two threads get until `end`. True when both threads ended and every
  // claimed unit had answered by `unitsDeadline`.
  bool stopWithin(std::chrono::steady_clock::time_point unitsDeadline,
                  std::optional<std::chrono::steady_clock::time_point> postsEnd,
                  std::chrono::steady_clock::time_point end);
  // A restart (a new GPU runtime or variant): the claimed units are answered
  // as for a stop, then restartNode; when that returns (no new copy), claims
  // go on.
  void restartAfterWork();

  const Options opts_;
  const std::shared_ptr<configStore> config_;  // the one in-memory node.config
  const nodeSettings settings_;

  std::shared_ptr<const local::routeTable> routes_;  // set once built; the server reads it
  corvel::http::Server server_;
  corvel::Status bound_;

  std::shared_ptr<nodeState> status_ = std::make_shared<nodeState>();
  // The models folder as the file system names it (the option is UTF-8).
  const std::filesystem::path models_ = corvel::pathFromUtf8(opts_.models);
  std::string lib_;
  hosting::commandRunner run_;
  std::int64_t runs_ = 1;  // model runs a CPU engine executes at once
  // The text-line detector's memory budget for runs side by side, in MiB.
  std::int64_t textMapMemoryMB_ = 0;
  // Tells the default engine's builder that the page-OCR files turned up.
  std::function<void()> ocrFilesPresent_;
  // The CPU runtime: the installer's beside the program, else the models
  // folder's (downloaded when missing).
  std::shared_ptr<hosting::ortLibResolver> libs_ = std::make_shared<hosting::ortLibResolver>(
      hosting::ortLibSettings{.shippedDir = hosting::shippedRuntimeDir(platform::executablePath())});
  std::shared_ptr<hosting::defaultEngine> engineSlot_ = std::make_shared<hosting::defaultEngine>();
  std::shared_ptr<const std::vector<models::AIMachineDevice>> devices_;
  std::shared_ptr<hosting::engineFactory> factory_;
  std::shared_ptr<local::relayOrigin> origin_ = std::make_shared<local::relayOrigin>();
  std::shared_ptr<schedGuard> sched_;
  std::shared_ptr<taskGuard> tasks_;
  std::shared_ptr<local::pauseSwitch> pause_ = std::make_shared<local::pauseSwitch>();
  std::shared_ptr<local::themeStore> theme_;
  std::shared_ptr<local::relayGate> relayGate_;
  std::shared_ptr<local::pairLimiter> pairTries_;
  std::shared_ptr<pairer> pairer_;
  std::shared_ptr<resultOutbox> outbox_;
  std::shared_ptr<claimLoops> loops_;
  std::shared_ptr<hosting::modelPrefetch> prefetch_;
  agentDeps deps_;
  std::shared_ptr<carrierState> carrier_ = std::make_shared<carrierState>();
  std::shared_ptr<carrierRunner> carrierRunner_;

  // Threads that have ended, for the stop's grace wait.
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  int ended_ = 0;
  std::atomic<bool> stopping_{false};

  std::shared_ptr<hosting::defaultEngineBuilder> engineBuild_;
  std::jthread supervisor_;
  std::jthread opener_;
  std::unique_ptr<local::trayUI> tray_;
};

// Runs the node with the program's arguments (its name first, UTF-8);
// returns the process exit status (or ends the process).
int runMain(const std::vector<std::string>& args);

}  // namespace node

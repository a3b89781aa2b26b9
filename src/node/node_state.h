// The node state: the one record of what this node is doing (connection,
// default engine, devices, work counters and work in hand, download progress,
// what the last heartbeat answer said), and the status document built from it.
//
// Every component writes its part through a small setter; none of them fails.
// The status document (/status, the tray) is built by snapshot(), the
// heartbeat reads live() and gpuInstall(), the reveal endpoint reads
// libraryView().
//
// Sections of the status document that other components own (serving hours,
// task lists, engine states, model rows, library rows, capabilities) come from
// providers registered with setProvider(); a section without a provider, or
// whose provider has nothing to show, is left out of the document.
//
// Lock order: the node-state lock is held while the document is built, so
// providers run under it; they may take the configuration store's lock, the
// engine factory's and the model catalog's, but must
// never call back into the node state. No component may call a node-state
// operation while it holds one of those later locks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "models/device.h"
#include "node/config.h"

namespace node {

// The owner-facing sentence for a folders-off code; empty for an empty code.
std::string foldersOffSentence(std::string_view code);

// What the heartbeat reports of the default engine and the work counters.
struct liveReport {
  bool engineReady = false;
  std::string runtime;
  std::string engineErr;
  std::string variant;
  std::int64_t served = 0;
  std::int64_t inFlight = 0;
};

// Progress of a GPU runtime installation.
struct gpuInstallState {
  bool installing = false;
  int step = 0;
  int total = 0;
  std::string label;
};

// The parts of the node state the reveal endpoint needs, read together.
struct libraryView {
  std::vector<std::string> libraries;
  std::string foldersOff;
};

// One finished work unit of the status document's recent list.
struct workDoneJSON {
  std::string nodeID;  // left out when empty
  std::string task;
  std::string label;   // left out when empty
  double seconds = 0;  // run time
  std::string error;   // left out when empty (the unit succeeded)
  void writeJson(corvel::json::Writer& w) const;
};

// The current unit and the recent list.
struct workJSON {
  std::string nodeID;                // left out when empty
  std::string task;                  // left out when empty
  std::string label;                 // left out when empty
  double seconds = 0;                // since the current unit started; 0 without one
  std::vector<workDoneJSON> recent;  // newest first; left out when empty
  void writeJson(corvel::json::Writer& w) const;
};

// The model download in progress.
struct modelDLJSON {
  int done = 0;
  int total = 0;
  std::string name;
  std::string task;  // left out when empty
  std::int64_t bytes = 0;
  std::int64_t bytesTotal = 0;  // a negative expected size shows as 0
  std::int64_t rateBps = 0;
  std::int64_t etaSeconds = 0;
  void writeJson(corvel::json::Writer& w) const;
};

// Claims paused after work units failed for a reason of this computer.
struct claimsPausedJSON {
  std::string reason;  // the last such failure's text
  int failures = 0;    // such failures in a row
  double secondsLeft = 0;
  void writeJson(corvel::json::Writer& w) const;
};

// Results kept until the server takes them.
struct resultOutboxJSON {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  double oldestSeconds = 0;  // age of the oldest kept result
  void writeJson(corvel::json::Writer& w) const;
};

// The status document. Provider sections are held encoded (one JSON value
// each) and are absent when their provider is missing or had nothing.
struct statusJSON {
  std::string app;
  std::string version;
  std::string conn;
  std::string code;    // left out when empty
  std::string server;  // left out when empty
  std::string reason;  // left out when empty
  bool engineReady = false;
  std::string runtime;
  std::string engineErr;                                                // left out when empty
  std::shared_ptr<const std::vector<models::AIMachineDevice>> devices;  // [] when none
  std::int64_t served = 0;
  std::int64_t inFlight = 0;
  std::string lastErr;  // left out when empty
  gpuInstallState gpu;
  std::optional<std::string> schedules;
  std::optional<std::string> tasks;
  std::optional<std::string> engines;
  std::optional<std::string> models;
  std::vector<std::string> disabledTasks;  // left out when empty
  std::optional<modelDLJSON> modelDownload;
  std::optional<std::string> libraries;
  std::string foldersOff;     // left out when empty
  std::string foldersOffWhy;  // left out when empty
  std::string machineID;      // left out when empty
  std::optional<std::string> nodes;
  std::optional<std::string> capabilities;
  std::string variant;                           // left out when empty
  std::optional<claimsPausedJSON> claimsPaused;  // left out while claims go on
  std::optional<resultOutboxJSON> resultOutbox;  // left out while nothing is kept
  workJSON work;

  void writeJson(corvel::json::Writer& w) const;
  // The compact document, without a trailing line feed.
  corvel::Result<std::string> encode() const;
};

// Sections of the status document that other components supply.
enum class statusSection {
  schedules,     // array of schedInfoJSON: the serving-hours guard
  tasks,         // array of taskSnapshot: the task guard
  engines,       // object, device key to state word: the engine factory
  models,        // array of modelRowJSON: the engine factory with the model catalog
  libraries,     // array of libraryJSON: the library rows
  capabilities,  // array of task names: the engine factory
};

// What a provider gets to work with, read while the document is built.
struct statusInputs {
  // The configuration file as loaded for this document; nullptr when no
  // configuration path is known. An unreadable file reads as empty.
  const agentConfig* config = nullptr;
  // The server's library names from the last good heartbeat answer.
  const std::vector<std::string>& libraries;
};

// A provider returns its section as one encoded JSON value, or nothing to
// leave the key out. A value that is empty (null, [] or {}) or not valid JSON
// leaves the key out too. Providers run under the node-state lock.
using statusProvider = std::function<std::optional<std::string>(const statusInputs&)>;

// A work unit in hand, as returned by workStart and handed back to workDone.
struct workTicket {
  std::uint64_t id = 0;  // 0: no unit
};

class nodeState {
 public:
  using clock = std::chrono::steady_clock;
  using nowFn = std::function<clock::time_point()>;

  // `now` drives the download rate and the work times; tests give a fake.
  explicit nodeState(nowFn now = {});
  nodeState(const nodeState&) = delete;
  nodeState& operator=(const nodeState&) = delete;

  // Connection: replaces all four fields (so a state without a code clears
  // the code). conn: "pairing", "connecting", "online", "standby", "offline",
  // "removed".
  void setConn(std::string conn, std::string code, std::string server, std::string reason);
  // The default engine of the relay endpoints.
  void setEngine(bool ready, std::string runtime, std::string error);
  // GPU runtime variant chosen at start-up ("cuda12", "cuda13", "" for CPU).
  void setVariant(std::string variant);
  // The devices detected at start-up, shared rather than copied.
  void setDevices(std::shared_ptr<const std::vector<models::AIMachineDevice>> devices);
  // The node entries of the last good heartbeat answer and its machine id.
  // Each entry is written with its writeJson(corvel::json::Writer&) const,
  // every key present; the list is kept as written now (a copy).
  template <class Directive>
  void setDirectives(const std::vector<Directive>& nodes, std::string machineID) {
    corvel::json::Writer w;
    w.beginArray();
    for (const auto& d : nodes) d.writeJson(w);
    w.endArray();
    auto text = std::move(w).finish();
    setDirectivesJson(nodes.empty() || !text ? std::string() : std::move(*text), std::move(machineID));
  }
  // The same with the list already encoded as one JSON array ("" for none).
  void setDirectivesJson(std::string nodesArray, std::string machineID);
  // The server's library names (a copy; an empty list is stored as none).
  void setLibraries(std::vector<std::string> names);
  // Why folders cannot be opened from here ("" when they can).
  void setFoldersOff(std::string code);
  void setGPUInstall(bool installing, int step, int total, std::string label);
  gpuInstallState gpuInstall() const;

  // Model downloads. A step report starts or ends a batch: it is active
  // exactly when total > 0, total > done and name is not empty. A byte report
  // shows one file's bytes; a new file name restarts the rate clock.
  void setModelDL(int done, int total, std::string name);
  void setModelDLBytes(std::string name, std::int64_t done, std::int64_t total);
  // Claims paused until `until` after `failures` local failures in a row,
  // the last one `reason`; shown while `until` is ahead.
  void setClaimPause(std::string reason, int failures, clock::time_point until);
  // The results kept until the server takes them: how many, their bytes
  // and when the oldest was kept (count 0: none).
  void setResultOutbox(std::int64_t count, std::int64_t bytes, clock::time_point oldest);

  // Work counters: reqStart before the task policy is asked; reqDone once
  // per unit, refused ones included, with the error when it failed.
  void reqStart();
  void reqDone();
  void reqDone(const corvel::Error& err);

  // Work in hand. Several units may run at once: each is tracked by its own
  // ticket, the document shows the newest running one, and a finished unit is
  // filed into the recent list (newest first, at most 6) with its own node,
  // task, label and run time. A unit with an empty task is not filed; an
  // unknown or already finished ticket does nothing.
  workTicket workStart(std::string nodeID, std::string task, std::string label);
  void workDone(workTicket t);
  void workDone(workTicket t, const corvel::Error& err);

  // The heartbeat's engine and stats blocks and gpu_variant.
  liveReport live() const;
  // The reveal endpoint's view, read under the lock.
  libraryView libraryRows() const;

  // Where the configuration comes from: the owner's snapshot, taken while
  // the document is built. Without an owner the document has no
  // disabled_tasks and providers get no configuration.
  void setConfig(std::shared_ptr<const configStore> config);
  // Registers (or, with an empty function, removes) a section's provider.
  void setProvider(statusSection section, statusProvider fn);
  // The task that owns a model file, for the download in progress ("" when
  // none); without it the download's task is left out.
  void setFileTask(std::function<std::string(const std::string&)> taskForFile);

  // A fresh status document.
  statusJSON snapshot() const;

  static constexpr std::size_t kRecentMax = 6;

 private:
  struct runningUnit {
    std::uint64_t id;
    std::string nodeID, task, label;
    clock::time_point started;
  };
  void fileUnit(workTicket t, std::string error);
  double secondsSince(clock::time_point t) const;
  std::optional<std::string> provided(statusSection s, const statusInputs& in) const;

  nowFn now_;
  mutable std::mutex mu_;
  std::string conn_, code_, server_, reason_;
  bool engineReady_ = false;
  std::string runtime_, engineErr_, variant_;
  std::shared_ptr<const std::vector<models::AIMachineDevice>> devices_;
  std::atomic<std::int64_t> served_{0};
  std::atomic<std::int64_t> inFlight_{0};
  std::string lastErr_;
  gpuInstallState gpu_;
  bool mdlActive_ = false;
  int mdlDone_ = 0, mdlTotal_ = 0;
  std::string mdlName_, mdlByteName_;
  std::int64_t mdlBytes_ = 0, mdlBytesTotal_ = 0;
  clock::time_point mdlStarted_{};
  std::string pauseReason_;
  int pauseFailures_ = 0;
  clock::time_point pauseUntil_{};
  std::int64_t outboxCount_ = 0, outboxBytes_ = 0;
  clock::time_point outboxOldest_{};
  std::vector<runningUnit> running_;  // oldest first
  std::uint64_t nextTicket_ = 1;
  std::vector<workDoneJSON> recent_;  // newest first
  std::string directives_;            // encoded array, "" for none
  std::string machineID_;
  std::vector<std::string> libraries_;
  std::string foldersOff_;
  std::shared_ptr<const configStore> config_;
  std::array<statusProvider, 6> providers_;
  std::function<std::string(const std::string&)> taskForFile_;
};

}  // namespace node

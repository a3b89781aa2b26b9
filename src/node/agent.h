// The agent loop: the node's conversation with its paired server. It sends a
// heartbeat at once and then one interval after each pass ends, applies each
// good answer in a fixed order, and returns only after the server has
// rejected the node token on three heartbeats in a row.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "models/device.h"
#include "node/config.h"
#include "node/node_state.h"
#include "node/protocol.h"

namespace node {

struct agentSettings {
  std::chrono::milliseconds interval{30000};          // pause between passes
  std::chrono::milliseconds heartbeatTimeout{15000};  // whole heartbeat request
  int rejectionLimit = 3;                             // 401s in a row that end the run
};

// One claim loop's serve flag per node id, for the life of one run.
using claimFlags = std::map<std::string, std::shared_ptr<std::atomic<bool>>>;

// Switches every claim loop's serve flag off.
void parkAll(const claimFlags& flags);

// "online" when any node may serve, else "standby" with the first node's
// reason (or "standing by").
void reportConn(nodeState& status, const std::string& base, const std::vector<nodeDirective>& nodes);

// The model download part of the heartbeat: present while the status
// document shows a download.
std::optional<modelDownloadReport> currentModelDownloadReport(const nodeState& status);
// The GPU runtime install part: present while an installation runs.
std::optional<installReport> currentInstallReport(const nodeState& status);

// One line per catalog row: "task|file|url|sha256|role|deprecated\n".
std::string catalogSignature(const std::vector<modelSpec>& rows);

// The model catalog as the agent loop sees it: replace the rows, and remove
// files that no row names any more (returns their names).
class catalogSink {
 public:
  virtual ~catalogSink() = default;
  virtual void setCatalog(const std::vector<modelSpec>& rows) = 0;
  virtual std::vector<std::string> gcStaleModels() = 0;
};

// What one pass hands to the steps of a good answer.
struct passContext {
  const pairedServer& server;
  configStore& config;
  claimFlags& flags;
  std::stop_token stop;
  int eventsSent;  // task events carried by this pass's report
};

// The steps of a good answer, in the order they run. Steps that other parts
// of the node contribute are empty until those parts are wired in.
enum class answerStep {
  ackOutbox,
  theme,
  gpuVariant,
  catalog,
  directives,
  libraries,
  foldersOff,
  comicVineKey,
  canShare,
  prefetch,
  schedules,
  claimLoops,
  connState,
  resetRejections,
};
using answerHandler = std::function<void(const heartbeatResponse&, passContext&)>;

// agentDeps::steps[answerStep::gpuVariant]: the server's runtime choice.
// When the answer's preferred_variant is not empty and differs from the
// running configuration's, logs "gpu: Lumora selected the %s runtime — saving +
// restarting to switch", stores it in the configuration (saved through its
// owner) and calls `restart`, which returns only when the new copy could
// not be started. A save that fails is logged "gpu: could not persist the
// variant choice: %v" and no restart follows: the new copy would start from
// the old file, be told the same again and restart without end. The variant
// then stays in memory, so later answers that repeat it change nothing. A
// variant that is no runtime folder name (1 to 32 letters, digits, "_" or
// "-") is logged once ("gpu: ignoring the runtime variant %q from Lumora: not
// a runtime folder name") and ignored.
answerHandler gpuVariantStep(std::function<void()> restart);

// Report parts that other parts of the node supply; empty ones leave their
// keys out (the carrier part is then written as switched off).
struct reportSources {
  std::function<std::vector<std::string>()> availableVariants;  // taken once per run
  std::function<std::string()> ip;                              // taken once per run; empty: localIP()
  std::function<std::vector<std::string>()> capabilities;
  std::function<std::map<std::string, bool>()> resident;
  std::function<void(heartbeatReport&)> taskReport;  // task_allow, task_owned
  std::function<std::vector<taskEvent>()> outbox;
  std::function<carrierReport()> carrier;
};

// What other parts of the node do when a run starts (with the paired server
// the run talks to) and when it ends, registered by name: starts run in the
// order the names were first registered, ends in the reverse order, so a
// part registered later starts after and stops before those it builds on.
// Registering a name again replaces its function in place.
class runListeners {
 public:
  using startFn = std::function<void(const pairedServer&)>;
  using endFn = std::function<void()>;

  void onStart(const std::string& name, startFn fn) { put(starts_, name, std::move(fn)); }
  void onEnd(const std::string& name, endFn fn) { put(ends_, name, std::move(fn)); }

  void started(const pairedServer& server) const {
    for (const auto& [name, fn] : starts_) fn(server);
  }
  void ended() const {
    for (auto it = ends_.rbegin(); it != ends_.rend(); ++it) it->second();
  }

 private:
  template <class Fn>
  static void put(std::vector<std::pair<std::string, Fn>>& list, const std::string& name, Fn fn) {
    for (auto& [n, f] : list) {
      if (n == name) {
        f = std::move(fn);
        return;
      }
    }
    list.emplace_back(name, std::move(fn));
  }
  std::vector<std::pair<std::string, startFn>> starts_;
  std::vector<std::pair<std::string, endFn>> ends_;
};

struct agentDeps {
  std::shared_ptr<nodeState> status;
  // The owner of the configuration (required): each run begins and ends the
  // store's run, and every change is saved through it.
  std::shared_ptr<configStore> config;
  std::shared_ptr<const std::vector<models::AIMachineDevice>> devices;
  reportSources sources;
  std::shared_ptr<catalogSink> catalog;  // absent: the catalog step is skipped
  std::map<answerStep, answerHandler> steps;
  // Binding and releasing the owner's policy guards, starting and stopping
  // loops that live as long as the run; called after the store's run begins
  // and before it ends.
  runListeners run;
};

// Runs until the third token rejection in a row (or until `stop`), talking
// to `server`; the running configuration is the store's snapshot when the
// run begins.
void runAgent(const pairedServer& server, agentDeps& deps, std::stop_token stop, const agentSettings& settings = {});

}  // namespace node

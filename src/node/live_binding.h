// What the serving-hours guard and the task guard share: their attachment to
// the configuration of the running agent loop, plus the per-run records
// (proposals by node id, node names, the node ids the server lists) that start
// empty with each run; the refusal of a change for a node the server does not
// list; and the encoding of their status rows.
//
// The lock is the configuration store's (configStore::mu()); every member
// below is guarded by it. A guard derives from this class and adds its own
// operations, which take that lock themselves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "http/http_server.h"
#include "node/config.h"

namespace node {

// A node id as the owner's changes see it: listed by the last good heartbeat
// answer, not known yet (no answer in this run), or not listed.
enum class nodeCheck { known, notConnected, unknown };

// `Proposal` is what a guard holds per node while the server's wish waits
// for the owner (a schedule text, a list of tasks).
template <class Proposal>
class liveBinding {
 public:
  explicit liveBinding(std::shared_ptr<configStore> config) : config_(std::move(config)) {}
  liveBinding(const liveBinding&) = delete;
  liveBinding& operator=(const liveBinding&) = delete;

  // Attaches to the run the configuration store lends its configuration to
  // now (the agent loop begins it first) and starts with no proposals and no
  // names. Stays unbound outside a run.
  void bind() {
    std::lock_guard lk(config_->mu());
    boundRun_ = config_->runLocked();
    pending_.clear();
    names_.clear();
    known_.reset();
  }

  // Detaches and forgets proposals and names; the guard then acts as before
  // its first bind. Called before the run ends.
  void release() {
    std::lock_guard lk(config_->mu());
    boundRun_ = 0;
    pending_.clear();
    names_.clear();
    known_.reset();
  }

  // Whether the run bound by bind() is still on.
  bool bound() const {
    std::lock_guard lk(config_->mu());
    return cfgLocked() != nullptr;
  }

 protected:
  ~liveBinding() = default;

  // The run's configuration, or nullptr: a later run that was not bound
  // with bind() does not count. Only with config_->mu() held.
  agentConfig* cfgLocked() const {
    return boundRun_ != 0 && config_->runLocked() == boundRun_ ? config_->cfgLocked() : nullptr;
  }

  // Whether the owner may change a node's settings here: only for a node the
  // last good heartbeat answer of this run listed, and not before the first.
  nodeCheck checkNodeLocked(const std::string& nodeID) const {
    if (!known_) return nodeCheck::notConnected;
    return known_->contains(nodeID) ? nodeCheck::known : nodeCheck::unknown;
  }
  // The node ids of a good heartbeat answer (an empty list too).
  template <class Ids>
  void learnNodesLocked(const Ids& ids) {
    known_.emplace(ids.begin(), ids.end());
  }

  const std::shared_ptr<configStore> config_;
  // Guarded by config_->mu():
  std::uint64_t boundRun_ = 0;                // configStore::runLocked() at bind()
  std::map<std::string, Proposal> pending_;   // node id -> the server's wish
  std::map<std::string, std::string> names_;  // node id -> node name
  // The node ids of the last good answer; none before the run's first.
  std::optional<std::set<std::string>> known_;
};

// Answers a change the owner asked for a node that cannot take it yet (409:
// no heartbeat answer of this run has listed the nodes) or at all (404: the
// last answer does not list it) and returns true; false for a known node.
inline bool refuseUnknownNode(nodeCheck check, corvel::http::ServerResponse& res) {
  if (check == nodeCheck::notConnected) {
    corvel::http::plainError(res, 409, "not connected yet");
    return true;
  }
  if (check == nodeCheck::unknown) {
    corvel::http::plainError(res, 404, "Lumora lists no node with that id for this computer");
    return true;
  }
  return false;
}

// A status section of rows, each with writeJson(): one JSON array, or nothing
// when the writer refuses what a row wrote.
template <class Row>
std::optional<std::string> rowsArray(const std::vector<Row>& rows) {
  corvel::json::Writer w;
  w.beginArray();
  for (const Row& r : rows) r.writeJson(w);
  w.endArray();
  auto text = std::move(w).finish();
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace node

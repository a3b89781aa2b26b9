// The owner's task policy: which tasks (those of the task table, as the
// server names them) each node of this computer may run.
//
// A node follows the task list the server sends in its directive until the
// owner switches one of its tasks here; from then on the node is "owned": the
// server can no longer remove tasks from it, and tasks the server adds wait as
// a proposal until the owner accepts them. Every owner switch is queued in the
// configuration's outbox and sent with the heartbeats until the server has
// acknowledged it. Tasks switched off for the whole computer (disabled_tasks)
// are refused on every node.
//
// The guard works on the configuration the store lends the running agent
// loop and uses the store's lock (configStore::mu()) as its own: the
// serving-hours guard shares the same lock. No operation takes another lock
// while holding it, so callers that hold the node-state lock may call in (the
// status provider runs under the node-state lock).
//
// Task lists are kept in normal form: no empty names, no duplicates, sorted in
// byte order. A node absent from task_allow has no list (it runs every task
// unless it is owned); a node present with an empty list runs nothing. The two
// stay distinct in memory and in node.config.
#pragma once

#include "http/message.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.h"
#include "local/local_routes.h"
#include "common/json.h"
#include "node/agent.h"
#include "node/config.h"
#include "node/live_binding.h"
#include "node/node_state.h"
#include "node/protocol_records.h"

namespace node {

// No empty names, no duplicates, sorted in byte order.
std::vector<std::string> normTasks(std::vector<std::string> list);
// The two lists hold the same tasks once normalised.
bool sameTasks(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The tasks of `want` (normalised, in its sorted order) that `have` lacks.
std::vector<std::string> tasksMissing(const std::vector<std::string>& have, const std::vector<std::string>& want);
// The task is switched off for the whole computer (exact text match in
// disabled_tasks).
bool taskDisabledLocally(const agentConfig& c, std::string_view task);

// One row of the status document's "tasks" array.
struct taskSnapshot {
  std::string nodeID;
  std::string name;                  // left out when empty
  std::vector<std::string> allowed;  // [] when the node has no list
  bool owned = false;
  std::vector<std::string> pending;  // left out when empty

  bool operator==(const taskSnapshot&) const = default;
  // {"node_id","name"?,"allowed","owned","pending"?}
  void writeJson(corvel::json::Writer& w) const;
};

// The heartbeat's task_allow and task_owned.
struct taskReport {
  std::map<std::string, std::vector<std::string>> allow;  // every node's list
  std::map<std::string, bool> owned;                      // true for owned nodes only
};

struct taskGuardSettings {
  // A larger /task/set or /task/accept body is answered 400.
  std::size_t maxBodyBytes = 64 * 1024;
};

// bind(), release() and bound() come from liveBinding (the agent loop begins
// the store's run, then binds the serving-hours guard, then this one); a
// proposal is the list of tasks the server added to an owned node.
class taskGuard : private liveBinding<std::vector<std::string>> {
 public:
  explicit taskGuard(std::shared_ptr<configStore> config, taskGuardSettings settings = {});

  using liveBinding::bind;
  using liveBinding::bound;
  using liveBinding::release;

  // Follows one node directive of a good heartbeat answer. A node that is not
  // owned takes the server's list (saved when it changed); an owned node
  // keeps its list and the server's additions become its proposal. Nothing
  // while unbound.
  void applyDirective(const std::string& nodeID, const std::string& name, const std::vector<std::string>& serverTasks);
  // Whether the node may run the task: always while unbound; never when the
  // task is switched off for the computer; per the node's list when it has
  // one; otherwise unless the node is owned.
  bool accepts(const std::string& nodeID, const std::string& task) const;

  // Empty while unbound.
  taskReport report() const;
  // A copy of the unacknowledged owner switches, oldest first.
  std::vector<taskEvent> outbox() const;
  // Drops the first `sent` events (those a heartbeat carried and the server
  // answered); events queued since stay. Nothing when `sent` <= 0.
  void ackOutbox(int sent);

  // The node ids of a good heartbeat answer, after applyDirective() has taken
  // each one's list: /task/set takes only these. Nothing while unbound.
  void knowNodes(const std::vector<nodeDirective>& nodes);

  // The owner switches a task of a node: the node becomes owned, loses its
  // proposal, the event is queued and the file saved. False while unbound
  // (nothing changed). `saved`, when given, receives the save's outcome (a
  // failed save keeps the change in memory).
  bool setLocal(const std::string& nodeID, const std::string& task, bool on, corvel::Status* saved = nullptr);
  // Adopts the node's proposal. False while unbound or when none is pending.
  bool acceptPending(const std::string& nodeID);

  // The status rows, sorted by node id; nullopt while unbound.
  std::optional<std::vector<taskSnapshot>> snapshot() const;
  // The node's directive name, or its id when it has none.
  std::string nameOf(const std::string& nodeID) const;

  // POST /task/set {"node_id","task","on"} (the route table lets only POST
  // from callers on this computer that name it in Host reach it):
  //   body too large, not such an object, empty fields   400 "node_id and task required"
  //   no agent loop running (nothing bound)              409 "not paired yet"
  //   no heartbeat answer yet in this run                409 "not connected yet"
  //   a node the last answer did not list                404
  //   switched                                           204
  void handleSet(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res);
  // POST /task/accept {"node_id"} (reached as /task/set):
  //   body too large, not such an object, empty node_id  400 "node_id required"
  //   nothing pending (always so while unbound)          404 "no pending task change for that node"
  //   adopted                                            204
  void handleAccept(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res);

 private:
  // Writes the bound configuration whole; a failure is not reported (the
  // next save writes what is in memory then). Only with config_->mu() held.
  corvel::Status saveLocked() const;
  // setLocal() on the bound configuration, with config_->mu() held.
  void setLocalLocked(agentConfig& cfg, const std::string& nodeID, const std::string& task, bool on,
                      corvel::Status* saved);

  const taskGuardSettings settings_;
};

// ---- What the agent loop, start-up and the status document plug in ----

// reportSources::taskReport: fills task_allow and task_owned.
std::function<void(heartbeatReport&)> taskReportSource(std::shared_ptr<const taskGuard> g);
// reportSources::outbox: the heartbeat's task_events.
std::function<std::vector<taskEvent>()> taskOutboxSource(std::shared_ptr<const taskGuard> g);
// agentDeps::steps[answerStep::connState]: knowNodes() with the answer's nodes
// (a later step than the claim loops', which hand each node its list).
answerHandler taskNodesStep(std::shared_ptr<taskGuard> g);
// agentDeps::steps[answerStep::ackOutbox]: acknowledges the events the pass sent.
answerHandler taskAckStep(std::shared_ptr<taskGuard> g);
// nodeState::setProvider(statusSection::tasks, ...): the "tasks" array.
statusProvider taskStatusProvider(std::shared_ptr<const taskGuard> g);
// The handlers of "/task/set" and "/task/accept"; they keep the guard alive.
void taskRouteHandlers(local::routeHandlers& h, std::shared_ptr<taskGuard> g);

}  // namespace node

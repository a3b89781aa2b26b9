/*
 * Keeps per-node task lists in the configuration that the store lends the agent loop, always under
 * the store's lock. applyDirective merges each heartbeat's server lists. setLocal and handleSet
 * make a node owned and queue an event. outbox, ackOutbox and the report source carry those events
 * and lists on heartbeats. snapshot feeds the status document. The names_ and pending_ maps are
 * not fields of agentConfig and live beside it under the same lock. The answer steps must run
 * after the claim loops have called applyDirective for each node.
 */
#include "node/task_guard.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/gotext.h"
#include "common/log.h"

namespace node {

// Example: {"b", "", "a", "b"} becomes {"a", "b"}. unique only removes neighbours, so the sort
// must come first.
std::vector<std::string> normTasks(std::vector<std::string> list) {
  std::erase_if(list, [](const std::string& t) { return t.empty(); });
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// Order, duplicates and empty names do not matter: {"b", "a", "a"} equals {"a", "b"}.
bool sameTasks(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return normTasks(a) == normTasks(b);
}

// `have` is searched as given, without normalising. Example: have {"a"}, want {"c", "a", "b"}
// gives {"b", "c"}.
std::vector<std::string> tasksMissing(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  std::vector<std::string> out;
  for (auto& t : normTasks(want)) {
    if (std::find(have.begin(), have.end(), t) == have.end()) out.push_back(std::move(t));
  }
  return out;
}

// Case-sensitive exact comparison against each entry.
bool taskDisabledLocally(const agentConfig& c, std::string_view task) {
  return std::find(c.DisabledTasks.begin(), c.DisabledTasks.end(), task) != c.DisabledTasks.end();
}

namespace {

void writeList(corvel::json::Writer& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

// A missing entry and an entry set to false both count as not owned.
bool isOwned(const agentConfig& c, const std::string& nodeID) {
  auto it = c.TaskOwned.find(nodeID);
  return it != c.TaskOwned.end() && it->second;
}

}  // namespace

// "allowed" is always written, as [] when the node has none. "name" and "pending" appear only when
// non-empty.
void taskSnapshot::writeJson(corvel::json::Writer& w) const {
  w.beginObject();
  w.field("node_id", nodeID);
  if (!name.empty()) w.field("name", name);
  w.key("allowed");
  writeList(w, allowed);
  w.field("owned", owned);
  if (!pending.empty()) {
    w.key("pending");
    writeList(w, pending);
  }
  w.endObject();
}

taskGuard::taskGuard(std::shared_ptr<configStore> config, taskGuardSettings settings)
    : liveBinding(std::move(config)), settings_(settings) {}

// When unbound, returns a default Status without writing anything. applyDirective, ackOutbox and
// acceptPending ignore the result.
corvel::Status taskGuard::saveLocked() const {
  if (cfgLocked() == nullptr) return {};
  return config_->saveLocked();
}

void taskGuard::applyDirective(const std::string& nodeID, const std::string& name,
                               const std::vector<std::string>& serverTasks) {
  // The store's lock also guards names_ and pending_, so it is taken before either is touched.
  std::lock_guard lk(config_->mu());
  agentConfig* c = cfgLocked();
  if (c == nullptr) return;
  if (!name.empty()) names_[nodeID] = name;
  std::vector<std::string> srv = normTasks(serverTasks);
  auto have = c->TaskAllow.find(nodeID);
  static const std::vector<std::string> kNone;
  // A node without an entry compares as an empty list. The static stays valid while `current`
  // refers to it.
  const std::vector<std::string>& current = have != c->TaskAllow.end() ? have->second : kNone;

  // Example: current {"a", "b"}, server {"b", "c"} leaves the list {"a", "b"} and sets the
  // proposal to {"c"}; "a" stays even though the server dropped it.
  if (isOwned(*c, nodeID)) {
    // The owner decides: what the server dropped stays, what it added waits.
    std::vector<std::string> missing = tasksMissing(current, srv);
    if (missing.empty()) {
      pending_.erase(nodeID);
    } else {
      pending_[nodeID] = std::move(missing);
    }
    return;
  }
  // A non-owned node follows the server directly, so any proposal it had is stale.
  pending_.erase(nodeID);
  // A node without a list and an empty server list agree: it gets no list.
  if (!sameTasks(current, srv)) {
    // The file is written only on a real change, so unchanged heartbeats do not rewrite it. If the
    // node has no entry and the server list is empty, no entry is created, and accepts() still
    // lets it run every task.
    c->TaskAllow[nodeID] = std::move(srv);
    saveLocked();
  }
}

// The checks run in a fixed order. Unbound allows everything. A computer-wide disable wins even
// when the node's list names the task. Then membership in the node's list decides. Last, a node
// with no list is refused only when it is owned.
bool taskGuard::accepts(const std::string& nodeID, const std::string& task) const {
  std::lock_guard lk(config_->mu());
  const agentConfig* c = cfgLocked();
  if (c == nullptr) return true;
  if (taskDisabledLocally(*c, task)) return false;
  if (auto it = c->TaskAllow.find(nodeID); it != c->TaskAllow.end()) {
    return std::find(it->second.begin(), it->second.end(), task) != it->second.end();
  }
  return !isOwned(*c, nodeID);
}

taskReport taskGuard::report() const {
  std::lock_guard lk(config_->mu());
  taskReport r;
  const agentConfig* c = cfgLocked();
  if (c == nullptr) return r;
  // Lists are normalised on the way out, and only owned nodes appear in `owned`.
  for (const auto& [id, list] : c->TaskAllow) r.allow[id] = normTasks(list);
  for (const auto& [id, owned] : c->TaskOwned) {
    if (owned) r.owned[id] = true;
  }
  return r;
}

std::vector<taskEvent> taskGuard::outbox() const {
  std::lock_guard lk(config_->mu());
  const agentConfig* c = cfgLocked();
  // The return is a copy, so the caller can use it after the lock is released.
  return c == nullptr ? std::vector<taskEvent>{} : c->TaskOutbox;
}

void taskGuard::ackOutbox(int sent) {
  if (sent <= 0) return;
  std::lock_guard lk(config_->mu());
  agentConfig* c = cfgLocked();
  if (c == nullptr) return;
  auto& box = c->TaskOutbox;
  // The count is clamped to the queue size: sent 5 with 3 queued removes 3. Events added after the
  // pass read the outbox sit behind the first `sent`, so they survive.
  box.erase(box.begin(), box.begin() + std::min<std::size_t>(static_cast<std::size_t>(sent), box.size()));
  saveLocked();
}

void taskGuard::knowNodes(const std::vector<nodeDirective>& nodes) {
  std::lock_guard lk(config_->mu());
  if (cfgLocked() == nullptr) return;
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  for (const nodeDirective& d : nodes) ids.push_back(d.NodeID);
  // Hands the ids over while still holding the store lock, the precondition of the ...Locked
  // helper.
  learnNodesLocked(ids);
}

bool taskGuard::setLocal(const std::string& nodeID, const std::string& task, bool on, corvel::Status* saved) {
  std::lock_guard lk(config_->mu());
  agentConfig* c = cfgLocked();
  if (c == nullptr) return false;
  // Once bound, the switch is always applied; a failed save only shows in `saved`.
  setLocalLocked(*c, nodeID, task, on, saved);
  return true;
}

void taskGuard::setLocalLocked(agentConfig& cfg, const std::string& nodeID, const std::string& task, bool on,
                               corvel::Status* saved) {
  std::vector<std::string> list;
  if (auto it = cfg.TaskAllow.find(nodeID); it != cfg.TaskAllow.end()) list = it->second;
  // Erasing first means "on" never duplicates the task and "off" removes every copy. Example:
  // {"b", "a"} with "c" on gives {"a", "b", "c"}; "a" off gives {"b"}.
  std::erase(list, task);
  if (on) list.push_back(task);
  cfg.TaskAllow[nodeID] = normTasks(std::move(list));
  cfg.TaskOwned[nodeID] = true;
  // The owner's switch replaces any waiting proposal.
  pending_.erase(nodeID);
  // The event is queued before the save, so it stays queued in memory even if the save fails.
  cfg.TaskOutbox.push_back(taskEvent{nodeID, task, on});
  corvel::Status st = saveLocked();
  if (saved != nullptr) *saved = std::move(st);
}

bool taskGuard::acceptPending(const std::string& nodeID) {
  std::lock_guard lk(config_->mu());
  agentConfig* c = cfgLocked();
  if (c == nullptr) return false;
  auto p = pending_.find(nodeID);
  if (p == pending_.end()) return false;
  std::vector<std::string> list;
  if (auto it = c->TaskAllow.find(nodeID); it != c->TaskAllow.end()) list = it->second;
  // Example: list {"a"} and proposal {"c"} give {"a", "c"}. The node stays owned.
  list.insert(list.end(), p->second.begin(), p->second.end());
  c->TaskAllow[nodeID] = normTasks(std::move(list));
  pending_.erase(p);
  saveLocked();
  return true;
}

std::optional<std::vector<taskSnapshot>> taskGuard::snapshot() const {
  std::lock_guard lk(config_->mu());
  const agentConfig* c = cfgLocked();
  if (c == nullptr) return std::nullopt;
  // Node ids with a list or a proposal, once each, in byte order.
  std::map<std::string, taskSnapshot> rows;
  auto row = [&](const std::string& id) -> taskSnapshot& {
    // The std::map keeps one row per id in byte order. An empty nodeID marks a row just created,
    // which is filled only once.
    taskSnapshot& r = rows[id];
    if (r.nodeID.empty()) {
      r.nodeID = id;
      if (auto n = names_.find(id); n != names_.end()) r.name = n->second;
      r.owned = isOwned(*c, id);
    }
    return r;
  };
  for (const auto& [id, list] : c->TaskAllow) row(id).allowed = normTasks(list);
  // A node with a proposal but no list gets a row with allowed [].
  for (const auto& [id, list] : pending_) row(id).pending = list;
  std::vector<taskSnapshot> out;
  out.reserve(rows.size());
  for (auto& [id, r] : rows) out.push_back(std::move(r));
  return out;
}

std::string taskGuard::nameOf(const std::string& nodeID) const {
  std::lock_guard lk(config_->mu());
  // An empty stored name also falls back to the id.
  if (auto n = names_.find(nodeID); n != names_.end() && !n->second.empty()) return n->second;
  return nodeID;
}

namespace {

// Decodes the request body as one JSON object (null reads as empty); false
// when it is too large, not JSON, not an object or has a field of the wrong
// type.
bool readBody(const corvel::http::ServerRequest& req, std::size_t cap,
              const std::function<bool(const corvel::json::Value&)>& fields) {
  // The size cap is checked before any parsing.
  if (req.body.size() > cap) return false;
  auto doc = corvel::json::parseFirst(req.body);
  if (!doc || !(doc->is_null() || doc->is_object())) return false;
  return fields(*doc);
}

}  // namespace

void taskGuard::handleSet(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
  std::string nodeID, task;
  bool on = false;
  bool okBody = readBody(req, settings_.maxBodyBytes, [&](const corvel::json::Value& v) {
    return corvel::json::readString(v, "node_id", nodeID) && corvel::json::readString(v, "task", task) &&
           corvel::json::readBool(v, "on", on);
  });
  // Every body problem gets the same 400 text.
  if (!okBody || nodeID.empty() || task.empty()) return corvel::http::plainError(res, 400, "node_id and task required");
  // Without a running agent loop there is nothing to switch: say so rather
  // than answer as if the switch had been made.
  corvel::Status saved;
  {
    std::lock_guard lk(config_->mu());
    agentConfig* c = cfgLocked();
    if (c == nullptr) return corvel::http::plainError(res, 409, "not paired yet");
    // Only a node whose server list has been taken: a switch made before
    // would make the node the owner's with just this task, and the server's
    // list would then wait as a proposal.
    if (refuseUnknownNode(checkNodeLocked(nodeID), res)) return;
    // The change is made inside the lock, but the save outcome is checked after the lock is
    // released, so logging and the response happen without holding it.
    setLocalLocked(*c, nodeID, task, on, &saved);
  }
  // The switch holds in memory; the owner hears that it could not be kept.
  if (!saved) {
    corvel::log::logf("tasks: could not save the change: {}", saved.error().text());
    return corvel::http::plainError(res, 500, "could not save the change");
  }
  corvel::log::logf(
      "tasks: {} switched {} for node {} by its owner, on this machine \xE2\x80\x94 Lumora can no longer change this "
      "node's tasks",
      corvel::goQuote(task), on ? "ON" : "OFF", corvel::goQuote(nameOf(nodeID)));
  // Success is 204 with no body.
  res.status = 204;
}

void taskGuard::handleAccept(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
  std::string nodeID;
  bool okBody = readBody(req, settings_.maxBodyBytes, [&](const corvel::json::Value& v) {
    return bool(corvel::json::readString(v, "node_id", nodeID));
  });
  if (!okBody || nodeID.empty()) return corvel::http::plainError(res, 400, "node_id required");
  // acceptPending returns false both while unbound and when no proposal waits, so both cases get
  // 404.
  if (!acceptPending(nodeID)) return corvel::http::plainError(res, 404, "no pending task change for that node");
  corvel::log::logf("tasks: node {} adopted Lumora's task list on this machine", corvel::goQuote(nameOf(nodeID)));
  res.status = 204;
}

std::function<void(heartbeatReport&)> taskReportSource(std::shared_ptr<const taskGuard> g) {
  return [g = std::move(g)](heartbeatReport& r) {
    // The lists and owned flags are taken together under one lock, so they are consistent with
    // each other.
    taskReport t = g->report();
    r.TaskAllow = std::move(t.allow);
    r.TaskOwned = std::move(t.owned);
  };
}

std::function<std::vector<taskEvent>()> taskOutboxSource(std::shared_ptr<const taskGuard> g) {
  return [g = std::move(g)] { return g->outbox(); };
}

answerHandler taskNodesStep(std::shared_ptr<taskGuard> g) {
  return [g = std::move(g)](const heartbeatResponse& a, passContext&) { g->knowNodes(a.Nodes); };
}

answerHandler taskAckStep(std::shared_ptr<taskGuard> g) {
  // Acknowledges exactly the number of events this pass reported sending.
  return [g = std::move(g)](const heartbeatResponse&, passContext& ctx) { g->ackOutbox(ctx.eventsSent); };
}

statusProvider taskStatusProvider(std::shared_ptr<const taskGuard> g) {
  return [g = std::move(g)](const statusInputs&) -> std::optional<std::string> {
    auto rows = g->snapshot();
    // Returns nothing both while unbound and when no node has a list or proposal.
    if (!rows || rows->empty()) return std::nullopt;
    return rowsArray(*rows);
  };
}

void taskRouteHandlers(local::routeHandlers& h, std::shared_ptr<taskGuard> g) {
  // Each handler holds its own shared_ptr copy, which keeps the guard alive as long as the route
  // table does.
  h.taskSet = [g](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    g->handleSet(req, res);
  };
  h.taskAccept = [g](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    g->handleAccept(req, res);
  };
}

}  // namespace node

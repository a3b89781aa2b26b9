#include "node/schedule_guard.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "common/gotext.h"
#include "common/log.h"
#include "schedule/pattern.h"
#include "schedule/week_hours.h"

namespace node {
namespace {

constexpr std::string_view kNodeIDRequired = "node_id required";

bool meansAllWeek(std::string_view text) {
  const schedule::weeklyHours h = schedule::weekHours(text);
  return h.always || h.hours >= 168;
}

// The request body's "node_id" and, when asked for, "schedule". False for a
// body over the cap, one that is not a JSON object (null reads as empty), or
// a field of the wrong type.
bool readBody(const corvel::http::ServerRequest& req, std::size_t cap, std::string& nodeID, std::string* sched) {
  if (req.body.size() > cap) return false;
  auto doc = corvel::json::parseFirst(req.body);
  if (!doc || !(doc->is_object() || doc->is_null())) return false;
  if (!corvel::json::readString(*doc, "node_id", nodeID)) return false;
  if (sched != nullptr && !corvel::json::readString(*doc, "schedule", *sched)) return false;
  return true;
}

void noContent(corvel::http::ServerResponse& res) {
  res.status = 204;
  res.body.clear();
}

}  // namespace

bool sameAvailability(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return meansAllWeek(a) && meansAllWeek(b);
}

void schedInfoJSON::writeJson(corvel::json::Writer& w) const {
  w.beginObject();
  w.field("node_id", nodeID);
  w.field("name", name);
  w.field("enforced", enforced);
  w.field("always", always);
  w.field("hours_week", hoursWeek);
  w.field("active_now", activeNow);
  w.field("local", local);
  if (pendingChange) w.field("pending_change", true);
  if (pendingAlways) w.field("pending_always", true);
  if (pendingHoursWeek != 0) w.field("pending_hours_week", pendingHoursWeek);
  w.endObject();
}

schedGuard::schedGuard(std::shared_ptr<configStore> config, schedGuardSettings settings)
    : liveBinding(std::move(config)), settings_(std::move(settings)) {}

std::tm schedGuard::now() const {
  if (settings_.localNow) return settings_.localNow();
  return schedule::localTime(std::chrono::system_clock::now());
}

void schedGuard::apply(const std::vector<nodeDirective>& nodes) {
  std::vector<std::string> lines;
  {
    std::lock_guard lk(config_->mu());
    agentConfig* cfg = cfgLocked();
    if (cfg == nullptr) return;

    std::set<std::string> seen;
    for (const nodeDirective& d : nodes) {
      seen.insert(d.NodeID);
      names_[d.NodeID] = d.Name;
      auto local = cfg->Schedules.find(d.NodeID);
      const bool agrees = local != cfg->Schedules.end()
                              ? (local->second == d.Schedule || sameAvailability(local->second, d.Schedule))
                              : d.Schedule.empty();
      if (agrees) {
        pending_.erase(d.NodeID);
        continue;
      }
      auto old = pending_.find(d.NodeID);
      if (old == pending_.end() || old->second != d.Schedule) {
        lines.push_back(fmt::format(
            "schedule: Lumora's hours for node {} differ from this machine's \xE2\x80\x94 apply them on the dashboard "
            "to update",
            corvel::goQuote(d.Name)));
      }
      pending_[d.NodeID] = d.Schedule;
    }
    // The owner may set the hours of these nodes from now on.
    learnNodesLocked(seen);

    // The server no longer lists these nodes: their hours go with them. An
    // empty list says nothing about which nodes exist.
    if (!nodes.empty()) {
      bool removed = false;
      for (auto it = cfg->Schedules.begin(); it != cfg->Schedules.end();) {
        if (seen.contains(it->first)) {
          ++it;
          continue;
        }
        pending_.erase(it->first);
        names_.erase(it->first);
        it = cfg->Schedules.erase(it);
        removed = true;
      }
      if (removed) {
        if (auto st = config_->saveLocked(); !st) {
          lines.push_back(fmt::format("schedule: could not persist adopted schedules: {}", st.error().text()));
        }
      }
    }
  }
  for (const auto& l : lines) corvel::log::line(l);
}

bool schedGuard::activeAt(const std::string& nodeID, const std::tm& local) const {
  std::lock_guard lk(config_->mu());
  const agentConfig* cfg = cfgLocked();
  if (cfg == nullptr) return true;
  auto it = cfg->Schedules.find(nodeID);
  if (it == cfg->Schedules.end()) return true;
  return schedule::effectivePattern(it->second).IsActive(local);
}

bool schedGuard::activeNow(const std::string& nodeID) const { return activeAt(nodeID, now()); }

std::optional<std::vector<schedInfoJSON>> schedGuard::info() const {
  std::lock_guard lk(config_->mu());
  const agentConfig* cfg = cfgLocked();
  if (cfg == nullptr) return std::nullopt;
  const std::tm t = now();
  std::vector<schedInfoJSON> rows;
  rows.reserve(names_.size());
  for (const auto& [id, name] : names_) {
    schedInfoJSON row;
    row.nodeID = id;
    row.name = name;
    row.activeNow = true;
    if (auto local = cfg->Schedules.find(id); local != cfg->Schedules.end()) {
      const schedule::weeklyHours h = schedule::weekHours(local->second);
      row.enforced = true;
      row.local = local->second;
      row.hoursWeek = h.hours;
      row.always = h.always;
      if (!h.always) row.activeNow = schedule::effectivePattern(local->second).IsActive(t);
    }
    if (auto p = pending_.find(id); p != pending_.end()) {
      const schedule::weeklyHours h = schedule::weekHours(p->second);
      row.pendingChange = true;
      row.pendingHoursWeek = h.hours;
      row.pendingAlways = h.always;
    }
    rows.push_back(std::move(row));
  }
  // names_ is ordered by node id, so a stable sort by name leaves equal
  // names in node id order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const schedInfoJSON& a, const schedInfoJSON& b) { return a.name < b.name; });
  return rows;
}

void schedGuard::handleScheduleSet(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
  std::string nodeID, sched;
  if (!readBody(req, settings_.maxBodyBytes, nodeID, &sched) || nodeID.empty()) {
    return corvel::http::plainError(res, 400, kNodeIDRequired);
  }
  if (!sched.empty() && sched.size() != schedule::kTextLength) {
    return corvel::http::plainError(res, 400, "schedule must be empty (always) or a 168-hour weekly pattern");
  }
  std::string name;
  corvel::Status saved;
  {
    std::lock_guard lk(config_->mu());
    agentConfig* cfg = cfgLocked();
    if (cfg == nullptr) return corvel::http::plainError(res, 409, "not paired yet");
    // Hours for a node the server does not list would be dropped again by
    // the next answer, or kept for a node that does not exist.
    if (refuseUnknownNode(checkNodeLocked(nodeID), res)) return;
    cfg->Schedules[nodeID] = sched;
    pending_.erase(nodeID);
    saved = config_->saveLocked();
    if (auto n = names_.find(nodeID); n != names_.end()) name = n->second;
  }
  // The change stays in effect in memory; the next save writes it.
  if (!saved) return corvel::http::plainError(res, 500, "could not save the hours");
  corvel::log::logf("schedule: node {}'s hours set on this machine by its owner", corvel::goQuote(name));
  noContent(res);
}

void schedGuard::handleAccept(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
  std::string nodeID;
  if (!readBody(req, settings_.maxBodyBytes, nodeID, nullptr) || nodeID.empty()) {
    return corvel::http::plainError(res, 400, kNodeIDRequired);
  }
  std::string name;
  corvel::Status saved;
  {
    std::lock_guard lk(config_->mu());
    agentConfig* cfg = cfgLocked();
    auto p = pending_.find(nodeID);
    if (cfg == nullptr || p == pending_.end()) {
      return corvel::http::plainError(res, 404, "no pending schedule change for that node");
    }
    cfg->Schedules[nodeID] = std::move(p->second);
    pending_.erase(p);
    saved = config_->saveLocked();
    if (auto n = names_.find(nodeID); n != names_.end()) name = n->second;
  }
  if (!saved) corvel::log::logf("schedule: could not persist applied schedule: {}", saved.error().text());
  corvel::log::logf("schedule: node {}'s schedule applied on this machine", corvel::goQuote(name));
  noContent(res);
}

statusProvider scheduleStatusProvider(std::shared_ptr<const schedGuard> guard) {
  return [guard = std::move(guard)](const statusInputs&) -> std::optional<std::string> {
    auto rows = guard->info();
    if (!rows) return std::nullopt;
    return rowsArray(*rows);
  };
}

answerHandler scheduleApplyStep(std::shared_ptr<schedGuard> guard) {
  return [guard = std::move(guard)](const heartbeatResponse& a, passContext&) { guard->apply(a.Nodes); };
}

void scheduleRouteHandlers(local::routeHandlers& h, std::shared_ptr<schedGuard> guard) {
  h.scheduleAccept = [guard](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    guard->handleAccept(req, res);
  };
  h.scheduleSet = [guard](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    guard->handleScheduleSet(req, res);
  };
}

}  // namespace node

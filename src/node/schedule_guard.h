// The serving-hours guard: the owner of this computer decides when each of
// its nodes may take work; the server only proposes.
//
// The guard reads and writes the `Schedules` map of the running configuration
// (node id -> week pattern text). A node without an entry serves at all times
// and is not enforced; an entry with an empty text also serves at all times
// but counts as set on this computer. Server hours that differ from this
// computer's are held as a pending proposal until the owner accepts them on
// the dashboard.
//
// Locking: the guard's lock is the configuration store's (configStore::mu),
// shared with the task guard. Its own records (binding flag, proposals, node
// names) and every read and write of the running configuration happen under it,
// and the file is written while it is held. No operation here takes another
// lock while holding it, and none calls into the node state.
#pragma once

#include "http/message.h"

#include <chrono>
#include <cstddef>
#include <ctime>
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

// True when two schedule texts mean the same availability: equal texts, or
// both meaning all week (weekHours gives always, or 168 hours, so up to two
// quarter hours off still count as all week). Two spellings of one pattern
// in different letter case are not the same.
bool sameAvailability(std::string_view a, std::string_view b);

// One row of the status document's "schedules" array.
struct schedInfoJSON {
  std::string nodeID;
  std::string name;
  bool enforced = false;
  bool always = false;
  int hoursWeek = 0;
  bool activeNow = true;
  std::string local;
  bool pendingChange = false;  // left out when false
  bool pendingAlways = false;  // left out when false
  int pendingHoursWeek = 0;    // left out when 0
  bool operator==(const schedInfoJSON&) const = default;
  void writeJson(corvel::json::Writer& w) const;
};

struct schedGuardSettings {
  // Request bodies of the two endpoints over this many bytes are refused as
  // a bad body.
  std::size_t maxBodyBytes = 64 * 1024;
  // The current local wall-clock time; tests give a fixed one.
  std::function<std::tm()> localNow;
};

// bind(), release() and bound() come from liveBinding (the agent loop begins
// the store's run first, then binds this guard, then the task guard); a
// proposal is the server's schedule text for a node.
class schedGuard : private liveBinding<std::string> {
 public:
  // `config` is the one configuration store; its lock is this guard's lock.
  explicit schedGuard(std::shared_ptr<configStore> config, schedGuardSettings settings = {});

  using liveBinding::bind;
  using liveBinding::bound;
  using liveBinding::release;

  // The node directives of a good heartbeat answer: records names, holds
  // differing server hours as proposals, and (for a non-empty list) drops the
  // entries of nodes the server no longer lists, saving the file when it did.
  // Nothing while unbound.
  void apply(const std::vector<nodeDirective>& nodes);

  // Whether the node may serve at that local time: always while unbound or
  // when its entry is missing, empty, malformed or all off.
  bool activeAt(const std::string& nodeID, const std::tm& local) const;
  bool activeNow(const std::string& nodeID) const;

  // The status document's rows, sorted by name (then node id); none while
  // unbound.
  std::optional<std::vector<schedInfoJSON>> info() const;

  // POST /schedule/set {"node_id", "schedule"} and POST /schedule/accept
  // {"node_id"}. The route table (local_routes.cpp) lets only POST from
  // callers on this computer that name it in Host reach them. /schedule/set
  // takes only a node that the last good heartbeat answer of the running
  // agent loop listed: 409 "not connected yet" before the first answer, 404
  // for a node it does not list.
  void handleScheduleSet(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res);
  void handleAccept(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res);

 private:
  std::tm now() const;

  schedGuardSettings settings_;
};

// The status document's "schedules" section: info() encoded as one array,
// or nothing while unbound. For nodeState::setProvider(statusSection::schedules, ...).
statusProvider scheduleStatusProvider(std::shared_ptr<const schedGuard> guard);

// agentDeps::steps[answerStep::schedules]: apply() with the answer's nodes.
answerHandler scheduleApplyStep(std::shared_ptr<schedGuard> guard);

// The handlers of "/schedule/accept" and "/schedule/set"; they keep the
// guard alive.
void scheduleRouteHandlers(local::routeHandlers& h, std::shared_ptr<schedGuard> guard);

}  // namespace node

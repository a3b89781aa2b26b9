/*
 * Keeps the connection book described in conn_table.h under one mutex. admit applies the per-group
 * bound and the total bound, taking back the oldest idle connection it may take when a bound is
 * reached. release strikes out a connection that has ended, and cutReading wakes every connection
 * still reading a body. The live_ and groups_ counts drop when a connection is taken back, so
 * release skips uncounting it again.
 */
#include "http/conn_table.h"

#include <algorithm>

namespace corvel::http::detail {

namespace {

// Wakes the connection's stream: its reads fail from now on.
void wake(Conn& c) {
  // The flag is set before the read side is shut, so the stream sees it once its read fails.
  c.evicted.store(true);
  platform::shutdownRead(c.sock);
}

}  // namespace

bool ConnTable::admit(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  if (!conn->loopback) {
    auto it = groups_.find(conn->group);
    if (it != groups_.end() && it->second >= bounds_.maxPerCaller &&
        !takeBackOldest([&](const Conn& c) { return !c.loopback && c.group == conn->group; })) {
      return false;
    }
  }
  // The reserve is clamped so the subtraction cannot wrap. With 512 and 64, other callers are
  // admitted only while fewer than 448 are live.
  const std::size_t reserve = std::min(bounds_.loopbackReserve, bounds_.maxConnections);
  const std::size_t limit = conn->loopback ? bounds_.maxConnections : bounds_.maxConnections - reserve;
  if (live_ >= limit && !takeBackOldest([&](const Conn& c) { return conn->loopback || !c.loopback; })) return false;
  conns_.push_back(conn);
  ++groups_[conn->group];
  ++live_;
  return true;
}

template <class Pred>
bool ConnTable::takeBackOldest(const Pred& may) {
  for (const auto& c : conns_) {
    if (!may(*c)) continue;
    int expected = Conn::idle;
    // Only a connection still idle can be taken, so one that has just moved to reading or busy is
    // passed over.
    if (!c->state.compare_exchange_strong(expected, Conn::takenBack)) continue;
    wake(*c);
    uncount(*c);
    return true;
  }
  return false;
}

void ConnTable::uncount(const Conn& c) {
  --live_;
  auto it = groups_.find(c.group);
  if (it != groups_.end() && --it->second == 0) groups_.erase(it);
}

void ConnTable::release(const Conn& conn) {
  std::lock_guard lock(mu_);
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->get() != &conn) continue;
    if (conn.state.load() != Conn::takenBack) uncount(conn);
    conns_.erase(it);
    break;
  }
}

std::size_t ConnTable::cutReading() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& c : conns_) {
    int expected = Conn::reading;
    if (!c->state.compare_exchange_strong(expected, Conn::cut)) continue;
    wake(*c);
    ++n;
  }
  return n;
}

std::size_t ConnTable::live() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::size_t ConnTable::ofGroup(const std::string& group) const {
  std::lock_guard lock(mu_);
  auto it = groups_.find(group);
  return it == groups_.end() ? 0 : it->second;
}

}  // namespace corvel::http::detail

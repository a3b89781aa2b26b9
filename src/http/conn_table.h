// The HTTP server's book of the connections it holds, and the bounds it
// keeps on them: in total, per caller, and the room kept for this computer.
// Internal to the HTTP server (http_server.cpp); tested directly.
//
// Bounds (ConnBounds):
// - past maxConnections - loopbackReserve only callers on this computer are
//   still taken; past maxConnections nobody;
// - past maxPerCaller nobody more from the same caller group (callerGroup:
//   an IPv4 address, an IPv6 /64). Every connection counts against its
//   caller, idle or holding a request. Callers on this computer all share
//   the loopback address, so for them the totals are the bound.
// A caller at a bound first takes back the oldest connection that holds no
// request (idle between requests, or still sending its request's headers)
// that it may take:
// - at its own group's bound, only one of its own group's;
// - at the total bound, any for a caller on this computer, one of another
//   computer's for others.
// Idle programs on this computer thus cannot keep the dashboard's /health
// and /status from being answered, and no caller can push another out
// from below its own bound.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/socket.h"

namespace corvel::http::detail {

// One accepted connection, as the accepting thread sees it.
struct Conn {
  // idle: between requests or reading a request's headers; reading: a
  // request whose headers are in has its body read; busy: it is being
  // answered; takenBack: taken back for another caller; cut: its body was
  // still being read when the server stopped.
  enum State { idle, reading, busy, takenBack, cut };
  platform::Socket sock = platform::kNoSocket;
  std::string peer;   // the peer's address
  std::string group;  // callerGroup(peer)
  bool loopback = false;
  std::atomic<int> state{idle};
  std::atomic<bool> evicted{false};  // taken back or cut, for the connection's stream
};

struct ConnBounds {
  std::size_t maxConnections = 512;
  std::size_t loopbackReserve = 64;
  std::size_t maxPerCaller = 64;
};

class ConnTable {
 public:
  explicit ConnTable(ConnBounds bounds) : bounds_(bounds) {}

  // Counts a new connection in, taking an idle one back when a bound needs
  // it (its stream is woken: `evicted` set, reading side shut); false: the
  // connection is to be refused.
  bool admit(const std::shared_ptr<Conn>& conn);
  // The connection has ended: out of the book.
  void release(const Conn& conn);
  // A stop: every connection whose request body is still being read is cut
  // (its stream woken like a taken-back one); their number.
  std::size_t cutReading();

  std::size_t live() const;
  std::size_t ofGroup(const std::string& group) const;

 private:
  template <class Pred>
  bool takeBackOldest(const Pred& may);
  void uncount(const Conn& c);

  const ConnBounds bounds_;
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Conn>> conns_;     // oldest first
  std::map<std::string, std::size_t> groups_;  // by caller group, not counting those taken back
  std::size_t live_ = 0;                       // the same in total
};

}  // namespace corvel::http::detail

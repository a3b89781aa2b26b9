// How many relay requests the node takes at once, in two steps:
// - a request holds a place among the relay requests in progress from the
//   moment its headers are in until its answer is written (place()); with
//   every such place taken it is answered "busy" before its body is read,
//   which bounds the page bodies held in memory. One caller (an address, an
//   IPv6 /64: corvel::http::callerGroup) holds at most a few of them, and a
//   few are kept for callers on this computer, so no caller elsewhere can
//   keep the owner's own pages out;
// - once its whole body has been read, it takes a page's place (enter())
//   for decoding and reading the page. Only as many pages as the engine
//   reads at once (and about one more being decoded) get one; the next ones
//   wait in a bounded queue for as long as the pages ahead of them take (up
//   to a longest wait), and a page that finds the queue full is answered
//   "busy" at once. Callers on this computer find a few more queue slots.
// A page runs on a thread of the gate's (run()), so that a stop of the node
// can answer its caller by the stop's deadline while the engine finishes it.
// A body that trickles in holds no page's place: the HTTP server cuts an
// upload that is too slow.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "http/http_server.h"

namespace local {

// The relay's answer when no page can be taken now.
inline constexpr std::string_view kRelayBusy =
    "busy: this node is reading as many pages as it can; try again in a moment";
// The answer to work in flight when the node stops (relay pages and claimed
// units alike).
inline constexpr std::string_view kNodeStopping = "the node is stopping";

struct relayGateSettings {
  // Pages decoded and read at once; 0 means 2 (one running in the engine,
  // one being decoded beside it).
  std::size_t pagesAtOnce = 0;
  // Requests that may wait for a free page place; 0 means twice pagesAtOnce.
  std::size_t queueLength = 0;
  // The longest a page waits in the queue before it is answered busy.
  std::chrono::milliseconds maxWait{std::chrono::minutes(2)};
  // Relay requests in progress at once (bodies being read, waiting or
  // being read as pages); 0 means 16.
  std::size_t requestsAtOnce = 0;
  // Of those, the most one caller elsewhere holds; 0 means 4.
  std::size_t perCaller = 0;
  // Places among requestsAtOnce, and queue slots beyond queueLength, that
  // only callers on this computer take; 0 means 4.
  std::size_t localReserve = 0;
  // Called each time the last request in progress has ended, to give the
  // memory of a burst of pages back; empty: platform::releaseFreedMemory.
  std::function<void()> whenIdle;
};

// Thread-safe; shared by the relay routes.
class relayGate {
 public:
  explicit relayGate(relayGateSettings settings = {});
  // Waits for the pages still running on the gate's threads.
  ~relayGate();
  relayGate(const relayGate&) = delete;
  relayGate& operator=(const relayGate&) = delete;

  // Why a page got no place.
  enum class refusal { none, busy, stopping };

  // A page's place, held until the ticket goes (or, given to run(), until
  // the page has ended).
  class ticket {
   public:
    ticket() = default;
    ticket(ticket&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), why_(std::exchange(o.why_, refusal::busy)) {}
    ticket& operator=(ticket&&) = delete;
    ~ticket();
    explicit operator bool() const { return gate_ != nullptr; }
    refusal why() const { return why_; }

   private:
    friend class relayGate;
    ticket(relayGate* g, refusal why) : gate_(g), why_(why) {}
    relayGate* gate_ = nullptr;
    refusal why_ = refusal::busy;
  };

  // Takes a page's place for a request from `remoteAddr`, waiting in the
  // queue when all are taken; an empty ticket when the queue is full, the
  // wait ran out (busy) or the node stops (stopping).
  ticket enter(std::string_view remoteAddr = {});
  // Runs `page` on a thread of the gate's while it holds `place`, and waits
  // for it: refusal::none once it has ended; stopping when the node stops
  // and the page has not ended by the stop's deadline (it goes on alone and
  // whatever it gives is not wanted: `page` must own everything it uses);
  // busy when no thread could be started for it.
  refusal run(ticket place, std::function<void()> page);
  // A place among the requests in progress for a request from `remoteAddr`,
  // as a shared handle held until the request's answer is written
  // (ServerSettings::beforeBody's hold); null when every place open to that
  // caller is taken.
  std::shared_ptr<void> place(std::string_view remoteAddr);

  // The node stops: queued pages and new ones are refused (stopping) at
  // once; pages running get until `deadline`.
  void stop(std::chrono::steady_clock::time_point deadline);
  // Waits until no request is in progress (every relay request answered)
  // or `until` passes; true when none is.
  bool waitAnswered(std::chrono::steady_clock::time_point until);

  std::size_t pagesAtOnce() const { return slots_; }
  std::size_t requestsAtOnce() const { return requests_; }
  // Requests waiting for a page's place now.
  std::size_t waiting() const;
  // Requests in progress now (places given by place() and not yet given back).
  std::size_t inProgress() const;
  std::size_t queueLength() const { return queue_; }

 private:
  void leave();
  void endRequest(const std::string* group);  // null: a caller on this computer
  void reapPages();

  const std::size_t slots_;
  const std::size_t queue_;
  const std::chrono::milliseconds wait_;
  const std::size_t requests_;
  const std::size_t perCaller_;
  const std::size_t reserve_;
  const std::function<void()> whenIdle_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a page's place came free, a page ended, a request ended, the stop
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
  std::size_t inProgress_ = 0;
  std::map<std::string, std::size_t> callers_;  // requests in progress by caller group, elsewhere
  std::size_t elsewhere_ = 0;                   // the same in total
  std::list<std::uint64_t> order_;              // the waiting pages, first come first
  std::uint64_t nextWaiter_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point deadline_{};
  struct pageThread {
    std::jthread thread;
    std::shared_ptr<bool> done;  // under mu_
  };
  std::list<pageThread> pages_;
};

}  // namespace local

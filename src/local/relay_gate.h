// How many relay requests the node takes at once, in two steps:
// - a request holds a place among the relay requests in progress from the
//   moment its headers are in until its answer is written (place()); with
//   every such place taken it is answered "busy" before its body is read,
//   which bounds the page bodies held in memory;
// - once its whole body has been read, it takes a page's place (enter())
//   for decoding and reading the page. The engine runs one model at a time,
//   so only a page running and about one more being decoded get one; a few
//   more wait briefly in a bounded queue, the rest are answered "busy".
// A body that trickles in holds no page's place: the HTTP server cuts an
// upload that is too slow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_server.h"

namespace local {

// The relay's answer when no page can be taken now.
inline constexpr std::string_view kRelayBusy =
    "busy: this node is reading as many pages as it can; try again in a moment";

struct relayGateSettings {
  // Pages decoded and read at once; 0 means 2 (one running in the engine,
  // one being decoded beside it).
  std::size_t pagesAtOnce = 0;
  // Requests that may wait for a free page place; 0 means twice pagesAtOnce.
  std::size_t queueLength = 0;
  // How long one request waits in the queue before it is answered busy.
  std::chrono::milliseconds queueWait{std::chrono::seconds(10)};
  // Relay requests in progress at once (bodies being read, waiting or
  // being read as pages); 0 means 16.
  std::size_t requestsAtOnce = 0;
  // Called each time the last request in progress has ended, to give the
  // memory of a burst of pages back; empty: platform::releaseFreedMemory.
  std::function<void()> whenIdle;
};

// Thread-safe; shared by the relay routes.
class relayGate {
 public:
  explicit relayGate(relayGateSettings settings = {});

  // A page's place, held until the ticket goes.
  class ticket {
   public:
    explicit ticket(relayGate* g = nullptr) : gate_(g) {}
    ticket(ticket&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    ticket& operator=(ticket&&) = delete;
    ~ticket();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    relayGate* gate_;
  };

  // Takes a page's place, waiting in the queue when all are taken; an empty
  // ticket when the queue is full or the wait ran out.
  ticket enter();
  // A place among the requests in progress, as a shared handle held until
  // the request's answer is written (ServerSettings::beforeBody's hold);
  // null when every place is taken.
  std::shared_ptr<void> place();

  std::size_t pagesAtOnce() const { return slots_; }
  std::size_t requestsAtOnce() const { return requests_; }
  // Requests waiting for a page's place now.
  std::size_t waiting() const;
  // Requests in progress now (places given by place() and not yet given back).
  std::size_t inProgress() const;
  std::size_t queueLength() const { return queue_; }

 private:
  void leave();
  void endRequest();

  const std::size_t slots_;
  const std::size_t queue_;
  const std::chrono::milliseconds wait_;
  const std::size_t requests_;
  const std::function<void()> whenIdle_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
  std::size_t inProgress_ = 0;
};

}  // namespace local

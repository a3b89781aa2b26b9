// How many relay pages are read at once: a few run, a few more wait briefly
// in a bounded queue, the rest are turned away as "busy" at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/http_server.h"

namespace local {

// The relay's answer when no page can be taken now.
inline constexpr std::string_view kRelayBusy =
    "busy: this node is reading as many pages as it can; try again in a moment";

struct relayGateSettings {
  // Pages read at once; 0 means the number of processor cores.
  std::size_t pagesAtOnce = 0;
  // Requests that may wait for a free place; 0 means twice pagesAtOnce.
  std::size_t queueLength = 0;
  // How long one request waits in the queue before it is answered busy.
  std::chrono::milliseconds queueWait{std::chrono::seconds(10)};
};

// Thread-safe; shared by the relay routes.
class relayGate {
 public:
  explicit relayGate(relayGateSettings settings = {});

  // A place held until the ticket goes.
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

  // Takes a place, waiting in the queue when all are taken; an empty
  // ticket when the queue is full or the wait ran out.
  ticket enter();
  // The same as a shared handle (null when no place), for holders that
  // keep it in a type-erased slot.
  std::shared_ptr<void> place();

  std::size_t pagesAtOnce() const { return slots_; }
  // Requests waiting for a place now.
  std::size_t waiting() const;
  std::size_t queueLength() const { return queue_; }

 private:
  void leave();

  const std::size_t slots_;
  const std::size_t queue_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace local

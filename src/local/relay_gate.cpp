#include "local/relay_gate.h"

#include <utility>

#include "platform/platform.h"

namespace local {

relayGate::relayGate(relayGateSettings s)
    : slots_(s.pagesAtOnce != 0 ? s.pagesAtOnce : 2),
      queue_(s.queueLength != 0 ? s.queueLength : 2 * slots_),
      wait_(s.queueWait),
      requests_(s.requestsAtOnce != 0 ? s.requestsAtOnce : 16),
      whenIdle_(s.whenIdle ? std::move(s.whenIdle) : std::function<void()>(platform::releaseFreedMemory)) {}

relayGate::ticket::~ticket() {
  if (gate_ != nullptr) gate_->leave();
}

relayGate::ticket relayGate::enter() {
  std::unique_lock lock(mu_);
  if (running_ < slots_) {
    ++running_;
    return ticket(this);
  }
  if (waiting_ >= queue_) return ticket();
  ++waiting_;
  const bool got = freed_.wait_for(lock, wait_, [&] { return running_ < slots_; });
  --waiting_;
  if (!got) return ticket();
  ++running_;
  return ticket(this);
}

std::size_t relayGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::size_t relayGate::inProgress() const {
  std::lock_guard lock(mu_);
  return inProgress_;
}

void relayGate::leave() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  freed_.notify_one();
}

std::shared_ptr<void> relayGate::place() {
  {
    std::lock_guard lock(mu_);
    if (inProgress_ >= requests_) return nullptr;
    ++inProgress_;
  }
  // The handle owns nothing; its deleter gives the place back.
  return std::shared_ptr<void>(static_cast<void*>(this), [](void* g) { static_cast<relayGate*>(g)->endRequest(); });
}

void relayGate::endRequest() {
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    idle = --inProgress_ == 0;
  }
  // Page bodies, decoded images and the engine's buffers of a burst are
  // freed by now; the allocator keeps much of it unless asked.
  if (idle) whenIdle_();
}

}  // namespace local

#include "local/relay_gate.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace local {
namespace {

std::size_t coreCount() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

relayGate::relayGate(relayGateSettings s)
    : slots_(s.pagesAtOnce != 0 ? s.pagesAtOnce : coreCount()),
      queue_(s.queueLength != 0 ? s.queueLength : 2 * slots_),
      wait_(s.queueWait) {}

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

void relayGate::leave() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  freed_.notify_one();
}

std::shared_ptr<void> relayGate::place() {
  auto t = std::make_shared<ticket>(enter());
  if (!*t) return nullptr;
  return t;
}

}  // namespace local

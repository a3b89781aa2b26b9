/*
 * Bounds relay work in two layers under one mutex: place() counts requests in progress, per caller
 * group and with a reserve for loopback callers, and enter() hands out page places with a
 * first-come queue. run() executes a page on its own jthread while the caller waits for it or for
 * the stop's deadline; finished threads are joined later, outside the lock. One condition variable
 * wakes every waiter on any change, and each rechecks its own condition. stop() makes waiting and
 * running calls give up, and waitAnswered() lets shutdown wait for all requests to be given back.
 */
#include "local/relay_gate.h"

#include <exception>
#include <utility>

#include "common/log.h"
#include "http/caller_group.h"
#include "local/loopback.h"
#include "platform/platform.h"

namespace local {

// Zero settings take defaults: 2 slots, a queue of 2 * slots (4), 16 requests, 4 per caller, and a
// reserve of 4 that is capped at the request count.
relayGate::relayGate(relayGateSettings s)
    : slots_(s.pagesAtOnce != 0 ? s.pagesAtOnce : 2),
      queue_(s.queueLength != 0 ? s.queueLength : 2 * slots_),
      wait_(s.maxWait),
      requests_(s.requestsAtOnce != 0 ? s.requestsAtOnce : 16),
      perCaller_(s.perCaller != 0 ? s.perCaller : 4),
      reserve_(std::min(s.localReserve != 0 ? s.localReserve : 4, requests_)),
      whenIdle_(s.whenIdle ? std::move(s.whenIdle) : std::function<void()>(platform::releaseFreedMemory)) {}

relayGate::~relayGate() {
  std::list<pageThread> all;
  {
    std::lock_guard lock(mu_);
    // The threads are joined when `all` is destroyed after the lock is released; a finishing page
    // thread locks mu_ itself, so joining under the lock could deadlock.
    all.swap(pages_);
  }
}  // joined here, outside the lock

relayGate::ticket::~ticket() {
  if (gate_ != nullptr) gate_->leave();
}

relayGate::ticket relayGate::enter(std::string_view remoteAddr) {
  const bool local = isLoopbackAddr(remoteAddr);
  std::unique_lock lock(mu_);
  if (stopping_) return ticket(nullptr, refusal::stopping);
  // The fast path is only taken when nobody is queued, so a newcomer cannot pass pages already
  // waiting.
  if (running_ < slots_ && order_.empty()) {
    ++running_;
    return ticket(this, refusal::none);
  }
  // Example with a queue of 4 and a reserve of 4: a remote page is refused with 4 waiting, a
  // loopback page only with 8.
  if (waiting_ >= queue_ + (local ? reserve_ : 0)) return ticket(nullptr, refusal::busy);
  // In the queue, in turn: a page waits for the pages ahead of it.
  const std::uint64_t me = nextWaiter_++;
  order_.push_back(me);
  ++waiting_;
  const bool got =
      changed_.wait_for(lock, wait_, [&] { return stopping_ || (order_.front() == me && running_ < slots_); });
  --waiting_;
  order_.remove(me);
  // The next in line may be able to go as well.
  changed_.notify_all();
  // The stop is checked first, so a page woken by the stop answers stopping even if its wait had
  // also run out.
  if (stopping_) return ticket(nullptr, refusal::stopping);
  if (!got) return ticket(nullptr, refusal::busy);
  ++running_;
  return ticket(this, refusal::none);
}

void relayGate::leave() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  changed_.notify_all();
}

relayGate::refusal relayGate::run(ticket place, std::function<void()> page) {
  reapPages();
  auto done = std::make_shared<bool>(false);
  try {
    // The ticket rides in the thread's lambda; if the thread cannot start, the lambda is destroyed
    // and the place is given back with it.
    std::jthread t([this, held = std::make_shared<ticket>(std::move(place)), page = std::move(page), done]() mutable {
      try {
        page();
      } catch (const std::exception& e) {
        corvel::log::logf("relay: a page ended by an error: {}", e.what());
      } catch (...) {
        corvel::log::logf("relay: a page ended by an unknown error");
      }
      // The place is freed first, so a queued page can start while this request is still being
      // answered.
      held.reset();  // the page's place is free before its end is told
      {
        std::lock_guard lock(mu_);
        *done = true;
      }
      changed_.notify_all();
    });
    std::lock_guard lock(mu_);
    pages_.push_back(pageThread{std::move(t), done});
  } catch (const std::exception& e) {
    corvel::log::logf("relay: cannot start a page's thread ({})", e.what());
    return refusal::busy;
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (*done) return refusal::none;
    if (!stopping_) {
      changed_.wait(lock);
      continue;
    }
    // After the deadline the page's thread is left in pages_, to be joined by a later reap or by
    // the destructor.
    if (std::chrono::steady_clock::now() >= deadline_) return refusal::stopping;
    changed_.wait_until(lock, deadline_);
  }
}

void relayGate::reapPages() {
  std::list<pageThread> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = pages_.begin(); it != pages_.end();) {
      auto next = std::next(it);
      if (*it->done) finished.splice(finished.end(), pages_, it);
      it = next;
    }
  }
}  // joined here, outside the lock

std::shared_ptr<void> relayGate::place(std::string_view remoteAddr) {
  const bool local = isLoopbackAddr(remoteAddr);
  std::string group = local ? std::string() : corvel::http::callerGroup(remoteAddr);
  {
    std::lock_guard lock(mu_);
    if (inProgress_ >= requests_) return nullptr;
    if (!local) {
      // Callers elsewhere together leave the reserve free.
      if (elsewhere_ >= requests_ - reserve_) return nullptr;
      std::size_t& mine = callers_[group];
      if (mine >= perCaller_) return nullptr;
      ++mine;
      ++elsewhere_;
    }
    ++inProgress_;
  }
  // The handle owns nothing; its deleter gives the place back.
  struct held {
    relayGate* gate;
    std::string group;
    bool local;
  };
  // The group is kept in the handle so that the deleter decrements the same map entry that was
  // counted here.
  auto* h = new held{this, std::move(group), local};
  return std::shared_ptr<void>(static_cast<void*>(h), [](void* p) {
    std::unique_ptr<held> h(static_cast<held*>(p));
    h->gate->endRequest(h->local ? nullptr : &h->group);
  });
}

void relayGate::endRequest(const std::string* group) {
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    if (group != nullptr) {
      auto it = callers_.find(*group);
      // Entries that reach zero are erased, so the map only holds groups with requests in
      // progress.
      if (it != callers_.end() && --it->second == 0) callers_.erase(it);
      --elsewhere_;
    }
    idle = --inProgress_ == 0;
  }
  changed_.notify_all();
  // Page bodies, decoded images and the engine's buffers of a burst are
  // freed by now; the allocator keeps much of it unless asked.
  if (idle) whenIdle_();
}

void relayGate::stop(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    // Only the first stop sets the deadline; later calls cannot extend it or shorten it.
    if (!stopping_) deadline_ = deadline;
    stopping_ = true;
  }
  changed_.notify_all();
}

bool relayGate::waitAnswered(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, until, [&] { return inProgress_ == 0; });
}

std::size_t relayGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::size_t relayGate::inProgress() const {
  std::lock_guard lock(mu_);
  return inProgress_;
}

}  // namespace local

// The engine's bound on model runs at once: a counting gate of a fixed number
// of places. One place is the classic engine lock (one run at a time); on
// the CPU a few places let the pages of a backlog keep every core fed while
// the runs at once stay bounded (no unbounded oversubscription: each run
// brings at most its session's worker threads and its caller).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

namespace ocr {

class runGate {
 public:
  // `places` below 1 counts as 1.
  explicit runGate(std::int64_t places) : places_(places < 1 ? 1 : places) {}
  runGate(const runGate&) = delete;
  runGate& operator=(const runGate&) = delete;

  // Waits for a free place and takes it.
  void lock() {
    std::unique_lock lk(mu_);
    freed_.wait(lk, [this] { return running_ < places_; });
    ++running_;
  }
  // Gives a place back.
  void unlock() {
    {
      const std::lock_guard lk(mu_);
      --running_;
    }
    freed_.notify_one();
  }

  std::int64_t places() const { return places_; }

 private:
  const std::int64_t places_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::int64_t running_ = 0;
};

// The engine's bound on the memory of the large runs at once: each run
// states the bytes it is estimated to hold, and is let in while the runs
// in flight and it stay within the budget. Runs are let in in the order
// they asked, so a large run is never passed over by smaller ones; a run
// larger than the whole budget waits until nothing runs and then runs
// alone.
class memoryGate {
 public:
  // `budgetBytes` below 0 counts as 0 (every run alone).
  explicit memoryGate(std::int64_t budgetBytes) : budget_(budgetBytes < 0 ? 0 : budgetBytes) {}
  memoryGate(const memoryGate&) = delete;
  memoryGate& operator=(const memoryGate&) = delete;

  // Bytes held for one run: given back when it ends.
  class lease {
   public:
    lease() = default;
    lease(lease&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), bytes_(o.bytes_) {}
    lease& operator=(lease&& o) noexcept {
      if (this != &o) {
        if (gate_ != nullptr) gate_->release(bytes_);
        gate_ = std::exchange(o.gate_, nullptr);
        bytes_ = o.bytes_;
      }
      return *this;
    }
    ~lease() {
      if (gate_ != nullptr) gate_->release(bytes_);
    }

   private:
    friend class memoryGate;
    lease(memoryGate* g, std::int64_t bytes) : gate_(g), bytes_(bytes) {}
    memoryGate* gate_ = nullptr;
    std::int64_t bytes_ = 0;
  };

  // Waits for this caller's turn and for `bytes` (below 0: 0) to fit beside
  // the runs in flight, or for nothing to run, and takes them.
  lease take(std::int64_t bytes) {
    // A run above the budget runs alone whatever its size: held as one byte
    // more than the budget, it leaves no room beside it and the sum never
    // overflows.
    const std::int64_t above = budget_ == std::numeric_limits<std::int64_t>::max() ? budget_ : budget_ + 1;
    bytes = bytes < 0 ? 0 : std::min(bytes, above);
    std::unique_lock lk(mu_);
    const std::uint64_t ticket = nextTicket_++;
    changed_.wait(lk, [&] { return ticket == serving_ && (running_ == 0 || bytes <= budget_ - held_); });
    ++serving_;
    ++running_;
    held_ += bytes;
    lk.unlock();
    // The next in line may fit too.
    changed_.notify_all();
    return lease(this, bytes);
  }

  std::int64_t budget() const { return budget_; }
  // The bytes and runs in flight now.
  std::pair<std::int64_t, std::int64_t> inFlight() const {
    const std::lock_guard lk(mu_);
    return {held_, running_};
  }

 private:
  void release(std::int64_t bytes) {
    {
      const std::lock_guard lk(mu_);
      held_ -= bytes;
      --running_;
    }
    changed_.notify_all();
  }

  const std::int64_t budget_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::int64_t held_ = 0;
  std::int64_t running_ = 0;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace ocr

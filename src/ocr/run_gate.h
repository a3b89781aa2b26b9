// The engine's bound on model runs at once: a counting gate of a fixed number
// of places. One place is the classic engine lock (one run at a time); on
// the CPU a few places let the pages of a backlog keep every core fed while
// the runs at once stay bounded (no unbounded oversubscription: each run
// brings at most its session's worker threads and its caller).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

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

}  // namespace ocr

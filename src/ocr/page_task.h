// Work of one page on a thread of its own, beside the page's own thread.
// The thread runs at the engine's priority (a new thread starts at the
// normal priority on some systems); the failures it notes and the time of
// its model runs are gathered apart and handed to the page's own collectors
// by join(), on the page's thread, so the page's error names them as if its
// own thread had read that part.
#pragma once

#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

#include "ocr/engine.h"
#include "ocr/page_failures.h"
#include "ocr/run_timing.h"
#include "platform/thread_priority.h"

namespace ocr {

template <class T>
class pageTask {
 public:
  template <class F>
  pageTask(const Engine& e, F work) : timed_(currentRunTimings() != nullptr) {
    auto run = [this, priority = e.config().RunPriority, work = std::move(work)]() mutable -> T {
      (void)platform::setCurrentThreadPriority(priority);
      const scopedPageFailures collect(failures_);
      if (!timed_) return work();
      const scopedRunTimer timer(timings_);
      return work();
    };
    // Where no thread can be started, the work runs on join().
    try {
      result_ = std::async(std::launch::async, std::move(run));
    } catch (const std::system_error&) {
      result_ = std::async(std::launch::deferred, std::move(run));
    }
  }
  pageTask(const pageTask&) = delete;
  pageTask& operator=(const pageTask&) = delete;
  // The thread is waited for even when join() was not called.
  ~pageTask() {
    if (result_.valid()) result_.wait();
  }

  // Waits for the work and returns its result; an exception it threw comes
  // out here, after its failures were noted.
  T join() {
    result_.wait();
    for (std::string& f : failures_.items) notePageFailure(std::move(f));
    failures_.items.clear();
    if (runTimings* t = currentRunTimings(); t != nullptr) {
      for (const auto& [s, d] : timings_.bySession) t->bySession[s] += d;
      for (const auto& [s, n] : timings_.runs) t->runs[s] += n;
    }
    return result_.get();
  }

 private:
  const bool timed_;
  pageFailures failures_;
  runTimings timings_;
  std::future<T> result_;
};

}  // namespace ocr

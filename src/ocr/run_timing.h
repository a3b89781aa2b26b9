// Time spent inside model runs, gathered per session for the thread that
// asks for it (a benchmark or a diagnostic); costs nothing otherwise.
#pragma once

#include <chrono>
#include <map>

namespace ocr {

class ortSession;

struct runTimings {
  std::map<const ortSession*, std::chrono::nanoseconds> bySession;
  std::map<const ortSession*, int> runs;
};

// While an instance lives, model runs made by this thread add their time
// (lock wait excluded) to `t`.
class scopedRunTimer {
 public:
  explicit scopedRunTimer(runTimings& t);
  ~scopedRunTimer();
  scopedRunTimer(const scopedRunTimer&) = delete;
  scopedRunTimer& operator=(const scopedRunTimer&) = delete;

 private:
  runTimings* previous_;
};

// The collector of this thread, or nullptr.
runTimings* currentRunTimings();

}  // namespace ocr

/*
 * A per-thread pointer to the active collector; each timer installs its own and restores the
 * previous one on exit, so timers nest.
 */
#include "ocr/run_timing.h"

namespace ocr {
namespace {
thread_local runTimings* current = nullptr;
}

scopedRunTimer::scopedRunTimer(runTimings& t) : previous_(current) { current = &t; }
scopedRunTimer::~scopedRunTimer() { current = previous_; }
runTimings* currentRunTimings() { return current; }

}  // namespace ocr

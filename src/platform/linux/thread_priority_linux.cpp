/*
 * Lowers or reports the scheduling of the calling thread on Linux. low sets the weakest nice
 * value, idle moves the thread to SCHED_IDLE, and normal changes nothing, so it does not undo an
 * earlier low or idle. Errors carry the failing call's name and its strerror text.
 */
#include <errno.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/thread_priority.h"

namespace platform {

namespace {

// The nice value of low work: the weakest share the scheduler gives a
// normal thread, about 1.5 % of a core beside one normal thread.
constexpr int kLowNice = 19;

corvel::Error systemError(const char* what, int err) {
  return corvel::Error(std::string(what) + ": " + std::strerror(err));
}

}  // namespace

corvel::Status setCurrentThreadPriority(threadPriority p) {
  // On Linux, setpriority with PRIO_PROCESS and a thread id affects only that thread.
  const auto tid = static_cast<id_t>(gettid());
  switch (p) {
    case threadPriority::normal: return corvel::ok();
    case threadPriority::low:
      if (setpriority(PRIO_PROCESS, tid, kLowNice) != 0) return std::unexpected(systemError("setpriority", errno));
      return corvel::ok();
    case threadPriority::idle: {
      // SCHED_IDLE takes a static priority of 0, hence the zeroed param.
      const sched_param param{};
      if (sched_setscheduler(static_cast<pid_t>(tid), SCHED_IDLE, &param) != 0) {
        return std::unexpected(systemError("sched_setscheduler", errno));
      }
      return corvel::ok();
    }
  }
  return corvel::ok();
}

corvel::Result<std::string> currentThreadPriorityText() {
  const auto tid = static_cast<pid_t>(gettid());
  const int policy = sched_getscheduler(tid);
  if (policy < 0) return std::unexpected(systemError("sched_getscheduler", errno));
  if (policy == SCHED_IDLE) return std::string("idle");
  // getpriority can return -1 as a real nice value, so errno is cleared first and only a set errno
  // marks a failure.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (nice == -1 && errno != 0) return std::unexpected(systemError("getpriority", errno));
  return "nice " + std::to_string(nice);
}

}  // namespace platform

/*
 * Sets and reports the calling thread's scheduling priority, turning Win32 failures into errors
 * that carry GetLastError's code.
 */
#include <windows.h>

#include <string>

#include "platform/thread_priority.h"

namespace platform {

namespace {

// Reads GetLastError itself, so it must run straight after the failing call.
corvel::Error lastError(const char* what) {
  return corvel::Error(std::string(what) + " failed: error " + std::to_string(GetLastError()));
}

}  // namespace

corvel::Status setCurrentThreadPriority(threadPriority p) {
  int level = THREAD_PRIORITY_NORMAL;
  switch (p) {
    // Returns without calling SetThreadPriority, so a thread lowered earlier stays lowered.
    case threadPriority::normal: return corvel::ok();
    case threadPriority::low: level = THREAD_PRIORITY_BELOW_NORMAL; break;
    case threadPriority::idle: level = THREAD_PRIORITY_IDLE; break;
  }
  if (!SetThreadPriority(GetCurrentThread(), level)) return std::unexpected(lastError("SetThreadPriority"));
  return corvel::ok();
}

corvel::Result<std::string> currentThreadPriorityText() {
  const int level = GetThreadPriority(GetCurrentThread());
  if (level == THREAD_PRIORITY_ERROR_RETURN) return std::unexpected(lastError("GetThreadPriority"));
  // The raw Win32 level, such as "priority -15" for an idle thread.
  return "priority " + std::to_string(level);
}

}  // namespace platform

// Thread priorities: claimed work runs below the owner's own programs, while
// the HTTP server, the heartbeat and the relay pages the owner asks for keep
// the normal priority.
//
// A priority is set on the calling thread only, never on the process: the
// threads that run claimed work are threads of their own (a work unit's
// thread, the device engines' model threads), so the rest keeps its own.
// On Linux an unprivileged thread cannot raise its priority again once
// lowered, so a thread is lowered for good.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace platform {

enum class threadPriority {
  normal,  // the priority the process started with
  low,     // Linux: nice 19; Windows: THREAD_PRIORITY_BELOW_NORMAL
  idle,    // Linux: SCHED_IDLE; Windows: THREAD_PRIORITY_IDLE
};

// "normal", "low", "idle".
std::string_view priorityWord(threadPriority p);
// The priority a word names (exactly one of the three words), else nothing.
std::optional<threadPriority> priorityFromWord(std::string_view word);

// Sets the calling thread's priority. normal changes nothing (a thread is
// never raised). An error carries the system's reason.
corvel::Status setCurrentThreadPriority(threadPriority p);

// The calling thread's priority as the system reports it, for logs and
// tests: Linux "nice <n>" or "idle" for SCHED_IDLE; Windows the value of
// GetThreadPriority ("priority <n>").
corvel::Result<std::string> currentThreadPriorityText();

}  // namespace platform

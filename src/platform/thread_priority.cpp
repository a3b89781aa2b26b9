/*
 * Maps each priority to its word and back; priorityFromWord tries every value through
 * priorityWord, so the two always agree and any other word gives nothing.
 */
#include "platform/thread_priority.h"

namespace platform {

std::string_view priorityWord(threadPriority p) {
  switch (p) {
    case threadPriority::normal: return "normal";
    case threadPriority::low: return "low";
    case threadPriority::idle: return "idle";
  }
  return "normal";
}

std::optional<threadPriority> priorityFromWord(std::string_view word) {
  for (threadPriority p : {threadPriority::normal, threadPriority::low, threadPriority::idle}) {
    if (word == priorityWord(p)) return p;
  }
  return std::nullopt;
}

}  // namespace platform

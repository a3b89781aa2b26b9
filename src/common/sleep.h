// Waiting that a stop request cuts short.
#pragma once

#include <chrono>
#include <stop_token>

namespace corvel {

// Sleeps for `d` unless `stop` is requested first (before or during the
// wait). True when the whole time passed, false when stopped.
bool sleepFor(std::chrono::milliseconds d, std::stop_token stop);

}  // namespace corvel

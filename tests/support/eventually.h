// Polling for a condition that another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls `cond` every 10 ms for up to 20 seconds; true as soon as it holds.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace testsupport

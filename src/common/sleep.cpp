#include "common/sleep.h"

#include <condition_variable>
#include <mutex>

namespace corvel {

bool sleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace corvel

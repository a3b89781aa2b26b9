#include "platform/thread.h"

#include <exception>
#include <utility>

#include "common/log.h"

namespace platform {

thread::thread(thread&& o) noexcept
    : handle_(std::exchange(o.handle_, 0)), started_(std::exchange(o.started_, false)) {}

thread& thread::operator=(thread&& o) noexcept {
  if (this != &o) {
    join();
    handle_ = std::exchange(o.handle_, 0);
    started_ = std::exchange(o.started_, false);
  }
  return *this;
}

thread::~thread() { join(); }

void detail::runThreadBody(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    corvel::log::logf("thread ended by an error: {}", e.what());
  } catch (...) {
    corvel::log::logf("thread ended by an unknown error");
  }
}

}  // namespace platform

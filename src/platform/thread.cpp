/*
 * Gives sizedThread its join-on-destruction and its join-before-replace move, and the body each
 * started thread runs, where an exception leaving the work is logged instead of ending the
 * process.
 */
#include "platform/thread.h"

#include <exception>

#include "common/log.h"

namespace platform {

const corvel::Error errThreadStart = corvel::Error::sentinel("could not start a thread");

sizedThread::sizedThread() = default;
sizedThread::~sizedThread() { join(); }
sizedThread::sizedThread(sizedThread&&) noexcept = default;
sizedThread& sizedThread::operator=(sizedThread&& other) noexcept {
  if (this != &other) {
    // A handle replaced while its thread still runs would be lost unjoined.
    join();
    h_ = std::move(other.h_);
  }
  return *this;
}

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

// Threads with a chosen stack reservation, on the C runtime's thread start.
#include <windows.h>
#include <process.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "platform/thread.h"

namespace platform {

const corvel::Error errThreadStart = corvel::Error::sentinel("could not start a thread");

struct sizedThread::handle {
  HANDLE h = nullptr;
  DWORD id = 0;
};

namespace {

unsigned __stdcall threadRoot(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return 0;
}

}  // namespace

sizedThread::sizedThread() = default;
sizedThread::~sizedThread() { join(); }
sizedThread::sizedThread(sizedThread&&) noexcept = default;
sizedThread& sizedThread::operator=(sizedThread&& other) noexcept {
  if (this != &other) {
    join();
    h_ = std::move(other.h_);
  }
  return *this;
}

bool sizedThread::joinable() const { return h_ && h_->h != nullptr; }

void sizedThread::join() {
  if (!joinable()) return;
  ::WaitForSingleObject(h_->h, INFINITE);
  ::CloseHandle(h_->h);
  h_->h = nullptr;
}

bool sizedThread::isCurrent() const { return joinable() && h_->id == ::GetCurrentThreadId(); }

corvel::Result<sizedThread> startThread(std::size_t stackBytes, std::function<void()> fn) {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  sizedThread t;
  t.h_ = std::make_unique<sizedThread::handle>();
  unsigned id = 0;
  const auto h = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), threadRoot, owned.get(),
                                STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
  if (h == 0) {
    const DWORD code = ::GetLastError();
    return corvel::fail(
        corvel::Error::withCause(code == ERROR_NOT_ENOUGH_MEMORY || code == 0
                                     ? std::string("not enough memory to start a thread")
                                     : "thread start failed (Windows error " + std::to_string(code) + ")",
                                 errThreadStart));
  }
  owned.release();
  t.h_->h = reinterpret_cast<HANDLE>(h);
  t.h_->id = id;
  return t;
}

}  // namespace platform

// Threads with a chosen stack reservation, on the C runtime's thread start.
#include <windows.h>
#include <process.h>

#include <memory>
#include <string>

#include "platform/thread.h"

namespace platform {

struct sizedThread::handle {
  HANDLE h = nullptr;
  DWORD id = 0;
};

namespace {

unsigned __stdcall threadRoot(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  detail::runThreadBody(*fn);
  return 0;
}

}  // namespace

void sizedThread::handleDeleter::operator()(handle* h) const { delete h; }

bool sizedThread::joinable() const { return h_ && h_->h != nullptr; }

void sizedThread::join() {
  if (!joinable()) return;
  ::WaitForSingleObject(h_->h, INFINITE);
  ::CloseHandle(h_->h);
  h_->h = nullptr;
}

bool sizedThread::isCurrent() const { return joinable() && h_->id == ::GetCurrentThreadId(); }

corvel::Result<sizedThread> startThread(std::size_t stackBytes, std::function<void()> fn) {
  // The size reserves address space; pages are committed as the stack
  // grows, below Windows' own guard page. Rounded up to the 64 KiB
  // allocation granularity by the system.
  constexpr std::size_t kMin = 64 * 1024;
  const std::size_t size = stackBytes < kMin ? kMin : stackBytes;
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  sizedThread t;
  t.h_.reset(new sizedThread::handle());
  unsigned id = 0;
  const auto h = _beginthreadex(nullptr, static_cast<unsigned>(size), threadRoot, owned.get(),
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

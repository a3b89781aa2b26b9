#include <windows.h>
#include <process.h>

#include <errno.h>

#include <memory>

#include "common/files.h"
#include "common/windows_text.h"
#include "platform/thread.h"

namespace platform {
namespace {

unsigned __stdcall threadRoot(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  detail::runThreadBody(*fn);
  return 0;
}

}  // namespace

void thread::join() {
  if (!started_) return;
  started_ = false;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  ::WaitForSingleObject(h, INFINITE);
  ::CloseHandle(h);
}

corvel::Result<thread> startThread(std::size_t stackBytes, std::function<void()> fn) {
  // The size reserves address space; pages are committed as the stack
  // grows, below Windows' own guard page. Rounded up to the 64 KiB
  // allocation granularity by the system.
  constexpr std::size_t kMin = 64 * 1024;
  const std::size_t size = stackBytes < kMin ? kMin : stackBytes;
  auto* arg = new std::function<void()>(std::move(fn));
  const std::uintptr_t h = ::_beginthreadex(nullptr, static_cast<unsigned>(size), threadRoot, arg,
                                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == 0) {
    const int err = errno;
    delete arg;
    return corvel::fail("cannot start a thread: " + corvel::errnoText(err));
  }
  thread t;
  t.handle_ = h;
  t.started_ = true;
  return t;
}

}  // namespace platform

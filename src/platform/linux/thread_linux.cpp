#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <memory>

#include "common/files.h"
#include "platform/thread.h"

namespace platform {
namespace {

void* threadRoot(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  detail::runThreadBody(*fn);
  return nullptr;
}

}  // namespace

void thread::join() {
  if (!started_) return;
  started_ = false;
  ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

corvel::Result<thread> startThread(std::size_t stackBytes, std::function<void()> fn) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  std::size_t size = stackBytes < least ? least : stackBytes;
  size = (size + page - 1) / page * page;
  pthread_attr_t attr;
  int err = ::pthread_attr_init(&attr);
  if (err == 0) err = ::pthread_attr_setstacksize(&attr, size);
  if (err == 0) err = ::pthread_attr_setguardsize(&attr, page);
  if (err != 0) {
    ::pthread_attr_destroy(&attr);
    return corvel::fail("cannot start a thread: " + corvel::errnoText(err));
  }
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t id{};
  err = ::pthread_create(&id, &attr, threadRoot, arg);
  ::pthread_attr_destroy(&attr);
  if (err != 0) {
    delete arg;
    return corvel::fail("cannot start a thread: " + corvel::errnoText(err));
  }
  thread t;
  t.handle_ = static_cast<std::uintptr_t>(id);
  t.started_ = true;
  return t;
}

}  // namespace platform

// Threads with a chosen stack size, on POSIX threads.
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "common/files.h"
#include "platform/thread.h"

namespace platform {

// Holds the pthread id of a started thread. joinable becomes true only after pthread_create
// succeeds, and join clears it.
struct sizedThread::handle {
  pthread_t id{};
  bool joinable = false;
};

namespace {

void* threadRoot(void* arg) {
  // Takes back ownership of the heap function that startThread handed over, so it is freed when
  // the body returns.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  detail::runThreadBody(*fn);
  return nullptr;
}

corvel::Error startFailure(int err) { return corvel::Error::withCause(corvel::errnoText(err), errThreadStart); }

}  // namespace

void sizedThread::handleDeleter::operator()(handle* h) const { delete h; }

bool sizedThread::joinable() const { return h_ && h_->joinable; }

void sizedThread::join() {
  // A thread with no handle, or one already joined, is skipped, so join can be called more than
  // once.
  if (!joinable()) return;
  pthread_join(h_->id, nullptr);
  h_->joinable = false;
}

// True only before the join, and only when called from that thread itself.
bool sizedThread::isCurrent() const { return joinable() && pthread_equal(h_->id, pthread_self()) != 0; }

corvel::Result<sizedThread> startThread(std::size_t stackBytes, std::function<void()> fn) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t size = std::max<std::size_t>(stackBytes, PTHREAD_STACK_MIN);
  // The stack is at least PTHREAD_STACK_MIN and rounded up to whole pages: with 4096-byte pages,
  // 10000 bytes becomes 12288.
  size = (size + page - 1) / page * page;
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err != 0) return corvel::fail(startFailure(err));
  err = pthread_attr_setstacksize(&attr, size);
  // Puts a one-page guard area at the end of the stack.
  if (err == 0) err = pthread_attr_setguardsize(&attr, page);
  if (err != 0) {
    pthread_attr_destroy(&attr);
    return corvel::fail(startFailure(err));
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  sizedThread t;
  t.h_.reset(new sizedThread::handle());
  err = pthread_create(&t.h_->id, &attr, threadRoot, owned.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return corvel::fail(startFailure(err));
  // Ownership is released only after pthread_create succeeds; on failure the unique_ptr still
  // frees the function.
  owned.release();  // the thread owns it now
  t.h_->joinable = true;
  return t;
}

}  // namespace platform

// Threads whose stack reservation is chosen where they are started.
//
// A std::thread takes the system's default stack (glibc: the stack limit,
// often 8 MiB of address space per thread; Windows: the executable's
// reserve), which adds up where a thread is started per connection or per
// work unit. The node's own threads (connections, claim loops, work units)
// need far less and are started here with a size sized to their work.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "common/error.h"

namespace platform {

// The cause of every failure to start a thread (out of threads, memory or
// address space): a local shortage, never the work's fault. Compare with
// err.is(errThreadStart).
extern const corvel::Error errThreadStart;

// One started thread, joined by join() or by the destructor (as
// std::jthread is).
class sizedThread {
 public:
  sizedThread();
  ~sizedThread();  // joins when still joinable
  sizedThread(sizedThread&&) noexcept;
  sizedThread& operator=(sizedThread&&) noexcept;
  sizedThread(const sizedThread&) = delete;
  sizedThread& operator=(const sizedThread&) = delete;

  bool joinable() const;
  // Waits for the thread's end; nothing when not joinable.
  void join();
  // True on the thread itself.
  bool isCurrent() const;

  struct handle;
  // Frees a handle (each system's own; the handle is complete only there).
  struct handleDeleter {
    void operator()(handle* h) const;
  };

 private:
  friend corvel::Result<sizedThread> startThread(std::size_t, std::function<void()>);
  std::unique_ptr<handle, handleDeleter> h_;
};

// Runs `fn` on a new thread whose stack reserves `stackBytes` (raised to
// the system's minimum, rounded up to whole pages; 0: the system's least),
// with a guard page below it so that an overflow stops the process instead
// of running into other memory. An exception that leaves `fn` is logged
// and swallowed. On failure nothing runs and the error (with
// errThreadStart as its cause) reads "<system's reason>".
corvel::Result<sizedThread> startThread(std::size_t stackBytes, std::function<void()> fn);

namespace detail {
// The body of a started thread: runs `fn`, logging an exception that leaves it.
void runThreadBody(const std::function<void()>& fn);
}  // namespace detail

}  // namespace platform

// Threads whose stack size is chosen by the caller. std::thread takes the
// system's default (8 MiB of address space on Linux, the executable's
// reserve on Windows), which adds up where a thread is started per
// connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/error.h"

namespace platform {

// A joinable thread; joined when it goes (as std::jthread is).
class thread {
 public:
  thread() noexcept = default;
  thread(thread&& o) noexcept;
  thread& operator=(thread&& o) noexcept;
  ~thread();

  bool joinable() const noexcept { return started_; }
  // Waits for the thread's end; nothing when not joinable.
  void join();

 private:
  friend corvel::Result<thread> startThread(std::size_t stackBytes, std::function<void()> fn);

  std::uintptr_t handle_ = 0;  // pthread_t or the Windows thread handle
  bool started_ = false;
};

// Starts `fn` on a new thread whose stack reserves `stackBytes` (raised to
// the system's minimum, rounded up to whole pages), with a guard page below
// it so that an overflow stops the process instead of running into other
// memory. An exception that leaves `fn` is logged and swallowed. The failure
// when the system cannot start one ("cannot start a thread: ...").
corvel::Result<thread> startThread(std::size_t stackBytes, std::function<void()> fn);

namespace detail {
// The body of a started thread: runs `fn`, logging an exception that leaves it.
void runThreadBody(const std::function<void()>& fn);
}  // namespace detail

}  // namespace platform

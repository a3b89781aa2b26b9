// Running a program with its standard output on a pipe, bounded in time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "platform/capture.h"
#include "platform/linux/spawn_setup.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

corvel::Result<Captured> runCapture(const std::vector<std::string>& argv, const CaptureOptions& opts) {
  const std::string name = argv.empty() ? std::string() : argv[0];
  if (name.empty()) return corvel::fail(detail::notFoundError(""));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return corvel::fail(fmt::format("pipe: {}", corvel::errnoText(errno)));
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  std::vector<char*> args = detail::pointerArray(argv);
  pid_t pid = -1;
  int rc = 0;
  {
    // Standard input from /dev/null, standard output onto the pipe, standard
    // error discarded, and a process group of its own so that a time-out can
    // end everything the program started.
    detail::SpawnSetup setup({.stdoutFd = writeEnd.get(), .quiet = true, .ownProcessGroup = true});
    rc = ::posix_spawnp(&pid, name.c_str(), setup.actions(), setup.attr(), args.data(), environ);
  }
  writeEnd.reset();  // the child holds the only write end now
  if (rc != 0) return corvel::fail(detail::startError(name, rc));

  Captured out;
  const auto deadline = Clock::now() + opts.timeout;
  bool timedOut = false;
  bool cancelled = false;
  const auto wasCancelled = [&] { return opts.cancelled && opts.cancelled(); };
  const long long slice = opts.cancelled ? 100 : 1000;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    if (wasCancelled()) {
      cancelled = true;
      break;
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, slice)));
    if (n < 0) {
      if (errno == EINTR) continue;
      timedOut = true;  // cannot wait any more: end the program as on a time-out
      break;
    }
    if (n == 0) continue;
    ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;  // end of output: the program closed it or ended
    std::size_t room = opts.maxOutput - std::min(opts.maxOutput, out.output.size());
    out.output.append(buf, std::min(room, static_cast<std::size_t>(got)));
  }
  readEnd.reset();

  // Past the deadline: the program and everything it started are ended.
  auto endRun = [&] {
    ::kill(-pid, SIGKILL);
    (void)detail::waitFor(pid);
    if (cancelled) return corvel::fail(fmt::format("{}: cancelled", name));
    return corvel::fail(fmt::format("{}: no answer within {}", name, corvel::goDuration(opts.timeout)));
  };
  if (timedOut || cancelled) return endRun();
  // The output is closed; a program that lingers after that is still held to
  // the deadline.
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      out.exitStatus = detail::exitStatus(status);
      return out;
    }
    if (r < 0 && errno != EINTR) return corvel::fail(fmt::format("wait: {}", corvel::errnoText(errno)));
    cancelled = wasCancelled();
    if (cancelled || Clock::now() >= deadline) return endRun();
    ::usleep(10000);
  }
}

}  // namespace platform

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
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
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
  Fd errorsRead;
  Fd errorsWrite;
  if (opts.keepErrors) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return corvel::fail(fmt::format("pipe: {}", corvel::errnoText(errno)));
    errorsRead.reset(fds[0]);
    errorsWrite.reset(fds[1]);
  }

  std::vector<char*> args = detail::pointerArray(argv);
  pid_t pid = -1;
  int rc = 0;
  {
    // Standard input from /dev/null, standard output onto the pipe, standard
    // error discarded (or onto its own pipe), and a process group of its own
    // so that a time-out can end everything the program started.
    detail::SpawnSetup setup(
        {.stdoutFd = writeEnd.get(), .stderrFd = errorsWrite.get(), .quiet = true, .ownProcessGroup = true});
    rc = ::posix_spawnp(&pid, name.c_str(), setup.actions(), setup.attr(), args.data(), environ);
  }
  writeEnd.reset();  // the child holds the only write ends now
  errorsWrite.reset();
  if (rc != 0) return corvel::fail(detail::startError(name, rc));

  Captured out;
  const auto deadline = Clock::now() + opts.timeout;
  bool timedOut = false;
  bool cancelled = false;
  const auto wasCancelled = [&] { return opts.cancelled && opts.cancelled(); };
  const long long slice = opts.cancelled ? 100 : 1000;
  char buf[8192];
  // Standard output, then standard error when kept; a stream is done at its
  // end (or a read failure).
  Fd* streams[2] = {&readEnd, &errorsRead};
  std::string* sinks[2] = {&out.output, &out.errors};
  for (;;) {
    pollfd p[2];
    int open = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (streams[i]->get() < 0) continue;
      p[open] = pollfd{streams[i]->get(), POLLIN, 0};
      which[open++] = i;
    }
    if (open == 0) break;  // end of output: the program closed it or ended
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    if (wasCancelled()) {
      cancelled = true;
      break;
    }
    int n = ::poll(p, open, static_cast<int>(std::min<long long>(left, slice)));
    if (n < 0) {
      if (errno == EINTR) continue;
      timedOut = true;  // cannot wait any more: end the program as on a time-out
      break;
    }
    for (int k = 0; k < open && n > 0; ++k) {
      if (p[k].revents == 0) continue;
      const int i = which[k];
      ssize_t got = ::read(streams[i]->get(), buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        streams[i]->reset();
        continue;
      }
      if (got == 0) {
        streams[i]->reset();
        continue;
      }
      std::string& sink = *sinks[i];
      std::size_t room = opts.maxOutput - std::min(opts.maxOutput, sink.size());
      sink.append(buf, std::min(room, static_cast<std::size_t>(got)));
    }
  }
  readEnd.reset();
  errorsRead.reset();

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
      if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
      return out;
    }
    if (r < 0 && errno != EINTR) return corvel::fail(fmt::format("wait: {}", corvel::errnoText(errno)));
    cancelled = wasCancelled();
    if (cancelled || Clock::now() >= deadline) return endRun();
    ::usleep(10000);
  }
}

}  // namespace platform

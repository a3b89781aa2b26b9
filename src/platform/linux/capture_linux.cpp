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

// posix_spawn settings for a captured run: standard input from /dev/null,
// standard output onto the pipe, standard error discarded, descriptors 3 and
// up closed, default signal handling, and a process group of its own so that
// a time-out can end everything the program started.
class CaptureSpawn {
 public:
  explicit CaptureSpawn(int outFd) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions_, outFd, 1);
    ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    ::posix_spawnattr_init(&attr_);
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setpgroup(&attr_, 0);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  CaptureSpawn(const CaptureSpawn&) = delete;
  CaptureSpawn& operator=(const CaptureSpawn&) = delete;
  ~CaptureSpawn() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

corvel::Result<Captured> runCapture(const std::vector<std::string>& argv, const CaptureOptions& opts) {
  const std::string name = argv.empty() ? std::string() : argv[0];
  if (name.empty()) return corvel::fail("exec: \"\": executable file not found in $PATH");

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return corvel::fail(fmt::format("pipe: {}", corvel::errnoText(errno)));
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  {
    CaptureSpawn setup(writeEnd.get());
    rc = ::posix_spawnp(&pid, name.c_str(), setup.actions(), setup.attr(), args.data(), environ);
  }
  writeEnd.reset();  // the child holds the only write end now
  if (rc != 0) {
    if (name.find('/') == std::string::npos && (rc == ENOENT || rc == EACCES)) {
      return corvel::fail(fmt::format("exec: {}: executable file not found in $PATH", corvel::goQuote(name)));
    }
    return corvel::fail(fmt::format("fork/exec {}: {}", name, corvel::errnoText(rc)));
  }

  Captured out;
  const auto deadline = Clock::now() + opts.timeout;
  bool timedOut = false;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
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

  if (timedOut) {
    ::kill(-pid, SIGKILL);
    (void)reap(pid);
    return corvel::fail(fmt::format("{}: no answer within {}", name, corvel::goDuration(opts.timeout)));
  }
  // The output is closed; a program that lingers after that is still held to
  // the deadline.
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      out.exitStatus = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      return out;
    }
    if (r < 0 && errno != EINTR) return corvel::fail(fmt::format("wait: {}", corvel::errnoText(errno)));
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      (void)reap(pid);
      return corvel::fail(fmt::format("{}: no answer within {}", name, corvel::goDuration(opts.timeout)));
    }
    ::usleep(10000);
  }
}

}  // namespace platform

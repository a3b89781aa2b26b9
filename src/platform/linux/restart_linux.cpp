/*
 * Starts a new copy of the running program and waits for it to report that it listens.
 * openRestartChannel makes a pipe whose write end sits at descriptor 10 or above.
 * pipeChannel::start spawns the copy with that end and an environment variable naming descriptor
 * 3, then drops its own write end, so awaitReport sees either the copy's single byte or end of
 * file. endCopy kills and reaps a copy that was started. In the copy, restartReport::take claims
 * descriptor 3 and listening() writes the byte and closes it.
 */
#include "platform/restart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "common/log.h"
#include "platform/linux/spawn_setup.h"
#include "platform/platform.h"
#include "platform/restart_channel.h"

namespace platform {

namespace {

// The command line of a process is at most a few hundred KiB (ARG_MAX); more
// is not a command line.
constexpr std::size_t kMaxCmdline = std::size_t{4} << 20;

}  // namespace

// Reads this process's NUL-separated argument list in 8 KiB pieces, retrying on EINTR, and returns
// it without the program name.
corvel::Result<std::vector<std::string>> currentArgs() {
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return corvel::fail(corvel::pathError("open", "/proc/self/cmdline", errno));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return corvel::fail(corvel::pathError("read", "/proc/self/cmdline", err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // kMaxCmdline (4 MiB) bounds memory if the file yields far more than any real command line.
    if (data.size() > kMaxCmdline) {
      ::close(fd);
      return corvel::fail("read /proc/self/cmdline: command line too long");
    }
  }
  ::close(fd);
  std::vector<std::string> args = splitNulList(data);
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}


namespace {

// The pipe a new copy reports on. The write end is above the standard
// descriptors and 3, so that handing it over as 3 is a real copy.
class pipeChannel final : public detail::restartChannel {
 public:
  pipeChannel(int read, int write) : read_(read), write_(write) {}
  ~pipeChannel() override {
    closeWrite();
    ::close(read_);
  }

  corvel::Status start(const std::vector<std::string>& argv) override {
    // The copy gets the restart marker and the report variable set to "3", so its
    // restartReport::take looks for the pipe at descriptor 3.
    auto pid = spawnOwned(argv, SpawnOptions{.hideConsole = true,
                                             .extraEnv = {std::string(restartMarker),
                                                          std::string(restartReportEnv) + "=3"},
                                             .passFd = write_});
    closeWrite();  // the new copy holds the only write end: its end is an end of file here
    if (!pid) return corvel::propagate(pid);
    pid_ = *pid;
    return corvel::ok();
  }

  // Waits for the new copy's byte: ok once it came; the reason otherwise.
  corvel::Status awaitReport(std::chrono::milliseconds within) override {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return corvel::fail(fmt::format("the new copy did not listen within {}", corvel::goDuration(within)));
      }
      pollfd p{read_, POLLIN, 0};
      // Waits at most one second per poll, so the deadline is checked again; EINTR and empty polls
      // loop back.
      int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return corvel::fail(fmt::format("poll: {}", corvel::errnoText(errno)));
      if (n == 0) continue;
      char c = 0;
      ssize_t got = ::read(read_, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got == 1) return corvel::ok();
      // A read of 0 is end of file: every write end closed without a byte, which happens when the
      // copy exits before it listens; a read error other than EINTR ends up here too.
      return corvel::fail("the new copy ended before it listened");
    }
  }

  void endCopy() override {
    // Does nothing when no copy was started or it was already ended; otherwise the copy is killed
    // and reaped, and pid_ is cleared so a second call is harmless.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)detail::waitFor(pid_);
    pid_ = 0;
  }

 private:
  void closeWrite() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

  int read_;
  int write_;
  processId pid_ = 0;
};

}  // namespace

namespace detail {

corvel::Result<std::unique_ptr<restartChannel>> openRestartChannel() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return corvel::fail(fmt::format("pipe: {}", corvel::errnoText(errno)));
  // F_DUPFD_CLOEXEC takes the lowest free descriptor at or above 10, keeping the write end clear
  // of 0 to 3; errno is saved because the close below may change it.
  const int write = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  const int err = errno;
  ::close(fds[1]);
  if (write < 0) {
    ::close(fds[0]);
    return corvel::fail(fmt::format("pipe: {}", corvel::errnoText(err)));
  }
  return std::make_unique<pipeChannel>(fds[0], write);
}

}  // namespace detail

void restartSelf(const std::vector<std::string>& args, const listenerHandover& listener,
                 const restartSettings& settings) {
  // An empty path means readlink failed inside executablePath, and errno still holds that failure
  // because nothing runs in between.
  std::string exe = executablePath();
  if (exe.empty()) {
    corvel::log::logf("restart: {}", corvel::pathError("readlink", "/proc/self/exe", errno).text());
    return;
  }
  restartWith(exe, args, listener, settings);
}

restartReport restartReport::take() {
  const std::string value = getenv(std::string(restartReportEnv).c_str());
  if (value.empty()) return restartReport();
  ::unsetenv(std::string(restartReportEnv).c_str());
  // Only the channel a restart hands over: descriptor 3, a pipe.
  struct stat st {};
  // The variable is removed before the checks, so children started later do not inherit it. Only
  // the value "3" with descriptor 3 open as a pipe is accepted; otherwise the report is empty and
  // listening() does nothing.
  if (value != "3" || ::fstat(3, &st) != 0 || !S_ISFIFO(st.st_mode)) return restartReport();
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  return restartReport(3);
}

restartReport& restartReport::operator=(restartReport&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // o keeps -1, so only this object closes the descriptor.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

restartReport::~restartReport() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes the one byte awaitReport waits for and closes the pipe; later calls do nothing, and a
// failed write is ignored.
void restartReport::listening() {
  if (fd_ < 0) return;
  (void)corvel::writeAll(fd_, "1");
  ::close(fd_);
  fd_ = -1;
}

}  // namespace platform

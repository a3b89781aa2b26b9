// Stop signals and this machine's names (Linux).
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/platform.h"

namespace platform {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::string signalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// A stop asked for from inside the program: its reason, and an event
// descriptor that wakes the stop waiter. A request stays pending (later ones
// are dropped) until a waiter takes it.
struct stopRequest {
  std::mutex mu;
  std::string why;
  std::atomic<bool> asked{false};
  int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

stopRequest& request() {
  static stopRequest* r = new stopRequest;  // never destroyed: used up to _exit
  return *r;
}

std::string takeRequest() {
  stopRequest& r = request();
  std::lock_guard lock(r.mu);
  r.asked = false;
  return std::exchange(r.why, std::string());
}

// Without the descriptors: a bounded wait for a signal, looking at the
// request flag between waits.
std::string pollForStop(const sigset_t& set) {
  const timespec step{0, 250'000'000};
  for (;;) {
    if (request().asked) return takeRequest();
    int sig = ::sigtimedwait(&set, nullptr, &step);
    if (sig > 0) return signalName(sig);
  }
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string waitForStopSignal() {
  sigset_t set = stopSignals();
  stopRequest& r = request();
  const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0 || r.event < 0) {
    if (sfd >= 0) ::close(sfd);
    return pollForStop(set);
  }
  std::string out;
  while (out.empty()) {
    if (r.asked) {
      out = takeRequest();
      break;
    }
    pollfd fds[2] = {{sfd, POLLIN, 0}, {r.event, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(sfd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        out = signalName(static_cast<int>(info.ssi_signo));
      }
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t n = 0;
      (void)!::read(r.event, &n, sizeof(n));
    }
  }
  ::close(sfd);
  return out;
}

void requestStop(const std::string& why) {
  stopRequest& r = request();
  {
    std::lock_guard lock(r.mu);
    if (r.asked) return;
    r.why = why.empty() ? "stop" : why;
    r.asked = true;
  }
  if (r.event >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(r.event, &one, sizeof(one));
  }
}

bool sessionEnding() { return false; }

}  // namespace platform

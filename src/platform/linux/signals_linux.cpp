// Stop signals and this machine's names (Linux).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/net_address.h"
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

}  // namespace

std::vector<std::string> machineNamesAndAddresses() {
  std::vector<std::string> out;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') {
    out.emplace_back(host);
    out.emplace_back(std::string(host) + ".local");
  }
  for (std::string& a : interfaceAddresses()) out.push_back(std::move(a));
  return out;
}

void blockStopSignals() {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string waitForStopSignal() {
  sigset_t set = stopSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace platform

// Starting programs: an argument vector through posix_spawnp, never a shell.
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/linux/spawn_setup.h"
#include "platform/platform.h"

namespace platform {
static_assert(std::is_same_v<pid_t, processId>);

namespace {

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with `extra` laid over it: an extra entry
// replaces an inherited one of the same name, in its place.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& entry : extra) {
    auto same =
        std::find_if(env.begin(), env.end(), [&](const std::string& e) { return envName(e) == envName(entry); });
    if (same != env.end()) {
      *same = entry;
    } else {
      env.push_back(entry);
    }
  }
  return env;
}

corvel::Result<pid_t> start(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty() || argv[0].empty()) return corvel::fail(detail::notFoundError(""));
  const std::string& name = argv[0];
  std::vector<std::string> env = childEnvironment(opts.extraEnv);
  std::vector<char*> args = detail::pointerArray(argv);
  std::vector<char*> envp = detail::pointerArray(env);
  detail::SpawnSetup setup(detail::ChildStdio{.passFd = opts.passFd});
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, name.c_str(), setup.actions(), setup.attr(), args.data(), envp.data());
  if (rc != 0) return corvel::fail(detail::startError(name, rc));
  return pid;
}

// Reaps a detached child. The thread holds nothing but the process id, so it
// may outlive everything else.
void reapInBackground(pid_t pid) {
  try {
    std::thread([pid] { (void)detail::waitFor(pid); }).detach();
  } catch (const std::system_error& e) {
    corvel::log::logf("spawn: cannot wait for process {} ({}); it stays a zombie until the node exits", pid, e.what());
  }
}

}  // namespace

corvel::Result<processId> spawnDetached(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  auto pid = start(argv, opts);
  if (pid) reapInBackground(*pid);
  return pid;
}

corvel::Result<processId> spawnOwned(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  return start(argv, opts);
}

corvel::Result<int> spawnAndWait(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  auto pid = start(argv, opts);
  if (!pid) return corvel::propagate(pid);
  return detail::waitFor(*pid);
}

}  // namespace platform

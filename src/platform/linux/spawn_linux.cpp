// Starting programs: an argument vector through posix_spawnp, never a shell.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "common/log.h"
#include "platform/platform.h"

namespace platform {
namespace {

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with `extra` laid over it: an extra entry
// replaces an inherited one of the same name, in its place.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& entry : extra) {
    auto same = std::find_if(env.begin(), env.end(),
                             [&](const std::string& e) { return envName(e) == envName(entry); });
    if (same != env.end()) {
      *same = entry;
    } else {
      env.push_back(entry);
    }
  }
  return env;
}

std::vector<char*> pointers(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The spawn settings: descriptors 3 and up closed, signal dispositions and
// mask reset so that the child does not inherit the node's (SIGPIPE ignored).
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    ::posix_spawnattr_init(&attr_);
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

corvel::Error notFound(const std::string& name) {
  return corvel::Error(fmt::format("exec: {}: executable file not found in $PATH", corvel::goQuote(name)));
}

corvel::Result<pid_t> start(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty() || argv[0].empty()) return corvel::fail(notFound(""));
  const std::string& name = argv[0];
  std::vector<std::string> env = childEnvironment(opts.extraEnv);
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  SpawnSetup setup;
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, name.c_str(), setup.actions(), setup.attr(), args.data(), envp.data());
  if (rc == 0) return pid;
  // A bare name is searched on PATH, where a missing file and one that cannot
  // be run both mean "not found".
  if (name.find('/') == std::string::npos && (rc == ENOENT || rc == EACCES)) return corvel::fail(notFound(name));
  return corvel::fail(fmt::format("fork/exec {}: {}", name, corvel::errnoText(rc)));
}

// Waits for `pid`; returns the exit status, 128+signal when it was killed.
corvel::Result<int> waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return corvel::fail(fmt::format("wait: {}", corvel::errnoText(errno)));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Reaps a detached child. The thread holds nothing but the process id, so it
// may outlive everything else.
void reapInBackground(pid_t pid) {
  try {
    std::thread([pid] { (void)waitFor(pid); }).detach();
  } catch (const std::system_error& e) {
    corvel::log::logf("spawn: cannot wait for process {} ({}); it stays a zombie until the node exits", pid,
                      e.what());
  }
}

}  // namespace

corvel::Result<pid_t> spawnDetached(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  auto pid = start(argv, opts);
  if (pid) reapInBackground(*pid);
  return pid;
}

corvel::Result<int> spawnAndWait(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  auto pid = start(argv, opts);
  if (!pid) return std::unexpected(pid.error());
  return waitFor(*pid);
}

}  // namespace platform

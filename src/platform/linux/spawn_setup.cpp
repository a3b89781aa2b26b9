/*
 * Builds the posix_spawn file actions and attributes that every child shares, and turns the
 * results of posix_spawnp and waitpid into errors or exit statuses. A SpawnSetup is built just
 * before the spawn call and its destructor frees both objects, so it must outlive posix_spawnp.
 * The output of pointerArray points into the caller's strings.
 */
#include "platform/linux/spawn_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"

namespace platform::detail {

// File actions run in the child in the order they were added: descriptors 0 to 2 are set first,
// then the passed descriptor is copied to 3, and only then does closefrom close from 4 (or from 3
// when nothing is passed), so the copy survives.
SpawnSetup::SpawnSetup(const ChildStdio& stdio) {
  ::posix_spawn_file_actions_init(&actions_);
  if (stdio.quiet) ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
  if (stdio.stdoutFd >= 0) ::posix_spawn_file_actions_adddup2(&actions_, stdio.stdoutFd, 1);
  if (stdio.stderrFd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions_, stdio.stderrFd, 2);
  } else if (stdio.quiet) {
    ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
  }
  if (stdio.passFd >= 0) {
    // dup2 clears close-on-exec on the copy (also when passFd is 3 itself).
    ::posix_spawn_file_actions_adddup2(&actions_, stdio.passFd, 3);
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 4);
  } else {
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  ::posix_spawnattr_init(&attr_);
  // Every signal returns to its default disposition and none stays blocked, so signals the node
  // ignores or blocks (such as SIGINT and SIGTERM after blockStopSignals) do not carry over to the
  // child.
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr_, &all);
  ::posix_spawnattr_setsigmask(&attr_, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A process group of 0 makes the child's own pid its group id.
  if (stdio.ownProcessGroup) {
    ::posix_spawnattr_setpgroup(&attr_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(&attr_, flags);
}

SpawnSetup::~SpawnSetup() {
  ::posix_spawnattr_destroy(&attr_);
  ::posix_spawn_file_actions_destroy(&actions_);
}

std::vector<char*> pointerArray(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

corvel::Error notFoundError(const std::string& name) {
  return corvel::Error(fmt::format("exec: {}: executable file not found in $PATH", corvel::goQuote(name)));
}

corvel::Error startError(const std::string& name, int rc) {
  // Example: ENOENT for "tool" gives the not-found error, while ENOENT for "./tool" gives
  // "fork/exec ./tool: …" with the errno text.
  if (name.find('/') == std::string::npos && (rc == ENOENT || rc == EACCES)) return notFoundError(name);
  return corvel::Error(fmt::format("fork/exec {}: {}", name, corvel::errnoText(rc)));
}

int exitStatus(int waitStatus) {
  // Example: a child killed by SIGKILL (9) gives 137; a normal exit gives its exit code.
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return WEXITSTATUS(waitStatus);
}

corvel::Result<int> waitFor(pid_t pid) {
  int status = 0;
  // A signal can interrupt waitpid before the child ends, so EINTR retries; any other error, such
  // as ECHILD for a pid already reaped, is returned.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return corvel::fail(fmt::format("wait: {}", corvel::errnoText(errno)));
  }
  return exitStatus(status);
}

}  // namespace platform::detail

// What every program the node starts shares: the posix_spawn settings, the
// "cannot start" errors and reaping. Internal to the Linux platform code.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace platform::detail {

// How the child's standard streams and process group are set up.
struct ChildStdio {
  // Descriptor that becomes the child's standard output; -1 keeps the
  // node's own.
  int stdoutFd = -1;
  // Descriptor that becomes the child's standard error; -1 keeps the node's
  // own (or /dev/null when quiet).
  int stderrFd = -1;
  // Standard input from /dev/null and standard error discarded.
  bool quiet = false;
  // A process group of its own, so that everything the program starts can
  // be ended together.
  bool ownProcessGroup = false;
  // Descriptor that becomes the child's descriptor 3, kept open; -1: none.
  int passFd = -1;
};

// posix_spawn settings: the requested standard streams, descriptors 3 and up
// closed (but the passed one), and signal dispositions and mask reset so that the child does not
// inherit the node's (SIGPIPE ignored).
class SpawnSetup {
 public:
  explicit SpawnSetup(const ChildStdio& stdio = {});
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup();

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The pointer array posix_spawn takes, null-terminated; valid while `v` is.
std::vector<char*> pointerArray(const std::vector<std::string>& v);

// "exec: \"<name>\": executable file not found in $PATH"
corvel::Error notFoundError(const std::string& name);

// The error for posix_spawnp's result `rc` when starting `name`: a bare name
// is searched on PATH, where a missing file and one that cannot be run both
// mean "not found"; anything else is "fork/exec <name>: <reason>".
corvel::Error startError(const std::string& name, int rc);

// A wait status as an exit status: 128+signal when the child was killed.
int exitStatus(int waitStatus);

// Waits for `pid` (retrying on EINTR); returns its exit status.
corvel::Result<int> waitFor(pid_t pid);

}  // namespace platform::detail

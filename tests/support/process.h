// Runs a program for a whole-program test: output goes to files in a
// temporary folder, so a chatty child never blocks on a full pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // Starts argv with the current environment changed by `env` (a value of
  // std::nullopt removes the variable). `workDir` empty: the current folder.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {},
               std::string workDir = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Exit status (128+signal when killed), or nullopt when still running
  // after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Waits until standard error holds `text`; false on time-out or exit.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  void kill();

  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
};

// The peak resident memory of a running process in KiB (VmHWM of
// /proc/<pid>/status), or nothing when it cannot be read.
std::optional<long> peakResidentKiB(pid_t pid);
// The number after "<key>:" in /proc/<pid>/status ("Threads", "VmRSS" in
// KiB), or nothing when it cannot be read.
std::optional<long> procStatusValue(pid_t pid, const std::string& key);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// Waits until something accepts connections on 127.0.0.1:port.
bool waitForListener(int port, std::chrono::milliseconds timeout);

}  // namespace testsupport

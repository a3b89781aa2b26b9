// Restarting the program in place: a new copy of the running executable with
// this process's arguments (some options left out) and environment, which
// takes over the listening address; this process ends once the new copy
// reports that it listens, and goes on serving otherwise.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace platform {

// The environment entry every restarted copy gets.
inline constexpr std::string_view restartMarker = "OCR_NODE_NO_OPEN=1";

// The entries of a NUL-separated list (as /proc/<pid>/cmdline and environ
// hold them); a final NUL ends the last entry.
std::vector<std::string> splitNulList(std::string_view data);

// This process's command-line arguments without the program name, as the
// system recorded them when the program started.
corvel::Result<std::vector<std::string>> currentArgs();

// `args` (without the program name) with every option named in `dropped`
// removed together with its value, in each of the forms "-x v", "--x v",
// "-x=v" and "--x=v". `switches` names the options that take no separate
// value (so that the argument after one is not taken for its value).
// Options end, as for the flag parser, at "--" or at the first argument that
// is not an option; the rest is kept as it is.
std::vector<std::string> restartArgs(const std::vector<std::string>& args, const std::vector<std::string>& dropped,
                                     const std::vector<std::string>& switches);

// The environment variable through which a restarted copy learns of its
// report channel, which it writes one byte to once it listens: on Linux the
// descriptor number (always 3), on Windows the number of the pipe handle it
// inherited (the only handle it inherits besides its standard streams).
inline constexpr std::string_view restartReportEnv = "CORVEL_RESTART_REPORT_FD";

// What a restart does with this process's listening socket. The new copy
// listens on the same address, so this copy lets go of the socket before
// the new one starts and takes it back when the new one does not come to
// serve. Either may be empty.
struct listenerHandover {
  std::function<void()> release;  // the address is free once it returns
  std::function<void()> retake;   // listens again (or ends the process)
};

struct restartSettings {
  // How long the new copy has to report that it listens (its own bind is
  // retried for a while when the address is still taken).
  std::chrono::milliseconds reportWithin{30000};
};

// Releases the listener, then starts `exe` with `args`, this process's
// environment plus restartMarker and restartReportEnv, its standard streams,
// the report channel as descriptor 3 and every other descriptor closed
// (Windows: the channel as the one more handle it inherits; started without
// a console window, its window hidden, outside this process's job so that
// it outlives this process), and waits for the new copy's report. Reported: flushes the log and ends this
// process at once with status 0. Otherwise (the copy could not be started,
// ended before reporting, or did not report in time and is then killed)
// logs "restart: <error>", takes the listener back and returns, and this
// copy goes on. One restart at a time per process.
void restartWith(const std::string& exe, const std::vector<std::string>& args, const listenerHandover& listener = {},
                 const restartSettings& settings = {});

// restartWith the running executable (/proc/self/exe; Windows: the module
// file of this process). When it cannot be
// told, logs "restart: <error>" and returns (the listener untouched).
void restartSelf(const std::vector<std::string>& args, const listenerHandover& listener = {},
                 const restartSettings& settings = {});

// In a copy started by restartWith: the report channel, taken once at start
// (before any other thread runs: the variable is removed from this process's
// environment). A copy started otherwise gets an empty channel.
class restartReport {
 public:
  static restartReport take();
  restartReport() = default;
  restartReport(restartReport&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  restartReport& operator=(restartReport&& o) noexcept;
  ~restartReport();

  // Whether this copy was started by a restart.
  bool restarted() const { return fd_ >= 0; }
  // Tells the copy that started this one that this one listens; once.
  void listening();

 private:
  explicit restartReport(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform

// Running a helper program and reading its standard output, with a time-out.
// Used for driver queries such as nvidia-smi, which can hang when the driver
// is in a bad state.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace platform {

struct CaptureOptions {
  // How long the program may run; when it is over, the program (and anything
  // it started in its process group) is killed and the run fails.
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
  // Output beyond this many bytes is read and dropped.
  std::size_t maxOutput = std::size_t{1} << 20;
  // Asked about every 100 ms while the program runs; when it answers true,
  // the program (and its process group) is killed and the run fails with
  // "<name>: cancelled". Empty: never.
  std::function<bool()> cancelled;
  // Keep the program's standard error (at most maxOutput bytes) instead of
  // discarding it.
  bool keepErrors = false;
  // Windows: the program's first window starts hidden (besides having no
  // console window, as every program started here). Nothing on Linux.
  bool hideWindow = false;
};

struct Captured {
  int exitStatus = 0;  // 128+signal when the program was killed by a signal
  int signal = 0;      // the signal that ended the program (Linux); 0 when it exited
  std::string output;  // standard output, at most CaptureOptions::maxOutput bytes
  std::string errors;  // standard error when CaptureOptions::keepErrors, bounded the same way
};

// Starts argv[0] (searched on PATH, never through a shell) with standard input
// from /dev/null and standard error discarded (or kept, see keepErrors), reads
// its standard output and waits for it. A program that cannot be started fails as spawnAndWait does
// ("exec: \"x\": executable file not found in $PATH"); one that runs past the
// time-out fails with "<name>: no answer within <duration>". A non-zero exit
// status is not an error here: it is in the result.
corvel::Result<Captured> runCapture(const std::vector<std::string>& argv, const CaptureOptions& opts = {});

}  // namespace platform

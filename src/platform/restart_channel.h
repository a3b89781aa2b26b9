// The system's half of a restart (platform/restart.h): the channel a new
// copy reports on, the start of that copy with the channel handed over, and
// its end when it does not report. restartWith (restart.cpp) runs the steps
// in the same order on every system. Internal to the platform layer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace platform::detail {

class restartChannel {
 public:
  virtual ~restartChannel() = default;
  // Starts argv (the executable first) as the new copy with the channel,
  // the restart's environment entries and this process's standard streams.
  virtual corvel::Status start(const std::vector<std::string>& argv) = 0;
  // Waits for the started copy's report: ok once it came, the reason
  // otherwise ("the new copy ended before it listened", "... did not listen
  // within <d>").
  virtual corvel::Status awaitReport(std::chrono::milliseconds within) = 0;
  // Ends a started copy and waits until it is gone; nothing when none was
  // started.
  virtual void endCopy() = 0;
};

// A new channel; the error says why none could be made.
corvel::Result<std::unique_ptr<restartChannel>> openRestartChannel();

}  // namespace platform::detail

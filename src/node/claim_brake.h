// The brake on a node's claims when work units fail for a reason of this
// computer rather than of the work: memory that ran out, a thread that
// could not be started. Such a failure says nothing about the unit, and
// claiming on at full speed would only fail the server's queue; so after a
// few of them in a row every claim loop waits, for a pause that grows with
// each further one (up to a bound), until a unit ends otherwise.
//
// Locks: its own, taken alone; the report callback is called after it is
// let go.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"

namespace node {

// Whether a unit's error came from this computer (error identity:
// corvel::errOutOfMemory, platform::errThreadStart), not from the work.
bool localFailure(const corvel::Error& err);

struct claimBrakeSettings {
  // Local failures in a row before claims pause.
  int failuresBeforePause = 3;
  // The first pause; each further local failure in a row doubles it, up to
  // maxPause.
  std::chrono::milliseconds firstPause{std::chrono::seconds(15)};
  std::chrono::milliseconds maxPause{std::chrono::minutes(10)};
};

// What the status document shows of a pause.
struct claimPauseInfo {
  std::string reason;  // the last local failure's text
  int failures = 0;    // local failures in a row
  std::chrono::steady_clock::time_point until;
};

class claimBrake {
 public:
  using clock = std::chrono::steady_clock;
  using reportFn = std::function<void(const claimPauseInfo&)>;

  // `report` hears of each pause and of its end (a pause whose `until` has
  // passed); `now` is the clock (tests step it).
  explicit claimBrake(claimBrakeSettings settings = {}, reportFn report = {},
                      std::function<clock::time_point()> now = clock::now);

  // A unit has ended: with no error, with an error of the work (both end a
  // run of local failures), or with a local failure, which may start or
  // lengthen a pause (logged "agent: <n> work units in a row failed on this
  // computer (<reason>) — claims paused for <pause>").
  void unitEnded(const std::optional<corvel::Error>& err);
  // How long claims must still wait; zero when they may go on.
  std::chrono::milliseconds holdLeft() const;

 private:
  const claimBrakeSettings settings_;
  const reportFn report_;
  const std::function<clock::time_point()> now_;
  mutable std::mutex mu_;
  int inRow_ = 0;
  clock::time_point until_{};
};

}  // namespace node

/*
 * The claim brake counts local failures in a row under its own mutex and sets the time until which
 * claims must wait. It reports each pause, and the end of a pause, only after the lock is let go.
 * holdLeft reads the same time against the injected clock.
 */
#include "node/claim_brake.h"

#include <algorithm>

#include "common/gotext.h"
#include "common/log.h"
#include "platform/thread.h"

namespace node {

bool localFailure(const corvel::Error& err) {
  return err.is(corvel::errOutOfMemory) || err.is(platform::errThreadStart);
}

claimBrake::claimBrake(claimBrakeSettings settings, reportFn report, std::function<clock::time_point()> now)
    : settings_(settings), report_(std::move(report)), now_(std::move(now)) {}

void claimBrake::unitEnded(const std::optional<corvel::Error>& err) {
  std::optional<claimPauseInfo> tell;
  std::chrono::milliseconds pause{0};
  {
    std::lock_guard lk(mu_);
    // A success or a work error ends the streak. If a pause was active, it ends now and is
    // reported with zero failures and no reason, which is not logged.
    if (!err || !localFailure(*err)) {
      const bool wasPaused = inRow_ >= settings_.failuresBeforePause;
      inRow_ = 0;
      if (wasPaused) {
        until_ = now_();
        tell = claimPauseInfo{"", 0, until_};
      }
    } else {
      ++inRow_;
      if (inRow_ >= settings_.failuresBeforePause) {
        pause = settings_.firstPause;
        // With the defaults, failures 3, 4 and 5 in a row give pauses of 15 s, 30 s and 60 s.
        // Doubling stops once maxPause is reached, and the min caps the value at 10 min.
        for (int i = settings_.failuresBeforePause; i < inRow_ && pause < settings_.maxPause; ++i) pause *= 2;
        pause = std::min(pause, settings_.maxPause);
        until_ = now_() + pause;
        tell = claimPauseInfo{err->text(), inRow_, until_};
      }
    }
  }
  if (!tell) return;
  if (tell->failures > 0) {
    corvel::log::logf("agent: {} work units in a row failed on this computer ({}) \xE2\x80\x94 claims paused for {}",
                      tell->failures, tell->reason, corvel::goDuration(pause));
  }
  if (report_) report_(*tell);
}

std::chrono::milliseconds claimBrake::holdLeft() const {
  std::lock_guard lk(mu_);
  const auto now = now_();
  if (until_ <= now) return std::chrono::milliseconds(0);
  // Rounding up keeps a wait of under a millisecond from showing as zero while the pause still
  // runs.
  return std::chrono::ceil<std::chrono::milliseconds>(until_ - now);
}

}  // namespace node

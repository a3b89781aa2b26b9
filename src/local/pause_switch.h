// The tray's pause switch: while it is on, the claim loops and the Comic
// Vine carrier take no new work. Work already running finishes normally.
//
// One switch exists per process, created by start-up and shared with the
// tray, the claim loops and the carrier loop. It starts off on every start
// and is never saved.
#pragma once

#include <atomic>
#include <cstdint>

namespace local {

class pauseSwitch {
 public:
  pauseSwitch() = default;
  pauseSwitch(const pauseSwitch&) = delete;
  pauseSwitch& operator=(const pauseSwitch&) = delete;

  // True while taking work is paused (one atomic load).
  bool servingPaused() const;
  // Flips the switch: paused becomes serving and serving becomes paused.
  // Only the tray's click handling calls it, from one thread.
  void toggleServing();

 private:
  std::atomic<std::int32_t> v_{0};  // 0: serving; any other value: paused
};

}  // namespace local

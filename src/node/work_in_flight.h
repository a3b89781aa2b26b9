// The work units this process has claimed and not yet answered, and the
// claims that may still bring one.
//
// Each claim loop keeps its own units in flight under a small bound (one
// running and one being prepared by default): it claims only while it holds
// a free slot, and a unit gives its slot back when its thread ends.
//
// A stop (a signal, the tray's Quit, a restart) holds every claim loop:
// no claim starts, the claims in flight are cancelled, and once they have
// returned the units in flight are known. Each of them is answered once:
// by its own thread with its outcome, or by the stop with an error when the
// grace period is over; whichever takes the answer first posts it.
//
// Locks: each object here has its own lock, taken alone; nothing is called
// out while it is held except CancelToken::cancel, which takes only the
// token's own lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "http/http_client.h"

namespace node {

// The slots of one claim loop: at most `max` units in flight at once.
class unitSlots {
 public:
  explicit unitSlots(std::size_t max);

  // Waits for a free slot and takes it; false (nothing taken) when `stop`
  // is raised first.
  bool acquire(std::stop_token stop);
  // Gives a slot back and wakes a waiter.
  void release();
  std::size_t used() const;

 private:
  const std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t used_ = 0;
};

// One claimed unit, shared by the thread that runs it and the stop.
class claimedUnit {
 public:
  // The unit and the server address and token of the run that claimed it.
  claimedUnit(std::string workID, std::string base, std::string token)
      : workID_(std::move(workID)), base_(std::move(base)), token_(std::move(token)) {}

  const std::string& workID() const { return workID_; }
  const std::string& base() const { return base_; }
  const std::string& token() const { return token_; }
  // True for the first caller only, who posts the unit's answer.
  bool takeAnswer();
  // Raised once nothing waits for the unit any more: its result post (and
  // the pauses between its attempts) end at once.
  std::stop_token cut() const { return cut_.get_token(); }
  void cutShort() { cut_.request_stop(); }

 private:
  const std::string workID_;
  const std::string base_;
  const std::string token_;
  std::mutex mu_;
  bool answered_ = false;
  std::stop_source cut_;
};

class workInFlight {
 public:
  // A claim is about to be sent with `cancel`: false (nothing recorded)
  // while claims are held. Until endClaim, hold() cancels it.
  bool beginClaim(corvel::http::CancelToken& cancel);
  // The claim has returned and a unit it brought has been added.
  void endClaim(corvel::http::CancelToken& cancel);

  // Records a claimed unit until finished() is called for it.
  std::shared_ptr<claimedUnit> add(std::string workID, std::string base, std::string token);
  void finished(const std::shared_ptr<claimedUnit>& unit);

  // Stops new claims, cancels those in flight and waits (until `deadline`)
  // for them to return. True when none is left in flight.
  bool hold(std::chrono::steady_clock::time_point deadline);
  // Lets claims start again.
  void resume();
  bool held() const;

  // Waits until no unit is in flight or `deadline`; returns those left.
  std::vector<std::shared_ptr<claimedUnit>> waitUntil(std::chrono::steady_clock::time_point deadline);
  // Waits until none of `some` is in flight any more, or `deadline`.
  void waitGone(const std::vector<std::shared_ptr<claimedUnit>>& some, std::chrono::steady_clock::time_point deadline);
  std::size_t units() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::set<corvel::http::CancelToken*> claims_;
  std::vector<std::shared_ptr<claimedUnit>> units_;
};

}  // namespace node

/*
 * Implements the slot bound of one claim loop, the answer-once flag of a claimed unit, and the
 * shared record of claims and units that a stop holds, cancels and waits on. Each waiting method
 * waits on its object's own condition variable with a predicate. Every removal from claims_ or
 * units_ wakes all waiters so that each one rechecks its own condition.
 */
#include "node/work_in_flight.h"

#include <algorithm>
#include <utility>

namespace node {

// ---- unitSlots ----

unitSlots::unitSlots(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}

bool unitSlots::acquire(std::stop_token stop) {
  std::unique_lock lk(mu_);
  // The stop-token wait returns the predicate's value, so a stop raised before a slot frees gives
  // false and leaves used_ unchanged.
  if (!cv_.wait(lk, stop, [&] { return used_ < max_; })) return false;
  ++used_;
  return true;
}

void unitSlots::release() {
  {
    std::lock_guard lk(mu_);
    // A release with no slot taken leaves used_ at 0 instead of wrapping round.
    if (used_ > 0) --used_;
  }
  cv_.notify_one();
}

std::size_t unitSlots::used() const {
  std::lock_guard lk(mu_);
  return used_;
}

// ---- claimedUnit ----

bool claimedUnit::takeAnswer() {
  std::lock_guard lk(mu_);
  if (answered_) return false;
  answered_ = true;
  return true;
}

// ---- workInFlight ----

bool workInFlight::beginClaim(corvel::http::CancelToken& cancel) {
  std::lock_guard lk(mu_);
  // held_ is read under the same lock that hold() sets it under, so a claim is either refused here
  // or already in claims_ when hold cancels.
  if (held_) return false;
  claims_.insert(&cancel);
  return true;
}

void workInFlight::endClaim(corvel::http::CancelToken& cancel) {
  {
    std::lock_guard lk(mu_);
    claims_.erase(&cancel);
  }
  cv_.notify_all();
}

std::shared_ptr<claimedUnit> workInFlight::add(std::string workID, std::string base, std::string token) {
  auto unit = std::make_shared<claimedUnit>(std::move(workID), std::move(base), std::move(token));
  std::lock_guard lk(mu_);
  units_.push_back(unit);
  return unit;
}

void workInFlight::finished(const std::shared_ptr<claimedUnit>& unit) {
  {
    std::lock_guard lk(mu_);
    std::erase(units_, unit);
  }
  cv_.notify_all();
}

bool workInFlight::hold(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  held_ = true;
  for (corvel::http::CancelToken* c : claims_) c->cancel();
  // False when the deadline passes with claims still registered; held_ stays true either way until
  // resume().
  return cv_.wait_until(lk, deadline, [&] { return claims_.empty(); });
}

void workInFlight::resume() {
  std::lock_guard lk(mu_);
  held_ = false;
}

bool workInFlight::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

std::vector<std::shared_ptr<claimedUnit>> workInFlight::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return units_.empty(); });
  // A copy of the units still recorded, empty when all finished in time.
  return units_;
}

void workInFlight::waitGone(const std::vector<std::shared_ptr<claimedUnit>>& some,
                            std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] {
    return std::none_of(some.begin(), some.end(),
                        [&](const auto& u) { return std::find(units_.begin(), units_.end(), u) != units_.end(); });
  });
}

std::size_t workInFlight::units() const {
  std::lock_guard lk(mu_);
  return units_.size();
}

}  // namespace node

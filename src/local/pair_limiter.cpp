#include "local/pair_limiter.h"

#include <algorithm>

#include "common/gotext.h"
#include "http/http_server.h"
#include "common/log.h"
#include "local/loopback.h"

namespace local {

pairLimiter::pairLimiter(pairLimiterSettings settings, clock now) : settings_(settings), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  global_.tokens = settings_.globalBurst;
  global_.at = now_();
}

void pairLimiter::refill(bucket& b, std::chrono::steady_clock::time_point now, double burst,
                         std::chrono::milliseconds every) {
  const double earned = std::chrono::duration<double>(now - b.at) / std::chrono::duration<double>(every);
  b.tokens = std::min(burst, b.tokens + std::max(0.0, earned));
  b.at = now;
}

bool pairLimiter::take(const std::string& caller) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  auto it = callers_.find(caller);
  if (it == callers_.end()) {
    if (callers_.size() >= settings_.maxCallers && !ages_.empty()) {
      callers_.erase(ages_.back());
      ages_.pop_back();
    }
    ages_.push_front(caller);
    it = callers_.emplace(caller, entry{bucket{settings_.callerBurst, now}, ages_.begin()}).first;
  } else {
    ages_.splice(ages_.begin(), ages_, it->second.age);
  }
  bucket& mine = it->second.b;
  refill(mine, now, settings_.callerBurst, settings_.callerEvery);
  refill(global_, now, settings_.globalBurst, settings_.globalEvery);
  if (mine.tokens < 1 || global_.tokens < 1) {
    logRefusal(caller, mine.tokens >= 1, now);
    return false;
  }
  mine.tokens -= 1;
  global_.tokens -= 1;
  return true;
}

void pairLimiter::logRefusal(const std::string& caller, bool global, std::chrono::steady_clock::time_point now) {
  ++refusedSinceLog_;
  if (logged_ && now - lastLog_ < settings_.logEvery) return;
  corvel::log::logf("pairing: too many confirmation codes tried — {} refused (last from {}{})", refusedSinceLog_,
                    corvel::goQuote(caller), global ? ", all callers together over the limit" : "");
  refusedSinceLog_ = 0;
  lastLog_ = now;
  logged_ = true;
}

bool pairLimiter::admit(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
  if (take(callerOf(req))) return true;
  corvel::http::plainError(res, 429, kTooManyTries);
  return false;
}

std::string pairLimiter::callerOf(const corvel::http::ServerRequest& req) {
  const std::string origin = req.get_header_value("Origin");
  if (!origin.empty() && isLoopbackAddr(req.remote_addr)) return "page " + origin;
  return "address " + peerNetwork(req.remote_addr);
}

}  // namespace local

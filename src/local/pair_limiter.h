// How fast confirmation codes may be tried on /pair. A code is 24 bits, so
// the only defence against guessing is the rate: each caller gets a few tries
// and then one every half minute, and all callers together one every ten
// seconds after a small burst. At that ceiling a guesser needs on average
// 2^23 tries / 0.1 per second, about two and a half years.
//
// A caller is the page for browser callers on this computer (its Origin,
// which a page cannot choose) and the peer address for everyone else (an
// IPv6 address by its /64 network, which one machine usually holds whole).
// The owner's Lumora page is a caller of its own, so one foreign page that
// guesses uses up only its own tries and a share of the ceiling, never the
// owner's.
#pragma once

#include "http/message.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace local {

// The answer to a caller with no try left.
inline constexpr std::string_view kTooManyTries = "too many confirmation codes tried: wait a minute and try again";

struct pairLimiterSettings {
  // Each caller: a burst of callerBurst tries, then one more every callerEvery.
  double callerBurst = 4;
  std::chrono::milliseconds callerEvery{std::chrono::seconds(30)};
  // All callers together.
  double globalBurst = 12;
  std::chrono::milliseconds globalEvery{std::chrono::seconds(10)};
  // Callers remembered; the one seen longest ago is forgotten first.
  std::size_t maxCallers = 4096;
  // Refusals are logged at most this often.
  std::chrono::milliseconds logEvery{std::chrono::minutes(1)};
};

class pairLimiter {
 public:
  using clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit pairLimiter(pairLimiterSettings settings = {}, clock now = {});

  // Takes one try for the request's caller. False when it has none left or
  // all callers together have none: 429 kTooManyTries has been written.
  bool admit(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res);

  // Takes one try for `caller`; the core of admit().
  bool take(const std::string& caller);

  // The caller a request counts against.
  static std::string callerOf(const corvel::http::ServerRequest& req);

 private:
  struct bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point at{};
  };
  struct entry {
    bucket b;
    std::list<std::string>::iterator age;
  };
  static void refill(bucket& b, std::chrono::steady_clock::time_point now, double burst,
                     std::chrono::milliseconds every);
  void logRefusal(const std::string& caller, bool global, std::chrono::steady_clock::time_point now);

  const pairLimiterSettings settings_;
  clock now_;
  std::mutex mu_;
  bucket global_;
  std::unordered_map<std::string, entry> callers_;
  std::list<std::string> ages_;  // most recently seen first
  std::uint64_t refusedSinceLog_ = 0;
  std::chrono::steady_clock::time_point lastLog_{};
  bool logged_ = false;
};

}  // namespace local

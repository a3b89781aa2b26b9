// How fast confirmation codes may be tried: per caller, overall, the owner's
// page beside a guessing page, and the log.
#include "local/pair_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/log_capture.h"

namespace local {
namespace {

using namespace std::chrono_literals;
using time_point = std::chrono::steady_clock::time_point;

struct FakeClock {
  time_point now{};
  pairLimiter::clock fn() {
    return [this] { return now; };
  }
};

// Tries `caller` every `every` for `span`; how many were taken.
int tryFor(pairLimiter& l, FakeClock& c, const std::string& caller, std::chrono::milliseconds every,
           std::chrono::milliseconds span) {
  int taken = 0;
  for (auto t = 0ms; t < span; t += every) {
    if (l.take(caller)) ++taken;
    c.now += every;
  }
  return taken;
}

TEST(PairLimiter, OneCallerGetsABurstThenOneTryEveryHalfMinute) {
  testsupport::LogCapture quiet;
  FakeClock c;
  pairLimiter l({}, c.fn());
  // As fast as it can for an hour: the burst of 4, then one per 30 s (the
  // 120th falls due just as the hour ends).
  EXPECT_EQ(tryFor(l, c, "address 10.0.0.9", 10ms, 1h), 4 + 119);
}

TEST(PairLimiter, AllCallersTogetherStayUnderTheCeiling) {
  testsupport::LogCapture quiet;
  FakeClock c;
  pairLimiter l({}, c.fn());
  // A thousand callers in turn, each with tries of its own left: the global
  // ceiling (burst 12, then one per 10 s) is what holds.
  int taken = 0;
  for (int round = 0; round < 3600; ++round) {
    for (int i = 0; i < 1000; i += 97) {
      if (l.take("page https://x" + std::to_string(i + round * 1000) + ".example")) ++taken;
    }
    c.now += 1s;
  }
  EXPECT_EQ(taken, 12 + 359);
  // At that ceiling, the expected search of half the 24-bit space:
  const double seconds = (1 << 23) / (1.0 / 10);
  EXPECT_GT(seconds / (365.25 * 24 * 3600), 2.5);
}

TEST(PairLimiter, TheOwnersPageStillPairsWhileAForeignPageGuesses) {
  testsupport::LogCapture quiet;
  FakeClock c;
  pairLimiter l({}, c.fn());
  // A foreign page guesses flat out for ten minutes...
  tryFor(l, c, "page https://evil.example", 10ms, 10min);
  EXPECT_FALSE(l.take("page https://evil.example"));
  // ...and the owner's Lumora page gets its try at once.
  EXPECT_TRUE(l.take("page https://lumora.example"));
}

TEST(PairLimiter, CallerOfRequest) {
  struct Case {
    std::string remote, origin, caller;
  } cases[] = {
      {"127.0.0.1", "https://lumora.example", "page https://lumora.example"},
      {"::ffff:127.0.0.1", "https://lumora.example", "page https://lumora.example"},
      {"127.0.0.1", "", "address 127.0.0.1"},
      // A program elsewhere may send any Origin: it counts by its address.
      {"192.168.1.5", "https://lumora.example", "address 192.168.1.5"},
      {"::ffff:192.168.1.5", "", "address ::ffff:192.168.1.5"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "https://x.example", "address 2001:db8:1:2::/64"},
  };
  for (const auto& c : cases) {
    corvel::http::ServerRequest req;
    req.remote_addr = c.remote;
    if (!c.origin.empty()) req.set_header("Origin", c.origin);
    EXPECT_EQ(pairLimiter::callerOf(req), c.caller) << c.remote << " " << c.origin;
  }
}

TEST(PairLimiter, RefusalsAnswer429AndAreLoggedAtMostOnceAMinute) {
  testsupport::LogCapture log;
  FakeClock c;
  pairLimiter l({.callerBurst = 1}, c.fn());
  corvel::http::ServerRequest req;
  req.remote_addr = "10.0.0.9";
  corvel::http::ServerResponse first;
  EXPECT_TRUE(l.admit(req, first));
  for (int i = 0; i < 50; ++i) {
    corvel::http::ServerResponse res;
    EXPECT_FALSE(l.admit(req, res));
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body, std::string(kTooManyTries) + "\n");
    c.now += 100ms;
  }
  EXPECT_EQ(log.countStarting("pairing: too many confirmation codes tried"), 1);
  c.now += 1min;
  tryFor(l, c, "address 10.0.0.9", 10ms, 100ms);
  EXPECT_EQ(log.countStarting("pairing: too many confirmation codes tried"), 2);
  EXPECT_TRUE(log.hasContaining("refused (last from \"address 10.0.0.9\")")) << "first line counts one";
}

TEST(PairLimiter, ForgetsTheCallerSeenLongestAgo) {
  testsupport::LogCapture quiet;
  FakeClock c;
  pairLimiter l({.callerBurst = 1, .globalBurst = 1000, .maxCallers = 2}, c.fn());
  EXPECT_TRUE(l.take("a"));
  EXPECT_TRUE(l.take("b"));
  EXPECT_FALSE(l.take("a"));  // seen: no try left
  EXPECT_TRUE(l.take("c"));   // forgets b
  EXPECT_TRUE(l.take("b"));   // b again is new
  EXPECT_FALSE(l.take("c"));
}

}  // namespace
}  // namespace local

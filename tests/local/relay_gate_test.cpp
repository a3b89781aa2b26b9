// The relay gate's bounds: places per caller and the room kept for this
// computer, the queue of pages in turn and its bound, and the stop.
#include "local/relay_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using refusal = local::relayGate::refusal;

local::relayGateSettings quiet(local::relayGateSettings s) {
  s.whenIdle = [] {};
  return s;
}

// One caller (an address, or an IPv6 /64) holds at most perCaller places;
// callers elsewhere together stop short of the room kept for this
// computer, which programs here still find.
TEST(RelayGate, PlacesPerCallerAndRoomForThisComputer) {
  local::relayGate gate(quiet({.requestsAtOnce = 7, .perCaller = 2, .localReserve = 2}));
  std::vector<std::shared_ptr<void>> held;
  auto take = [&](const char* addr) {
    auto p = gate.place(addr);
    if (p) held.push_back(p);
    return p != nullptr;
  };
  EXPECT_TRUE(take("192.168.1.20"));
  EXPECT_TRUE(take("::ffff:192.168.1.20"));
  EXPECT_FALSE(take("192.168.1.20"));  // its third
  EXPECT_TRUE(take("2001:db8:0:5::1"));
  EXPECT_TRUE(take("2001:db8:0:5:aaaa::2"));
  EXPECT_FALSE(take("2001:db8:0:5::3"));  // the same /64
  EXPECT_TRUE(take("10.0.0.5"));
  // Five of seven taken: the last two are this computer's.
  EXPECT_FALSE(take("10.0.0.6"));
  EXPECT_TRUE(take("127.0.0.1"));
  EXPECT_TRUE(take("::1"));
  EXPECT_FALSE(take("127.0.0.1"));
  EXPECT_EQ(gate.inProgress(), 7u);
  // A place given back is the caller's again.
  held.erase(held.begin());
  EXPECT_EQ(gate.inProgress(), 6u);
  EXPECT_TRUE(take("192.168.1.20"));
  // With this computer's places free again, callers elsewhere still stop
  // short of them.
  held.erase(held.begin() + 4, held.begin() + 6);  // 127.0.0.1 and ::1
  EXPECT_EQ(gate.inProgress(), 5u);
  EXPECT_FALSE(take("10.0.0.7"));
  EXPECT_TRUE(take("127.0.0.1"));
}

// A page that finds the queue full is answered busy at once, however long
// the queue's wait may be; this computer finds its own extra slots.
TEST(RelayGate, AFullQueueIsAnsweredAtOnce) {
  local::relayGate gate(quiet({.pagesAtOnce = 1, .queueLength = 2, .maxWait = 10min, .localReserve = 1}));
  auto running = gate.enter("10.0.0.1");
  ASSERT_TRUE(running);
  std::vector<std::jthread> queued;
  std::vector<std::optional<refusal>> outcomes(5);
  std::mutex mu;
  // However the test ends, the waiters are woken before they are joined.
  struct stopAtEnd {
    local::relayGate& gate;
    ~stopAtEnd() { gate.stop(std::chrono::steady_clock::now()); }
  } wake{gate};
  auto enterOn = [&](std::size_t i, const char* addr) {
    queued.emplace_back([&, i, addr] {
      auto t = gate.enter(addr);
      std::lock_guard lock(mu);
      outcomes[i] = t.why();
    });
  };
  auto outcome = [&](std::size_t i) {
    std::lock_guard lock(mu);
    return outcomes[i];
  };
  enterOn(0, "10.0.0.2");
  enterOn(1, "10.0.0.3");
  ASSERT_TRUE(testsupport::eventually([&] { return gate.waiting() == 2; }));
  // Queue full: the next from elsewhere is refused without waiting.
  enterOn(2, "10.0.0.4");
  ASSERT_TRUE(testsupport::eventually([&] { return outcome(2).has_value() || gate.waiting() > 2; }));
  EXPECT_EQ(outcome(2), refusal::busy);
  EXPECT_EQ(gate.waiting(), 2u);
  // One more slot for this computer, and then none.
  enterOn(3, "127.0.0.1");
  ASSERT_TRUE(testsupport::eventually([&] { return gate.waiting() == 3; }));
  enterOn(4, "::1");
  ASSERT_TRUE(testsupport::eventually([&] { return outcome(4).has_value() || gate.waiting() > 3; }));
  EXPECT_EQ(outcome(4), refusal::busy);
  EXPECT_EQ(gate.waiting(), 3u);
  // The stop wakes the queue at once.
  gate.stop(std::chrono::steady_clock::now() + 10min);
  queued.clear();
  EXPECT_EQ(outcome(0), refusal::stopping);
  EXPECT_EQ(outcome(1), refusal::stopping);
  EXPECT_EQ(outcome(3), refusal::stopping);
  EXPECT_EQ(gate.enter("10.0.0.1").why(), refusal::stopping);
}

// Queued pages go in the order they came, each once the pages ahead of it
// are done.
TEST(RelayGate, QueuedPagesGoInTurn) {
  local::relayGate gate(quiet({.pagesAtOnce = 1, .queueLength = 3, .maxWait = 10min}));
  std::optional<local::relayGate::ticket> running(gate.enter("10.0.0.1"));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto t = gate.enter("10.0.0.2");
      std::lock_guard lock(mu);
      order.push_back(t ? i : -1);
    });
    ASSERT_TRUE(testsupport::eventually([&] { return gate.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  running.reset();
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// A page running when the node stops is waited for until the stop's
// deadline and no longer; its place stays taken until it ends.
TEST(RelayGate, ARunningPageIsLetGoAtTheStopsDeadline) {
  local::relayGate gate(quiet({.pagesAtOnce = 1}));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> started{false};
  auto blocked = [&] {
    started = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  std::optional<refusal> result;
  std::jthread caller([&] { result = gate.run(gate.enter("10.0.0.1"), blocked); });
  ASSERT_TRUE(testsupport::eventually([&] { return started.load(); }));
  gate.stop(std::chrono::steady_clock::now() + 200ms);
  caller.join();
  EXPECT_EQ(result, refusal::stopping);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // A page that ends in time is answered as usual.
  local::relayGate other(quiet({}));
  bool ran = false;
  EXPECT_EQ(other.run(other.enter("10.0.0.1"), [&] { ran = true; }), refusal::none);
  EXPECT_TRUE(ran);
}

}  // namespace

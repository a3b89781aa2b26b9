#include "common/sleep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

namespace corvel {
namespace {

using namespace std::chrono_literals;

TEST(SleepFor, TheWholeTimePassesWithoutAStop) {
  std::stop_source src;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleepFor(20ms, src.get_token()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(SleepFor, AStopMadeBeforeEndsItAtOnce) {
  std::stop_source src;
  src.request_stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleepFor(1h, src.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10min);
}

TEST(SleepFor, AStopDuringTheSleepEndsIt) {
  std::promise<bool> out;
  auto got = out.get_future();
  std::jthread sleeper([&out](std::stop_token stop) { out.set_value(sleepFor(1h, stop)); });
  std::this_thread::sleep_for(20ms);
  sleeper.request_stop();
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(got.get());
}

// A stop that lands while the sleeper is still starting its wait (the
// service loops are stopped this way when the program ends soon after it
// started). Some thread libraries lost the stop's wake-up here, and the
// stopping thread then waited for the whole sleep.
TEST(SleepFor, StopsThatRaceTheStartOfTheWaitAllEndIt) {
  constexpr int kRounds = 2000;
  std::atomic<int> stopped{0};
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread driver([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::jthread sleeper([&stopped](std::stop_token stop) {
        if (!sleepFor(1h, stop)) ++stopped;
      });
      // Leaving the scope requests the stop and joins.
    }
    done.set_value();
  });
  if (finished.wait_for(45s) != std::future_status::ready) {
    driver.detach();  // stuck in a join: the process ends with the test run
    FAIL() << "a stopped sleep did not end; " << stopped.load() << " of " << kRounds << " ended";
  }
  driver.join();
  EXPECT_EQ(stopped.load(), kRounds);
}

}  // namespace
}  // namespace corvel

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace platform {
namespace {
using namespace std::chrono_literals;

TEST(StopRequest, WakesAWaiterWithItsReason) {
  auto waiter = std::async(std::launch::async, [] { return waitForStopSignal(); });
  // The waiter is blocked: nothing has asked for a stop yet.
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  requestStop("Quit");
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), "Quit");
}

TEST(StopRequest, AskedBeforeTheWaitIsKeptAndTheFirstReasonWins) {
  requestStop("Quit");
  requestStop("second");
  auto waiter = std::async(std::launch::async, [] { return waitForStopSignal(); });
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), "Quit");

  // Taken: the next wait blocks again until a new request.
  auto next = std::async(std::launch::async, [] { return waitForStopSignal(); });
  EXPECT_EQ(next.wait_for(200ms), std::future_status::timeout);
  requestStop("");
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(next.get(), "stop");
}

// A real stop signal still ends the wait, with its own name.
TEST(StopRequest, SignalsStillEndTheWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        blockStopSignals();
        std::thread([] { ::kill(::getpid(), SIGTERM); }).detach();
        ::_exit(waitForStopSignal() == "SIGTERM" ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace platform

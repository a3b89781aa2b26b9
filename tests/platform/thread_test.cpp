#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace platform {
namespace {

// A thread on a small stack runs its function, using half that stack, and
// join() (or the handle going, also after a move) waits for its end.
TEST(Thread, RunsOnTheStackItWasGivenAndIsJoined) {
  std::atomic<int> ran{0};
  auto t = startThread(128 * 1024, [&] {
    volatile char room[64 * 1024];
    std::memset(const_cast<char*>(room), 1, sizeof(room));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ran = room[100];
  });
  ASSERT_TRUE(t) << t.error().text();
  sizedThread moved = std::move(*t);
  EXPECT_FALSE(t->joinable());
  EXPECT_TRUE(moved.joinable());
  moved.join();
  EXPECT_FALSE(moved.joinable());
  EXPECT_EQ(ran.load(), 1);
  {
    auto later = startThread(0, [&] {  // the system's least stack
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ran = 2;
    });
    ASSERT_TRUE(later) << later.error().text();
  }
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace platform

// This machine's own names and addresses as requests read them: a quick
// list at once, then the full one read on a thread of its own and again at
// every refresh, so a name or address that appears later names this
// computer without a restart. Built for both systems.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "local/loopback.h"
#include "support/eventually.h"

namespace local {
namespace {

// The names are read once at start and then on their own thread; a request
// only takes the current list.
TEST(OwnNames, QuickListAtOnceThenTheFullOneAndItsRefreshes) {
  std::atomic<int> reads{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ownNames names([] { return std::vector<std::string>{"quick"}; },
                 [&] {
                   std::unique_lock lock(mu);
                   cv.wait(lock, [&] { return release; });
                   return std::vector<std::string>{"full", std::to_string(reads.fetch_add(1) + 1)};
                 },
                 std::chrono::milliseconds(10));
  // A slow full read keeps no request waiting.
  EXPECT_EQ(*names.current(), std::vector<std::string>{"quick"});
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(testsupport::eventually([&] { return (*names.current())[0] == "full"; }));
  EXPECT_TRUE(testsupport::eventually([&] { return reads.load() >= 3; }));
  const auto now = names.current();
  EXPECT_EQ(now->size(), 2u);
  EXPECT_GE(std::stoi((*now)[1]), 2);
}

}  // namespace
}  // namespace local

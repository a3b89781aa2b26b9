// Thread priorities: each priority as the system reports it, set on one
// thread without touching the others.
#include "platform/thread_priority.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/thread_census.h"

namespace platform {
namespace {

// Each case pairs a priority with the word priorityWord gives for it and the text
// currentThreadPriorityText is expected to report for a thread at it on this system.
struct priorityCase {
  threadPriority priority;
  const char* word;
  const char* reported;  // what the system reports for a thread at it
};

// clang-format off
const priorityCase kCases[] = {
#ifdef _WIN32
  {threadPriority::low,  "low",  "priority -1"},   // THREAD_PRIORITY_BELOW_NORMAL
  {threadPriority::idle, "idle", "priority -15"},  // THREAD_PRIORITY_IDLE
#else
  {threadPriority::low,  "low",  "nice 19"},
  {threadPriority::idle, "idle", "idle"},
#endif
};
// clang-format on

TEST(ThreadPriority, LowersTheCallingThreadOnly) {
  // The test's own thread is read first, so each case can show that lowering a worker thread left
  // this thread as it was.
  auto before = currentThreadPriorityText();
  ASSERT_TRUE(before) << before.error().text();
  for (const priorityCase& c : kCases) {
    SCOPED_TRACE(c.word);
    std::string seen;
    std::map<std::string, int> census;
    // The priority is set and read inside a new thread, and the census is taken there too, while
    // the lowered thread still exists. The results are checked only after join().
    std::thread t([&] {
      auto set = setCurrentThreadPriority(c.priority);
      ASSERT_TRUE(set) << set.error().text();
      auto now = currentThreadPriorityText();
      ASSERT_TRUE(now) << now.error().text();
      seen = *now;
      census = testsupport::threadPriorityCensus();  // read from the system's thread list
    });
    t.join();
    EXPECT_EQ(seen, c.reported);
    // The census maps each reported priority text to a count of threads, so at least one thread
    // must show this case's text.
    EXPECT_GE(census[c.reported], 1) << "the system's thread list shows no thread at " << c.reported;
    auto after = currentThreadPriorityText();
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(*after, *before) << "the test's own thread was changed";
  }
}

// A fresh thread starts at normal, so setting normal must leave its reported text as it was.
TEST(ThreadPriority, NormalChangesNothing) {
  std::string before;
  std::string after;
  std::thread t([&] {
    before = currentThreadPriorityText().value_or("?");
    ASSERT_TRUE(setCurrentThreadPriority(threadPriority::normal));
    after = currentThreadPriorityText().value_or("?");
  });
  t.join();
  EXPECT_NE(before, "?");
  EXPECT_EQ(after, before);
}

TEST(ThreadPriority, Words) {
  for (const priorityCase& c : kCases) {
    EXPECT_EQ(priorityWord(c.priority), c.word);
    EXPECT_EQ(priorityFromWord(c.word), c.priority);
  }
  EXPECT_EQ(priorityFromWord("normal"), threadPriority::normal);
  // Only the exact lowercase words parse. Another case, blanks around the word, unknown words and
  // the empty text all give nullopt.
  for (const char* bad : {"", "Low", "high", "below normal", " idle"}) {
    EXPECT_EQ(priorityFromWord(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace platform

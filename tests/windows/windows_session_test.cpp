// The stop signals of the Windows build: the hidden window that hears the
// end of the session (under Wine with a display, tests/windows/with_xvfb.sh)
// and, without a display, the start that carries on without it and the
// console's control events.
//
// The stop state is the process's own and "the stop is done" cannot be
// taken back, so each run's steps are one test, in order.
#include <windows.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/windows/signals_windows.h"

namespace {

using namespace std::chrono_literals;
using platform::windows::kStopWait;
using clock_type = std::chrono::steady_clock;

bool haveDisplay() { return !platform::getenv("DISPLAY").empty(); }

// The stop that is pending now or within `within`; nullopt when none is. The
// waiter left behind is woken by a stop of the test's own.
std::optional<std::string> stopWithin(std::chrono::milliseconds within) {
  auto waiter = std::async(std::launch::async, [] { return platform::waitForStopSignal(); });
  if (waiter.wait_for(within) == std::future_status::ready) return waiter.get();
  platform::requestStop("test: nothing came");
  const std::string got = waiter.get();
  // A stop that came just as the wait gave up is still the answer.
  if (got != "test: nothing came") return got;
  return std::nullopt;
}

// Nothing is pending: a stop of the test's own is the next one taken.
bool noStopPending() { return stopWithin(0ms) == std::nullopt; }

struct sent {
  LRESULT ok = 0;       // SendMessageTimeoutW's own result
  DWORD_PTR answer = 0;  // the window's
  clock_type::duration held{};
};

// Sends `msg` to `window` from a thread of its own, as Windows does, and
// tells how long the sender was held.
std::future<sent> sendFromElsewhere(HWND window, UINT msg, WPARAM wParam, LPARAM lParam = 0) {
  return std::async(std::launch::async, [=] {
    sent s;
    const auto start = clock_type::now();
    s.ok = ::SendMessageTimeoutW(window, msg, wParam, lParam, SMTO_NORMAL, 60000, &s.answer);
    s.held = clock_type::now() - start;
    return s;
  });
}

TEST(WindowsSession, TheHiddenWindowStopsTheProgramWhenTheSessionEnds) {
  if (!haveDisplay()) GTEST_SKIP() << "needs a display (run through with_xvfb.sh)";
  platform::blockStopSignals();
  platform::blockStopSignals();  // a second call makes no second window
  // blockStopSignals waits a bounded time for the window; a desktop that is
  // slow to make its first window (Wine's first use of a new prefix's
  // display) gets it later.
  HWND window = nullptr;
  for (auto until = clock_type::now() + 60s; window == nullptr && clock_type::now() < until;) {
    window = ::FindWindowW(platform::windows::kSessionWindowClass, nullptr);
    if (window == nullptr) std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(window, nullptr) << "no session window within a minute of blockStopSignals";
  // Top level (a message-only window never hears the end of the session),
  // never shown, and the only one.
  EXPECT_EQ(::GetAncestor(window, GA_PARENT), ::GetDesktopWindow());
  EXPECT_FALSE(::IsWindowVisible(window));
  EXPECT_EQ(::FindWindowExW(nullptr, window, platform::windows::kSessionWindowClass, nullptr), nullptr);
  ASSERT_TRUE(noStopPending());

  // Asked whether the session may end: yes, and nothing stops yet.
  sent query = sendFromElsewhere(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF).get();
  EXPECT_NE(query.ok, 0);
  EXPECT_EQ(query.answer, static_cast<DWORD_PTR>(TRUE));
  EXPECT_TRUE(noStopPending());

  // The end called off (another program refused it): nothing stops.
  sent calledOff = sendFromElsewhere(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF).get();
  EXPECT_NE(calledOff.ok, 0);
  EXPECT_TRUE(noStopPending());

  // A close (taskkill without /F) is a clean stop; the window stays for
  // the end of the session.
  sent close = sendFromElsewhere(window, WM_CLOSE, 0).get();
  EXPECT_NE(close.ok, 0);
  EXPECT_EQ(stopWithin(30s), "close");
  EXPECT_TRUE(::IsWindow(window));
  // Nothing ends the process after a close: an ordinary stop, with its grace.
  EXPECT_FALSE(platform::sessionEnding());

  // The session ends and the stop path never says it is done: the sender
  // is held for the whole wait, then let go.
  auto unanswered = sendFromElsewhere(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(stopWithin(30s), "sign-out");
  EXPECT_TRUE(platform::sessionEnding()) << "a sign-out leaves no time for a grace period";
  ASSERT_EQ(unanswered.wait_for(60s), std::future_status::ready) << "the sender was never let go";
  const sent bounded = unanswered.get();
  EXPECT_NE(bounded.ok, 0);
  // The wait's own clock may round a little short.
  EXPECT_GE(bounded.held, kStopWait - 200ms);

  // Now the stop path says it is done while the sender is held: the sender
  // is let go then, not when the wait runs out.
  const auto sentAt = clock_type::now();
  auto answered = sendFromElsewhere(window, WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(stopWithin(30s), "shut down");
  if (clock_type::now() - sentAt < kStopWait / 2) {
    EXPECT_EQ(answered.wait_for(0ms), std::future_status::timeout) << "the sender was let go before the stop was done";
  }
  const auto doneAt = clock_type::now();
  platform::windows::stopDone();
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
  EXPECT_NE(answered.get().ok, 0);
  EXPECT_LT(clock_type::now() - doneAt, kStopWait) << "held on after the stop was done";

  // Done once, done for good: a later end of the session holds nobody.
  sent later = sendFromElsewhere(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP).get();
  EXPECT_NE(later.ok, 0);
  EXPECT_LT(later.held, kStopWait);
  EXPECT_EQ(stopWithin(30s), "close");
}

TEST(WindowsSessionHeadless, WithoutADisplayTheStartGoesOnAndConsoleEventsStillStop) {
  if (haveDisplay()) GTEST_SKIP() << "runs without a display";
  // Returns although no window can be made (the test's time-out would catch
  // a hang), and has made none.
  platform::blockStopSignals();
  EXPECT_EQ(::FindWindowW(platform::windows::kSessionWindowClass, nullptr), nullptr);
  ASSERT_TRUE(noStopPending());
  platform::requestStop("quit from the tray");
  EXPECT_EQ(stopWithin(30s), "quit from the tray");

  // Ctrl+C in a console of the test's own, so that it reaches this process
  // only. (Wine sends Ctrl+Break to a process group only.)
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << "error " << ::GetLastError();
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << "error " << ::GetLastError();
  EXPECT_EQ(stopWithin(30s), "Ctrl+C");
  EXPECT_FALSE(platform::sessionEnding());
}

}  // namespace

/*
 * Tests the tray: first the pure mapping from connection status and pause flag to the status line,
 * then menu behaviour driven through a fake tray whose loop runs on its own thread. Harness builds
 * the trayDeps callbacks, which record under one mutex what the tray showed or asked for.
 * RunningTray starts the loop and waits for the five menu items before a test clicks. Several
 * tests rely on clicks being handled one at a time and in order on the loop, so seeing a later
 * click proves the earlier ones were handled. The last test checks the icon parser against the
 * compiled icon and against damaged copies.
 */
#include "local/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local/tray_icon.h"
#include "support/eventually.h"
#include "support/fake_tray.h"

namespace local {
namespace {
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::FakeTray;

// Each row gives a status, the pause flag and the expected line. Together the rows show that pause
// overrides only online and standby, that a standby reason replaces the default text, and that
// pairing shows its code whatever the flag. Any unknown word, or a known one in other case, falls
// back to the starting line.
TEST(TrayStatusLine, FirstMatchingRow) {
  struct Case {
    trayStatus s;
    bool paused;
    std::string line;
  };
  const Case cases[] = {
      {{"online", "", ""}, false, "Online — serving"},
      {{"online", "", ""}, true, "Paused — not taking work"},
      {{"standby", "", "outside serving hours"}, true, "Paused — not taking work"},
      {{"standby", "", "outside serving hours"}, false, "Standby — outside serving hours"},
      {{"standby", "", ""}, false, "Standby — not serving"},
      {{"offline", "", ""}, false, "Offline — reconnecting"},
      {{"offline", "", ""}, true, "Offline — reconnecting"},  // paused shows only when online or standby
      {{"pairing", "K7Q2ZX", ""}, false, "Pairing code: K7Q2ZX"},
      {{"pairing", "K7Q2ZX", ""}, true, "Pairing code: K7Q2ZX"},
      {{"removed", "", ""}, false, "Removed — waiting to pair again"},
      {{"connecting", "", ""}, true, "Connecting…"},
      {{"", "", ""}, false, "Starting…"},
      {{"", "", ""}, true, "Starting…"},
      {{"Online", "", ""}, false, "Starting…"},  // the words are exact
      {{"somethingelse", "ABC", "why"}, false, "Starting…"},
  };
  for (const auto& c : cases) {
    // Streaming the connection word and the flag into the message identifies which row failed.
    EXPECT_EQ(trayStatusLine(c.s, c.paused), c.line) << c.s.conn << " paused=" << c.paused;
  }
}

// What the tray's callers see: the status to show, and what was opened or
// asked for.
struct Harness {
  // Guards status and opened, which the tray's loop thread reads and writes through the callbacks
  // while the test thread also touches them.
  std::mutex mu;
  // Starting offline means the first refresh pass shows the reconnecting line.
  trayStatus status{"offline", "", ""};
  std::vector<std::string> opened;
  // Atomic because the quit callback runs on the loop thread while the test reads the count.
  std::atomic<int> quits{0};
  // Shared with the tray through deps.pause, so the test reads the same switch that the menu
  // flips.
  std::shared_ptr<pauseSwitch> pause = std::make_shared<pauseSwitch>();

  // Every callback captures this, so the Harness must outlive any tray built from these deps. An
  // empty logFile leaves the Open logs item disabled.
  trayDeps deps(std::string logFile = "/home/owner/.config/corvel/corvel.log") {
    trayDeps d;
    d.status = [this] {
      std::lock_guard lock(mu);
      return status;
    };
    d.pause = pause;
    d.openDashboard = [this] { record("dashboard"); };
    d.logFile = std::move(logFile);
    d.openLog = [this](const std::string& path) { record("log " + path); };
    d.quit = [this] { ++quits; };
    return d;
  }
  void setConn(std::string conn) {
    std::lock_guard lock(mu);
    status.conn = std::move(conn);
  }
  void record(std::string what) {
    std::lock_guard lock(mu);
    opened.push_back(std::move(what));
  }
  // Returns a copy taken under the lock, so the caller never reads the vector while the loop
  // thread appends to it.
  std::vector<std::string> openedNow() {
    std::lock_guard lock(mu);
    return opened;
  }
};

// Runs the fake tray's loop with the menu on a thread, as the program does.
struct RunningTray {
  FakeTray tray;
  std::future<void> loop;

  RunningTray(const trayDeps& deps, traySettings s) {
    // deps and s are copied into the lambda so the loop keeps its own; the ready callback builds
    // the menu on the loop thread, and the empty second argument means no exit callback.
    loop = std::async(std::launch::async, [this, deps, s] { tray.run([&] { trayOnReady(tray, deps, s); }, {}); });
    // Waiting for the five items guarantees the menu exists before any test clicks or reads a
    // title.
    EXPECT_TRUE(eventually([&] { return tray.items().size() == 5; }));
  }
  // Quitting the fake and then waiting on the future ends the loop thread before the tray and the
  // copied deps are destroyed.
  ~RunningTray() {
    tray.quit();
    loop.wait();
  }
  // at() throws on an index past the items instead of reading out of range.
  std::string title(trayMenuItem i) const { return tray.items().at(i).title; }
};

TEST(Tray, BuildsTheMenuThenTheFirstPassReplacesLineAndTooltip) {
  Harness h;
  trayDeps deps = h.deps("");
  // The latch blocks the first status call, so the initial menu can be inspected before any pass
  // rewrites it.
  std::latch release(1);
  auto status = deps.status;
  // The original status function is captured by copy; capturing deps.status by reference would
  // make the wrapper call itself.
  deps.status = [&, status] {
    release.wait();
    return status();
  };
  RunningTray t(deps, {});

  // Before the first pass has its status: the initial menu.
  EXPECT_EQ(t.tray.layout(), (std::vector<std::string>{"Starting…", "---", "Open dashboard", "Pause serving",
                                                       "Open logs", "---", "Quit"}));
  // Checked in menu order. The log item is disabled because these deps were built with an empty
  // log file.
  auto items = t.tray.items();
  const std::vector<std::pair<std::string, bool>> tooltips = {
      {"Current node status", false},
      {"Open the node dashboard in your browser", true},
      {"Stop taking OCR work (resume any time)", true},
      {"Open the node log file", false},  // no log file
      {"Stop the node and exit", true},
  };
  for (std::size_t i = 0; i < tooltips.size(); ++i) {
    EXPECT_EQ(items[i].tooltip, tooltips[i].first) << i;
    EXPECT_EQ(items[i].enabled, tooltips[i].second) << i;
  }
  EXPECT_EQ(t.tray.tooltip(), "Lumora Corvel");
  // The tray's icon is a multi-image icon file holding three PNG images.
  auto images = platform::icoPngImages(t.tray.icon());
  EXPECT_EQ(images.size(), 3u);

  // Releasing the first pass lets it replace both the status line and the tray tooltip.
  release.count_down();
  ASSERT_TRUE(eventually([&] { return t.title(kStatusItem) == "Offline — reconnecting"; })) << t.title(kStatusItem);
  EXPECT_EQ(t.tray.tooltip(), "Lumora Corvel — Offline — reconnecting");
}

TEST(Tray, PauseWhileOfflineThenOnline) {
  Harness h;
  // A 10 ms refresh lets the status change below be picked up quickly.
  RunningTray t(h.deps(), {.refreshEvery = 10ms});
  ASSERT_TRUE(eventually([&] { return t.title(kStatusItem) == "Offline — reconnecting"; }));

  // A click while offline flips the switch and the pause title, but the status line stays offline,
  // since pause only shows over online or standby.
  t.tray.click(kPauseItem);
  ASSERT_TRUE(eventually([&] { return t.title(kPauseItem) == "Resume serving"; }));
  EXPECT_TRUE(h.pause->servingPaused());
  EXPECT_EQ(t.title(kStatusItem), "Offline — reconnecting");

  // The next refresh pass reads the online status, and the pause flag now takes over the line and
  // the tooltip.
  h.setConn("online");
  ASSERT_TRUE(eventually([&] { return t.title(kStatusItem) == "Paused — not taking work"; })) << t.title(kStatusItem);
  EXPECT_EQ(t.tray.tooltip(), "Lumora Corvel — Paused — not taking work");

  // The second click resumes, so the line returns to serving.
  t.tray.click(kPauseItem);
  ASSERT_TRUE(eventually([&] { return t.title(kStatusItem) == "Online — serving"; }));
  EXPECT_EQ(t.title(kPauseItem), "Pause serving");
  EXPECT_FALSE(h.pause->servingPaused());
}

TEST(Tray, TwoPauseClicksWithinOnePassLeaveTheSwitchAndTitleAsTheyWere) {
  Harness h;
  // With a one-hour refresh no pass runs between the clicks, so only click handling can change the
  // title.
  RunningTray t(h.deps(), {.refreshEvery = std::chrono::hours(1)});
  ASSERT_TRUE(eventually([&] { return t.title(kStatusItem) == "Offline — reconnecting"; }));
  t.tray.click(kPauseItem);
  t.tray.click(kPauseItem);
  // Clicks are handled in order: once the dashboard click is seen, both
  // pause clicks were.
  t.tray.click(kDashboardItem);
  // Once the dashboard click is recorded, both pause clicks were handled; two toggles leave the
  // switch off.
  ASSERT_TRUE(eventually([&] { return !h.openedNow().empty(); }));
  EXPECT_FALSE(h.pause->servingPaused());
  EXPECT_EQ(t.title(kPauseItem), "Pause serving");
}

TEST(Tray, OpenLogsOnlyWithALogFile) {
  struct Case {
    std::string logFile;
    bool enabled;
    std::vector<std::string> opened;
  };
  // With no log file the item is disabled, so its click does nothing and only the dashboard is
  // recorded. With a path, openLog receives it, and it is recorded before the dashboard, in click
  // order.
  const Case cases[] = {
      {"", false, {"dashboard"}},
      {"/var/tmp/corvel.log", true, {"log /var/tmp/corvel.log", "dashboard"}},
  };
  for (const auto& c : cases) {
    Harness h;
    RunningTray t(h.deps(c.logFile), {});
    EXPECT_EQ(t.tray.items().at(kLogsItem).enabled, c.enabled) << c.logFile;
    t.tray.click(kLogsItem);
    t.tray.click(kDashboardItem);
    // Waiting for the expected count and then sleeping 50 ms gives any extra, unexpected open time
    // to appear before the exact comparison.
    ASSERT_TRUE(eventually([&] { return h.openedNow().size() == c.opened.size(); })) << c.logFile;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(h.openedNow(), c.opened) << c.logFile;
  }
}

TEST(Tray, ClicksDuringOpeningTheDashboardAreServedAfterIt) {
  Harness h;
  trayDeps deps = h.deps();
  // opening signals that the dashboard callback has started; finish keeps it blocked until the
  // test releases it.
  std::latch opening(1), finish(1);
  deps.openDashboard = [&] {
    opening.count_down();
    finish.wait();
    h.record("dashboard");
  };
  RunningTray t(deps, {.refreshEvery = 10ms});
  t.tray.click(kDashboardItem);
  opening.wait();
  // This pause click is not handled during the 50 ms sleep, because callbacks run one at a time
  // and the dashboard callback is still blocked.
  t.tray.click(kPauseItem);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(h.pause->servingPaused());
  finish.count_down();
  // After the release, the pending pause click is served and no second dashboard open appears.
  ASSERT_TRUE(eventually([&] { return h.pause->servingPaused(); }));
  EXPECT_EQ(h.openedNow(), std::vector<std::string>{"dashboard"});
}

TEST(Tray, QuitAsksForTheStopOnceAndEndsTheLoop) {
  Harness h;
  FakeTray tray;
  std::atomic<bool> exited{false};
  // The loop is run directly, with an exit callback that sets exited, to see whether the loop ends
  // on its own.
  auto loop = std::async(std::launch::async, [&] {
    tray.run([&] { trayOnReady(tray, h.deps(), {.refreshEvery = 10ms}); }, [&] { exited = true; });
  });
  ASSERT_TRUE(eventually([&] { return tray.items().size() == 5; }));
  // Quit must call deps.quit exactly once, end run(), and leave the fake in its quitting state.
  tray.click(kQuitItem);
  // The 10 s bound turns a hung loop into a failure instead of a hang.
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(exited);
  EXPECT_EQ(h.quits, 1);
  EXPECT_TRUE(tray.quitting());
  // Nothing is handled any more.
  tray.click(kPauseItem);
  tray.click(kQuitItem);
  EXPECT_FALSE(h.pause->servingPaused());
  EXPECT_EQ(h.quits, 1);
}

TEST(TrayUI, EndingItQuitsTheLoopWithoutAskingForAStop) {
  Harness h;
  auto owned = std::make_unique<FakeTray>();
  // The raw pointer lets the test keep driving the fake after ownership moves into trayUI.
  FakeTray* tray = owned.get();
  {
    // trayUI owns the tray and runs its loop; leaving this scope destroys it.
    trayUI ui(std::move(owned), h.deps(), {.refreshEvery = 10ms});
    ASSERT_TRUE(eventually([&] { return tray->items().size() == 5; }));
    tray->click(kPauseItem);
    ASSERT_TRUE(eventually([&] { return h.pause->servingPaused(); }));
  }
  // Destroying trayUI ends the loop without calling deps.quit.
  EXPECT_EQ(h.quits, 0);
}

TEST(IcoPngImages, CompiledIconAndDamagedFiles) {
  auto icon = trayIcon();
  auto images = platform::icoPngImages(icon);
  ASSERT_EQ(images.size(), 3u);
  // Largest first: a PNG's width is at byte 16 of its header.
  const std::uint32_t widths[] = {48, 32, 16};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_GT(images[i].size(), 24u);
    // A PNG's width is a big-endian 32-bit value at bytes 16 to 19, so for widths below 256 byte
    // 19 holds all of it.
    EXPECT_EQ(images[i][19], widths[i]) << i;
    // The pointer bounds show that each image is a view into the icon's own bytes.
    EXPECT_GE(images[i].data(), icon.data());
    EXPECT_LE(images[i].data() + images[i].size(), icon.data() + icon.size());
  }

  std::vector<std::uint8_t> bytes(icon.begin(), icon.end());
  // An icon file has a 6-byte header followed by 16-byte directory entries. Field 8 of an entry is
  // the image size and field 12 its offset, both little-endian, so this writes value low byte
  // first into one entry of a copy.
  auto withEntry = [&](std::size_t entry, std::size_t field, std::uint32_t value) {
    auto b = bytes;
    for (int k = 0; k < 4; ++k) b[6 + 16 * entry + field + k] = static_cast<std::uint8_t>(value >> (8 * k));
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::size_t images;
  };
  // A damaged entry drops only its own image, and a file cut short loses its last image. A header
  // that promises three entries but carries none yields nothing, and so does a cursor file.
  const Case cases[] = {
      {"empty", {}, 0},
      {"header only, claims three", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 6), 0},
      {"cut in the last image", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1), 2},
      {"size past the end", withEntry(0, 8, 0xFFFFFFF0u), 2},
      {"offset past the end", withEntry(1, 12, 0xFFFFFFF0u), 2},
      {"offset at a non-PNG", withEntry(2, 12, 0), 2},
      {"a cursor file",
       [&] {
         auto b = bytes;
         // Byte 2 is the low byte of the file type; 2 marks a cursor rather than an icon.
         b[2] = 2;
         return b;
       }(),
       0},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::icoPngImages(c.file).size(), c.images) << c.name;
}

}  // namespace
}  // namespace local

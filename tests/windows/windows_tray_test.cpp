// The notification-area tray and Explorer's windows, under Wine with a
// display (tests/windows/with_xvfb.sh), driven by posted messages; and the
// tray without a display, which must fall back to the headless one.
//
// The windows live on a desktop of this test's own: the Wine server's
// default desktop was made by processes without a display.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/windows_text.h"
#include "local/pause_switch.h"
#include "local/tray.h"
#include "local/tray_icon.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/tray.h"
#include "platform/windows/tray_windows.h"
#include "support/eventually.h"
#include "windows/fake_programs.h"

namespace {

using corvel::win::narrow;
using testsupport::eventually;

bool haveDisplay() { return !platform::getenv("DISPLAY").empty(); }

// Puts the calling thread on the test's desktop (before it owns a window).
// A handle of its own for each thread: Wine closes a thread's desktop handle
// when the thread ends.
void useTestDesktop() {
  HDESK desk = ::CreateDesktopW(L"corvel-tray-test", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  ASSERT_NE(desk, nullptr);
  ASSERT_TRUE(::SetThreadDesktop(desk)) << "error " << ::GetLastError();
}

// One Shell_NotifyIconW call as the tray made it.
struct notifyCall {
  unsigned long message;
  UINT flags;
  std::string tip;
  HICON icon;
  UINT version;
  bool result;
};

// A tray on its own thread, its Shell_NotifyIconW calls recorded, and passed
// on to Wine's notification area when `toWine` (which costs seconds under
// Xvfb, with no window manager: it shows and hides a window of its own).
class trayRun {
 public:
  explicit trayRun(std::function<void(platform::trayFacility&)> ready, bool toWine = false) {
    platform::windows::notifyTrayHooks hooks;
    hooks.shellNotify = [this, toWine](unsigned long message, void* data) {
      auto* nid = static_cast<NOTIFYICONDATAW*>(data);
      const bool ok = !toWine || ::Shell_NotifyIconW(message, nid) != FALSE;
      std::lock_guard lock(mu_);
      calls_.push_back(notifyCall{message, nid->uFlags, narrow(nid->szTip), nid->hIcon, nid->uVersion, ok});
      return ok;
    };
    hooks.onWindow = [this](void* w) { window_ = static_cast<HWND>(w); };
    tray_ = platform::windows::newNotifyTray(std::move(hooks));
    thread_ = std::thread([this, ready = std::move(ready)] {
      useTestDesktop();
      tray_->run([&] { ready(*tray_); }, [this] { exited_ = true; });
      returned_ = true;
    });
  }
  ~trayRun() {
    tray_->quit();
    thread_.join();
  }

  HWND window() {
    EXPECT_TRUE(eventually([&] { return window_.load() != nullptr; })) << "the tray made no window";
    return window_;
  }
  void post(UINT msg, WPARAM w = 0, LPARAM l = 0) { ASSERT_TRUE(::PostMessageW(window(), msg, w, l)); }
  void command(platform::trayItem item) { post(WM_COMMAND, platform::windows::trayCommand(item)); }

  std::vector<notifyCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int count(unsigned long message) {
    int n = 0;
    for (const auto& c : calls()) n += c.message == message ? 1 : 0;
    return n;
  }
  // Waits for a call of `message` whose tooltip is `tip`.
  bool sawTip(unsigned long message, const std::string& tip) {
    return eventually([&] {
      for (const auto& c : calls()) {
        if (c.message == message && c.tip == tip) return true;
      }
      return false;
    });
  }

  platform::trayFacility& tray() { return *tray_; }
  bool returned() const { return returned_; }
  bool exited() const { return exited_; }
  void join() { thread_.join(); }

 private:
  std::mutex mu_;
  std::vector<notifyCall> calls_;
  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> exited_{false}, returned_{false};
  std::unique_ptr<platform::trayFacility> tray_;
  std::thread thread_;
};

// A menu of three items (the last disabled) that records its clicks.
struct clickLog {
  std::mutex mu;
  std::vector<platform::trayItem> clicks;
  std::atomic<bool> built{false};

  void serve(platform::trayFacility& tray) {
    tray.setIcon(local::trayIcon());
    tray.setTooltip("Lumora Corvel");
    tray.addItem("First", "first item");
    tray.addSeparator();
    tray.addItem("Second", "second item");
    tray.addItem("Third", "never clickable");
    tray.disable(2);
    built = true;
    while (auto item = tray.nextClick()) {
      std::lock_guard lock(mu);
      clicks.push_back(*item);
    }
  }
  std::vector<platform::trayItem> seen() {
    std::lock_guard lock(mu);
    return clicks;
  }
};

class WindowsTray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "needs a display (run through tests/windows/with_xvfb.sh)";
  }
};

TEST_F(WindowsTray, TheIconIsAddedWithItsTooltipAndTheMenuCommandsBecomeClicks) {
  clickLog log;
  auto run = std::make_unique<trayRun>([&](platform::trayFacility& t) { log.serve(t); }, true);
  ASSERT_TRUE(run->sawTip(NIM_MODIFY, "Lumora Corvel"));
  ASSERT_TRUE(eventually([&] { return log.built.load(); }));

  const auto calls = run->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].message, static_cast<unsigned long>(NIM_ADD));
  EXPECT_TRUE(calls[0].result) << "Wine's notification area refused the icon";
  EXPECT_EQ(calls[0].flags & (NIF_MESSAGE | NIF_ICON | NIF_TIP), static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1].message, static_cast<unsigned long>(NIM_SETVERSION));
  EXPECT_EQ(calls[1].version, static_cast<UINT>(NOTIFYICON_VERSION_4));

  // The icon shown last is made from the program's own ICO (a PNG image at
  // the small-icon size), not the standard one.
  HICON shown = nullptr;
  for (const auto& c : run->calls()) {
    if (c.message == NIM_MODIFY && c.tip == "Lumora Corvel") shown = c.icon;
  }
  ASSERT_NE(shown, nullptr);
  EXPECT_NE(shown, ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512)));
  ICONINFO info{};
  ASSERT_TRUE(::GetIconInfo(shown, &info));
  BITMAP bitmap{};
  ASSERT_GT(::GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap), 0);
  EXPECT_EQ(bitmap.bmWidth, ::GetSystemMetrics(SM_CXSMICON));
  if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);

  // A disabled item's command, an unknown one and another window's
  // notification are dropped; the enabled items' arrive in order.
  run->command(2);
  run->command(7);
  run->post(WM_COMMAND, MAKEWPARAM(platform::windows::trayCommand(0), 1));  // an accelerator, not the menu
  run->command(1);
  run->command(0);
  ASSERT_TRUE(eventually([&] { return log.seen().size() >= 2; }));
  EXPECT_EQ(log.seen(), (std::vector<platform::trayItem>{1, 0}));

  run->tray().quit();
  ASSERT_TRUE(eventually([&] { return run->returned(); })) << "the tray's loop did not end";
  EXPECT_TRUE(run->exited());
  const auto last = run->calls().back();
  EXPECT_EQ(last.message, static_cast<unsigned long>(NIM_DELETE));
  EXPECT_FALSE(::IsWindow(run->window()));
}

TEST_F(WindowsTray, ANewTaskbarGetsTheIconAgain) {
  clickLog log;
  trayRun run([&](platform::trayFacility& t) { log.serve(t); });
  ASSERT_TRUE(run.sawTip(NIM_MODIFY, "Lumora Corvel"));
  ASSERT_EQ(run.count(NIM_ADD), 1);
  // Explorer broadcasts this message when it has started again.
  run.post(::RegisterWindowMessageW(L"TaskbarCreated"));
  ASSERT_TRUE(eventually([&] { return run.count(NIM_ADD) == 2; }));
  // Added again as it was: the tooltip of the moment.
  std::string tip;
  for (const auto& c : run.calls()) {
    if (c.message == NIM_ADD) tip = c.tip;
  }
  EXPECT_EQ(tip, "Lumora Corvel");
}

// Whether a menu is open on the test's desktop (menus are windows of
// class "#32768").
bool menuOpen() {
  bool open = false;
  std::thread([&] {
    useTestDesktop();
    HWND menu = ::FindWindowW(L"#32768", nullptr);
    open = menu != nullptr && ::IsWindowVisible(menu);
  }).join();
  return open;
}

TEST_F(WindowsTray, AClickOnTheIconOpensTheMenuAndQuitStillEndsTheLoop) {
  clickLog log;
  trayRun run([&](platform::trayFacility& t) { log.serve(t); });
  ASSERT_TRUE(run.sawTip(NIM_MODIFY, "Lumora Corvel"));
  ASSERT_FALSE(menuOpen());
  // The icon's notification of a right click (version 4: the event in the
  // low word).
  run.post(platform::windows::trayCallbackMessage(), 0, MAKELPARAM(WM_CONTEXTMENU, 1));
  ASSERT_TRUE(eventually([] { return menuOpen(); })) << "no menu opened";
  // The menu's own loop runs on the tray's thread now; a quit must end it
  // and the tray's loop both.
  run.tray().quit();
  ASSERT_TRUE(eventually([&] { return run.returned(); })) << "the tray's loop did not end with its menu open";
  EXPECT_FALSE(menuOpen());
}

TEST_F(WindowsTray, TheNodesMenuPausesOpensAndQuits) {
  auto pause = std::make_shared<local::pauseSwitch>();
  std::atomic<int> dashboards{0}, logs{0}, quits{0};
  local::trayDeps deps;
  deps.status = [] { return local::trayStatus{"online", "", ""}; };
  deps.pause = pause;
  deps.openDashboard = [&] { ++dashboards; };
  deps.logFile = "";  // no log file: "Open logs" stays disabled
  deps.openLog = [&](const std::string&) { ++logs; };
  deps.quit = [&] { ++quits; };
  trayRun run([&](platform::trayFacility& t) {
    local::trayOnReady(t, deps, local::traySettings{.refreshEvery = std::chrono::milliseconds(20)});
  });
  ASSERT_TRUE(run.sawTip(NIM_MODIFY, "Lumora Corvel \xE2\x80\x94 Online \xE2\x80\x94 serving"));

  run.command(local::kPauseItem);
  ASSERT_TRUE(eventually([&] { return pause->servingPaused(); }));
  EXPECT_TRUE(run.sawTip(NIM_MODIFY, "Lumora Corvel \xE2\x80\x94 Paused \xE2\x80\x94 not taking work"));

  run.command(local::kLogsItem);
  run.command(local::kStatusItem);
  run.command(local::kDashboardItem);
  ASSERT_TRUE(eventually([&] { return dashboards.load() == 1; }));
  EXPECT_EQ(logs.load(), 0);

  run.command(local::kPauseItem);
  ASSERT_TRUE(eventually([&] { return !pause->servingPaused(); }));

  run.command(local::kQuitItem);
  ASSERT_TRUE(eventually([&] { return run.returned(); })) << "Quit did not end the tray's loop";
  EXPECT_EQ(quits.load(), 1);
  EXPECT_EQ(run.calls().back().message, static_cast<unsigned long>(NIM_DELETE));
}

// ---- Explorer's windows ----

LRESULT CALLBACK plainWindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) { return ::DefWindowProcW(w, msg, wp, lp); }

HWND makeWindow(const wchar_t* cls, int show) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = plainWindowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = cls;
  ::RegisterClassExW(&wc);
  // A popup without a minimise box: Wine's X11 driver manages no such
  // window, so it does not wait for a window manager (there is none) when
  // the window goes.
  HWND w = ::CreateWindowExW(0, cls, L"test", WS_POPUP, 10, 10, 500, 400, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                             nullptr);
  if (w != nullptr && show != SW_HIDE) ::ShowWindow(w, show);
  return w;
}

void pump() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
}

TEST_F(WindowsTray, ExplorerWindowsAreListedAndAMinimisedOneIsRestoredAndRaised) {
  std::thread([] {
    useTestDesktop();
    auto desktop = platform::systemDesktop();
    HWND other = makeWindow(L"NotExplorer", SW_SHOWNA);
    HWND hidden = makeWindow(L"CabinetWClass", SW_HIDE);
    HWND explorer = makeWindow(L"CabinetWClass", SW_SHOWMINNOACTIVE);
    ASSERT_NE(explorer, nullptr);
    pump();
    ASSERT_TRUE(::IsIconic(explorer));

    const auto listed = desktop->fileManagerWindows();
    EXPECT_EQ(listed, (std::vector<platform::windowHandle>{reinterpret_cast<platform::windowHandle>(explorer)}));
    (void)hidden;
    (void)other;

    desktop->bringToFront(reinterpret_cast<platform::windowHandle>(explorer));
    pump();
    EXPECT_FALSE(::IsIconic(explorer));
    EXPECT_TRUE(::IsWindowVisible(explorer));
    // Lifted, but not left above every other window.
    EXPECT_EQ(::GetWindowLongPtrW(explorer, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    for (HWND w : {other, hidden, explorer}) ::DestroyWindow(w);
  }).join();
}

// ---- the folder window's owner ----

TEST_F(WindowsTray, TheFolderWindowIsOwnedByTheForegroundWindowWhichIsEnabledAgainAfter) {
  testsupport::fakePrograms fakes({"powershell"});
  std::thread([&] {
    useTestDesktop();
    HWND browser = makeWindow(L"FakeBrowser", SW_SHOW);
    ASSERT_NE(browser, nullptr);
    ::SetForegroundWindow(browser);
    pump();
    ASSERT_EQ(::GetForegroundWindow(), browser);
    // The dialog disables its owner; one whose process ended without
    // switching it back on would leave the browser frozen.
    ::EnableWindow(browser, FALSE);
    auto picked = platform::systemDesktop()->pickFolder("Choose a folder", "", [] { return false; });
    EXPECT_TRUE(picked);
    EXPECT_TRUE(::IsWindowEnabled(browser));
    const auto runs = fakes.runs("powershell");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["env"].value("CORVEL_PICK_PARENT", ""),
              std::to_string(reinterpret_cast<std::uintptr_t>(browser)));
    ::DestroyWindow(browser);
  }).join();
}

// ---- no display ----

TEST(WindowsTrayHeadless, WithoutADisplayTheTrayRunsHeadlessUntilQuit) {
  if (haveDisplay()) GTEST_SKIP() << "runs without a display";
  std::atomic<bool> windowMade{false}, notified{false}, ready{false}, exited{false};
  platform::windows::notifyTrayHooks hooks;
  hooks.shellNotify = [&](unsigned long, void*) {
    notified = true;
    return true;
  };
  hooks.onWindow = [&](void*) { windowMade = true; };
  auto tray = platform::windows::newNotifyTray(std::move(hooks));
  std::atomic<bool> returned{false};
  std::thread loop([&] {
    tray->run(
        [&] {
          tray->setTooltip("Lumora Corvel");
          tray->addItem("Quit", "");
          ready = true;
        },
        [&] { exited = true; });
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return ready.load(); })) << "the ready callback did not run";
  EXPECT_FALSE(returned.load());
  tray->quit();
  ASSERT_TRUE(eventually([&] { return returned.load(); })) << "the tray did not end after quit";
  loop.join();
  EXPECT_TRUE(exited.load());
  EXPECT_FALSE(windowMade.load());
  EXPECT_FALSE(notified.load());

  // The program's own choice is the same tray.
  auto chosen = platform::newTrayFacility();
  std::thread quitter([&] { chosen->quit(); });
  chosen->run([] {}, [] {});
  quitter.join();
  EXPECT_TRUE(chosen->quitting());
}

}  // namespace

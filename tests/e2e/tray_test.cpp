// The desktop tray, whole program: the node started without --service in a
// desktop session of its own (a virtual display and a private session bus)
// registers its icon with the session's watcher; the test reads the icon and
// its menu over the bus as a panel does, and clicks menu items the same way.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/files.h"
#include "e2e/node_harness.h"
#include "local/tray_icon.h"
#include "node/config.h"
#include "platform/tray.h"
#include "support/desktop_session.h"
#include "support/fake_lumora.h"
#include "support/status_notifier_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Node;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;
using testsupport::StatusNotifierHost;

const testsupport::DesktopPrograms kPrograms{CORVEL_XVFB, CORVEL_DBUS_DAEMON, CORVEL_SETPRIV};

// Polls `cond` every 50 ms until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The menu as a panel shows it, one entry a line.
std::string render(const std::vector<testsupport::TrayMenuEntry>& menu) {
  std::string out;
  for (const auto& e : menu) {
    out += e.separator ? "---" : e.label;
    if (!e.enabled && !e.separator) out += " [disabled]";
    if (!e.visible) out += " [hidden]";
    out += "\n";
  }
  return out;
}

std::string menuText(const StatusNotifierHost& host, const StatusNotifierHost::Item& item) {
  auto menu = host.menu(item);
  return menu ? render(*menu) : "error: " + menu.error();
}

std::string titleOf(const StatusNotifierHost& host, const StatusNotifierHost::Item& item) {
  auto title = host.property(item, "Title");
  return title ? *title : "error: " + title.error();
}

std::size_t claims(const FakeLumora& fake) { return fake.count("/api/node/fetch/claim"); }

TEST(DesktopTray, ShowsTheNodeOnTheDesktopPausesOpensAndQuits) {
  testsupport::DesktopSession session(kPrograms);
  ASSERT_EQ(session.error(), "");
  StatusNotifierHost host(session.busAddress());
  ASSERT_EQ(host.error(), "");

  // An online node that relays Comic Vine requests: its carrier loop claims
  // again and again, which shows whether the node takes work.
  FakeLumora fake;
  fake.setDefault("/api/node/heartbeat",
                  FakeAnswer::json(R"({"machine_id":"m","nodes":[{"node_id":"n1","name":"CPU","device_kind":"cpu",)"
                                   R"("device_index":0,"may_serve":true,"allowed_tasks":["ocr"]}]})"));
  Node n;
  n.service = false;
  node::agentConfig cfg;
  cfg.ServerURL = fake.baseUrl();
  cfg.Token = fake.token();
  cfg.CarryComicVine = true;
  ASSERT_TRUE(node::saveAgentConfig(n.cfgPath(), cfg));

  // The desktop's opener records what it is asked to open, one a line.
  testsupport::TempDir bin, tmp;
  ASSERT_TRUE(corvel::writeFileAtomic(bin.path() / "xdg-open",
                                      "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened\"\n", 0755));
  auto env = session.env();
  env["PATH"] = bin.str() + ":/usr/bin:/bin";
  env["TMPDIR"] = tmp.str();
  n.start({}, env);

  ASSERT_TRUE(waitUntil([&] { return !host.items().empty(); })) << n.proc->err();
  const auto item = host.items().front();

  // The icon: the largest image of the compiled icon, in a folder of its
  // own (set once the menu is being built, just after the icon registered).
  EXPECT_EQ(host.property(item, "Status").value_or(""), "Active");
  std::string iconDir;
  ASSERT_TRUE(waitUntil([&] { return !(iconDir = host.property(item, "IconThemePath").value_or("")).empty(); }));
  const auto iconName = host.property(item, "IconName").value_or("");
  ASSERT_FALSE(iconName.empty());
  EXPECT_TRUE(fs::path(iconDir).parent_path() == tmp.path()) << iconDir;
  const auto images = platform::icoPngImages(local::trayIcon());
  ASSERT_FALSE(images.empty());
  EXPECT_EQ(testsupport::readAll(fs::path(iconDir) / (iconName + ".png")),
            std::string(reinterpret_cast<const char*>(images.front().data()), images.front().size()));

  const std::string online = "Online — serving [disabled]\n---\nOpen dashboard\nPause serving\nOpen logs\n---\nQuit\n";
  ASSERT_TRUE(waitUntil([&] { return menuText(host, item) == online; })) << menuText(host, item);
  ASSERT_TRUE(waitUntil([&] { return titleOf(host, item) == "Lumora Corvel — Online — serving"; }))
      << titleOf(host, item);

  auto menu = host.menu(item);
  ASSERT_TRUE(menu) << menu.error();
  auto idOf = [&](const std::string& label) {
    for (const auto& e : *menu) {
      if (e.label == label) return e.id;
    }
    ADD_FAILURE() << "no menu entry " << label;
    return -1;
  };
  auto click = [&](int id) {
    auto done = host.click(item, id);
    if (!done) ADD_FAILURE() << "click on " << id << ": " << done.error();
    return done.has_value();
  };
  const int status = idOf("Online — serving"), dashboard = idOf("Open dashboard"), pause = idOf("Pause serving"),
            logs = idOf("Open logs"), quit = idOf("Quit");
  ASSERT_TRUE(fake.waitFor("/api/node/fetch/claim", 1, 60s)) << n.proc->err();

  // Pause: the line and the item's title change at the next pass, and the
  // node stops claiming (a claim already on its way may still arrive).
  ASSERT_TRUE(click(pause));
  const std::string paused =
      "Paused — not taking work [disabled]\n---\nOpen dashboard\nResume serving\nOpen logs\n---\nQuit\n";
  ASSERT_TRUE(waitUntil([&] { return menuText(host, item) == paused; })) << menuText(host, item);
  ASSERT_TRUE(waitUntil([&] { return titleOf(host, item) == "Lumora Corvel — Paused — not taking work"; }))
      << titleOf(host, item);
  const std::size_t claimsWhenPaused = claims(fake);
  // A window several claim periods long: unpaused, the node claims every
  // 200 ms here.
  std::this_thread::sleep_for(3s);
  EXPECT_LE(claims(fake), claimsWhenPaused + 1);

  // The status line cannot be clicked; a click on it changes nothing.
  ASSERT_TRUE(click(status));
  // Resume: back as it was, and claiming again.
  ASSERT_TRUE(click(pause));
  ASSERT_TRUE(waitUntil([&] { return menuText(host, item) == online; })) << menuText(host, item);
  const std::size_t claimsWhenResumed = claims(fake);
  EXPECT_TRUE(fake.waitFor("/api/node/fetch/claim", claimsWhenResumed + 2, 60s));

  // The dashboard and the log file open through the desktop's opener.
  struct opening {
    int id;
    std::string opened;
  };
  const opening openings[] = {{dashboard, "http://" + n.addr() + "/"}, {logs, n.cfg.str("corvel.log")}};
  std::string expected;
  for (const auto& o : openings) {
    ASSERT_TRUE(click(o.id));
    expected += o.opened + "\n";
    ASSERT_TRUE(waitUntil([&] { return testsupport::readAll(bin.path() / "opened") == expected; }))
        << testsupport::readAll(bin.path() / "opened");
  }

  // Quit while a claim is held open by the server: the process ends with
  // status 0, its icon leaves the bus and its folder is removed.
  auto held = std::make_shared<testsupport::FakeLatch>();
  FakeAnswer hold = FakeAnswer::noContent();
  hold.hold = held;
  fake.enqueue("/api/node/fetch/claim", hold);
  ASSERT_TRUE(held->waitWaiting(1, 60s));
  ASSERT_TRUE(click(quit));
  EXPECT_EQ(n.proc->wait(60s), 0) << n.proc->err();
  EXPECT_NE(n.proc->err().find("Quit received"), std::string::npos) << n.proc->err();
  EXPECT_TRUE(waitUntil([&] { return !host.present(item.service); }, 10s));
  EXPECT_FALSE(fs::exists(iconDir)) << iconDir;
  // Nothing else was opened.
  EXPECT_EQ(testsupport::readAll(bin.path() / "opened"), expected);
}

}  // namespace

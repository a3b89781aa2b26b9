/*
 * Builds and runs the tray menu. trayUI starts a thread that runs the facility's loop, and that
 * loop calls trayOnReady. trayOnReady adds the icon and the five rows of kMenu, starts a refresher
 * thread, then handles clicks one at a time until Quit or until the facility stops handing out
 * clicks. The refresher redraws the status line, the tooltip and the pause title from deps.status
 * and the pause switch once per refreshEvery, so a click's effect shows on the next pass.
 */
#include "local/tray.h"

#include <utility>

#include "common/sleep.h"
#include "local/tray_icon.h"

namespace local {

// Pausing overrides only "online" and "standby". Paused while "offline" still reads "Offline —
// reconnecting". Any state not listed, including an empty one, reads "Starting…".
std::string trayStatusLine(const trayStatus& s, bool paused) {
  if (paused && (s.conn == "online" || s.conn == "standby")) return "Paused — not taking work";
  if (s.conn == "online") return "Online — serving";
  if (s.conn == "offline") return "Offline — reconnecting";
  if (s.conn == "pairing") return "Pairing code: " + s.code;
  if (s.conn == "removed") return "Removed — waiting to pair again";
  if (s.conn == "standby") return "Standby — " + (s.reason.empty() ? std::string("not serving") : s.reason);
  if (s.conn == "connecting") return "Connecting…";
  return "Starting…";
}

namespace {

constexpr const char* kTooltip = "Lumora Corvel";

struct menuRow {
  trayMenuItem item;
  const char* title;
  const char* tooltip;
  bool separatorBefore;
};

// Rows are in the order of the trayMenuItem values, which the header defines as the order items
// are added, so kStatusItem through kQuitItem address these rows.
constexpr menuRow kMenu[] = {
    {kStatusItem, "Starting…", "Current node status", false},
    {kDashboardItem, "Open dashboard", "Open the node dashboard in your browser", true},
    {kPauseItem, "Pause serving", "Stop taking OCR work (resume any time)", false},
    {kLogsItem, "Open logs", "Open the node log file", false},
    {kQuitItem, "Quit", "Stop the node and exit", true},
};

void refresh(platform::trayFacility& tray, const trayDeps& deps) {
  const bool paused = deps.pause && deps.pause->servingPaused();
  const std::string line = trayStatusLine(deps.status ? deps.status() : trayStatus{}, paused);
  tray.setTitle(kStatusItem, line);
  tray.setTooltip(std::string(kTooltip) + " — " + line);
  tray.setTitle(kPauseItem, paused ? "Resume serving" : "Pause serving");
}

}  // namespace

void trayOnReady(platform::trayFacility& tray, const trayDeps& deps, const traySettings& settings) {
  tray.setIcon(trayIcon());
  tray.setTooltip(kTooltip);
  for (const auto& row : kMenu) {
    if (row.separatorBefore) tray.addSeparator();
    tray.addItem(row.title, row.tooltip);
  }
  tray.disable(kStatusItem);
  if (deps.logFile.empty()) tray.disable(kLogsItem);

  // The lambda captures tray, deps and settings by reference. This holds because the jthread is
  // destroyed when trayOnReady returns, which requests a stop and joins it. The loop ends once
  // sleepFor returns false.
  std::jthread refresher([&](std::stop_token stop) {
    do {
      refresh(tray, deps);
    } while (corvel::sleepFor(settings.refreshEvery, stop));
  });

  while (auto item = tray.nextClick()) {
    switch (*item) {
      case kDashboardItem:
        if (deps.openDashboard) deps.openDashboard();
        break;
      case kPauseItem:
        if (deps.pause) deps.pause->toggleServing();
        break;
      case kLogsItem:
        if (!deps.logFile.empty() && deps.openLog) deps.openLog(deps.logFile);
        break;
      case kQuitItem:
        if (deps.quit) deps.quit();
        tray.quit();
        return;
      default: break;
    }
  }
}

trayUI::trayUI(std::unique_ptr<platform::trayFacility> tray, trayDeps deps, traySettings settings)
    : tray_(std::move(tray)) {
  // tray_ is owned by this object and outlives the thread, because the destructor joins it. deps
  // lives in the lambda, which trayOnReady reads by reference.
  loop_ = std::jthread([tray = tray_.get(), deps = std::move(deps), settings] {
    tray->run([&] { trayOnReady(*tray, deps, settings); }, {});
  });
}

// quit must come first. Joining while the facility's loop still runs would wait on that loop.
trayUI::~trayUI() {
  tray_->quit();
  loop_ = {};  // joins
}

}  // namespace local

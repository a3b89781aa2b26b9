// The tray menu: a status line, "Open dashboard", the pause switch,
// "Open logs" and "Quit", on a platform::trayFacility.
//
// Threads: trayUI runs the facility's loop on a thread of its own; the
// facility runs trayOnReady on another, which handles clicks one at a time
// and owns the refresher thread. They share the pause switch (atomic) and the
// two items whose titles change (through the facility).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "local/pause_switch.h"
#include "platform/tray.h"

namespace local {

// What the status line is made from: the status document's connection
// fields.
struct trayStatus {
  std::string conn;
  std::string code;
  std::string reason;
};

// The status line for a connection state, with the pause switch's state.
std::string trayStatusLine(const trayStatus& s, bool paused);

struct traySettings {
  // The refresher's pause between the end of one pass and the next.
  std::chrono::milliseconds refreshEvery{2000};
};

struct trayDeps {
  // A fresh status document's connection fields.
  std::function<trayStatus()> status;
  std::shared_ptr<pauseSwitch> pause;
  // Opens the dashboard in the browser; may take a while (the click
  // handling waits for it).
  std::function<void()> openDashboard;
  // The log file; empty when none is open, and "Open logs" stays disabled.
  std::string logFile;
  // Opens the log file.
  std::function<void(const std::string&)> openLog;
  // Asks the program to stop (the same clean stop as a stop signal).
  std::function<void()> quit;
};

// The menu items, in the order they are added.
enum trayMenuItem : platform::trayItem { kStatusItem = 0, kDashboardItem, kPauseItem, kLogsItem, kQuitItem };

// Builds the icon, tooltip and menu, starts the refresher and handles clicks
// until Quit (or until the facility quits); stops the refresher before it
// returns. Quit asks the program to stop and ends the facility's loop.
void trayOnReady(platform::trayFacility& tray, const trayDeps& deps, const traySettings& settings = {});

// The tray for the life of the program: runs `tray`'s loop with
// trayOnReady on a thread of its own. Destruction quits the tray and waits
// for its thread.
class trayUI {
 public:
  trayUI(std::unique_ptr<platform::trayFacility> tray, trayDeps deps, traySettings settings = {});
  ~trayUI();
  trayUI(const trayUI&) = delete;
  trayUI& operator=(const trayUI&) = delete;

 private:
  std::unique_ptr<platform::trayFacility> tray_;
  std::jthread loop_;
};

}  // namespace local

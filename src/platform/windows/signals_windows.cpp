// Stop signals (Windows): the console's control events. Ctrl+C and
// Ctrl+Break read as "SIGINT"; closing the console, signing out and shutting
// down read as "SIGTERM", as the program's stop path already names them.
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <string>

#include "platform/platform.h"

namespace platform {
namespace {

// The stop that a control event or requestStop asked for: its name stays
// pending (later ones are dropped) until a waiter takes it.
struct stopState {
  std::mutex mu;
  std::condition_variable cv;
  std::string pending;
};

stopState& state() {
  static stopState* s = new stopState;  // never destroyed: used up to _exit
  return *s;
}

void post(const std::string& why) {
  stopState& s = state();
  {
    std::lock_guard lock(s.mu);
    if (!s.pending.empty()) return;
    s.pending = why;
  }
  s.cv.notify_all();
}

BOOL WINAPI onControlEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      post("SIGINT");
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      post("SIGTERM");
      // Windows ends the process once this handler returns: give the stop
      // path the few seconds Windows allows to save and exit itself.
      ::Sleep(5000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void blockStopSignals() { ::SetConsoleCtrlHandler(onControlEvent, TRUE); }

std::string waitForStopSignal() {
  stopState& s = state();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.pending.empty(); });
  return std::exchange(s.pending, std::string());
}

void requestStop(const std::string& why) { post(why.empty() ? "stop" : why); }

}  // namespace platform

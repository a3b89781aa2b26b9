// Stop signals (Windows): the console's control events and the end of the
// session (see signals_windows.h), each named for what it is: "Ctrl+C",
// "Ctrl+Break", "close" (the console window closed, or a WM_CLOSE),
// "sign-out" and "shut down". Those after which Windows ends the process
// within kStopWait (a sign-out, a shut-down, the console closed) also mark
// the session as ending.
#include "platform/windows/signals_windows.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/system_io.h"
#include "platform/platform.h"

namespace platform {
namespace {

// The stop that a control event, the session window or requestStop asked
// for: its name stays pending (later ones are dropped) until a waiter takes
// it. `done` is set once the stop path has finished (stopDone).
struct stopState {
  std::mutex mu;
  std::condition_variable cv;
  std::string pending;
  bool done = false;
  std::atomic<bool> sessionEnding{false};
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

// A stop after which Windows ends the process soon: marked first, so the
// stop path sees it as soon as it takes the stop.
void postSessionEnd(const std::string& why) {
  state().sessionEnding = true;
  post(why);
}

// How long the start waits for the session window to be made.
constexpr std::chrono::seconds kWindowWait{5};

// Windows ends the process once the caller returns: give the stop path the
// few seconds Windows allows to save and exit itself.
void waitForStopDone() {
  stopState& s = state();
  std::unique_lock lock(s.mu);
  s.cv.wait_for(lock, windows::kStopWait, [&] { return s.done; });
}

BOOL WINAPI onControlEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: post("Ctrl+C"); return TRUE;
    case CTRL_BREAK_EVENT: post("Ctrl+Break"); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      postSessionEnd(event == CTRL_CLOSE_EVENT ? "close" : event == CTRL_LOGOFF_EVENT ? "sign-out" : "shut down");
      waitForStopDone();
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK sessionWindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      return TRUE;  // never holds a sign-out back: the stop is quick
    case WM_ENDSESSION:
      // FALSE: the end was called off (another program refused it).
      if (wParam != FALSE) {
        // ENDSESSION_CLOSEAPP alone: the system asks the program to close
        // (a file it holds must be replaced, or resources run out).
        postSessionEnd((lParam & ENDSESSION_LOGOFF) != 0     ? "sign-out"
                       : (lParam & ENDSESSION_CLOSEAPP) != 0 ? "close"
                                                             : "shut down");
        waitForStopDone();
      }
      return 0;
    case WM_CLOSE:
      // The window stays: it is the program, not the window, that stops.
      // Nothing ends the process after a WM_CLOSE: an ordinary stop.
      post("close");
      return 0;
    default:
      return ::DefWindowProcW(window, msg, wParam, lParam);
  }
}

// The session window's thread: makes the window on `desktop`, tells `made`
// that it tried, then runs its message loop for as long as the process lives.
void runSessionWindow(HDESK desktop, std::promise<void> made) {
  // Windows starts every thread on the process's desktop; Wine starts new
  // threads on the default one, whatever the process was started on.
  if (desktop != nullptr) ::SetThreadDesktop(desktop);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &sessionWindowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = windows::kSessionWindowClass;
  HWND window = nullptr;
  if (::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
    // Top level and never shown: Windows sends the end of the session to
    // top-level windows only, not to message-only ones.
    window = ::CreateWindowExW(0, windows::kSessionWindowClass, L"Lumora Corvel", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                               nullptr, ::GetModuleHandleW(nullptr), nullptr);
  }
  made.set_value();
  if (window == nullptr) return;  // no desktop: the console events are all there is
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
}

}  // namespace

void windows::stopDone() {
  stopState& s = state();
  {
    std::lock_guard lock(s.mu);
    s.done = true;
  }
  s.cv.notify_all();
}

void blockStopSignals() {
  static std::once_flag started;
  std::call_once(started, [] {
    // A console window of the program's own (started from Explorer or at
    // sign-in) goes; a terminal's console stays, with its Ctrl+C.
    corvel::sysio::releaseOwnConsole();
    ::SetConsoleCtrlHandler(onControlEvent, TRUE);
    // The program goes on once the window is made (or could not be): under
    // Wine, a window being made while another thread loads a library (the
    // runtime's) can stop both for good. A desktop that does not answer
    // holds the start up for kWindowWait at most.
    std::promise<void> made;
    std::future<void> tried = made.get_future();
    std::thread(runSessionWindow, ::GetThreadDesktop(::GetCurrentThreadId()), std::move(made)).detach();
    tried.wait_for(kWindowWait);
  });
}

std::string waitForStopSignal() {
  stopState& s = state();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.pending.empty(); });
  return std::exchange(s.pending, std::string());
}

void requestStop(const std::string& why) { post(why.empty() ? "stop" : why); }

bool sessionEnding() { return state().sessionEnding; }

}  // namespace platform

// The stop signals of the Windows build, with what flushAndExit and the
// tests use (internal to the Windows platform files and their tests).
//
// Besides the console's control events, blockStopSignals() starts a thread
// with a hidden top-level window of the class below (and returns once the
// window is made or could not be): a program that loads
// user32.dll (this one does, for the tray) never hears of a sign-out or a
// shut-down through the console handler, and a program started from
// Explorer lets its console go at start.
// That window answers WM_QUERYENDSESSION with TRUE, reads WM_ENDSESSION
// (the session really ends) as a "sign-out" or "shut down" and WM_CLOSE
// (what `taskkill` without /F sends) as a "close", and on WM_ENDSESSION
// holds Windows back until the stop path says it is done or kStopWait has
// passed: Windows ends the process as soon as that message is answered, so
// the end of the session also marks the session as ending
// (platform::sessionEnding), and the stop path answers its work at once. Without a desktop (a service, no window
// station, no display) the window cannot be made and the program goes on
// without it.
#pragma once

#include <chrono>

namespace platform::windows {

// The class of the hidden window that hears the end of the session.
inline constexpr wchar_t kSessionWindowClass[] = L"LumoraCorvelSession";

// How long the end of the session, and a console's close, sign-out or
// shut-down, wait for the stop path: about what Windows allows before it
// ends the process itself.
inline constexpr std::chrono::milliseconds kStopWait{5000};

// Tells those waits that the stop path has finished its saves; they return
// at once from then on. flushAndExit calls it once the log is flushed.
void stopDone();

}  // namespace platform::windows

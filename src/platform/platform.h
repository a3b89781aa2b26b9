// Operating-system facilities used by the rest of the program. Everything
// that differs between operating systems lives behind these functions and
// the focused headers beside this one (file.h, net_address.h, system.h,
// capture.h, restart.h), implemented once per operating system in linux/
// and windows/; the build compiles the folder of the system it targets. These
// headers include no system header themselves (the tests check it), so that
// every caller compiles the same on both.
// Code below this layer (it does not link it) keeps a few system calls of
// its own: the bottom pieces this layer is built on (common/system_io_*.cpp:
// files, the log, the local calendar time), the HTTP server's sockets (it binds its own listener so
// that it can report Go-form listen errors and serve each accepted socket
// under its own limits). The tests check that no other
// file includes an operating-system header or calls the C library's
// environment, temporary-name, process or library-loading functions
// (scripts/check_os_boundary.sh).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace platform {

// Words naming the platform the binary was built for: "linux"/"amd64".
const char* osName();
const char* archName();

// Absolute path of the running executable; empty when it cannot be told.
std::string executablePath();

// The per-user local application data folder (on Linux: $XDG_DATA_HOME, else
// $HOME/.local/share); empty when there is none. Never created here.
std::string localAppDataDir();

// The folder for temporary files ($TMPDIR, else /tmp).
std::string tempDir();

// Value of an environment variable; empty when unset.
std::string getenv(const char* name);

// Sets an environment variable of this process, replacing any value it had.
// A failure (an invalid name, no memory) leaves the environment as it was.
void setenv(const char* name, const std::string& value);

// A process as the system numbers it.
using processId = int;

struct SpawnOptions {
  // A program the node starts for its own use; no console window is shown
  // (nothing to hide on Linux).
  bool hideConsole = false;
  // Extra "NAME=value" entries added to the inherited environment.
  std::vector<std::string> extraEnv;
  // A descriptor of this process that the child gets as its descriptor 3
  // (the others from 3 up are still closed); -1: none.
  int passFd = -1;
};

// Starts argv[0] (searched on PATH) with the given arguments, never through a
// shell. Descriptors 3 and up are closed in the child. The child is reaped in
// the background; the call does not wait for it. Returns its process id.
corvel::Result<processId> spawnDetached(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// spawnDetached without the background reaping: the caller waits for the
// child itself (the Linux build: platform/linux/spawn_setup.h's waitFor).
corvel::Result<processId> spawnOwned(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// Starts a program and waits for it; returns its exit status (128+signal
// when it was killed).
corvel::Result<int> spawnAndWait(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// Opens a web address or a file with the desktop's default handler
// (xdg-open). Does not wait; failures are ignored.
void openWithDefaultHandler(const std::string& target);

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards; call first thing in main, before any thread exists.
// On Windows: takes the console's control events and starts the hidden
// window that hears the end of the session (windows/signals_windows.h).
void blockStopSignals();

// Waits for SIGINT or SIGTERM (blocked by blockStopSignals) or for a stop
// asked for with requestStop, whichever comes first, and returns the
// signal's name ("SIGINT", "SIGTERM") or the request's reason. On Windows
// the name says what stopped it: "Ctrl+C", "Ctrl+Break", "close" (the
// console window closed, or a WM_CLOSE such as `taskkill` sends),
// "sign-out" or "shut down".
std::string waitForStopSignal();

// Whether the user's session is ending (Windows: a sign-out, a shut-down or
// the console window closed): the system ends the process a few seconds
// after telling it (windows::kStopWait), so the stop must not wait for work
// first. Stays true once it is; always false on Linux.
bool sessionEnding();

// Asks the program to stop the way a stop signal does: wakes
// waitForStopSignal (now or when it is next called), which returns `why`
// ("stop" when empty). Callable from any thread. A request stays pending
// until a waiter returns it; requests made meanwhile are dropped.
void requestStop(const std::string& why);

// Gives memory that the program has freed but the C library still holds
// back to the operating system (glibc: malloc_trim), so that a large piece
// of work leaves no raised resident size behind. Costs a walk over the
// allocator's free lists: call it after large work, not in tight loops.
void releaseFreedMemory();

// Has every large block (1 MiB and more: page bodies, decoded images) mapped
// on its own, so that it goes back to the operating system when freed. The
// C library would otherwise raise that size after each large block freed
// (glibc: up to 32 MiB) and serve later ones from its heaps, where a burst
// of large pages leaves hundreds of MB behind. Call once, at start.
void returnLargeBlocksAtOnce();

// Bounds the number of allocator heaps (glibc: arenas, each reserving 64 MiB
// of address space and created one per busy thread up to eight per core) to
// `arenas`, so that a long-running node does not run out of address space
// under a limit on it. An operator's MALLOC_ARENA_MAX in the environment
// wins. Nothing on Windows, whose heap has no such per-thread reservation.
// Call once, at start, before threads exist.
void boundAllocatorArenas(int arenas);

// Flushes the log and ends the process at once with `code`.
[[noreturn]] void flushAndExit(int code);

}  // namespace platform

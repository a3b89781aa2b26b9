// Starting programs on Windows: the command line a program's C runtime
// splits back into exactly the arguments given, and the start itself
// (internal to the Windows platform files and their tests).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "platform/platform.h"

namespace platform::windows {

// One argument as CommandLineToArgvW and the C runtimes read it back: as it
// is when it has no blank, tab, line break or double quote and is not empty;
// else in double quotes, each '"' written \" and each run of backslashes
// doubled where a quote follows it (inside, or the closing one).
std::wstring quoteArgument(const std::wstring& arg);

// The whole command line of `argv` (UTF-8), each argument quoted as above
// and separated by one blank. The program name (argv[0]) is quoted too but
// never with backslash escapes: Windows reads it up to the next quote.
std::wstring commandLine(const std::vector<std::string>& argv);

// This process's arguments from the wide command line as Windows programs
// split it (CommandLineToArgvW), the program name first, in UTF-8.
corvel::Result<std::vector<std::string>> wideCommandLineArgs();

// The full path of a program as Windows would start it: `name` itself when
// it holds a folder separator, else searched on PATH (".exe" added when it
// has no extension). Fails as Go's exec does:
// exec: "x": executable file not found in %PATH%
corvel::Result<std::wstring> findProgram(const std::string& name);

// A started program. The handles are closed when it goes.
struct startedProcess {
  void* process = nullptr;  // HANDLE
  processId id = 0;
  startedProcess() = default;
  startedProcess(startedProcess&& o) noexcept;
  startedProcess& operator=(startedProcess&&) = delete;
  ~startedProcess();
};

// Where a started program's standard streams go: handles of this process
// that it inherits (null: the NUL device for input, this process's own for
// output and errors). `pass`: one more handle it inherits (its number is
// the same in the program). The program inherits these handles and no
// other. `hideWindow`: its first window starts hidden.
struct childStdio {
  void* input = nullptr;
  void* output = nullptr;
  void* errors = nullptr;
  void* pass = nullptr;
  bool hideWindow = false;
};

// Starts argv with CreateProcessW (never through a shell). `endWithUs`: the
// program (and what it starts) goes into a job object that ends it when
// this process ends, or `job` when given (a job of the caller's own, which
// it may end sooner).
corvel::Result<startedProcess> startProcess(const std::vector<std::string>& argv, const SpawnOptions& opts,
                                            const childStdio& stdio, bool endWithUs, void* job = nullptr);

// Waits for a started program and returns its exit code.
corvel::Result<int> waitForExit(const startedProcess& p);

}  // namespace platform::windows

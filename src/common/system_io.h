// The few operating-system calls of the bottom layer, which the platform
// library itself is built on: the log's file and console, the local calendar
// time, and (in files.h) whole-file reads and atomic replaces. Implemented in
// system_io_linux.cpp and system_io_windows.cpp; this header includes no
// system header.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace corvel::sysio {

// The C library's description of an errno value ("No such file or
// directory"); null or empty when it has none.
const char* errnoDescription(int err);

// The local calendar time of an instant and its offset from UTC.
struct localClock {
  std::tm tm{};
  long utcOffsetSeconds = 0;  // east of UTC
};

// The local calendar time of `t`; UTC with offset 0 when the system cannot
// tell.
localClock localTime(std::time_t t);

// A file opened for appending (the log file), as a small number.
using appendFile = std::intptr_t;
inline constexpr appendFile noFile = -1;

// Opens `path` for appending, making it when missing (readable by others on
// Linux: 0644 less the umask). Other processes may read, append to, rename
// and remove it while it is open. An error is the path error of "open".
Result<appendFile> openForAppend(const std::filesystem::path& path);

// Writes all of `text` to the file, at its end; a failure drops the rest.
void appendWhole(appendFile f, std::string_view text);

// Closes a file from openForAppend.
void closeAppendFile(appendFile f);

// Writes all of `text` to standard error or standard output (on a Windows
// console, as UTF-8 text whatever the console's code page); a failure drops
// the rest. Nothing is written when the stream leads nowhere.
void writeStandardError(std::string_view text);
void writeStandardOutput(std::string_view text);

#ifdef _WIN32
// A console that the program got for itself alone (started from Explorer or
// at sign-in, not from a terminal) is hidden and let go, so that no console
// window stands beside the tray; a terminal's console stays.
void releaseOwnConsole();
#endif

}  // namespace corvel::sysio

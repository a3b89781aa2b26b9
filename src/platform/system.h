// Process-level facilities: shared libraries loaded at run time, the
// processors the process may use, random bytes and the standard streams.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace platform {

// Loads a shared library (its symbols resolved at once and kept local to it).
// The handle is never closed. A failure carries the loader's own text, else
// `fallback`.
corvel::Result<void*> loadLibrary(const std::string& path, std::string_view fallback);

// The address of `name` in a library from loadLibrary. A failure carries the
// loader's own text, else `fallback`.
corvel::Result<void*> librarySymbol(void* library, const char* name, std::string_view fallback);

// The processors this process may run on (its affinity mask), else the
// processors online; at least 1.
int usableProcessors();

// Fills `out` from the system's random source. A failure carries the
// system's text for it ("function not implemented").
corvel::Status randomBytes(std::span<unsigned char> out);

// The program's arguments, its name first, in UTF-8: on Windows from the
// wide command line (`argv` holds them in the ANSI code page, which loses
// every character outside it), or `argv` when that cannot be read; elsewhere
// `argv` as it is.
std::vector<std::string> programArgs(int argc, char** argv);

// Writes all of `text` to standard output or standard error, unbuffered; a
// failure ends the write silently.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

}  // namespace platform

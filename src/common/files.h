// Whole-file reads and writes, and the one safe way to place a relative path
// that came from outside under a folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvel {

// A path as UTF-8 text, and a path from UTF-8 text. On Windows a path built
// from a std::string would read it in the system's ANSI code page and
// path::string() would write it so: every path that is shown, logged or
// taken from outside passes through these two instead.
std::string utf8Path(const std::filesystem::path& path);
std::filesystem::path pathFromUtf8(std::string_view text);

// writeFileAtomic's temporary files for `path` are named this prefix plus
// atomicTempSuffixLength random characters, in the same folder.
std::string atomicTempPrefix(const std::filesystem::path& path);
inline constexpr std::size_t atomicTempSuffixLength = 6;

// The system's text for an errno value, as Go writes it ("no such file or
// directory"); "errno N" for an unknown value.
std::string errnoText(int err);

// A failed operation on a path, worded as Go's path errors:
// "open /a/b: permission denied".
Error pathError(std::string_view op, const std::filesystem::path& path, int err);

// Writes all of `data` to the descriptor, going on after interrupted
// writes; returns errno on failure, 0 on success.
int writeAll(int fd, std::string_view data);

// Writes `data` to a temporary file in the same folder, flushes it to disk,
// sets `mode` and renames it over `path`. The old file stays intact on any
// failure. The folder must exist.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode);

// Removes the temporary files that writeFileAtomic(path, ...) calls left
// behind when they were interrupted (a crash between creating and renaming):
// regular files named ".<file name>.tmp-" plus six characters in the same
// folder. Returns the paths removed. Never touches another process's file
// of another name; meant for start-up, before anything writes `path`.
std::vector<std::filesystem::path> removeAtomicWriteLeftovers(const std::filesystem::path& path);

// removeAtomicWriteLeftovers for a file the node saves (node.config,
// theme.json), each removal logged "<who>: removed <file>, left by an
// interrupted save". Called once at start, before anything writes `path`.
void removeInterruptedSaves(const std::filesystem::path& path, std::string_view who);

// A time as it stands in the name of a damaged file set aside
// ("20261213T014205Z", UTC): sorts by time and is a valid file name
// everywhere.
std::string fileStamp(std::chrono::system_clock::time_point t);

// Reads a whole file; an error when it cannot be opened, cannot be read or is
// larger than `maxBytes`.
Result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes = 256u << 20);

// Joins `rel` (forward slashes) under `base`. Refuses absolute paths, drive
// letters, backslashes, empty segments, "." and ".." segments and control
// characters (NUL included); every other name, "+", blanks and non-ASCII
// letters included, is kept.
Result<std::filesystem::path> safeJoin(const std::filesystem::path& base, std::string_view rel);

// Why `name` (one path element from outside) cannot be a file name on
// Windows, as a phrase ("is a device name on Windows"), or "" when it can:
// a device name (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, and COM or
// LPT with a superscript 1, 2 or 3; any letter case, with any extension,
// blanks before it ignored), which Windows opens as the device in whatever
// folder; a name that ends in a dot or a blank, which Windows cuts off so
// that it becomes another name ("a.dll." is "a.dll"); or a name with a colon,
// which Windows writes as a hidden part of another file ("a.dll:x" goes into
// "a.dll"). The same rules on both systems: archives are the same for both.
std::string_view windowsNameProblem(std::string_view name);

// A file name as Windows compares names, letter case ignored (ASCII letters
// folded to lower case): two names with the same folded form are one file
// there.
std::string windowsFoldedName(std::string_view name);

// Calls `fn` for every regular file under `folder` (links are not followed,
// unreadable folders skipped), at most eight folders deep and over at most
// 100,000 entries: far more than the program's own folders hold, so a
// folder that is not one of them is not walked for ever.
void forEachRegularFile(const std::filesystem::path& folder,
                        const std::function<void(const std::filesystem::directory_entry&)>& fn);

}  // namespace corvel

// Restarting the program in place: a new copy of the running executable with
// this process's arguments (some options left out) and environment, after
// which this process ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace platform {

// The environment entry every restarted copy gets.
inline constexpr std::string_view restartMarker = "OCR_NODE_NO_OPEN=1";

// The entries of a NUL-separated list (as /proc/<pid>/cmdline and environ
// hold them); a final NUL ends the last entry.
std::vector<std::string> splitNulList(std::string_view data);

// This process's command-line arguments without the program name, as the
// system recorded them when the program started.
corvel::Result<std::vector<std::string>> currentArgs();

// `args` (without the program name) with every option named in `dropped`
// removed together with its value, in each of the forms "-x v", "--x v",
// "-x=v" and "--x=v". `switches` names the options that take no separate
// value (so that the argument after one is not taken for its value).
// Options end, as for the flag parser, at "--" or at the first argument that
// is not an option; the rest is kept as it is.
std::vector<std::string> restartArgs(const std::vector<std::string>& args, const std::vector<std::string>& dropped,
                                     const std::vector<std::string>& switches);

// Starts `exe` with `args`, this process's environment plus restartMarker,
// its standard streams, and every other descriptor closed; then flushes the
// log and ends this process at once with status 0. Returns only when the new
// copy could not be started, after logging "restart: <error>".
void restartWith(const std::string& exe, const std::vector<std::string>& args);

// restartWith the running executable (/proc/self/exe). When it cannot be
// told, logs "restart: <error>" and returns.
void restartSelf(const std::vector<std::string>& args);

}  // namespace platform

// The process-wide log stream: standard error, plus corvel.log beside the
// configuration once setupFileLogging has run. Each line starts with the local
// date and time ("2026/12/10 23:32:01 ") and is written whole.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace corvel::log {

// Writes one log line (a line feed is added when `msg` does not end in one).
void line(std::string_view msg);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Opens "corvel.log" in the folder of `configPath` ("." when it has none) for
// appending (mode 0644 when created; the folder is never created). On failure
// logs "log file (<err>) — logging to console only" and keeps logging to
// standard error only.
void setupFileLogging(std::string_view configPath);

// The open log file's path, empty when none.
std::string logFilePath();

// Flushes what has been written (before the process exits).
void flush();

// Tests: every whole line (with its time prefix and line feed) is also handed
// to `sink`; pass nullptr to remove. Also lets tests silence standard error.
using Sink = std::function<void(std::string_view line)>;
void setTestSink(Sink sink, bool alsoStderr = true);

// The time prefix for a moment, "2006/01/02 15:04:05 " in local time.
std::string timePrefix(std::time_t t);

}  // namespace corvel::log

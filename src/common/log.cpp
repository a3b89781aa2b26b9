#include "common/log.h"

#include <ctime>
#include <filesystem>
#include <mutex>

#include "common/files.h"
#include "common/system_io.h"

namespace corvel::log {
namespace {

// Everything the stream holds; lines are written under `mu`, so each reaches
// every destination whole and in the same order.
struct Stream {
  std::mutex mu;
  sysio::appendFile file = sysio::noFile;
  std::string filePath;
  Sink sink;
  bool toStderr = true;
};

Stream& stream() {
  static Stream* s = new Stream;  // never destroyed: threads may log during exit
  return *s;
}

// The log file beside the configuration: Go's filepath.Join(filepath.Dir(p), "corvel.log").
// The path is UTF-8 text on every system; on Windows a backslash separates
// folders as "/" does.
std::string logFileFor(std::string_view configPath) {
  std::string_view dir = ".";
#ifdef _WIN32
  constexpr std::string_view separators = "/\\";
#else
  constexpr std::string_view separators = "/";
#endif
  if (auto slash = configPath.find_last_of(separators); slash != std::string_view::npos) {
    dir = slash == 0 ? configPath.substr(0, 1) : configPath.substr(0, slash);
  }
  return utf8Path((pathFromUtf8(dir) / "corvel.log").lexically_normal());
}

}  // namespace

std::string timePrefix(std::time_t t) {
  const std::tm tm = sysio::localTime(t).tm;
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void line(std::string_view msg) {
  std::string text = timePrefix(std::time(nullptr));
  text += msg;
  if (msg.empty() || msg.back() != '\n') text += '\n';

  Stream& s = stream();
  std::lock_guard lock(s.mu);
  if (s.toStderr) sysio::writeStandardError(text);
  if (s.file != sysio::noFile) sysio::appendWhole(s.file, text);
  if (s.sink) s.sink(text);
}

void setupFileLogging(std::string_view configPath) {
  std::string path = logFileFor(configPath);
  auto file = sysio::openForAppend(pathFromUtf8(path));
  if (!file) {
    line(fmt::format("log file ({}) — logging to console only", file.error().text()));
    return;
  }
  Stream& s = stream();
  std::lock_guard lock(s.mu);
  if (s.file != sysio::noFile) sysio::closeAppendFile(s.file);
  s.file = *file;
  s.filePath = std::move(path);
}

std::string logFilePath() {
  Stream& s = stream();
  std::lock_guard lock(s.mu);
  return s.filePath;
}

void flush() {
  // Lines are written unbuffered; taking the lock waits for a line that
  // another thread is writing right now.
  Stream& s = stream();
  std::lock_guard lock(s.mu);
}

void setTestSink(Sink sink, bool alsoStderr) {
  Stream& s = stream();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
  s.toStderr = alsoStderr;
}

}  // namespace corvel::log

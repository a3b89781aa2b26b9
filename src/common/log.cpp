#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "common/files.h"

namespace corvel::log {
namespace {

// Everything the stream holds; lines are written under `mu`, so each reaches
// every destination whole and in the same order.
struct Stream {
  std::mutex mu;
  int fileFd = -1;
  std::string filePath;
  Sink sink;
  bool toStderr = true;
};

Stream& stream() {
  static Stream* s = new Stream;  // never destroyed: threads may log during exit
  return *s;
}

// One write(2) of the whole line; a short write (a full disk, a signal) is
// finished with further writes rather than dropped.
void writeLine(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The log file beside the configuration: Go's filepath.Join(filepath.Dir(p), "corvel.log").
std::string logFileFor(std::string_view configPath) {
  std::string_view dir = ".";
  if (auto slash = configPath.rfind('/'); slash != std::string_view::npos) {
    dir = slash == 0 ? std::string_view("/") : configPath.substr(0, slash);
  }
  return (std::filesystem::path(dir) / "corvel.log").lexically_normal().string();
}

}  // namespace

std::string timePrefix(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void line(std::string_view msg) {
  std::string text = timePrefix(std::time(nullptr));
  text += msg;
  if (msg.empty() || msg.back() != '\n') text += '\n';

  Stream& s = stream();
  std::lock_guard lock(s.mu);
  if (s.toStderr) writeLine(STDERR_FILENO, text);
  if (s.fileFd >= 0) writeLine(s.fileFd, text);
  if (s.sink) s.sink(text);
}

void setupFileLogging(std::string_view configPath) {
  std::string path = logFileFor(configPath);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    line(fmt::format("log file ({}) — logging to console only", pathError("open", path, errno).text()));
    return;
  }
  Stream& s = stream();
  std::lock_guard lock(s.mu);
  if (s.fileFd >= 0) ::close(s.fileFd);
  s.fileFd = fd;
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

// Captures the corvel::log lines written while it lives, and keeps them off
// the console. Each line is kept as written, without its time prefix
// ("2006/01/02 15:04:05 ") and its line feed. Lines may come from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    corvel::log::setTestSink(
        [this](std::string_view l) {
          l.remove_prefix(std::min(l.size(), kTimePrefix));
          if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
          std::lock_guard lock(*mu_);
          lines_.emplace_back(l);
        },
        /*alsoStderr=*/false);
  }
  ~LogCapture() { corvel::log::setTestSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(*mu_);
    return lines_;
  }
  // Every line, each followed by a line feed: for test messages.
  std::string text() const {
    std::lock_guard lock(*mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  void clear() {
    std::lock_guard lock(*mu_);
    lines_.clear();
  }

  // How many lines equal `line`, start with `prefix`, or hold `part`.
  int count(std::string_view line) const {
    return countIf([&](const std::string& l) { return l == line; });
  }
  int countStarting(std::string_view prefix) const {
    return countIf([&](const std::string& l) { return l.starts_with(prefix); });
  }
  int countContaining(std::string_view part) const {
    return countIf([&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  bool has(std::string_view line) const { return count(line) > 0; }
  bool hasStarting(std::string_view prefix) const { return countStarting(prefix) > 0; }
  bool hasContaining(std::string_view part) const { return countContaining(part) > 0; }

  // Waits (generously: the machine may be busy) for a line equal to `line`
  // written on another thread.
  bool eventually(std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!has(line)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  static constexpr std::size_t kTimePrefix = 20;

  template <class Pred>
  int countIf(Pred pred) const {
    std::lock_guard lock(*mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), pred));
  }

  // The log calls the sink under its own lock, so this lock always comes
  // after the log's. It lives on the heap: ThreadSanitizer is never told that
  // a std::mutex ends, so a lock on the stack would share its identity with
  // the locks of earlier tests' objects at the same address, and a component
  // that logs while holding its own lock would then look like a cycle with
  // this one. What the sanitizer knows of memory goes when the memory is
  // freed, so a lock on the heap is always a new one to it.
  const std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  std::vector<std::string> lines_;
};

}  // namespace testsupport

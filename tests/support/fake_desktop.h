// A desktop for tests: records every call in order ("windows", "front 7",
// "reveal /x file", "pick <title> <start>") and answers from what the test
// set. A pick waits until the test releases it or the caller goes away.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace testsupport {

class FakeDesktop : public platform::desktop {
 public:
  // What the calls answer.
  bool raises = true;
  std::vector<std::vector<platform::windowHandle>> windowLists;  // one per call; the last one repeats
  corvel::Status revealAnswer = corvel::ok();
  corvel::Result<std::string> pickAnswer = std::string();
  bool holdPicks = false;  // picks wait for releasePick() or their caller's going

  corvel::Status reveal(const std::string& path, bool isFolder) override {
    note("reveal " + path + (isFolder ? " folder" : " file"));
    return revealAnswer;
  }
  bool raisesWindows() const override { return raises; }
  std::vector<platform::windowHandle> fileManagerWindows() override {
    std::lock_guard lock(mu_);
    calls_.push_back("windows");
    if (windowLists.empty()) return {};
    std::size_t i = std::min(listed_++, windowLists.size() - 1);
    return windowLists[i];
  }
  void bringToFront(platform::windowHandle w) override { note("front " + std::to_string(w)); }

  corvel::Result<std::string> pickFolder(const std::string& title, const std::string& start,
                                         const std::function<bool()>& cancelled) override {
    note("pick " + title + " " + start);
    std::unique_lock lock(mu_);
    ++picking_;
    cv_.notify_all();
    while (holdPicks && !released_) {
      if (cancelled && cancelled()) {
        --picking_;
        ++cancelledPicks_;
        return corvel::fail("zenity: cancelled");
      }
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    --picking_;
    return pickAnswer;
  }

  void releasePick() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool waitPicking(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return picking_ > 0; });
  }
  int cancelledPicks() const {
    std::lock_guard lock(mu_);
    return cancelledPicks_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::size_t listed_ = 0;
  int picking_ = 0;
  int cancelledPicks_ = 0;
  bool released_ = false;
};

}  // namespace testsupport

// A tray facility for tests: keeps what the menu shows, lets the test click
// items, and runs its loop until quit() like the headless tray.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace testsupport {

class FakeTray final : public platform::trayFacility {
 public:
  struct Item {
    std::string title;
    std::string tooltip;
    bool enabled = true;
  };

  void run(std::function<void()> onReady, std::function<void()> onExit) override { runUntilQuit(onReady, onExit); }
  void setIcon(std::span<const std::uint8_t> ico) override {
    std::lock_guard lock(mu_);
    icon_.assign(ico.begin(), ico.end());
  }
  void setTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
  }
  platform::trayItem addItem(const std::string& title, const std::string& tooltip) override {
    std::lock_guard lock(mu_);
    layout_.push_back(title);
    items_.push_back({title, tooltip, true});
    return static_cast<platform::trayItem>(items_.size() - 1);
  }
  void addSeparator() override {
    std::lock_guard lock(mu_);
    layout_.push_back("---");
  }
  void disable(platform::trayItem item) override {
    std::lock_guard lock(mu_);
    items_.at(item).enabled = false;
  }
  void setTitle(platform::trayItem item, const std::string& title) override {
    std::lock_guard lock(mu_);
    items_.at(item).title = title;
  }

  // A click by the user: reaches the tray only on an enabled item, as with a
  // real menu.
  void click(platform::trayItem item) {
    {
      std::lock_guard lock(mu_);
      if (item < 0 || static_cast<std::size_t>(item) >= items_.size() || !items_[item].enabled) return;
    }
    clicked(item);
  }

  // Copies of what the menu shows now.
  std::vector<Item> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  // The titles as first added, with "---" for each separator.
  std::vector<std::string> layout() const {
    std::lock_guard lock(mu_);
    return layout_;
  }
  std::string tooltip() const {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  std::vector<std::uint8_t> icon() const {
    std::lock_guard lock(mu_);
    return icon_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Item> items_;
  std::vector<std::string> layout_;
  std::string tooltip_;
  std::vector<std::uint8_t> icon_;
};

}  // namespace testsupport

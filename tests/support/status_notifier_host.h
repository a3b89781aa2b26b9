// The desktop's side of the notification area, on a private session bus: the
// watcher with which tray icons register (org.kde.StatusNotifierWatcher),
// and what a panel reads of a registered icon: its properties and its menu
// (com.canonical.dbusmenu), with clicks on menu items.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct TrayMenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool visible = true;
  bool separator = false;
};

class StatusNotifierHost {
 public:
  struct Item {
    std::string service;  // the bus name that serves it
    std::string path;     // its object path
  };

  // Connects to the bus at `busAddress` and takes the watcher's name.
  explicit StatusNotifierHost(const std::string& busAddress);
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  // Empty when the watcher is up.
  const std::string& error() const;

  // The icons registered so far, in order.
  std::vector<Item> items() const;
  // Whether `service` still has an owner on the bus.
  bool present(const std::string& service) const;

  // A text (or object path) property of the icon.
  std::expected<std::string, std::string> property(const Item& item, const std::string& name) const;
  // The icon's menu, top level, in order.
  std::expected<std::vector<TrayMenuEntry>, std::string> menu(const Item& item) const;
  // A click on the menu entry `id`, as a panel sends it.
  std::expected<void, std::string> click(const Item& item, int id) const;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace testsupport

// The desktop tray (Linux): a StatusNotifierItem through
// libayatana-appindicator, with a GTK menu. Built only when the library's
// development files were found.
//
// GTK is used from one thread only, the one in run(): every call from other
// threads is posted to its main loop (g_idle_add is safe from any thread)
// and runs there in the order it was made. Without a display GTK cannot
// start, and the tray behaves as the headless one.
#include <libayatana-appindicator/app-indicator.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "common/files.h"
#include "common/log.h"
#include "platform/platform.h"
#include "platform/tray.h"

namespace platform {
namespace {

constexpr const char* kIconName = "lumora-corvel";

// Waits up to `limit` for what is queued on `bus` to be written, and lets go
// of `bus`. A bus that does not take it holds up only a thread of its own.
void flushFor(GDBusConnection* bus, std::chrono::milliseconds limit) {
  auto flushed = std::make_shared<std::promise<void>>();
  auto done = flushed->get_future();
  std::thread([bus, flushed] {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    flushed->set_value();
  }).detach();
  done.wait_for(limit);
}

class indicatorTray final : public trayFacility {
 public:
  ~indicatorTray() override { removeIconDir(); }

  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    if (quitting() || !gtk_init_check(nullptr, nullptr)) {
      runUntilQuit(onReady, onExit);
      return;
    }
    // The session bus connection the indicator and its menu use (one per
    // process).
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    indicator_ = app_indicator_new(kIconName, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    menu_ = GTK_MENU(gtk_menu_new());
    app_indicator_set_menu(indicator_, menu_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    live_ = true;
    {
      std::jthread ready([&] {
        if (onReady) onReady();
      });
      if (!quitting()) gtk_main();
      // Calls posted from now on are dropped.
      live_ = false;
      waitForQuit();
    }
    // Runs what was posted before the loop ended, then takes the icon down.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
    // The process may end right after this: what is queued for the session
    // bus (the answer to the Quit click, the icon going away) goes out first.
    if (bus != nullptr) flushFor(bus, std::chrono::seconds(2));
    removeIconDir();
    if (onExit) onExit();
  }

  void setIcon(std::span<const std::uint8_t> ico) override {
    auto images = icoPngImages(ico);
    if (images.empty()) return;
    std::string png(reinterpret_cast<const char*>(images.front().data()), images.front().size());
    post([this, png = std::move(png)] { showIcon(png); });
  }

  void setTooltip(const std::string& text) override {
    post([this, text] { app_indicator_set_title(indicator_, text.c_str()); });
  }

  trayItem addItem(const std::string& title, const std::string& tooltip) override {
    const trayItem id = next_++;
    post([this, id, title, tooltip] {
      GtkWidget* w = gtk_menu_item_new_with_label(title.c_str());
      gtk_widget_set_tooltip_text(w, tooltip.c_str());
      auto& hook = hooks_[id];
      hook = std::make_unique<clickHook>(clickHook{this, id});
      g_signal_connect(w, "activate", G_CALLBACK(&indicatorTray::onActivate), hook.get());
      append(w);
      items_[id] = w;
    });
    return id;
  }

  void addSeparator() override {
    post([this] { append(gtk_separator_menu_item_new()); });
  }

  void disable(trayItem item) override {
    post([this, item] {
      if (auto it = items_.find(item); it != items_.end()) gtk_widget_set_sensitive(it->second, FALSE);
    });
  }

  void setTitle(trayItem item, const std::string& title) override {
    post([this, item, title] {
      if (auto it = items_.find(item); it != items_.end()) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), title.c_str());
      }
    });
  }

 protected:
  void onQuit() override {
    post([] { gtk_main_quit(); });
  }

 private:
  struct clickHook {
    indicatorTray* tray;
    trayItem item;
  };

  static void onActivate(GtkMenuItem*, gpointer data) {
    auto* hook = static_cast<clickHook*>(data);
    hook->tray->clicked(hook->item);
  }

  // Runs `fn` on the GTK thread while the loop is up; dropped otherwise.
  void post(std::function<void()> fn) {
    if (!live_) return;
    auto* call = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void append(GtkWidget* w) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    gtk_widget_show(w);
  }

  // The indicator takes an icon by name from a folder: the image goes into
  // a private folder of its own.
  void showIcon(const std::string& png) {
    if (iconDir_.empty()) {
      std::string tmpl = tempDir() + "/corvel-tray-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) {
        corvel::log::logf("tray icon: {}", corvel::pathError("mkdtemp", tmpl, errno).text());
        return;
      }
      iconDir_ = tmpl;
    }
    const std::filesystem::path file = std::filesystem::path(iconDir_) / (std::string(kIconName) + ".png");
    if (auto st = corvel::writeFileAtomic(file, png, 0600); !st) {
      corvel::log::logf("tray icon: {}", st.error().text());
      return;
    }
    app_indicator_set_icon_theme_path(indicator_, iconDir_.c_str());
    app_indicator_set_icon_full(indicator_, kIconName, "Lumora Corvel");
  }

  void removeIconDir() {
    if (iconDir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(iconDir_, ec);
    iconDir_.clear();
  }

  std::atomic<bool> live_{false};
  std::atomic<trayItem> next_{0};
  // GTK thread only:
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
  std::map<trayItem, GtkWidget*> items_;
  std::map<trayItem, std::unique_ptr<clickHook>> hooks_;
  std::string iconDir_;
};

}  // namespace

std::unique_ptr<trayFacility> newIndicatorTray() { return std::make_unique<indicatorTray>(); }

}  // namespace platform

// The notification-area tray (Windows): Shell_NotifyIconW on a hidden
// window, see tray_windows.h.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/windows_text.h"
#include "platform/tray.h"
#include "platform/windows/tray_windows.h"

namespace platform {
namespace windows {
namespace {

constexpr wchar_t kWindowClass[] = L"LumoraCorvelTray";
constexpr UINT kCallback = WM_APP + 1;  // the icon's clicks
constexpr UINT kApply = WM_APP + 2;     // the model changed
constexpr UINT kQuit = WM_APP + 3;      // end the loop
constexpr UINT kIconId = 1;
constexpr unsigned kCommandBase = 1000;

// The width of a PNG image (its IHDR chunk); 0 when it is too short.
std::uint32_t pngWidth(std::span<const std::uint8_t> png) {
  if (png.size() < 24) return 0;
  return std::uint32_t{png[16]} << 24 | std::uint32_t{png[17]} << 16 | std::uint32_t{png[18]} << 8 | png[19];
}

// The icon for the notification area from an ICO file of PNG images: the
// smallest image at least as wide as a small icon, else the largest.
HICON iconFromIco(const std::vector<std::uint8_t>& ico) {
  const auto images = icoPngImages(ico);  // largest first
  if (images.empty()) return nullptr;
  const int want = std::max(16, ::GetSystemMetrics(SM_CXSMICON));
  std::span<const std::uint8_t> pick = images.front();
  for (const auto& image : images) {
    if (pngWidth(image) >= static_cast<std::uint32_t>(want)) pick = image;
  }
  return ::CreateIconFromResourceEx(const_cast<PBYTE>(pick.data()), static_cast<DWORD>(pick.size()), TRUE, 0x00030000,
                                    want, want, LR_DEFAULTCOLOR);
}

// A menu title as a menu shows it: "&" would mark a shortcut letter.
std::wstring menuText(const std::wstring& title) {
  std::wstring out;
  for (wchar_t c : title) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

// The text cut to fit `n` UTF-16 units with the terminating zero, never in
// the middle of a surrogate pair.
void copyTip(wchar_t* dst, std::size_t n, const std::wstring& text) {
  std::size_t len = std::min(text.size(), n - 1);
  if (len > 0 && len < text.size() && text[len - 1] >= 0xD800 && text[len - 1] <= 0xDBFF) --len;
  std::copy_n(text.data(), len, dst);
  dst[len] = L'\0';
}

class notifyTray final : public trayFacility {
 public:
  explicit notifyTray(notifyTrayHooks hooks) : hooks_(std::move(hooks)) {}

  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    HWND window = quitting() ? nullptr : createWindow();
    if (window == nullptr) {
      runUntilQuit(onReady, onExit);
      return;
    }
    {
      std::lock_guard lock(windowMu_);
      window_ = window;
    }
    addIcon();
    if (hooks_.onWindow) hooks_.onWindow(window);
    {
      std::jthread ready([&] {
        if (onReady) onReady();
      });
      // A quit before the window was known posts nothing: it is seen here.
      // Later ones end the loop by its own flag rather than by WM_QUIT,
      // which a menu's loop open at that moment may take for itself.
      if (!quitting()) {
        MSG msg;
        while (!ending_ && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
          ::TranslateMessage(&msg);
          ::DispatchMessageW(&msg);
        }
      }
      waitForQuit();
    }
    if (added_) {
      NOTIFYICONDATAW nid = iconData();
      notify(NIM_DELETE, nid);
      added_ = false;
    }
    {
      std::lock_guard lock(windowMu_);
      window_ = nullptr;
    }
    ::DestroyWindow(window);
    if (icon_ != nullptr) ::DestroyIcon(icon_);
    icon_ = nullptr;
    if (onExit) onExit();
  }

  void setIcon(std::span<const std::uint8_t> ico) override {
    {
      std::lock_guard lock(modelMu_);
      ico_.assign(ico.begin(), ico.end());
      iconChanged_ = true;
    }
    post(kApply);
  }

  void setTooltip(const std::string& text) override {
    {
      std::lock_guard lock(modelMu_);
      tooltip_ = corvel::win::widen(text);
    }
    post(kApply);
  }

  trayItem addItem(const std::string& title, const std::string&) override {
    // Windows menus show no tooltips of their own; the title says it.
    std::lock_guard lock(modelMu_);
    const trayItem item = next_++;
    menu_.push_back(entry{false, item, corvel::win::widen(title), true});
    return item;
  }

  void addSeparator() override {
    std::lock_guard lock(modelMu_);
    menu_.push_back(entry{true, -1, {}, false});
  }

  void disable(trayItem item) override {
    std::lock_guard lock(modelMu_);
    if (entry* e = find(item)) e->enabled = false;
  }

  void setTitle(trayItem item, const std::string& title) override {
    std::lock_guard lock(modelMu_);
    if (entry* e = find(item)) e->title = corvel::win::widen(title);
  }

 protected:
  void onQuit() override { post(kQuit); }

 private:
  struct entry {
    bool separator;
    trayItem item;
    std::wstring title;
    bool enabled;
  };

  static LRESULT CALLBACK windowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<notifyTray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) {
      if (auto handled = self->handle(window, msg, wParam, lParam)) return *handled;
    }
    return ::DefWindowProcW(window, msg, wParam, lParam);
  }

  static UINT taskbarCreated() {
    static const UINT id = ::RegisterWindowMessageW(L"TaskbarCreated");
    return id;
  }

  HWND createWindow() {
    static const bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = &notifyTray::windowProc;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.lpszClassName = kWindowClass;
      return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    HWND window = nullptr;
    if (registered) {
      // Hidden (never shown), top level, so that the taskbar's broadcast
      // reaches it.
      window = ::CreateWindowExW(0, kWindowClass, L"Lumora Corvel", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                 ::GetModuleHandleW(nullptr), this);
    }
    if (window == nullptr) {
      const DWORD err = ::GetLastError();
      corvel::log::logf("tray: no desktop to show the tray icon on ({}); running without it",
                        err != 0 ? corvel::win::errorText(err) : std::string("no window could be made"));
    }
    taskbarCreated();
    return window;
  }

  std::optional<LRESULT> handle(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == taskbarCreated()) {
      // Explorer started again: the icon is gone with the old taskbar.
      added_ = false;
      addIcon();
      return 0;
    }
    switch (msg) {
      case kApply: apply(); return 0;
      case kQuit:
        // An open menu closes: its loop returns, and so does the dispatch
        // that opened it.
        ending_ = true;
        ::EndMenu();
        return 0;
      case kCallback:
        // LOWORD: the event (version 4 notifications; earlier versions send
        // the mouse message itself).
        switch (LOWORD(lParam)) {
          case WM_CONTEXTMENU:
          case WM_RBUTTONUP:
          case WM_LBUTTONUP:
          case NIN_SELECT:
          case NIN_KEYSELECT: showMenu(window); break;
          default: break;
        }
        return 0;
      case WM_COMMAND:
        if (HIWORD(wParam) == 0) command(LOWORD(wParam));
        return 0;
      case WM_CLOSE: return 0;  // only Quit ends the tray
      default: return std::nullopt;
    }
  }

  void command(unsigned id) {
    if (id < kCommandBase) return;
    const auto item = static_cast<trayItem>(id - kCommandBase);
    {
      std::lock_guard lock(modelMu_);
      entry* e = find(item);
      if (e == nullptr || !e->enabled) return;  // a disabled item is never clicked
    }
    clicked(item);
  }

  void showMenu(HWND window) {
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) return;
    {
      std::lock_guard lock(modelMu_);
      for (const entry& e : menu_) {
        if (e.separator) {
          ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else {
          ::AppendMenuW(menu, MF_STRING | (e.enabled ? MF_ENABLED : MF_GRAYED), trayCommand(e.item),
                        menuText(e.title).c_str());
        }
      }
    }
    POINT at{};
    ::GetCursorPos(&at);
    // Without the foreground the menu would not close when the owner clicks
    // elsewhere.
    ::SetForegroundWindow(window);
    const UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    ::TrackPopupMenuEx(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align, at.x, at.y, window, nullptr);
    ::PostMessageW(window, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
  }

  // On the window's thread: the icon and tooltip of the model.
  void apply() {
    std::vector<std::uint8_t> ico;
    bool iconChanged = false;
    {
      std::lock_guard lock(modelMu_);
      if (iconChanged_) ico = ico_;
      iconChanged = std::exchange(iconChanged_, false);
    }
    if (iconChanged) {
      if (HICON made = iconFromIco(ico)) {
        if (icon_ != nullptr) ::DestroyIcon(icon_);
        icon_ = made;
      } else {
        corvel::log::line("tray: the icon could not be read; the tray shows the standard one");
      }
    }
    if (!added_) {
      addIcon();
      return;
    }
    NOTIFYICONDATAW nid = iconData();
    notify(NIM_MODIFY, nid);
  }

  // On the window's thread.
  void addIcon() {
    NOTIFYICONDATAW nid = iconData();
    added_ = notify(NIM_ADD, nid);
    if (added_) {
      nid.uVersion = NOTIFYICON_VERSION_4;
      notify(NIM_SETVERSION, nid);
    }
  }

  NOTIFYICONDATAW iconData() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = window_;
    nid.uID = kIconId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kCallback;
    nid.hIcon = icon_ != nullptr ? icon_ : ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    std::lock_guard lock(modelMu_);
    copyTip(nid.szTip, std::size(nid.szTip), tooltip_);
    return nid;
  }

  bool notify(DWORD message, NOTIFYICONDATAW& nid) {
    if (hooks_.shellNotify) return hooks_.shellNotify(message, &nid);
    return ::Shell_NotifyIconW(message, &nid) != FALSE;
  }

  void post(UINT msg) {
    std::lock_guard lock(windowMu_);
    if (window_ != nullptr) ::PostMessageW(window_, msg, 0, 0);
  }

  entry* find(trayItem item) {
    auto it = std::find_if(menu_.begin(), menu_.end(), [&](const entry& e) { return !e.separator && e.item == item; });
    return it == menu_.end() ? nullptr : &*it;
  }

  const notifyTrayHooks hooks_;

  std::mutex windowMu_;
  HWND window_ = nullptr;  // set and cleared under windowMu_ by run()'s thread

  std::mutex modelMu_;
  std::vector<entry> menu_;
  trayItem next_ = 0;
  std::wstring tooltip_;
  std::vector<std::uint8_t> ico_;
  bool iconChanged_ = false;

  // The window's thread only:
  bool ending_ = false;  // the loop ends
  HICON icon_ = nullptr;
  bool added_ = false;
};

}  // namespace

std::unique_ptr<trayFacility> newNotifyTray(notifyTrayHooks hooks) {
  return std::make_unique<notifyTray>(std::move(hooks));
}

unsigned trayCommand(trayItem item) { return kCommandBase + static_cast<unsigned>(item); }

unsigned trayCallbackMessage() { return kCallback; }

}  // namespace windows

std::unique_ptr<trayFacility> newTrayFacility() { return windows::newNotifyTray(); }

}  // namespace platform

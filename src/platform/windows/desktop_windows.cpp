// The owner's desktop (Windows): a file shown through Explorer and its window
// brought to the front, the shell's folder window through PowerShell, and a
// web address or file opened with its default program through rundll32.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "common/log.h"
#include "common/windows_text.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/shell_windows.h"

namespace platform {

std::string fileURI(std::string_view absPath) {
  std::string path(absPath);
  std::replace(path.begin(), path.end(), '\\', '/');
  // A drive path (C:/x) gets the root slash of a URI path, and its colon
  // stays: file:///C:/x.
  const bool drive =
      path.size() >= 2 && path[1] == ':' && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  if (drive) return "file:///" + path.substr(0, 2) + uriPathEscape(std::string_view(path).substr(2));
  return "file:" + uriPathEscape(path);
}

namespace windows {
namespace {

bool hasQuoteOrControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '"' || u < 0x20 || u == 0x7f;
  });
}

}  // namespace

corvel::Result<std::wstring> revealCommandLine(std::string_view path, bool isFolder) {
  if (path.empty() || hasQuoteOrControl(path)) {
    return corvel::fail(fmt::format("Explorer cannot be given the path {}", corvel::goQuote(path)));
  }
  std::wstring wide = corvel::win::widen(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return (isFolder ? L"explorer.exe \"" : L"explorer.exe /select,\"") + wide + L"\"";
}

corvel::Result<std::string> handlerTarget(std::string_view target) {
  const bool blank = target.find(' ') != std::string_view::npos;
  if (target.empty() || hasQuoteOrControl(target) ||
      (blank && (target.starts_with("http://") || target.starts_with("https://")))) {
    return corvel::fail(fmt::format("{} cannot be opened", corvel::goQuote(target)));
  }
  if (target.starts_with("http://") || target.starts_with("https://")) return std::string(target);
  // An absolute path: a drive (C:\ or C:/) or a network share (\\host\share).
  const bool drive = target.size() >= 3 && target[1] == ':' && (target[2] == '\\' || target[2] == '/');
  const bool share = target.starts_with("\\\\");
  if (!drive && !share) return corvel::fail(fmt::format("{} cannot be opened", corvel::goQuote(target)));
  return fileURI(target);
}

}  // namespace windows

void openWithDefaultHandler(const std::string& target) {
  // A file named relative to the working folder (a configuration file kept
  // there has its log beside it) is opened by its whole path.
  std::string whole = target;
  if (!target.empty() && !target.starts_with("http://") && !target.starts_with("https://")) {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(corvel::pathFromUtf8(target), ec);
    if (!ec) whole = corvel::utf8Path(abs);
  }
  auto address = windows::handlerTarget(whole);
  if (!address) {
    corvel::log::logf("opening {}: {}", target, address.error().text());
    return;
  }
  // Whether a program then shows it cannot be known from here (the shell
  // answers success either way); only a failure to start rundll32 is.
  auto started = spawnDetached({"rundll32", "url.dll,FileProtocolHandler", *address}, {.hideConsole = true});
  if (!started) corvel::log::logf("opening {}: {}", target, started.error().text());
}

namespace {

// The user32 calls that bring a window to the front; their results are not
// looked at (a window that cannot be raised stays where it is).
void raise(HWND window) {
  if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
  const DWORD self = ::GetCurrentThreadId();
  const HWND foreground = ::GetForegroundWindow();
  const DWORD foregroundThread = foreground != nullptr ? ::GetWindowThreadProcessId(foreground, nullptr) : 0;
  // Windows lets a thread put a window in front only while it shares input
  // with the thread that has the foreground.
  bool attached = false;
  if (foregroundThread != 0 && foregroundThread != self) {
    attached = ::AttachThreadInput(self, foregroundThread, TRUE) != FALSE;
  }
  ::BringWindowToTop(window);
  ::SetForegroundWindow(window);
  if (attached) ::AttachThreadInput(self, foregroundThread, FALSE);
  if (::GetForegroundWindow() != window) {
    // Topmost and back lifts it above the others without leaving it on top.
    ::SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
    ::SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
  }
}

BOOL CALLBACK collectExplorerWindow(HWND window, LPARAM data) {
  auto* out = reinterpret_cast<std::vector<windowHandle>*>(data);
  if (!::IsWindowVisible(window)) return TRUE;
  wchar_t name[64] = {};
  if (::GetClassNameW(window, name, 64) > 0 && std::wstring_view(name) == L"CabinetWClass") {
    out->push_back(reinterpret_cast<windowHandle>(window));
  }
  return TRUE;
}

// The text up to its first CR or LF.
std::string_view firstLine(std::string_view s) { return s.substr(0, s.find_first_of("\r\n")); }

class windowsDesktop final : public desktop {
 public:
  explicit windowsDesktop(desktopSettings s) : s_(s) {}

  corvel::Status reveal(const std::string& path, bool isFolder) override {
    auto command = windows::revealCommandLine(path, isFolder);
    if (!command) return corvel::fail(command.error());
    auto program = windows::findProgram("explorer.exe");
    if (!program) return corvel::fail(program.error());
    // Explorer is started as it is (a window of its own, not hidden), with
    // none of this process's handles, and outlives the node.
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program->c_str(), command->data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      return corvel::fail(fmt::format("fork/exec explorer.exe: {}", corvel::win::errorText(::GetLastError())));
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return corvel::ok();
  }

  bool raisesWindows() const override { return true; }

  std::vector<windowHandle> fileManagerWindows() override {
    std::vector<windowHandle> out;
    ::EnumWindows(collectExplorerWindow, reinterpret_cast<LPARAM>(&out));
    return out;
  }

  void bringToFront(windowHandle w) override { raise(reinterpret_cast<HWND>(w)); }

  corvel::Result<std::string> pickFolder(const std::string& title, const std::string& start,
                                         const std::function<bool()>& cancelled) override {
    // The window the owner pressed Browse in, as a rule: the dialog's owner.
    const HWND parent = ::GetForegroundWindow();
    const std::vector<std::string> env = {
        "CORVEL_PICK_TITLE=" + title,
        "CORVEL_PICK_START=" + start,
        "CORVEL_PICK_PARENT=" + std::to_string(reinterpret_cast<std::uintptr_t>(parent)),
    };
    auto run = windows::runCaptureWith(
        windows::folderPickerCommand(),
        CaptureOptions{.timeout = s_.pickTimeout, .maxOutput = 64 * 1024, .cancelled = cancelled, .keepErrors = true},
        env);
    // A dialog whose process was killed leaves its owner disabled.
    if (parent != nullptr) ::EnableWindow(parent, TRUE);
    if (!run) return corvel::fail(run.error());
    if (run->exitStatus != 0) {
      std::string said = corvel::trimSpace(firstLine(run->errors));
      if (!said.empty()) return corvel::fail(std::move(said));
      return corvel::fail(fmt::format("exit status {}", run->exitStatus));
    }
    return corvel::trimSpace(run->output);
  }

 private:
  desktopSettings s_;
};

}  // namespace

std::shared_ptr<desktop> systemDesktop(desktopSettings settings) { return std::make_shared<windowsDesktop>(settings); }

}  // namespace platform

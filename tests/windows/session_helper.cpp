// A helper for the tests of the window that hears the end of the session.
// Under Wine, the default desktop of a prefix booted without a display makes
// no window (the call hangs), as no Windows desktop does: the program under
// test runs on a desktop of its own, made here, and the messages Windows
// would send at a sign-out are sent to it there.
//
//   session_helper on-desktop NAME PROGRAM [ARGS...]
//       makes the desktop NAME and runs PROGRAM on it with this program's
//       standard streams; ends with its exit status (125: it could not run).
//   session_helper end-session NAME
//       on desktop NAME, waits up to 60 s for the session window, asks it
//       WM_QUERYENDSESSION and prints "query: <answer>", then sends
//       WM_ENDSESSION(TRUE) as a sign-out does and prints "ended" (and on
//       standard error "session_helper: held <n> ms", how long the answer
//       took). Ends with 1 when no window came or a message could not be
//       sent.
//   session_helper close NAME
//       on desktop NAME, posts WM_CLOSE to the session window (what
//       taskkill without /F does) and prints "closed".
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/windows_text.h"
#include "platform/system.h"
#include "platform/windows/process_windows.h"
#include "platform/windows/signals_windows.h"

namespace {

using corvel::win::widen;

int runOnDesktop(const std::string& name, const std::vector<std::string>& argv) {
  const std::wstring desktop = widen(name);
  HDESK desk = ::CreateDesktopW(desktop.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (desk == nullptr) {
    platform::writeStderr("session_helper: CreateDesktopW: " + corvel::win::errorText(::GetLastError()) + "\n");
    return 125;
  }
  std::wstring cmd = platform::windows::commandLine(argv);
  auto exe = platform::windows::findProgram(argv[0]);
  if (!exe) {
    platform::writeStderr("session_helper: " + exe.error().text() + "\n");
    return 125;
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.lpDesktop = const_cast<wchar_t*>(desktop.c_str());
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe->c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    platform::writeStderr("session_helper: CreateProcessW: " + corvel::win::errorText(::GetLastError()) + "\n");
    return 125;
  }
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 125;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  ::CloseDesktop(desk);
  return static_cast<int>(code);
}

HWND findSessionWindow(const std::string& name) {
  HDESK desk = ::OpenDesktopW(widen(name).c_str(), 0, FALSE, GENERIC_ALL);
  if (desk == nullptr || !::SetThreadDesktop(desk)) {
    platform::writeStderr("session_helper: no desktop " + name + "\n");
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (HWND w = ::FindWindowW(platform::windows::kSessionWindowClass, nullptr)) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  platform::writeStderr("session_helper: no session window on " + name + "\n");
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::programArgs(argc, argv);
  if (args.size() >= 4 && args[1] == "on-desktop") {
    return runOnDesktop(args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  }
  if (args.size() == 3 && (args[1] == "end-session" || args[1] == "close")) {
    HWND window = findSessionWindow(args[2]);
    if (window == nullptr) return 1;
    if (args[1] == "close") {
      if (!::PostMessageW(window, WM_CLOSE, 0, 0)) return 1;
      platform::writeStdout("closed\n");
      return 0;
    }
    DWORD_PTR answer = 0;
    if (!::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 30000, &answer)) {
      return 1;
    }
    platform::writeStdout("query: " + std::to_string(answer) + "\n");
    // The program ends while it answers (that is the point): the send's own
    // result says nothing. How long it held the sign-out back goes to
    // standard error.
    const auto sentAt = std::chrono::steady_clock::now();
    ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 30000, &answer);
    const auto held =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sentAt).count();
    platform::writeStdout("ended\n");
    platform::writeStderr("session_helper: held " + std::to_string(held) + " ms\n");
    return 0;
  }
  platform::writeStderr("usage: session_helper on-desktop NAME PROGRAM [ARGS...] | end-session NAME | close NAME\n");
  return 2;
}

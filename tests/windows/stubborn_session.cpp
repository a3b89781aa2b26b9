// A window of the node's session class that ignores a close: stands in for a
// node that does not stop when the installer asks it to. Prints "ready" on
// standard error once the window is there; ends by itself after two minutes.
#include <windows.h>

#include <cstdio>

namespace {

LRESULT CALLBACK ignoreClose(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CLOSE) return 0;
  return ::DefWindowProcW(window, msg, wParam, lParam);
}

}  // namespace

int main() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &ignoreClose;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"LumoraCorvelSession";
  if (::RegisterClassExW(&wc) == 0) return 1;
  HWND window = ::CreateWindowExW(0, wc.lpszClassName, L"Lumora Corvel", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  wc.hInstance, nullptr);
  if (window == nullptr) return 1;
  std::fputs("ready\n", stderr);
  std::fflush(stderr);
  ::SetTimer(window, 1, 120000, nullptr);
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER) break;
    ::DispatchMessageW(&msg);
  }
  return 0;
}

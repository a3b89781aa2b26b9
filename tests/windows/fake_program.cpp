// A stand-in for the programs the desktop facilities start (explorer.exe,
// powershell.exe, reg.exe, rundll32.exe, an uninstaller): the tests copy it
// under those names into a folder put first on PATH (or beside a fake
// executable) and read what it was given.
//
// Each start appends one JSON line to <CORVEL_FAKE_DIR>\<its own name>.jsonl:
// {"args": [...] (CommandLineToArgvW's split, without the program name),
//  "cmdline": the raw command line, "pid": its process id,
//  "env": {the CORVEL_PICK_* variables it was given}}.
// Then it writes CORVEL_FAKE_STDOUT to standard output, CORVEL_FAKE_STDERR
// to standard error (in the OEM code page when CORVEL_FAKE_OEM is "1"),
// waits forever when CORVEL_FAKE_HANG is "1", and ends
// with the status in CORVEL_FAKE_EXIT (0 when unset).
#include <windows.h>
#include <shellapi.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/windows_text.h"

namespace {

std::string env(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 || n >= value.size()) return "";
  value.resize(n);
  return corvel::win::narrow(value);
}

void writeAll(HANDLE h, const std::string& text) {
  DWORD wrote = 0;
  if (!text.empty()) ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
}

}  // namespace

int main() {
  nlohmann::json args = nlohmann::json::array();
  int n = 0;
  if (wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n); argv != nullptr) {
    for (int i = 1; i < n; ++i) args.push_back(corvel::win::narrow(argv[i]));
    ::LocalFree(argv);
  }
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring name = self;
  name = name.substr(name.find_last_of(L'\\') + 1);
  name = name.substr(0, name.find_last_of(L'.'));

  nlohmann::json record{
      {"args", args},
      {"cmdline", corvel::win::narrow(::GetCommandLineW())},
      {"pid", ::GetCurrentProcessId()},
      {"env",
       {{"CORVEL_PICK_TITLE", env(L"CORVEL_PICK_TITLE")},
        {"CORVEL_PICK_START", env(L"CORVEL_PICK_START")},
        {"CORVEL_PICK_PARENT", env(L"CORVEL_PICK_PARENT")}}},
  };
  const std::wstring file = corvel::win::widen(env(L"CORVEL_FAKE_DIR")) + L"\\" + name + L".jsonl";
  HANDLE out = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 120;
  writeAll(out, record.dump() + "\n");  // one write: a reader never sees half a line
  ::CloseHandle(out);

  writeAll(::GetStdHandle(STD_OUTPUT_HANDLE), env(L"CORVEL_FAKE_STDOUT"));
  std::string errors = env(L"CORVEL_FAKE_STDERR");
  if (env(L"CORVEL_FAKE_OEM") == "1") {
    // As a console program writes to a pipe: in the OEM code page.
    const std::wstring wide = corvel::win::widen(errors);
    errors.assign(static_cast<std::size_t>(::WideCharToMultiByte(
                      CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr)),
                  '\0');
    ::WideCharToMultiByte(CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()), errors.data(),
                          static_cast<int>(errors.size()), nullptr, nullptr);
  }
  writeAll(::GetStdHandle(STD_ERROR_HANDLE), errors);
  if (env(L"CORVEL_FAKE_HANG") == "1") ::Sleep(INFINITE);
  const std::string code = env(L"CORVEL_FAKE_EXIT");
  return code.empty() ? 0 : std::stoi(code);
}

// A stand-in nvidia-smi.exe for the device and driver tests
// (tests/hosting/fake_nvidia_smi.h copies it into a folder first on PATH).
//
// It reads what to do from nvidia-smi.json beside itself:
// {"banner": printed without arguments (this and gpuTable in hexadecimal),
//  "gpuTable": printed for exactly "--query-gpu=index,name,memory.total"
//              "--format=csv,noheader,nounits" (other arguments are printed
//              back, each as "[argument]"),
//  "flood": then this many bytes of 'x',
//  "child": then start a copy of itself that keeps the output open forever,
//  "hang": then never end,
//  "exit": the exit status}
// and appends one JSON line per start to nvidia-smi.runs.jsonl there:
// {"args": [...], "showWindowFlag": STARTF_USESHOWWINDOW given,
//  "showWindow": the wShowWindow it was given, "console": it has a console}.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/windows_text.h"

namespace {

void writeAll(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    DWORD wrote = 0;
    if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) || wrote == 0) return;
    text.remove_prefix(wrote);
  }
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The copy started with this argument only holds the output it inherited.
constexpr const wchar_t* kHoldOutput = L"--hold-output";

}  // namespace

int main() {
  std::vector<std::wstring> args;
  int n = 0;
  if (wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n); argv != nullptr) {
    for (int i = 1; i < n; ++i) args.emplace_back(argv[i]);
    ::LocalFree(argv);
  }
  if (args.size() == 1 && args[0] == kHoldOutput) {
    ::Sleep(INFINITE);
    return 0;
  }

  wchar_t selfBuf[MAX_PATH * 4] = {};
  ::GetModuleFileNameW(nullptr, selfBuf, MAX_PATH * 4);
  const std::wstring self = selfBuf;
  const std::wstring dir = self.substr(0, self.find_last_of(L'\\'));

  nlohmann::json spec = nlohmann::json::object();
  {
    std::ifstream in(std::filesystem::path(dir + L"\\nvidia-smi.json"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    spec = nlohmann::json::parse(text.str(), nullptr, false);
    if (spec.is_discarded()) return 121;
  }

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  ::GetStartupInfoW(&si);
  nlohmann::json record{{"args", nlohmann::json::array()},
                        {"showWindowFlag", (si.dwFlags & STARTF_USESHOWWINDOW) != 0},
                        {"showWindow", si.wShowWindow},
                        {"console", ::GetConsoleWindow() != nullptr}};
  for (const std::wstring& a : args) record["args"].push_back(corvel::win::narrow(a));
  HANDLE runs = ::CreateFileW((dir + L"\\nvidia-smi.runs.jsonl").c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (runs == INVALID_HANDLE_VALUE) return 120;
  writeAll(runs, record.dump() + "\n");
  ::CloseHandle(runs);

  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (args.size() == 2 && args[0] == L"--query-gpu=index,name,memory.total" &&
      args[1] == L"--format=csv,noheader,nounits") {
    writeAll(out, fromHex(spec.value("gpuTable", "")));
  } else if (args.empty()) {
    writeAll(out, fromHex(spec.value("banner", "")));
  } else {
    for (const std::wstring& a : args) writeAll(out, "[" + corvel::win::narrow(a) + "]");
  }
  if (const std::size_t flood = spec.value("flood", std::size_t{0}); flood > 0) {
    const std::string chunk(64 * 1024, 'x');
    for (std::size_t left = flood; left > 0;) {
      const std::size_t now = std::min(left, chunk.size());
      writeAll(out, std::string_view(chunk).substr(0, now));
      left -= now;
    }
  }
  if (spec.value("child", false)) {
    ::SetHandleInformation(out, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    STARTUPINFOW childSi{};
    childSi.cb = sizeof(childSi);
    childSi.dwFlags = STARTF_USESTDHANDLES;
    childSi.hStdOutput = out;
    childSi.hStdError = out;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"\"" + self + L"\" " + kHoldOutput;
    if (!::CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &childSi, &pi)) {
      return 122;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  if (spec.value("hang", false)) ::Sleep(INFINITE);
  return spec.value("exit", 0);
}

// A small program for the restart tests under Wine.
//   restart_probe <folder> <mode> <report ms> [more arguments...]
// Started by a test, it listens on a free loopback port (written to
// <folder>/port) and restarts itself in place with its own arguments,
// releasing the port for the new copy. Back from the restart (the new copy
// did not come to listen), it listens on the port again and prints
// {"went_on":true,"retaken":<listening again>} and ends with status 3.
// The new copy writes <folder>/copy.json with what it was given
// ({"args","marker","report_env","pid","bound"}) and then, by <mode>:
// "listen" binds the same port (retrying while it is taken), reports that it
// listens and ends; "quit" ends with status 5 without a report; "hang" waits
// forever without one.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/windows_text.h"
#include "platform/platform.h"
#include "platform/restart.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;

SOCKET listenOn(unsigned short port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s, 4) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

unsigned short portOf(SOCKET s) {
  sockaddr_in addr{};
  int len = sizeof(addr);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  return ::ntohs(addr.sin_port);
}

// Whole or not at all: written beside and moved into place.
void writeFile(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.native() + L".tmp";
  std::ofstream(tmp, std::ios::binary) << text;
  ::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  platform::restartReport report = platform::restartReport::take();
  const std::vector<std::string> all = platform::programArgs(argc, argv);
  if (all.size() < 4) return 2;
  const fs::path dir(corvel::win::widen(all[1]));
  const std::string mode = all[2];
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;

  if (!report.restarted()) {
    SOCKET listener = listenOn(0);
    if (listener == INVALID_SOCKET) return 2;
    const unsigned short port = portOf(listener);
    writeFile(dir / L"port", std::to_string(port));
    auto args = platform::currentArgs();
    if (!args) return 2;
    bool retaken = false;
    platform::restartSelf(*args,
                          {.release =
                               [&] {
                                 ::closesocket(listener);
                                 listener = INVALID_SOCKET;
                               },
                           .retake =
                               [&] {
                                 listener = listenOn(port);
                                 retaken = listener != INVALID_SOCKET;
                               }},
                          {.reportWithin = std::chrono::milliseconds(std::stoi(all[3]))});
    platform::writeStdout(nlohmann::json{{"went_on", true}, {"retaken", retaken}}.dump());
    return 3;
  }

  nlohmann::json copy{{"args", std::vector<std::string>(all.begin() + 1, all.end())},
                      {"marker", platform::getenv("OCR_NODE_NO_OPEN")},
                      {"report_env", platform::getenv(std::string(platform::restartReportEnv).c_str())},
                      {"pid", ::GetCurrentProcessId()},
                      {"bound", false}};
  SOCKET listener = INVALID_SOCKET;
  if (mode == "listen") {
    const auto port = static_cast<unsigned short>(std::stoi(readFile(dir / L"port")));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((listener = listenOn(port)) == INVALID_SOCKET && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    copy["bound"] = listener != INVALID_SOCKET;
  }
  writeFile(dir / L"copy.json", copy.dump());
  if (mode == "listen") {
    report.listening();
    return 0;
  }
  if (mode == "quit") return 5;
  ::Sleep(INFINITE);
  return 0;
}

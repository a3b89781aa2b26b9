// A small program for the process tests: prints, as JSON on its standard
// output, the arguments it was given (platform::programArgs: from the wide
// command line, as Windows programs split it) and the value of CORVEL_TEST_VALUE.
// "--exit N" as the only arguments: ends with status N. "--hang": waits
// forever (for time-out tests). "--own-child": starts itself with --hang as a
// child it owns, prints the child's process id and ends (the child must end
// with it).
#include <windows.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/windows_text.h"
#include "platform/platform.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  const std::vector<std::string> all = platform::programArgs(argc, argv);
  nlohmann::json args = nlohmann::json::array();
  for (std::size_t i = 1; i < all.size(); ++i) args.push_back(all[i]);
  if (args.size() == 2 && args[0] == "--exit") return std::stoi(args[1].get<std::string>());
  if (args.size() == 1 && args[0] == "--hang") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--own-child") {
    auto child = platform::spawnOwned({platform::executablePath(), "--hang"}, {.hideConsole = true});
    if (!child) return 101;
    platform::writeStdout(std::to_string(*child));
    return 0;
  }
  wchar_t value[256] = {};
  const DWORD got = ::GetEnvironmentVariableW(L"CORVEL_TEST_VALUE", value, 256);
  nlohmann::json out{{"args", args}, {"value", got > 0 && got < 256 ? corvel::win::narrow(value) : std::string()}};
  const std::string text = out.dump();
  DWORD wrote = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
  return 0;
}

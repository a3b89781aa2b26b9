// A small program for the code-signature tests. Each verification runs in a
// fresh process: Wine's certificate chain engine reads the trusted roots
// once per process, so a root the test trusts is seen only by processes
// started after it.
//   signature_probe <publisher> <program> [arguments...]
// verifies that <publisher> signed <program>; refused: prints the reason, ends with status 1.
// Accepted: while the file is held, tries to open it for writing, remove
// it and move it, starts it with the arguments and waits, and prints
// {"writable":..,"removable":..,"movable":..,"exit":..}.
#include <windows.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/windows_text.h"
#include "platform/platform.h"
#include "platform/signature.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::programArgs(argc, argv);
  if (args.size() < 3) return 2;
  auto verified = platform::verifyCodeSignature(args[2], args[1]);
  if (!verified) {
    platform::writeStdout(verified.error().text());
    return 1;
  }
  const std::wstring path = corvel::win::widen(args[2]);
  HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  const bool writable = writer != INVALID_HANDLE_VALUE;
  if (writable) ::CloseHandle(writer);
  const bool removable = ::DeleteFileW(path.c_str()) != FALSE;
  const bool movable = !removable && ::MoveFileExW(path.c_str(), (path + L".moved").c_str(), 0) != FALSE;
  std::vector<std::string> start(args.begin() + 2, args.end());
  auto code = platform::spawnAndWait(start, {.hideConsole = true});
  nlohmann::json out{{"writable", writable},
                     {"removable", removable},
                     {"movable", movable},
                     {"exit", code ? *code : -1},
                     {"start_error", code ? "" : code.error().text()}};
  platform::writeStdout(out.dump());
  return 0;
}

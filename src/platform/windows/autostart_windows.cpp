// Starting the node when the user signs in (Windows): the value
// "Lumora Corvel" of the per-user Run key, whose data starts the executable
// with --service. The registry is read and written through `reg`, each
// argument quoted on its own (no shell), with no console window; `file` is
// not used (there is one Run value per user).
#include <windows.h>

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/windows_text.h"
#include "platform/autostart.h"
#include "platform/capture.h"

namespace platform {
namespace {

constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kValueName = "Lumora Corvel";

// What a console program wrote, as UTF-8: reg writes in the console's OEM
// code page when its output is not a console ("FEHLER: Zugriff verweigert"
// with an OEM umlaut), which is not UTF-8.
std::string consoleText(const std::string& bytes) {
  if (bytes.empty()) return bytes;
  const int n = static_cast<int>(bytes.size());
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), n, nullptr, 0) > 0) return bytes;
  std::wstring wide(static_cast<std::size_t>(::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), n, nullptr, 0)), L'\0');
  if (wide.empty()) return bytes;
  ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), n, wide.data(), static_cast<int>(wide.size()));
  return corvel::win::narrow(wide);
}

// Runs reg with its standard output and errors together; a run that fails or
// ends with a non-zero status is an error: "<failure>: <what reg said>".
corvel::Status runReg(std::vector<std::string> args) {
  args.insert(args.begin(), "reg");
  auto run = runCapture(args, CaptureOptions{.maxOutput = 64 * 1024, .keepErrors = true});
  if (!run) return corvel::fail(run.error());
  if (run->exitStatus == 0) return corvel::ok();
  const std::string said = corvel::trimSpace(consoleText(run->output + "\n" + run->errors));
  const std::string status = fmt::format("exit status {}", run->exitStatus);
  return corvel::fail(said.empty() ? status : status + ": " + said);
}

}  // namespace

std::string autostartFile() { return std::string(kRunKey) + "\\" + kValueName; }

corvel::Result<std::string> desktopExecArg(std::string_view) {
  return corvel::fail("desktop entries are not used on Windows");
}

corvel::Result<std::string> autostartEntry(std::string_view exePath) {
  if (exePath.empty()) return corvel::fail("the program's own path is unknown");
  for (char c : exePath) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || u < 0x20 || u == 0x7f) {
      return corvel::fail(fmt::format("the path {} cannot be written in the Run value", corvel::goQuote(exePath)));
    }
  }
  return fmt::format("\"{}\" --service", exePath);
}

bool autostartEnabled(const std::string&) {
  auto run = runCapture({"reg", "query", kRunKey, "/v", kValueName}, CaptureOptions{.maxOutput = 64 * 1024});
  return run && run->exitStatus == 0 && run->output.find(kValueName) != std::string::npos;
}

corvel::Status setAutostart(const std::string& file, bool on, std::string_view exePath) {
  if (on) {
    auto data = autostartEntry(exePath);
    if (!data) return corvel::fail(data.error());
    return runReg({"add", kRunKey, "/v", kValueName, "/t", "REG_SZ", "/d", *data, "/f"});
  }
  if (!autostartEnabled(file)) return corvel::ok();
  return runReg({"delete", kRunKey, "/v", kValueName, "/f"});
}

}  // namespace platform

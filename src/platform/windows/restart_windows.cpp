// Restarting in place (Windows). The arguments come from the wide command
// line; the restart itself (handing the listener and the report channel to a
// new copy) is not built yet: it logs why and this copy goes on serving, as
// after any restart that fails.
#include <windows.h>

#include "common/log.h"
#include "common/windows_text.h"
#include "platform/platform.h"
#include "platform/restart.h"
#include "platform/windows/process_windows.h"

namespace platform {

corvel::Result<std::vector<std::string>> currentArgs() {
  auto args = windows::wideCommandLineArgs();
  if (args && !args->empty()) args->erase(args->begin());  // without the program name
  return args;
}

void restartWith(const std::string&, const std::vector<std::string>&, const listenerHandover&,
                 const restartSettings&) {
  corvel::log::line("restart: restarting in place is not available in this build yet");
}

void restartSelf(const std::vector<std::string>& args, const listenerHandover& listener,
                 const restartSettings& settings) {
  restartWith(executablePath(), args, listener, settings);
}

restartReport restartReport::take() { return restartReport(); }

restartReport& restartReport::operator=(restartReport&& o) noexcept {
  fd_ = std::exchange(o.fd_, -1);
  return *this;
}

restartReport::~restartReport() = default;

void restartReport::listening() {}

}  // namespace platform

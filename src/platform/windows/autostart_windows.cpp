// Starting the node when the user signs in (Windows). The Windows form is the
// per-user Run value of the registry, which is not built yet: turning it on
// answers that plainly through the same error path the caller shows, and it
// never reads as on.
#include <fmt/format.h>

#include "platform/autostart.h"

namespace platform {
namespace {

const char* const kNotYet = "starting with Windows is not available in this build yet";

}  // namespace

std::string autostartFile() { return ""; }

corvel::Result<std::string> desktopExecArg(std::string_view) { return corvel::fail(kNotYet); }

corvel::Result<std::string> autostartEntry(std::string_view) { return corvel::fail(kNotYet); }

bool autostartEnabled(const std::string&) { return false; }

corvel::Status setAutostart(const std::string&, bool on, std::string_view) {
  if (!on) return corvel::ok();  // nothing was ever written to remove
  return corvel::fail(kNotYet);
}

}  // namespace platform

// Real paths (Linux): realpath(3) through std::filesystem; a mount of
// another computer's share is a local folder here.
#include "platform/real_path.h"

#include "common/files.h"

namespace platform {

const corvel::Error errNotOnThisComputer = corvel::Error::sentinel("the path leads to another computer");

corvel::Result<std::filesystem::path> realPath(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return corvel::fail(corvel::pathError("resolve", path, ec.value()));
  return real;
}

bool onNetworkDrive(std::string_view /*path*/) { return false; }

}  // namespace platform

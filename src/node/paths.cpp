#include "node/paths.h"

#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace node {

std::string userDataDir() {
  std::string base = platform::localAppDataDir();
  if (base.empty()) return "";
  return (fs::path(base) / kProductName).string();
}

std::pair<std::string, bool> besideBinary(const std::string& name) {
  std::string exe = platform::executablePath();
  if (exe.empty()) return {"", false};
  fs::path p = fs::path(exe).parent_path() / name;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec)) || ec) return {"", false};
  return {p.string(), true};
}

std::string defaultModelsDir() {
  if (auto [p, ok] = besideBinary(kModelsName); ok) return p;
  if (std::string d = userDataDir(); !d.empty()) return (fs::path(d) / kModelsName).string();
  return "./models";
}

std::string defaultConfigPath() {
  if (auto [p, ok] = besideBinary(kConfigName); ok) return p;
  if (auto [m, ok] = besideBinary(kModelsName); ok) {
    return (fs::path(m).parent_path() / kConfigName).string();
  }
  if (std::string d = userDataDir(); !d.empty()) return (fs::path(d) / kConfigName).string();
  return "./node.config";
}

}  // namespace node

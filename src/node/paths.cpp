#include "node/paths.h"

#include <filesystem>
#include <system_error>

#include "common/files.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace node {

std::string userDataDir() {
  std::string base = platform::localAppDataDir();
  if (base.empty()) return "";
  return corvel::utf8Path(corvel::pathFromUtf8(base) / kProductName);
}

std::pair<std::string, bool> besideBinary(const std::string& name) {
  std::string exe = platform::executablePath();
  if (exe.empty()) return {"", false};
  fs::path p = corvel::pathFromUtf8(exe).parent_path() / corvel::pathFromUtf8(name);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec)) || ec) return {"", false};
  return {corvel::utf8Path(p), true};
}

std::string defaultModelsDir() {
  if (auto [p, ok] = besideBinary(kModelsName); ok) return p;
  if (std::string d = userDataDir(); !d.empty()) return corvel::utf8Path(corvel::pathFromUtf8(d) / kModelsName);
  return "./models";
}

std::string defaultConfigPath() {
  if (auto [p, ok] = besideBinary(kConfigName); ok) return p;
  if (auto [m, ok] = besideBinary(kModelsName); ok) {
    return corvel::utf8Path(corvel::pathFromUtf8(m).parent_path() / kConfigName);
  }
  if (std::string d = userDataDir(); !d.empty()) return corvel::utf8Path(corvel::pathFromUtf8(d) / kConfigName);
  return "./node.config";
}

}  // namespace node

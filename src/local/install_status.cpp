/*
 * Works out how this copy runs from the files that lie beside its executable. It builds the status
 * JSON, including on-disk byte counts, and makes the status, uninstall and autostart handlers. An
 * installed copy is one whose resolved executable folder holds the uninstaller. A portable copy
 * has models or node.config beside the executable path as given. Each handler looks at the disk
 * again on every request.
 */
#include "local/install_status.h"

#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/json.h"
#include "platform/autostart.h"
#include "platform/platform.h"

namespace local {
namespace fs = std::filesystem;

namespace {

fs::path absoluteOf(const fs::path& p) {
  if (p.empty()) return {};
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // If making the path absolute fails, the path is returned unchanged and may still be relative.
  return ec ? p : abs;
}

fs::path absoluteOf(const std::string& p) { return absoluteOf(corvel::pathFromUtf8(p)); }

bool entryExists(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present. A failed query
  // counts as absent.
  return fs::exists(fs::symlink_status(p, ec));
}

// The answer of /autostart: supported (installed) and on.
std::string autostartJSON(bool supported, bool on) {
  corvel::json::Writer w;
  w.beginObject().field("supported", supported).field("on", on).endObject();
  return std::move(w).finish().value_or("");
}

}  // namespace

std::string selfDir(const std::string& exePath) {
  if (exePath.empty()) return "";
  std::error_code ec;
  // canonical resolves links but fails when the file is missing; the fallback makes the path
  // absolute without resolving it.
  fs::path p = fs::canonical(corvel::pathFromUtf8(exePath), ec);
  if (ec) p = absoluteOf(exePath);
  return corvel::utf8Path(p.parent_path());
}

std::string uninstallerPath(const std::string& exePath) {
  const std::string dir = selfDir(exePath);
  if (dir.empty()) return "";
  fs::path p = corvel::pathFromUtf8(dir) / kUninstallerName;
  return entryExists(p) ? corvel::utf8Path(p) : "";
}

bool installedIsSelf(const std::string& exePath) {
  return !selfDir(exePath).empty() && !uninstallerPath(exePath).empty();
}

bool portableIsSelf(const std::string& exePath) {
  if (exePath.empty()) return false;
  // For a bare name such as "corvel" the parent is empty, so both checks look in the current
  // folder.
  const fs::path dir = corvel::pathFromUtf8(exePath).parent_path();
  return entryExists(dir / "models") || entryExists(dir / "node.config");
}

bool underDir(const fs::path& path, const fs::path& folder) {
  if (path.empty() || folder.empty()) return false;
  const fs::path p = absoluteOf(path).lexically_normal();
  const fs::path f = absoluteOf(folder).lexically_normal();
  // With folder /data, the path /data/models gives "models" and lies inside. /other gives
  // "../other" and does not. /data itself gives "." and counts as inside. An empty result, for
  // example on a different drive, means not inside.
  const fs::path rel = p.lexically_relative(f);
  if (rel.empty()) return false;
  auto first = rel.begin();
  return *first != "..";
}

std::int64_t dirBytes(const fs::path& folder) {
  // Links and other non-folders count nothing; only regular files have a size.
  std::int64_t total = 0;
  corvel::forEachRegularFile(folder, [&](const fs::directory_entry& e) {
    std::error_code ec;
    // Each size is read with an error_code, so an entry that cannot be read adds nothing and does
    // not stop the walk.
    const auto size = e.file_size(ec);
    if (!ec) total += static_cast<std::int64_t>(size);
  });
  return total;
}

std::string installStatus::json() const {
  corvel::json::Writer w;
  w.beginObject()
      .field("installed", installed)
      .field("portable", portable)
      .field("platform", platform)
      .field("exe_path", exePath)
      .field("data_dir", dataDir)
      .field("models_dir", modelsDir)
      .field("config_path", configPath)
      .field("data_bytes", dataBytes)
      .field("version", version)
      .field("can_uninstall", canUninstall)
      .field("uninstall_hint", uninstallHint)
      .field("models_inside_data", modelsInsideData)
      .endObject();
  return std::move(w).finish().value_or("");
}

installStatus currentInstallStatus(const installEnv& env, const std::string& modelsDir, const std::string& configPath) {
  installStatus s;
  s.platform = env.platform;
  s.version = env.version;
  s.exePath = corvel::utf8Path(absoluteOf(env.exePath));
  s.dataDir = env.dataDir;
  s.modelsDir = corvel::utf8Path(absoluteOf(modelsDir));
  s.configPath = corvel::utf8Path(absoluteOf(configPath));
  // When the models lie under the data folder, their bytes are already in the data folder's total,
  // so they are not added a second time.
  s.modelsInsideData = underDir(corvel::pathFromUtf8(s.modelsDir), corvel::pathFromUtf8(s.dataDir));
  // The data folder is used as given, not made absolute, and an empty one counts as 0 bytes.
  s.dataBytes = s.dataDir.empty() ? 0 : dirBytes(corvel::pathFromUtf8(s.dataDir));
  if (!s.modelsInsideData) s.dataBytes += dirBytes(corvel::pathFromUtf8(s.modelsDir));
  s.installed = installedIsSelf(env.exePath);
  s.portable = portableIsSelf(env.exePath);
  s.canUninstall = s.installed && !uninstallerPath(env.exePath).empty();
  // Only a copy that is not installed gets a hint: the portable text when portable, otherwise the
  // lone-file text.
  if (!s.installed) s.uninstallHint = s.portable ? kPortableHint : kLoneBinaryHint;
  return s;
}

installHandlers installRouteHandlers(installEnv env, std::string modelsDir, std::string configPath) {
  installHandlers h;
  h.status = [env, modelsDir, configPath](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
    corvel::http::writeJson(res, 200, currentInstallStatus(env, modelsDir, configPath).json());
  };
  h.uninstall = [exe = env.exePath](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
    // Not installed gives 409. An uninstaller that cannot be found here after all gives 500.
    if (!installedIsSelf(exe)) {
      corvel::http::plainError(res, 409, kNothingToUninstall);
      return;
    }
    const std::string path = uninstallerPath(exe);
    if (path.empty()) {
      corvel::http::plainError(res, 500, kNoUninstaller);
      return;
    }
    // The uninstaller is started detached, and the answer is sent once it has started, without
    // waiting for it.
    if (auto pid = platform::spawnDetached({path}); !pid) {
      corvel::http::plainError(res, 500, pid.error().text());
      return;
    }
    corvel::http::writeJson(res, 200, "{\"ok\":true}");
  };
  h.autostart = [env](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    if (req.method == "POST") {
      // A POST body must be a JSON null or an object with a boolean "on". Null leaves on false and
      // turns autostart off. Anything else gets 400 before the install check.
      auto doc = corvel::json::parseFirst(req.body);
      bool on = false;
      if (!doc || !(doc->is_object() || doc->is_null()) ||
          (doc->is_object() && !corvel::json::readBool(*doc, "on", on))) {
        corvel::http::plainError(res, 400, "bad request");
        return;
      }
      if (!installedIsSelf(env.exePath)) {
        corvel::http::plainError(res, 409, kNoAutostart);
        return;
      }
      if (auto st = platform::setAutostart(env.autostartFile, on, env.exePath); !st) {
        corvel::http::plainError(res, 500, st.error().text());
        return;
      }
    }
    // Support is checked again after any change. "on" is read from the sign-in entry only when
    // autostart is supported, so an unsupported copy always answers false.
    const bool supported = installedIsSelf(env.exePath);
    corvel::http::writeJson(res, 200,
                            autostartJSON(supported, supported && platform::autostartEnabled(env.autostartFile)));
  };
  return h;
}

}  // namespace local

// How this copy of the program runs, and the two things only an installed
// copy may do: start its uninstaller and start at sign-in.
//
// A copy is installed when its installer left the uninstaller
// ("unins000.exe") beside the executable, portable when a "models" folder or
// a "node.config" file lies beside it, and otherwise a lone downloaded file.
// A copy that is both installed and portable counts as installed.
//
// The routes (/install/status, /uninstall, /autostart) are lines of the
// route table, which keeps callers that are not this computer out; the
// handlers below do the rest. Nothing is cached: every request looks at the
// disk again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "http/http_server.h"

namespace local {

inline constexpr std::string_view kUninstallerName = "unins000.exe";

inline constexpr std::string_view kPortableHint =
    "This is a portable copy: the app, its models and its settings are all in its own folder. "
    "Delete the folder to remove it.";
inline constexpr std::string_view kLoneBinaryHint =
    "This copy was not installed — it runs from the file itself. Delete the file to remove it.";
inline constexpr std::string_view kNothingToUninstall = "this copy was not installed, so there is nothing to uninstall";
inline constexpr std::string_view kNoAutostart = "this copy was not installed, so it cannot start at sign-in";
inline constexpr std::string_view kNoUninstaller =
    "no uninstaller was found beside the app — remove it from Windows Settings → Apps";

// Where this copy runs; start-up fills it from the platform.
struct installEnv {
  std::string exePath;        // the running executable (platform::executablePath)
  std::string dataDir;        // the per-user data folder; empty when there is none
  std::string version;        // the program's version
  std::string platform;       // the platform word ("linux")
  std::string autostartFile;  // the sign-in entry (platform::autostartFile)
};

// The folder of the executable, links resolved where that succeeds, made
// absolute; empty when `exePath` is.
std::string selfDir(const std::string& exePath);
// selfDir joined with the uninstaller's name when that file exists; else "".
std::string uninstallerPath(const std::string& exePath);
bool installedIsSelf(const std::string& exePath);
// "models" or "node.config" exists beside the executable (not resolved).
bool portableIsSelf(const std::string& exePath);

// Whether `path` lies inside `folder` or is it, compared lexically (both
// made absolute and cleaned); false when either is empty.
bool underDir(const std::filesystem::path& path, const std::filesystem::path& folder);
// The sizes of every entry under `folder` that is not a folder, added up;
// entries that cannot be read are skipped, symbolic links are not followed,
// a missing folder gives 0. The walk has corvel::forEachRegularFile's bounds.
std::int64_t dirBytes(const std::filesystem::path& folder);

struct installStatus {
  bool installed = false;
  bool portable = false;
  std::string platform;
  std::string exePath;
  std::string dataDir;
  std::string modelsDir;
  std::string configPath;
  std::int64_t dataBytes = 0;
  std::string version;
  bool canUninstall = false;
  std::string uninstallHint;
  bool modelsInsideData = false;

  // Every key, in this order: installed, portable, platform, exe_path,
  // data_dir, models_dir, config_path, data_bytes, version, can_uninstall,
  // uninstall_hint, models_inside_data.
  std::string json() const;
};

// The status of this copy with the models folder and configuration file in
// use; models inside the data folder are counted once.
installStatus currentInstallStatus(const installEnv& env, const std::string& modelsDir, const std::string& configPath);

struct installHandlers {
  corvel::http::Handler status, uninstall, autostart;
};
installHandlers installRouteHandlers(installEnv env, std::string modelsDir, std::string configPath);

}  // namespace local

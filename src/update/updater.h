// The self-update: whether a newer version is published, and its download,
// verification and installation.
//
// One updater per process. A background task checks the published manifest
// at start and every six hours; the dashboard reads the status on
// /update/status, asks for a check on /update/check and starts an
// installation on /update/install. An installation fetches the installer's
// published SHA-256, downloads the installer through "<name>.part" into a
// folder only this user may use, hashing it on the way, and starts it
// (right after the checksum matched) with the installer's silent switches.
// The program goes on running; the installer replaces it. An installer that
// does not match its checksum, is refused for its signature or cannot be
// started is removed from the update folder at once.
//
// States: "idle" -> "checking" -> "idle" (a check; from "error" too);
// "idle"/"checking"/"error" -> "downloading" -> "installing" (for the rest
// of the process) or -> "error" (the reason in `error`; a new installation
// may start from there). A check never changes "downloading" or
// "installing". A stalled transfer ends in "error" through the connect and
// no-progress time-outs.
//
// Threads and locks: `mu_` guards the status and the download base and is
// never held across a network exchange; `startMu_` serialises install()
// calls around the start of the installation thread (never taken under
// `mu_`). The periodic check and the installation run on threads the updater
// owns and stops when it is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/error.h"
#include "http/http_client.h"
#include "http/http_server.h"
#include "update/published.h"

namespace update {

inline constexpr std::string_view kAlreadyInProgress = "an update is already in progress";
inline constexpr std::string_view kNothingToInstall = "there is no update this copy can install";
inline constexpr std::string_view kChecksumMismatch =
    "the download does not match its published checksum, so it was not installed";
inline constexpr std::string_view kUntrustedInstaller =
    "the installer is not signed by a publisher this computer trusts, so it was not started";

// Who signs the node's installers: the common name of the signing
// certificate (platform/signature.h), unless CORVEL_UPDATE_PUBLISHER names
// another at start.
inline constexpr std::string_view kProductPublisher = "Lumora";
inline constexpr const char* kPublisherEnv = "CORVEL_UPDATE_PUBLISHER";
// The variable that shortens the time a transfer may go without a byte
// (whole milliseconds, 1000 to 60000) for the whole-program tests, which
// would otherwise wait a minute for a stalled download to end.
inline constexpr const char* kStallEnv = "CORVEL_UPDATE_STALL_MS";

// The sentence for an available update that this copy cannot install.
std::string notInstalledHint();

struct updateStatus {
  std::string Current;
  std::string Latest;
  bool Available = false;
  bool CanInstall = false;
  std::string Hint;
  std::string State = "idle";
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::string Error;
  std::string CheckedAt;
  // Why the last check failed; empty after a successful one.
  std::string CheckError;

  // Every key, in this order: current, latest, available, can_install,
  // hint, state, done, total, error, checked_at, check_error.
  std::string json() const;
};

struct updaterSettings {
  // The manifest; updaterSettingsFromEnv fills it.
  std::string manifestURL{kDefaultManifestURL};
  std::chrono::milliseconds checkEvery{std::chrono::hours(6)};
  // The manifest exchange, body included.
  std::chrono::milliseconds manifestDeadline{std::chrono::seconds(20)};
  std::size_t maxManifestBytes = std::size_t{8} << 20;
  // Every transfer: connecting, and a stretch without a byte.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(60)};
  // The installer's size.
  std::uint64_t maxInstallerBytes = std::uint64_t{2} << 30;
  // Where installers are downloaded; made private to this user.
  std::filesystem::path updateDir;
  // Whether this copy can replace itself (it was installed).
  std::function<bool()> canInstall = [] { return false; };
  // The only publisher whose installers are started (Windows).
  std::string publisher{kProductPublisher};
  // Starts a verified installer; applyUpdate with `publisher` by default.
  std::function<corvel::Status(const std::string& path)> apply;
  // The time that checked_at shows.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The defaults with the manifest address from CORVEL_MANIFEST_URL when that
// is set and acceptable (https, or http to a loopback IP; logged either
// way), the publisher from CORVEL_UPDATE_PUBLISHER when that is set (logged),
// the stall bound from CORVEL_UPDATE_STALL_MS when that is set (logged; a
// value out of range is ignored),
// the update folder "lumora-corvel-update" in the user's cache folder
// (the temporary folder when there is none), and `canInstall`.
updaterSettings updaterSettingsFromEnv(const std::function<std::string(const char*)>& env,
                                       std::function<bool()> canInstall);

// Starts the installer at `path` with "/VERYSILENT", "/SUPPRESSMSGBOXES"
// and "/NOOPEN", without a shell and without waiting for it, once its code
// signature has been verified as `publisher`'s (platform/signature.h); a
// refused one fails with kUntrustedInstaller and the reason.
corvel::Status applyUpdate(const std::string& path, std::string_view publisher);

class updater {
 public:
  updater(std::string currentVersion, updaterSettings settings);
  ~updater();  // stops the periodic check and a running installation
  updater(const updater&) = delete;
  updater& operator=(const updater&) = delete;

  updateStatus snapshot() const;

  // One check of the manifest; `cancel` may end it early.
  void check(const corvel::http::CancelToken* cancel = nullptr);
  // Starts the periodic check (at once, then every checkEvery).
  void start();

  // Starts an installation in the background, or refuses (kAlreadyInProgress,
  // kNothingToInstall).
  corvel::Status install();

  // The local handlers.
  void handleStatus(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) const;
  void handleCheck(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res);
  void handleInstall(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res);

 private:
  corvel::Status downloadAndApply(const std::string& base, const std::string& version, std::stop_token stop);
  // The installer into `dest` through "<dest>.part"; its SHA-256 in
  // lower-case hexadecimal.
  corvel::Result<std::string> download(const std::string& url, const std::filesystem::path& dest,
                                       const corvel::http::CancelToken* cancel);
  fetchBounds transferBounds(const corvel::http::CancelToken* cancel) const;

  const updaterSettings settings_;
  mutable std::mutex mu_;
  updateStatus st_;
  std::string base_;
  std::mutex startMu_;
  std::jthread installer_;
  std::jthread periodic_;
};

}  // namespace update

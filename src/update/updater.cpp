/*
 * Tracks whether a newer release is published, and downloads, verifies and starts its installer.
 * updaterSettingsFromEnv builds the settings; start() runs check() on a thread at intervals, and
 * the HTTP handlers read a snapshot, force a check or call install(). install() takes the version
 * and base from the last successful check and hands them to a worker thread running
 * downloadAndApply: published checksum, download into a ".part" file, case-insensitive hash
 * comparison, then settings_.apply or applyUpdate. Shared status lives in st_ under mu_; State
 * goes idle or error to checking and back to idle, or downloading to installing, or to error when
 * an installation fails.
 */
#include "update/updater.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "common/json.h"
#include "common/log.h"
#include "common/sleep.h"
#include "platform/digest.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "platform/private_files.h"
#include "platform/signature.h"
#include "update/version_order.h"

namespace update {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

}  // namespace

std::string notInstalledHint() {
  return fmt::format("This copy was not installed, so it cannot replace itself — download the installer from {}.",
                     kDownloadPageURL);
}

std::string updateStatus::json() const {
  corvel::json::Writer w;
  w.beginObject()
      .field("current", Current)
      .field("latest", Latest)
      .field("available", Available)
      .field("can_install", CanInstall)
      .field("hint", Hint)
      .field("state", State)
      .field("done", Done)
      .field("total", Total)
      .field("error", Error)
      .field("checked_at", CheckedAt)
      .field("check_error", CheckError)
      .endObject();
  // An empty string is sent if the writer cannot finish.
  return std::move(w).finish().value_or("");
}

updaterSettings updaterSettingsFromEnv(const std::function<std::string(const char*)>& env,
                                       std::function<bool()> canInstall) {
  updaterSettings s;
  s.canInstall = std::move(canInstall);
  // An empty env function reads as an unset variable; manifestURL changes only when addressFromEnv
  // yields an address.
  if (auto url = corvel::http::addressFromEnv(kManifestURLEnv, env ? env(kManifestURLEnv) : "", checkUpdateAddress,
                                              [](const std::string& m) { corvel::log::logf("update: {}", m); })) {
    s.manifestURL = std::move(*url);
  }
  // A certificate's common name has at most 64 characters.
  constexpr std::size_t kMaxPublisher = 64;
  // A longer value is ignored with a log line, and the publisher keeps its default.
  if (std::string publisher = env ? env(kPublisherEnv) : ""; publisher.size() > kMaxPublisher) {
    corvel::log::logf("update: ignoring {}: longer than {} bytes", kPublisherEnv, kMaxPublisher);
  } else if (!publisher.empty()) {
    corvel::log::logf("update: installers must be signed by {} ({})", corvel::goQuote(publisher), kPublisherEnv);
    s.publisher = std::move(publisher);
  }
  if (std::string stall = env ? env(kStallEnv) : ""; !stall.empty()) {
    // The current stallTimeout is the upper bound of the accepted range, so the variable can only
    // shorten it, down to one second.
    if (auto bound = corvel::millisecondsIn(stall, std::chrono::seconds(1), s.stallTimeout)) {
      s.stallTimeout = *bound;
      corvel::log::logf("update: a transfer ends after {} without data ({})", corvel::goDuration(*bound), kStallEnv);
    } else {
      corvel::log::logf("update: ignoring {}={}: not 1000 to {} milliseconds", kStallEnv, corvel::goQuote(stall),
                        s.stallTimeout.count());
    }
  }
  std::string cache = platform::userCacheDir();
  // The temporary directory is used when no user cache directory is known.
  s.updateDir = corvel::pathFromUtf8(cache.empty() ? platform::tempDir() : cache) / "lumora-corvel-update";
  return s;
}

corvel::Status applyUpdate(const std::string& path, std::string_view publisher) {
  // The checksum comes from where the installer came from: it proves the
  // download whole, not who made it. The signature does; the file stays held
  // unchanged until the installer has started.
  auto verified = platform::verifyCodeSignature(path, publisher);
  // A signature that fails to verify stops the update before anything is started.
  if (!verified) return corvel::fail(corvel::Error::wrap(kUntrustedInstaller, verified.error()));
  // Not hidden (the installer may show what it must), but never with a
  // console window; outside the node's job, so that it outlives the node it
  // replaces.
  auto pid = platform::spawnDetached({path, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NOOPEN"}, {.hideConsole = true});
  if (!pid) return corvel::propagate(pid);
  return corvel::ok();
}

updater::updater(std::string currentVersion, updaterSettings settings) : settings_(std::move(settings)) {
  st_.Current = std::move(currentVersion);
}

updater::~updater() {
  // Both threads are asked to stop before either jthread destructor joins, so neither join waits
  // on the other's stop.
  periodic_.request_stop();
  installer_.request_stop();
}

updateStatus updater::snapshot() const {
  std::lock_guard lock(mu_);
  return st_;
}

void updater::check(const corvel::http::CancelToken* cancel) {
  {
    std::lock_guard lock(mu_);
    // A download or install in progress keeps its state; a check never overwrites it.
    if (st_.State == "idle" || st_.State == "error") st_.State = "checking";
  }
  fetchBounds bounds{.deadline = settings_.manifestDeadline,
                     .connectTimeout = settings_.connectTimeout,
                     .stallTimeout = settings_.stallTimeout,
                     .cancel = cancel};
  // The fetch runs without mu_, so snapshot() and the status handler are not blocked by network
  // time.
  auto pub = fetchPublishedCorvel(settings_.manifestURL, settings_.maxManifestBytes, bounds);
  // Asked outside the lock: it looks at the disk.
  const bool installable = pub && settings_.canInstall && settings_.canInstall();

  std::lock_guard lock(mu_);
  // Set back before the outcome is looked at, so a failed check also leaves "checking"; an earlier
  // "error" state ends as "idle" either way.
  if (st_.State == "checking") st_.State = "idle";
  st_.CheckedAt = corvel::rfc3339(settings_.now());
  // On failure Latest, Available, CanInstall and base_ keep the values of the last successful
  // check.
  if (!pub) {
    corvel::log::logf("update check: {}", pub.error().text());
    st_.CheckError = pub.error().text();
    return;
  }
  st_.CheckError.clear();
  st_.Latest = pub->latest;
  base_ = pub->base;
  st_.Available = newerVersion(st_.Latest, st_.Current);
  st_.CanInstall = st_.Available && installable;
  // The hint appears only for an available version this copy cannot install itself.
  st_.Hint = st_.Available && !installable ? notInstalledHint() : "";
}

void updater::start() {
  periodic_ = std::jthread([this](std::stop_token stop) {
    try {
      do {
        corvel::http::CancelToken cancel;
        std::stop_callback cb(stop, [&] { cancel.cancel(); });
        check(&cancel);
      } while (corvel::sleepFor(settings_.checkEvery, stop));
    } catch (const std::exception& e) {
      corvel::log::logf("update check: {}", e.what());
    }
  });
}

corvel::Status updater::install() {
  // startMu_ serializes installs, including the join of an earlier installer thread in the
  // assignment below.
  std::lock_guard start(startMu_);
  std::string base, version;
  {
    std::lock_guard lock(mu_);
    if (st_.State == "downloading" || st_.State == "installing") return corvel::fail(std::string(kAlreadyInProgress));
    // Never a version that is not newer than this one.
    if (!st_.Available || !st_.CanInstall || !newerVersion(st_.Latest, st_.Current) || !isStrictVersion(st_.Latest)) {
      return corvel::fail(std::string(kNothingToInstall));
    }
    base = base_;
    version = st_.Latest;
    st_.State = "downloading";
    st_.Done = 0;
    st_.Total = 0;
    st_.Error.clear();
  }
  // The thread of an earlier, failed installation has ended or is ending.
  installer_ = std::jthread([this, base, version](std::stop_token stop) {
    // Assigning to installer_ asks any earlier thread to stop and joins it first. The status
    // starts as a failure so that an error thrown before downloadAndApply returns still lands in
    // st_.
    corvel::Status st = corvel::fail("the installation stopped unexpectedly");
    try {
      st = downloadAndApply(base, version, stop);
    } catch (const std::exception& e) {
      st = corvel::fail(e.what());
    }
    // On success the state stays "installing"; only a failure is recorded.
    if (st) return;
    corvel::log::logf("update to {} failed: {}", corvel::goQuote(version), st.error().text());
    std::lock_guard lock(mu_);
    st_.State = "error";
    st_.Error = st.error().text();
  });
  return corvel::ok();
}

fetchBounds updater::transferBounds(const corvel::http::CancelToken* cancel) const {
  // No overall deadline for transfers: an installer may take long, and only connect and stall
  // limits end a slow one.
  return fetchBounds{.deadline = std::chrono::milliseconds(0),
                     .connectTimeout = settings_.connectTimeout,
                     .stallTimeout = settings_.stallTimeout,
                     .cancel = cancel};
}

corvel::Status updater::downloadAndApply(const std::string& base, const std::string& version, std::stop_token stop) {
  corvel::http::CancelToken cancel;
  std::stop_callback cb(stop, [&] { cancel.cancel(); });
  const std::string name = updateAsset(version);
  // The download directory is made private before any file is written into it.
  if (auto st = platform::ensurePrivateDir(corvel::utf8Path(settings_.updateDir)); !st) return st;

  // The checksum is fetched first, so no installer bytes are downloaded when it is missing or
  // malformed.
  auto published = fetchSHA256(base + "/" + name + ".sha256", transferBounds(&cancel));
  if (!published) {
    return corvel::fail(
        corvel::Error::wrap(fmt::format("could not get the published checksum for {}", version), published.error()));
  }
  const fs::path path = settings_.updateDir / corvel::pathFromUtf8(name);
  auto actual = download(base + "/" + name, path, &cancel);
  if (!actual) {
    return corvel::fail(corvel::Error::wrap(fmt::format("could not download version {}", version), actual.error()));
  }
  // An installer that is not started never stays behind as a program
  // someone could run.
  auto removeInstaller = [&] {
    std::error_code ec;
    fs::remove(path, ec);
  };
  // The published sum keeps its letter case, so hex digits are compared without case.
  if (!corvel::equalFoldASCII(*actual, *published)) {
    removeInstaller();
    return corvel::fail(std::string(kChecksumMismatch));
  }
  {
    std::lock_guard lock(mu_);
    st_.State = "installing";
  }
  // The signature's hold on the file ends when apply returns.
  auto started = settings_.apply ? settings_.apply(corvel::utf8Path(path))
                                 : applyUpdate(corvel::utf8Path(path), settings_.publisher);
  // A started installer is left in place; one that failed to start is removed.
  if (!started) removeInstaller();
  return started;
}

corvel::Result<std::string> updater::download(const std::string& url, const fs::path& dest,
                                              const corvel::http::CancelToken* cancel) {
  if (auto st = checkUpdateAddress(url); !st) return corvel::propagate(st);
  fs::path part = dest;
  part += ".part";
  platform::sha256Hasher sha;
  if (!sha.ok()) return corvel::fail("sha256: digest not available");
  platform::openFile file;
  std::optional<corvel::Error> writeError;

  corvel::http::Request req = updateRequest(url, transferBounds(cancel));
  // The installer's bytes as they are: never decoded on the way.
  req.headers.emplace_back("Accept-Encoding", "identity");
  // send enforces this cap even when Content-Length is absent or lower than the real body.
  req.maxBody = static_cast<std::size_t>(settings_.maxInstallerBytes);
  req.onResponse = [&](int status, const corvel::http::Headers& headers) -> corvel::Status {
    if (status != 200) return corvel::fail(fmt::format("{} answered {}", url, status));
    std::int64_t total = -1;
    if (auto it = headers.find("content-length"); it != headers.end()) {
      const std::string& v = it->second;
      // Fewer than 19 digits always fit in an int64, so stoll cannot overflow; an absent or
      // malformed length leaves total at -1, meaning unknown.
      if (!v.empty() && v.size() < 19 && v.find_first_not_of("0123456789") == std::string::npos) total = std::stoll(v);
    }
    // A declared length over the cap is refused before the file is created.
    if (total > 0 && static_cast<std::uint64_t>(total) > settings_.maxInstallerBytes) {
      return corvel::fail(fmt::format("the installer is larger than {} bytes", settings_.maxInstallerBytes));
    }
    {
      std::lock_guard lock(mu_);
      st_.Total = total;
    }
    // The file is created only after a 200 answer, so a rejected response leaves no ".part" file.
    auto opened = platform::openFile::createNoFollow(part, 0700);
    if (!opened) return corvel::propagate(opened);
    file = std::move(*opened);
    return corvel::ok();
  };
  req.onBody = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      // Writes go out in pieces of at most 256 KiB, each counted into Done right after it is
      // written and hashed.
      const std::string_view piece = chunk.substr(0, kChunk);
      if (auto st = file.writeAll(piece); !st) {
        writeError = st.error();
        return false;
      }
      // Hashing after the write makes the digest cover exactly the bytes on disk.
      sha.update(piece);
      {
        std::lock_guard lock(mu_);
        st_.Done += static_cast<std::int64_t>(piece.size());
      }
      chunk.remove_prefix(piece.size());
    }
    return true;
  };
  auto res = corvel::http::send(std::move(req));
  // The file is closed on every path before any result is returned.
  const bool opened = file.isOpen();
  corvel::Status closed = opened ? file.close() : corvel::ok();
  // A write error is checked first: it is why send failed, and its message says more than the
  // failed transfer would.
  if (writeError) return corvel::fail(*writeError);
  if (!res) return corvel::propagate(res);
  if (res->status != 200) return corvel::fail(fmt::format("{} answered {}", url, res->status));
  if (!opened) return corvel::fail(fmt::format("{} gave no body", url));
  if (!closed) return corvel::propagate(closed);
  std::error_code ec;
  // The final name appears only after the whole body was written and closed.
  fs::rename(part, dest, ec);
  if (ec) return corvel::fail(corvel::pathError("rename", part, ec.value()));
  return sha.hex();
}

void updater::handleStatus(const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) const {
  corvel::http::writeJson(res, 200, snapshot().json());
}

void updater::handleCheck(const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
  // The check runs in the request's own thread, so the answer already carries its result.
  check();
  corvel::http::writeJson(res, 200, snapshot().json());
}

void updater::handleInstall(const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
  if (auto st = install(); !st) {
    corvel::http::plainError(res, 409, st.error().text());
    return;
  }
  corvel::http::writeJson(res, 200, snapshot().json());
}

}  // namespace update

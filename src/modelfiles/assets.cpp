#include "modelfiles/assets.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/files.h"
#include "common/gotext.h"
#include "http/http_client.h"
#include "common/log.h"
#include "platform/file.h"

namespace ocr {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

namespace {

// The browser build of ONNX Runtime 1.27.0 as the npm package publishes it;
// the digests are those of the files in that package.
constexpr std::string_view kWebRuntime = "https://cdn.jsdelivr.net/npm/onnxruntime-web@1.27.0/dist/";

// Used when the platform hasher fails to start, both before a download touches the network and
// before a file is hashed.
corvel::Error digestUnavailable() { return corvel::Error("sha256: digest not available"); }

// ---- file facts --------------------------------------------------------------

}  // namespace

// Any error, a missing path or a non-regular file (for example a folder) gives nothing. The time
// is converted to system-clock nanoseconds so it can be stored in and compared against a stamp.
std::optional<fileFacts> lookUp(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(t);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  return fileFacts{static_cast<int64_t>(size), ns};
}

namespace {

// A zero-byte file counts as absent.
bool present(const fs::path& p) {
  auto f = lookUp(p);
  return f && f->size > 0;
}

std::string schemeOf(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  return corvel::lowerASCII(url.substr(0, colon));
}

// from_chars rejects a leading '+', so one '+' is stripped first: "+5" gives 5, while "++5", "5x",
// "" and out-of-range text give nothing. "-3" parses, and callers check the sign themselves.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- one lock per destination ---------------------------------------------------

class destinationLocks {
  // users counts guards that hold or wait for this entry. The table drops the entry only when that
  // count reaches zero.
  struct entry {
    std::mutex mu;
    int users = 0;  // guarded by destinationLocks::mu_
  };

 public:
  // Allocated once and never destroyed, so guards released late in process exit still find it.
  static destinationLocks& get() {
    static destinationLocks* d = new destinationLocks();
    return *d;
  }

  // The key is absolute and lexically normalized, so "models/./a.onnx" and its absolute form share
  // one lock. Links are not resolved, so two link paths to one file get separate locks.
  static std::string keyOf(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return corvel::utf8Path((ec ? p : abs).lexically_normal());
  }

  // Holds the lock of one destination path for its lifetime.
  class guard {
   public:
    // users is raised under the table lock before the wait, so the entry cannot be erased while
    // this guard waits. The entry's own mutex is taken outside the table lock, so waiting on one
    // destination does not block the others.
    explicit guard(const fs::path& destination) : owner_(get()), key_(keyOf(destination)) {
      {
        std::lock_guard lk(owner_.mu_);
        auto& e = owner_.entries_[key_];
        if (!e) e = std::make_shared<entry>();
        ++e->users;
        entry_ = e;
      }
      entry_->mu.lock();
    }
    // Unlocks first, then under the table lock decrements users; the last guard out erases the
    // key.
    ~guard() {
      entry_->mu.unlock();
      std::lock_guard lk(owner_.mu_);
      if (--entry_->users == 0) owner_.entries_.erase(key_);
    }
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;

   private:
    destinationLocks& owner_;
    std::string key_;
    std::shared_ptr<entry> entry_;
  };

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<entry>> entries_;
};

// ---- the download itself -----------------------------------------------------------

// Byte progress of one body: reports at the first chunk, then at most every
// `every`, and once more at the end.
struct progressReader {
  std::string name;
  // Stays -1 until a valid Content-Length arrives.
  int64_t total = -1;
  int64_t done = 0;
  std::optional<clock::time_point> lastAt;
  std::chrono::milliseconds every;
  const std::function<clock::time_point()>* now;
  const downloadReports* to;

  clock::time_point at() const { return (now != nullptr && *now) ? (*now)() : clock::now(); }
  // The first chunk always reports because lastAt is empty. With every = 250 ms and chunks at 0,
  // 100 and 300 ms, reports go out at 0 and 300.
  void read(std::size_t n) {
    done += static_cast<int64_t>(n);
    auto t = at();
    if (!lastAt || t - *lastAt >= every) {
      lastAt = t;
      reportAssetBytes(to, name, done, total);
    }
  }
  // Reports the final count even when the last periodic report was recent.
  void end() {
    lastAt = at();
    reportAssetBytes(to, name, done, total);
  }
};

// The download proper; the caller holds the destination's lock.
corvel::Status downloadLocked(const downloadClient& client, const std::string& url, const fs::path& destination,
                              std::string_view expected, int64_t declaredMB) {
  fs::path part = destination;
  part += ".part";
  std::optional<platform::openFile> out;
  std::optional<corvel::Error> copyErr;
  sha256Hasher sha;
  // Checked before any request is made, so a missing digest never leaves a ".part" file.
  if (!sha.ok()) return corvel::fail(digestUnavailable());
  progressReader progress{.name = corvel::utf8Path(destination.filename()),
                          .every = client.progressEvery,
                          .now = &client.now,
                          .to = client.reports.get()};

  corvel::http::Request req;
  req.url = url;
  req.timeout = client.timeout;
  req.maxBody = static_cast<std::size_t>(client.maxBytes);
  req.cancel = client.cancel;
  // Runs for each hop, so an https chain cannot drop to http partway.
  req.onRedirect = [](corvel::http::Request& next, const std::string& from, int) {
    return checkDownloadRedirect(from, next.url);
  };
  // Lowered to the announced length once the answer's headers are in.
  std::uint64_t limit = downloadLimit(declaredMB, -1, client.maxBytes);
  // Runs before any body byte. A non-200 status or an oversized announcement fails here, before
  // the folder or the ".part" file exists. A valid length becomes both the progress total and the
  // new limit: with declaredMB 10 the limit is 11,649,679 bytes, and a Content-Length of 5,000,000
  // lowers it to 5,000,000.
  req.onResponse = [&](int status, const corvel::http::Headers& headers) -> corvel::Status {
    if (status != 200) return corvel::fail(fmt::format("HTTP {}", status));
    if (auto it = headers.find("content-length"); it != headers.end()) {
      if (auto n = parseInt64(it->second); n && *n >= 0) {
        if (static_cast<std::uint64_t>(*n) > limit) {
          return corvel::fail(fmt::format("announced size of {} bytes is over the limit of {} bytes", *n, limit));
        }
        progress.total = *n;
        limit = static_cast<std::uint64_t>(*n);
      }
    }
    fs::path folder = destination.parent_path();
    if (!folder.empty() && folder != ".") {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return corvel::fail(corvel::pathError("mkdir", folder, ec.value()));
    }
    auto file = platform::openFile::createNoFollow(part);
    if (!file) return corvel::propagate(file);
    // out is set only here, so a set out means the ".part" file exists.
    out = std::move(*file);
    return corvel::ok();
  };
  req.onBody = [&](std::string_view chunk) {
    // Written as a subtraction so it cannot overflow, since done never passes limit. With limit
    // 100, done 90 and a 20-byte chunk, 20 > 10 and the download stops.
    if (chunk.size() > limit - static_cast<std::uint64_t>(progress.done)) {
      copyErr = corvel::Error(fmt::format("download is larger than its limit of {} bytes", limit));
      return false;
    }
    if (auto st = out->writeAll(chunk); !st) {
      copyErr = st.error();
      return false;
    }
    sha.update(chunk);
    progress.read(chunk.size());
    return true;
  };

  auto res = corvel::http::send(std::move(req));
  if (!res) {
    // The ".part" file exists, so it is removed and the byte report cleared. copyErr, when onBody
    // set it, names the real reason the body was cut off.
    if (out) {  // the body failed midway
      out.reset();
      std::error_code ec;
      fs::remove(part, ec);
      reportAssetBytes(client.reports.get(), "", 0, 0);
      return corvel::fail(copyErr ? *copyErr : res.error());
    }
    // Failed before the file was created (status, size, folder or transport), so there is nothing
    // to clean up.
    return corvel::fail(res.error());
  }
  if (!out) return corvel::fail(fmt::format("HTTP {}", res->status));  // not reached: checked on the answer
  progress.end();

  // A failed close can mean lost data, so the ".part" file is discarded.
  if (auto st = out->close(); !st) {
    out.reset();
    std::error_code ec;
    fs::remove(part, ec);
    return st;
  }
  out.reset();

  std::string digest = sha.hex();
  // A mismatch removes only the ".part" file, so a previous copy at the destination stays
  // untouched.
  if (!expected.empty() && !corvel::equalFoldASCII(digest, expected)) {
    std::error_code ec;
    fs::remove(part, ec);
    return corvel::fail(fmt::format("checksum mismatch: got {}, want {}", digest, expected));
  }
  std::error_code ec;
  // std::filesystem::rename replaces an existing destination file.
  fs::rename(part, destination, ec);
  if (ec) {
    return corvel::fail(fmt::format("rename {} {}: {}", corvel::utf8Path(part), corvel::utf8Path(destination),
                                    corvel::errnoText(ec.value())));
  }
  // A failed stamp is ignored; assetOK will hash the file again on its next check.
  if (!expected.empty()) (void)writeAssetStamp(destination, digest);
  return corvel::ok();
}

}  // namespace

// With declaredMB 10: ceiling = 11 MiB = 11,534,336, 1 % = 115,343 > 64 KiB, so the limit is
// 11,649,679. With declaredMB 1: ceiling = 2,097,152, and the 65,536 margin wins, giving
// 2,162,688. Clamping mb at 2^30 keeps (mb + 1) × 2^20 far from overflow.
std::uint64_t downloadLimit(int64_t declaredMB, int64_t contentLength, std::uint64_t cap) {
  std::uint64_t limit = cap;
  if (declaredMB > 0) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    constexpr std::uint64_t kMinMargin = std::uint64_t{64} << 10;
    // Past a size no download comes near, the cap decides anyway.
    const std::uint64_t mb = std::min<std::uint64_t>(static_cast<std::uint64_t>(declaredMB), std::uint64_t{1} << 30);
    const std::uint64_t ceiling = (mb + 1) * kMiB;
    limit = std::min(limit, ceiling + std::max(ceiling / 100, kMinMargin));
  }
  if (contentLength >= 0) limit = std::min(limit, static_cast<std::uint64_t>(contentLength));
  return limit;
}

const std::vector<assetSpec>& defaultAssets() {
  // Rows with an empty URL and digest are fetched only where the catalog supplies them.
  static const std::vector<assetSpec> list{
      {"detector.onnx", "", ""},
      {"PP-OCRv6_det_small.onnx", "", ""},
      {"PP-OCRv6_rec_medium.onnx", "", ""},
      {"ch_ppocr_mobile_v2.0_cls_mobile.onnx", "", ""},
      {"ppu/PP-OCRv6_small_det.ort", "", ""},
      {"ppu/PP-OCRv6_small_rec.ort", "", ""},
      {"ppu/ppocrv6_dict.txt", "", ""},
      {"wasm/ort-wasm-simd-threaded.jsep.wasm", fmt::format("{}ort-wasm-simd-threaded.jsep.wasm", kWebRuntime),
       "78feeeb3d08f6bcee94d938ed322f69073bb8076b5f9d34697a574ffba8deb48"},
      {"wasm/ort-wasm-simd-threaded.jsep.mjs", fmt::format("{}ort-wasm-simd-threaded.jsep.mjs", kWebRuntime),
       "3ee381d20a80f51a788a1c4a5872f6f1d047538dd4342f4af00062de5f9ea4c6"},
      {"wasm/ort-wasm-simd-threaded.wasm", fmt::format("{}ort-wasm-simd-threaded.wasm", kWebRuntime),
       "d1ab1b94b16a65b29d710d0b587b29e7bed336827577623913479b8afe8113e6"},
      {"wasm/ort-wasm-simd-threaded.mjs", fmt::format("{}ort-wasm-simd-threaded.mjs", kWebRuntime),
       "0a1e718d99c41b22c21f2520ff4f9e883a6b5533856e398d21816ee8eb8185d3"},
  };
  return list;
}

// Both report helpers let callers pass a null pointer or hooks left empty.
void reportAssetProgress(const downloadReports* to, int done, int total, const std::string& name) {
  if (to != nullptr && to->steps) to->steps(done, total, name);
}

void reportAssetBytes(const downloadReports* to, const std::string& name, int64_t done, int64_t total) {
  if (to != nullptr && to->bytes) to->bytes(name, done, total);
}

assetLogFn programLog() {
  return [](std::string_view line) { corvel::log::line(line); };
}

// "https" to "http" is refused, "http" to "https" passes, and a "file" or schemeless target is
// refused.
corvel::Status checkDownloadRedirect(std::string_view fromUrl, std::string_view toUrl) {
  std::string to = schemeOf(toUrl);
  if (to != "http" && to != "https") {
    return corvel::fail(fmt::format("redirect to scheme {} refused", corvel::goQuote(to)));
  }
  if (schemeOf(fromUrl) == "https" && to == "http") return corvel::fail("redirect from https to http refused");
  return corvel::ok();
}

corvel::Status downloadFile(const downloadClient& client, const std::string& url, const fs::path& destination,
                            std::string_view expected, int64_t declaredMB) {
  // The lock covers the whole transfer. A second caller for the same path waits and then downloads
  // again; downloadUnlessPlaced is the variant that skips that repeat.
  destinationLocks::guard held(destination);
  return downloadLocked(client, url, destination, expected, declaredMB);
}

corvel::Status downloadUnlessPlaced(const downloadClient& client, const std::string& url, const fs::path& destination,
                                    std::string_view expected, int64_t declaredMB,
                                    const std::optional<fileFacts>& seen) {
  destinationLocks::guard held(destination);
  // Another download of this file (an engine load, the prefetch) may have
  // put it in place while this one waited for the lock.
  if (lookUp(destination) != seen && assetOK(destination, expected)) return corvel::ok();
  return downloadLocked(client, url, destination, expected, declaredMB);
}

corvel::Result<std::string> hashFile(const fs::path& path) {
  // errno is cleared so that a failed open reports its own cause, with ENOENT when the stream left
  // none.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return corvel::fail(corvel::pathError("open", path, errno != 0 ? errno : ENOENT));
  sha256Hasher sha;
  if (!sha.ok()) return corvel::fail(digestUnavailable());
  std::vector<char> buf(1 << 20);
  for (;;) {
    errno = 0;
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    sha.update(std::string_view(buf.data(), n));
    // A short read ends the loop; bad() separates a read error from end of file. An empty file
    // gives the digest of no bytes.
    if (n < buf.size()) {
      if (in.bad()) return corvel::fail(corvel::pathError("read", path, errno != 0 ? errno : EIO));
      break;
    }
  }
  return sha.hex();
}

namespace {

// The stamp beside an asset: its name with ".sha256" added.
fs::path stampPath(const fs::path& asset) {
  // "a.onnx" gives "a.onnx.sha256".
  fs::path stamp = asset;
  stamp += ".sha256";
  return stamp;
}

}  // namespace

corvel::Status writeAssetStamp(const fs::path& path, std::string_view digest) {
  // The facts are read after the file is in place, so the stamp matches what assetOK will later
  // see.
  auto facts = lookUp(path);
  if (!facts) {
    std::error_code ec;
    (void)fs::status(path, ec);
    // When lookUp fails, status is run again to recover an error code. If status succeeds (the
    // path exists but is not a regular file), EINVAL is reported.
    return corvel::fail(corvel::pathError("stat", path, ec ? ec.value() : EINVAL));
  }
  std::string text = fmt::format("{}\n{}\n{}\n", digest, facts->size, facts->mtimeNs);
  return corvel::writeFileAtomic(stampPath(path), text, 0644);
}

// Reads at most 4096 bytes and splits on whitespace. Anything other than exactly three fields with
// two integers gives the default stamp, which has valid false.
assetStamp readAssetStamp(const fs::path& path) {
  auto text = corvel::readFile(stampPath(path), 4096);
  if (!text) return {};
  std::vector<std::string_view> fields;
  std::string_view s = *text;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  if (fields.size() != 3) return {};
  auto size = parseInt64(fields[1]);
  auto mtime = parseInt64(fields[2]);
  if (!size || !mtime) return {};
  return assetStamp{std::string(fields[0]), *size, *mtime, true};
}

bool assetOK(const fs::path& path, std::string_view expected) {
  auto facts = lookUp(path);
  if (!facts || facts->size == 0) return false;
  if (expected.empty()) return true;
  // The stamp's digest is compared without hashing the file; its size and mtime must equal the
  // current facts exactly.
  assetStamp stamp = readAssetStamp(path);
  if (stamp.valid && corvel::equalFoldASCII(stamp.digest, expected) && stamp.size == facts->size &&
      stamp.mtimeNs == facts->mtimeNs) {
    return true;
  }
  // Reached when there is no stamp or it is stale. A match rewrites the stamp so the next check
  // skips hashing.
  auto digest = hashFile(path);
  if (!digest) return true;  // present but unreadable: not fetched again
  if (!corvel::equalFoldASCII(*digest, expected)) return false;
  (void)writeAssetStamp(path, *digest);
  return true;
}

bool AssetsPresent(const fs::path& modelsDir) {
  // A path that safeJoin rejects counts as missing.
  for (const auto& a : effectiveTaskAssets("ocr", defaultAssets())) {
    auto path = corvel::safeJoin(modelsDir, a.rel);
    if (!path || !present(*path)) return false;
  }
  return true;
}

corvel::Status ensureAssetList(const fs::path& modelsDir, const std::vector<assetSpec>& assets, const assetLogFn& log,
                               const assetProgressFn& progress, const downloadClient& client) {
  auto logLine = [&](std::string line) {
    if (log) log(line);
  };
  auto step = [&](int done, int total, const std::string& name) {
    if (progress) progress(done, total, name);
  };
  // A failed batch shows no download any more: the byte reports went to the
  // client's reports, so those are told as well as the caller.
  auto clearProgress = [&] {
    step(0, 0, "");
    reportAssetProgress(client.reports.get(), 0, 0, "");
  };

  struct missingAsset {
    const assetSpec* spec;
    fs::path path;
    std::optional<fileFacts> seen;  // the file as the first check found it
  };
  std::vector<missingAsset> missing;
  // The first pass checks every asset before downloading anything, so n counts only the files that
  // will actually be fetched.
  for (const auto& a : assets) {
    auto path = corvel::safeJoin(modelsDir, a.rel);
    // Fails the whole batch before any step is reported, even if earlier assets were fine.
    if (!path) return corvel::fail(corvel::Error::wrap(fmt::format("ocr: download {}", a.rel), path.error()));
    if (assetOK(*path, a.sha256)) continue;
    if (a.url.empty()) {
      logLine(fmt::format("ocr: {} missing and has no download URL in the model catalog", a.rel));
      continue;
    }
    // The facts recorded here let downloadUnlessPlaced notice a copy placed by another download
    // after this check.
    missing.push_back({&a, *path, lookUp(*path)});
  }
  if (missing.empty()) {
    logLine(fmt::format("ocr: model bundle already present in {}", corvel::utf8Path(modelsDir)));
    // Nothing was shown, so nothing is cleared: another road's download in
    // progress (the prefetch's, a loader's) keeps its report.
    return corvel::ok();
  }

  const int n = static_cast<int>(missing.size());
  for (int i = 0; i < n; ++i) {
    const auto& m = missing[static_cast<std::size_t>(i)];
    std::error_code ec;
    fs::path folder = m.path.parent_path();
    // The folder is made before the step report, so a mkdir failure clears a report that never
    // advanced.
    fs::create_directories(folder, ec);
    if (ec) {
      clearProgress();
      return corvel::fail(corvel::pathError("mkdir", folder, ec.value()));
    }
    // With three missing files the steps are (0,3,a), (1,3,b), (2,3,c), then (3,3,"").
    step(i, n, m.spec->rel);
    logLine(fmt::format("ocr: bootstrapping asset {} ({}/{})", m.spec->rel, i + 1, n));

    auto st = downloadUnlessPlaced(client, m.spec->url, m.path, m.spec->sha256, m.spec->sizeMB, m.seen);
    if (!st) {
      clearProgress();
      return corvel::fail(corvel::Error::wrap(fmt::format("ocr: download {}", m.spec->rel), st.error()));
    }
  }
  step(n, n, "");
  logLine(fmt::format("ocr: bootstrapped {} asset(s) into {}", n, corvel::utf8Path(modelsDir)));
  return corvel::ok();
}

corvel::Status EnsureAssetsProgress(const fs::path& modelsDir, const assetLogFn& log, const assetProgressFn& progress,
                                    const downloadClient& client) {
  // A refused catalog row fails before any file is checked, and both report channels are cleared.
  if (auto st = requiredRoles("ocr"); !st) {
    if (progress) progress(0, 0, "");
    reportAssetProgress(client.reports.get(), 0, 0, "");
    return corvel::fail(corvel::Error::wrap("ocr", st.error()));
  }
  return ensureAssetList(modelsDir, effectiveTaskAssets("ocr", defaultAssets()), log, progress, client);
}

corvel::Status EnsureAssets(const fs::path& modelsDir, const assetLogFn& log, const downloadClient& client) {
  // A null progress hook turns off step reports; byte reports still reach client.reports.
  return EnsureAssetsProgress(modelsDir, log, nullptr, client);
}

std::vector<std::string> RemoveStaleDownloads(const fs::path& modelsDir, const assetLogFn& log) {
  std::vector<fs::path> parts;
  // Paths are gathered first and removed afterwards, so nothing is deleted while the folder is
  // being walked.
  corvel::forEachRegularFile(modelsDir, [&](const fs::directory_entry& e) {
    if (corvel::utf8Path(e.path().filename()).ends_with(".part")) parts.push_back(e.path());
  });
  // Sorted so that the log lines and the returned list come out in a stable order.
  std::sort(parts.begin(), parts.end());
  std::vector<std::string> removed;
  for (const fs::path& p : parts) {
    std::error_code rmEc;
    // A file that is already gone or cannot be removed is skipped silently and not listed.
    if (!fs::remove(p, rmEc) || rmEc) continue;
    // generic_string gives forward slashes on every platform.
    std::string rel = p.lexically_relative(modelsDir).generic_string();
    if (log) log(fmt::format("models: removed the unfinished download {}", rel));
    removed.push_back(std::move(rel));
  }
  return removed;
}

}  // namespace ocr

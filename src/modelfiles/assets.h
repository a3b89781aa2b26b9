// Model files: the verified download of one file, the SHA-256 stamps that let
// a verified file be trusted without hashing it again, the progress reports,
// and the default OCR model bundle with its presence test and downloader.
//
// A download goes to "<destination>.part", hashed while it is written, and is
// moved into place only when whole and (with an expected digest) matching.
// A verified file gets a stamp "<file>.sha256" holding its digest, size and
// modification time; while size and time are unchanged the stamp is trusted,
// otherwise the file is hashed again.
//
// Two downloads of one destination in this process never interleave: each
// holds a lock of its own for that destination while it runs. Downloads hold
// no other lock of the program (no engine lock, no node-state lock); the
// progress hooks are called from the downloading thread, with only that
// destination lock held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "modelfiles/catalog.h"
#include "platform/digest.h"

namespace corvel::http {
class CancelToken;
}


namespace ocr {

// The built-in asset list of the "ocr" task, in bundle order. Only the
// browser runtime files have a download location and digest built in (the
// published files of the onnxruntime-web 1.27.0 package); every other file
// is fetched only where the catalog names a location for it.
const std::vector<assetSpec>& defaultAssets();

// Progress hooks. The step hook gets (file i about to be fetched, of n, its
// path), or (n, n, "") when fetching has ended; the byte hook gets (file name,
// bytes so far, announced length or -1), or ("", 0, 0) to clear the report.
using assetProgressFn = std::function<void(int done, int total, const std::string& name)>;
using assetBytesFn = std::function<void(const std::string& name, int64_t done, int64_t total)>;

// Where download reports go: the step hook and the byte hook, either of
// which may be empty. Start-up makes one (the node state's model download
// report) and hands it to every road that fetches model files; a download
// whose client has none drops its reports.
struct downloadReports {
  assetProgressFn steps;
  assetBytesFn bytes;
};
// Sends one report to `to`; dropped when `to` is null or has no such hook.
void reportAssetProgress(const downloadReports* to, int done, int total, const std::string& name);
void reportAssetBytes(const downloadReports* to, const std::string& name, int64_t done, int64_t total);

// One log line per call; an empty function logs nothing.
using assetLogFn = std::function<void(std::string_view line)>;
// Writes to the program log.
assetLogFn programLog();

// How downloads are made.
struct downloadClient {
  // The whole exchange of one file: connection, headers and body.
  std::chrono::milliseconds timeout{std::chrono::minutes(15)};
  // Byte progress is reported at most this often, plus once at the end.
  std::chrono::milliseconds progressEvery{250};
  // Bodies larger than this fail.
  std::uint64_t maxBytes = std::uint64_t{1} << 40;
  // The clock of the progress reports; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  const corvel::http::CancelToken* cancel = nullptr;
  // Where the byte reports (and a download step's step reports) go; null:
  // nowhere.
  std::shared_ptr<const downloadReports> reports;
};

// Whether a redirect hop from `fromUrl` to `toUrl` may be followed: only to
// http or https, and never from https down to http.
corvel::Status checkDownloadRedirect(std::string_view fromUrl, std::string_view toUrl);

// The most bytes one download may bring, from what is known of its size:
// the catalog's size in whole megabytes (`declaredMB`, 0 or less: not known),
// read as up to one MiB more than it says (it may be rounded down) plus a
// margin of 1 % or 64 KiB, whichever is larger; the announced Content-Length
// (`contentLength`, negative: not announced), exact; and `cap`. The smallest
// of those that are known.
std::uint64_t downloadLimit(int64_t declaredMB, int64_t contentLength, std::uint64_t cap);

// One verified download of `url` to `destination` through destination +
// ".part". An answer other than 200 gives "HTTP <status>"; a digest that
// differs from `expected` (any letter case; empty: not checked) gives
// "checksum mismatch: got <digest>, want <expected>" and leaves the old file
// in place; transport failures come back as the client gives them. A body
// that fails midway removes the ".part" file and clears the byte report.
// With an expected digest the file is stamped once it is in place. The body
// is bounded by downloadLimit(declaredMB, Content-Length, client.maxBytes): an
// announced length over the bound fails before anything is written, a body
// that runs past it stops the download with an error and removes the ".part".
corvel::Status downloadFile(const downloadClient& client, const std::string& url,
                            const std::filesystem::path& destination, std::string_view expected,
                            int64_t declaredMB = 0);

// Size and modification time (nanoseconds since 1970) of a regular file.
struct fileFacts {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const fileFacts&) const = default;
};
// The facts of the regular file at `p`; nothing when there is none.
std::optional<fileFacts> lookUp(const std::filesystem::path& p);

// downloadFile, unless another download put a good copy in place while this
// one waited for the file's lock: the file is no longer as `seen` (what the
// caller's first look found) and passes assetOK.
corvel::Status downloadUnlessPlaced(const downloadClient& client, const std::string& url,
                                    const std::filesystem::path& destination, std::string_view expected,
                                    int64_t declaredMB, const std::optional<fileFacts>& seen);

// Removes the ".part" files that downloads cut off by the end of an earlier
// process left in `modelsDir` and its subfolders (links are not followed),
// logging each ("models: removed the unfinished download <path>"). Start-up
// calls it before any download starts. Returns the removed paths relative to
// the folder.
std::vector<std::string> RemoveStaleDownloads(const std::filesystem::path& modelsDir, const assetLogFn& log);

// SHA-256 over a stream of bytes (the platform's own library).
using sha256Hasher = platform::sha256Hasher;

// Whether the file is present (size above 0) and, when `expected` is not
// empty, matches it: by a stamp that agrees with the file's size and time,
// else by hashing it (and stamping it when it matches). A file that cannot be
// read counts as valid.
bool assetOK(const std::filesystem::path& path, std::string_view expected);

// The stamp beside `path`: "<digest>\n<size>\n<mtime ns>\n", mode 0644.
corvel::Status writeAssetStamp(const std::filesystem::path& path, std::string_view digest);
struct assetStamp {
  std::string digest;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool valid = false;
};
assetStamp readAssetStamp(const std::filesystem::path& path);

// The lower-case hexadecimal SHA-256 of a file's content.
corvel::Result<std::string> hashFile(const std::filesystem::path& path);

// Every file of the effective "ocr" list exists with a size above 0 (no
// digest check).
bool AssetsPresent(const std::filesystem::path& modelsDir);

// Makes every file of the effective "ocr" list present and verified. Files
// without a download location are logged and skipped, not an error. Errors:
// "ocr: download <file>: <cause>"; the files fetched before a failure stay.
// A catalog row for one of the task's roles whose file was refused fails it
// at once ("ocr: model catalog: ..."), so the engine never opens another file
// in its place. Every failure clears the download report (step report (0, 0,
// "") through `progress` and client.reports), so that no stalled download is
// shown; the error is the caller's to report. Byte reports go to
// client.reports.
corvel::Status EnsureAssetsProgress(const std::filesystem::path& modelsDir, const assetLogFn& log,
                                    const assetProgressFn& progress, const downloadClient& client = {});
// The same without step reports.
corvel::Status EnsureAssets(const std::filesystem::path& modelsDir, const assetLogFn& log,
                            const downloadClient& client = {});

// EnsureAssetsProgress over a given list instead of the effective "ocr" one.
corvel::Status ensureAssetList(const std::filesystem::path& modelsDir, const std::vector<assetSpec>& assets,
                               const assetLogFn& log, const assetProgressFn& progress,
                               const downloadClient& client = {});

}  // namespace ocr

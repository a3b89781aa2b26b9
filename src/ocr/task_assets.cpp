/*
 * Checks and fetches the model files of a task, and opens model sessions from the models folder.
 * ensureTaskAssets works in two passes. The first pass decides which files need fetching and
 * downloads nothing, so a path that cannot be joined fails before any bytes move. The second pass
 * downloads the queued files in order and reports progress around each one. strictTaskDownload and
 * clientWithTimeout build the two settings objects that ensureTaskAssets takes. openModelIn and
 * openEmbeddingModel join a file name under the models folder before opening it as a session.
 */
#include "ocr/task_assets.h"

#include <fmt/format.h>

#include <system_error>

#include "common/files.h"

namespace ocr {

namespace fs = std::filesystem;

// Only checks existence, regular-file type and a size above 0, not the hash. A path that safeJoin
// refuses, or any stat error, counts as absent, and a task with no effective assets counts as
// present.
bool taskAssetsPresent(std::string_view task, const std::vector<assetSpec>& builtin, const fs::path& modelsDir) {
  for (const auto& a : effectiveTaskAssets(task, builtin)) {
    auto path = corvel::safeJoin(modelsDir, a.rel);
    if (!path) return false;
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) return false;
    auto size = fs::file_size(*path, ec);
    if (ec || size == 0) return false;
  }
  return true;
}

// Progress is reported as i of n before each download. It ends with n of n when all downloads
// succeed or one fails. The missing-URL error returns without that final report.
corvel::Status ensureTaskAssets(const fs::path& modelsDir, const std::vector<assetSpec>& builtin,
                                const taskDownload& how, const assetLogFn& log, const downloadClient& client) {
  // An empty log function silences every line.
  auto logLine = [&](const std::string& line) {
    if (log) log(line);
  };
  struct wanted {
    assetSpec spec;
    fs::path path;
    std::optional<fileFacts> seen;  // the file as the first check found it
  };
  std::vector<wanted> fetch;
  for (const auto& a : effectiveTaskAssets(how.task, builtin)) {
    auto path = corvel::safeJoin(modelsDir, a.rel);
    if (!path) return corvel::fail(corvel::Error::wrap(fmt::format("{} {}", how.failPrefix, a.rel), path.error()));
    // A file already matching its sha256 is neither logged nor fetched.
    if (assetOK(*path, a.sha256)) continue;
    // With skipMissingURL, a file without a URL is only logged and left out. Otherwise it stays
    // queued, and the second pass fails when it reaches it, after any earlier files have been
    // downloaded.
    if (a.url.empty() && how.skipMissingURL) {
      if (how.missingLine) logLine(how.missingLine(a));
      continue;
    }
    // lookUp records the file as this pass found it, and downloadUnlessPlaced later receives that
    // record with the download.
    fetch.push_back({a, *path, lookUp(*path)});
  }
  if (fetch.empty()) return corvel::ok();

  // Progress counts are ints: with n = 3, the file at i = 1 is reported as the second download.
  const int n = static_cast<int>(fetch.size());
  for (int i = 0; i < n; ++i) {
    const auto& w = fetch[static_cast<std::size_t>(i)];
    if (w.spec.url.empty()) return corvel::fail(how.missingError(w.spec));
    if (how.downloadingLine) logLine(how.downloadingLine(w.spec));
    reportAssetProgress(i, n, w.spec.rel);
    std::error_code ec;
    // Parent folders of a nested rel path are made first. A failure becomes a mkdir path error
    // carrying the error value, and no download is attempted.
    fs::create_directories(w.path.parent_path(), ec);
    corvel::Status st;
    if (ec) {
      st = corvel::fail(corvel::pathError("mkdir", w.path.parent_path(), ec.value()));
    } else {
      st = downloadUnlessPlaced(client, w.spec.url, w.path, w.spec.sha256, 0, w.seen);
    }
    if (!st) {
      // Progress is closed before the error returns, so the reports do not stay on a half-done
      // file.
      reportAssetProgress(n, n, "");
      return corvel::fail(corvel::Error::wrap(fmt::format("{} {}", how.failPrefix, w.spec.rel), st.error()));
    }
  }
  reportAssetProgress(n, n, "");
  return corvel::ok();
}

// Builds a plan that refuses missing URLs: such a file makes ensureTaskAssets fail with an error
// naming what, the file and the models folder. The log-line hooks are not set here.
taskDownload strictTaskDownload(std::string_view task, std::string_view failPrefix, std::string_view what,
                                const fs::path& modelsDir) {
  taskDownload how;
  how.task = task;
  how.failPrefix = failPrefix;
  how.skipMissingURL = false;
  // The lambda keeps its own copies of what and the folder text, because the string_view and the
  // path need not outlive the plan.
  how.missingError = [what = std::string(what), folder = corvel::utf8Path(modelsDir)](const assetSpec& a) {
    return corvel::Error(
        fmt::format("{} {} not installed in {} (no download URL set in the model catalog)", what, a.rel, folder));
  };
  return how;
}

// Only the time-out is set; every other field keeps its default.
downloadClient clientWithTimeout(std::chrono::seconds timeout) {
  downloadClient c;
  c.timeout = timeout;
  return c;
}

}  // namespace ocr

namespace ocr {

// The file name is joined under modelsDir by safeJoin, and a refused join returns its error
// without opening anything.
corvel::Result<std::unique_ptr<ortSession>> openModelIn(const ortRuntime& rt, const fs::path& modelsDir,
                                                        std::string_view file, const OrtSessionOptions* options,
                                                        std::vector<std::string> inputs,
                                                        std::vector<std::string> outputs,
                                                        platform::threadPriority threads) {
  auto path = corvel::safeJoin(modelsDir, file);
  if (!path) return corvel::propagate(path);
  return ortSession::open(rt, *path, options, std::move(inputs), std::move(outputs), threads);
}

// Session options are capped by the config's big-arena size, and the model opens from the config's
// models folder at its run priority. An open failure is wrapped with failPrefix, while an options
// failure is passed on unwrapped.
corvel::Result<std::unique_ptr<ortSession>> openEmbeddingModel(const ortRuntime& rt, const Config& cfg,
                                                               std::string_view file, std::vector<std::string> inputs,
                                                               std::vector<std::string> outputs,
                                                               std::string_view failPrefix) {
  auto options = cfg.sessionOptionsLimit(cfg.bigArenaMB());
  if (!options) return corvel::propagate(options);
  auto s = openModelIn(rt, corvel::pathFromUtf8(cfg.ModelsDir), file, options->get(), std::move(inputs),
                       std::move(outputs), cfg.RunPriority);
  if (!s) return corvel::fail(corvel::Error::wrap(failPrefix, s.error()));
  return s;
}

}  // namespace ocr

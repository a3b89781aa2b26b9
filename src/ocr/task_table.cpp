/*
 * Holds the fixed table of tasks and the lookups over it. Each row pairs a task's file list with
 * its presence check, its fetch step and its loaded-set flag. The fetch wrappers hand each task's
 * own download client the caller's cancel token and progress reports, then call that task's ensure
 * function with the program log.
 */
#include "ocr/task_table.h"

#include <algorithm>
#include <iterator>

#include "modelfiles/assets.h"
#include "ocr/embed_image.h"
#include "ocr/embed_text.h"
#include "ocr/engine.h"
#include "ocr/outline.h"

namespace ocr {

namespace fs = std::filesystem;

namespace {

// Each task keeps its own download time-out; the cancellation and the
// reports are the caller's.
downloadClient callers(downloadClient c, const corvel::http::CancelToken* cancel,
                       std::shared_ptr<const downloadReports> downloads) {
  // Only cancel and reports are replaced, so the time-out and any other settings from the task's
  // own client factory survive.
  c.cancel = cancel;
  c.reports = std::move(downloads);
  return c;
}

corvel::Status fetchOCR(const fs::path& modelsDir, const corvel::http::CancelToken* cancel,
                        std::shared_ptr<const downloadReports> downloads) {
  // Fetched without step reports, but its bytes went to the reports: end the
  // download they showed (a failure ends it already).
  const downloadReports* to = downloads.get();
  // The raw pointer is taken before downloads is moved into the client, so the closing report
  // below can still reach the same reports. Unlike the other tasks, this one starts from a
  // default-constructed client.
  corvel::Status st = EnsureAssets(modelsDir, programLog(), callers({}, cancel, std::move(downloads)));
  // A report of 0 of 0 with no name closes the download the reports were showing.
  if (st) reportAssetProgress(to, 0, 0, "");
  return st;
}

corvel::Status fetchOutline(const fs::path& modelsDir, const corvel::http::CancelToken* cancel,
                            std::shared_ptr<const downloadReports> downloads) {
  // The task's own client, with its time-out, receives the caller's cancel token and reports.
  return EnsureSAMAssets(modelsDir, programLog(), callers(samDownloadClient(), cancel, std::move(downloads)));
}

corvel::Status fetchEmbed(const fs::path& modelsDir, const corvel::http::CancelToken* cancel,
                          std::shared_ptr<const downloadReports> downloads) {
  return EnsureEmbedAssets(modelsDir, programLog(), callers(embedDownloadClient(), cancel, std::move(downloads)));
}

corvel::Status fetchEmbedText(const fs::path& modelsDir, const corvel::http::CancelToken* cancel,
                              std::shared_ptr<const downloadReports> downloads) {
  return EnsureEmbedTextAssets(modelsDir, programLog(),
                               callers(embedTextDownloadClient(), cancel, std::move(downloads)));
}

// clang-format off
constexpr taskRow kTasks[] = {
  // files                 present                 fetch           loaded
    {filesOf("ocr"),        AssetsPresent,          fetchOCR,       nullptr},
    {filesOf("outline"),    SAMAssetsPresent,       fetchOutline,   &loadedSets::outline},
    {filesOf("embed"),      EmbedAssetsPresent,     fetchEmbed,     &loadedSets::embed},
    {filesOf("embed_text"), EmbedTextAssetsPresent, fetchEmbedText, &loadedSets::embedText},
};
// clang-format on

}  // namespace

// The span covers the four rows in table order.
std::span<const taskRow> taskTable() { return kTasks; }

// A linear search comparing names exactly. A miss gives null, and with duplicate names the first
// row wins.
const taskRow* findTask(std::string_view name) {
  auto it = std::find_if(std::begin(kTasks), std::end(kTasks), [&](const taskRow& t) { return t.name == name; });
  return it == std::end(kTasks) ? nullptr : &*it;
}

// One name gets no separator, and an empty table would give an empty string.
std::string taskNamesText() {
  std::string out;
  const std::size_t n = std::size(kTasks);
  for (std::size_t i = 0; i < n; ++i) {
    // i + 1 == n marks the last name: with n = 4, i = 3 gets " and " while i = 1 and i = 2 get ",
    // ".
    if (i > 0) out += i + 1 == n ? " and " : ", ";
    out += kTasks[i].name;
  }
  return out;
}

}  // namespace ocr

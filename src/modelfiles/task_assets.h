// The model files of the lazily loaded tasks ("outline", "embed",
// "embed_text"): the presence test and the download step they share.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "modelfiles/assets.h"
#include "modelfiles/catalog.h"

namespace ocr {

// Every file of the task's effective asset list exists in `modelsDir` with a
// size above 0; no digest is compared.
bool taskAssetsPresent(std::string_view task, const std::vector<assetSpec>& builtin,
                       const std::filesystem::path& modelsDir);

// How one task's download step reads.
struct taskDownload {
  std::string_view task;  // for the effective asset list
  // "<failPrefix> <rel>: <cause>" when a download fails.
  std::string_view failPrefix;
  // A file without a download location: with skipMissingURL it is logged
  // through `log` (the line from missingLine) and passed over while the
  // list is collected; otherwise the step fails with missingError when it
  // reaches that file, without the closing progress report.
  bool skipMissingURL = false;
  std::function<std::string(const assetSpec&)> missingLine;
  std::function<corvel::Error(const assetSpec&)> missingError;
  // Logged before each download, when set.
  std::function<std::string(const assetSpec&)> downloadingLine;
};

// The download step of a task whose every file needs a location: a file
// without one fails with "<what> <file> not installed in <modelsDir> (no
// download URL set in the model catalog)". `task` and `failPrefix` must
// outlive the result (literals).
taskDownload strictTaskDownload(std::string_view task, std::string_view failPrefix, std::string_view what,
                                const std::filesystem::path& modelsDir);

// Downloads the files of the task's effective list that are missing or fail
// verification, one client for all, with step reports to client.reports:
// (i, N, file) before each file and (N, N, "") at the end or after a failed
// download. Nothing to
// fetch: success and no report. Two downloads of one file never write its
// ".part" at once (the per-file lock of downloadFile), and one that waited
// for another to put the file in place does not fetch it again.
corvel::Status ensureTaskAssets(const std::filesystem::path& modelsDir, const std::vector<assetSpec>& builtin,
                                const taskDownload& how, const assetLogFn& log, const downloadClient& client);

// A download client whose whole-request time-out is `timeout`.
downloadClient clientWithTimeout(std::chrono::seconds timeout);

}  // namespace ocr

// The model catalog: which model files each task uses, where each comes from
// and which digest it must have.
//
// The server sends the catalog with every heartbeat answer and the agent loop
// installs it whole with SetCatalog. Until rows arrive, and for every task the
// catalog has no rows for, the built-in lists apply: the built-in asset lists
// for downloading (effectiveTaskAssets), and builtinRows for the status
// document's model list, task file lists and a file's task.
//
// Lock order: the catalog's read-write lock is taken last; nothing else is
// taken while it is held (every lookup only copies under it). One operation
// that looks twice may see two versions of the catalog; each look is
// consistent in itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvel::json {
class Writer;
}

namespace ocr {

// One catalog row, as the heartbeat answer's model_specs carry it.
struct CatalogEntry {
  std::string Task;
  std::string Name;         // display name; kept, not used
  std::string File;         // relative to the models folder, forward slashes
  std::string URL;          // may be empty
  std::string SHA256;       // hexadecimal, any letter case; may be empty
  int64_t SizeMB = 0;       // bounds the download of the file (0: not given)
  std::string Role;         // "detector", "det", "rec", "cls", ...
  bool Deprecated = false;  // ignored by every lookup

  bool operator==(const CatalogEntry&) const = default;
};

// One downloadable model file.
struct assetSpec {
  std::string rel;     // path inside the models folder, forward slashes
  std::string url;     // may be empty: the file cannot be fetched
  std::string sha256;  // may be empty: the file is not verified
  // The size the catalog announces, in whole megabytes (0: none); a download
  // that runs past it (with a margin, see ocr::downloadLimit) is stopped.
  int64_t sizeMB = 0;

  bool operator==(const assetSpec&) const = default;
};

// A model-list row before its file is looked at.
struct row {
  std::string task;
  std::string file;
  std::string role;
  bool autoFetch = false;  // the program can fetch the file by itself

  bool operator==(const row&) const = default;
};

// One model file's status row of the status document.
struct ModelStatus {
  std::string Task;     // "task"
  std::string File;     // "file"
  int64_t SizeMB = 0;   // "size_mb": bytes / 1,048,576, rounded down; 0 when absent
  bool OnDisk = false;  // "on_disk": present with a size above 0
  bool Auto = false;    // "auto"
  std::string Role;     // "role", left out when empty

  bool operator==(const ModelStatus&) const = default;
  // The keys in order, inside an object the caller opened.
  void writeFields(corvel::json::Writer& w) const;
  void writeJson(corvel::json::Writer& w) const;
};

// The built-in model rows (no roles): the files of the task table, in order.
const std::vector<row>& builtinRows();

// Why a catalog row's file cannot be a model file, or nothing when it can.
// Refused: a path that is not safe to join under the models folder
// (corvel::safeJoin: absolute, drive letter, backslash, empty, "." or ".."
// segment, control character); the runtime library folder or the browser
// runtime folder (any letter case) or a path under either; a name that ends like native code or a script
// (platform::isNativeCodeName). Ordinary names ("+", blanks, non-ASCII
// letters) are kept. Native code reaches the node only through the runtime
// download, never as a "model".
std::optional<std::string> catalogFileRefusal(std::string_view file);
bool safeCatalogFile(std::string_view file);

// Replaces the catalog with a copy of `rows` in order. Rows whose File is
// refused (catalogFileRefusal) are kept aside, not installed: no lookup
// returns them, but they still count as rows of their task (their task does
// not fall back to its built-in list) and a refused row with a role makes
// requiredRoles fail. Each distinct refused row (task and file) is logged
// once per process.
void SetCatalog(const std::vector<CatalogEntry>& rows);

// The non-deprecated rows of `task` that SetCatalog refused, in catalog order.
std::vector<CatalogEntry> refusedFor(std::string_view task);

// An error when the catalog named, for `task`, a non-deprecated row with a
// role whose file was refused: the engine must not quietly open another file
// for that role. "model catalog: the "<role>" file "<file>" of task "<task>"
// is refused: <reason>".
corvel::Status requiredRoles(std::string_view task);

// The non-deprecated rows of `task` (exact match), in catalog order.
std::vector<CatalogEntry> catalogFor(std::string_view task);

// The File of the first row whose Role equals `role` exactly and whose File is
// not empty.
std::optional<std::string> FileForRole(const std::vector<CatalogEntry>& rows, std::string_view role);

// `a` when it is not empty, else `b`.
std::string pick(std::string_view a, std::string_view b);

// What to download and verify for `task`: the built-in list while the catalog
// has no rows for the task (refused rows count as rows); otherwise one asset
// per installed row, in order, whose empty URL and SHA256 are completed from
// the built-in entry of the same path (the later one when two share a path).
// Built-in entries that no row names are left out.
std::vector<assetSpec> effectiveTaskAssets(std::string_view task, const std::vector<assetSpec>& builtin);

// Removes the top-level ".onnx" and ".onnx.data" files of `modelsDir` that no
// task needs: kept are the files of every non-deprecated installed row, the
// built-in rows' files of every task without installed rows (that task still
// uses its built-in list), and every file in `inUse` (the files loaded engines
// hold, as paths under `modelsDir`). Returns the removed names in name order.
// An empty catalog removes nothing; subfolders and other files are never
// touched; files that cannot be removed are skipped silently.
std::vector<std::string> GCStaleModels(const std::filesystem::path& modelsDir,
                                       const std::vector<std::filesystem::path>& inUse = {});

// The status rows of the model files: for each task of the task table, the
// catalog rows of the task, or the built-in rows when it has none; each
// looked up in `modelsDir`.
std::vector<ModelStatus> ModelManifest(const std::filesystem::path& modelsDir);

// The model files of `task`: its catalog rows' files, else its built-in rows'.
std::vector<std::string> TaskFiles(std::string_view task);

// The task of the first non-deprecated catalog row naming `file` exactly,
// else of the first built-in row naming it, else "".
std::string TaskForFile(std::string_view file);

}  // namespace ocr

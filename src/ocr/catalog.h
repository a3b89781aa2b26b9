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

namespace corvel::json {
class Writer;
}

namespace ocr {

// One catalog row, as the heartbeat answer's model_specs carry it.
struct CatalogEntry {
  std::string Task;
  std::string Name;  // display name; kept, not used
  std::string File;  // relative to the models folder, forward slashes
  std::string URL;     // may be empty
  std::string SHA256;  // hexadecimal, any letter case; may be empty
  int64_t SizeMB = 0;  // kept, not used
  std::string Role;    // "detector", "det", "rec", "cls", ...
  bool Deprecated = false;  // ignored by every lookup

  bool operator==(const CatalogEntry&) const = default;
};

// One downloadable model file.
struct assetSpec {
  std::string rel;     // path inside the models folder, forward slashes
  std::string url;     // may be empty: the file cannot be fetched
  std::string sha256;  // may be empty: the file is not verified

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
  std::string Task;    // "task"
  std::string File;    // "file"
  int64_t SizeMB = 0;  // "size_mb": bytes / 1,048,576, rounded down; 0 when absent
  bool OnDisk = false;  // "on_disk": present with a size above 0
  bool Auto = false;    // "auto"
  std::string Role;     // "role", left out when empty

  bool operator==(const ModelStatus&) const = default;
  // The keys in order, inside an object the caller opened.
  void writeFields(corvel::json::Writer& w) const;
  void writeJson(corvel::json::Writer& w) const;
};

// The task names the catalog lists files for, in the status document's order.
inline constexpr std::string_view kModelTasks[] = {"ocr", "outline", "embed", "embed_text"};

// The built-in model rows (no roles), in table order.
const std::vector<row>& builtinRows();

// Whether a catalog file name is a safe relative path: not empty, not
// absolute, no drive letter or backslash, no empty, "." or ".." segment, and
// only ASCII letters, digits and "._-/".
bool safeCatalogFile(std::string_view file);

// Replaces the catalog with a copy of `rows` in order. Rows whose File is not
// safe (safeCatalogFile) are dropped and logged; the log line is written
// again only when the set of dropped rows changes.
void SetCatalog(const std::vector<CatalogEntry>& rows);

// The non-deprecated rows of `task` (exact match), in catalog order.
std::vector<CatalogEntry> catalogFor(std::string_view task);

// The File of the first row whose Role equals `role` exactly and whose File is
// not empty.
std::optional<std::string> FileForRole(const std::vector<CatalogEntry>& rows, std::string_view role);

// `a` when it is not empty, else `b`.
std::string pick(std::string_view a, std::string_view b);

// What to download and verify for `task`: the built-in list while the catalog
// has no rows for the task; otherwise one asset per catalog row, in order,
// whose empty URL and SHA256 are completed from the built-in entry of the same
// path (the later one when two share a path). Built-in entries that no row
// names are left out.
std::vector<assetSpec> effectiveTaskAssets(std::string_view task, const std::vector<assetSpec>& builtin);

// Removes the top-level ".onnx" and ".onnx.data" files of `modelsDir` that no
// non-deprecated catalog row names exactly; returns their names in name
// order. An empty catalog removes nothing; subfolders and other files are
// never touched; files that cannot be removed are skipped silently.
std::vector<std::string> GCStaleModels(const std::filesystem::path& modelsDir);

// The status rows of the model files: for each of kModelTasks in order, the
// catalog rows of the task, or the built-in rows when it has none; each
// looked up in `modelsDir`.
std::vector<ModelStatus> ModelManifest(const std::filesystem::path& modelsDir);

// The model files of `task`: its catalog rows' files, else its built-in rows'.
std::vector<std::string> TaskFiles(std::string_view task);

// The task of the first non-deprecated catalog row naming `file` exactly,
// else of the first built-in row naming it, else "".
std::string TaskForFile(std::string_view file);

}  // namespace ocr

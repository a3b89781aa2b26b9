/*
 * Keeps one process-wide model catalog behind a read-write lock and answers per-task lookups from
 * it, falling back to the built-in task table for any task without rows. SetCatalog screens each
 * incoming row with catalogFileRefusal, installs the accepted rows, sets the refused ones aside,
 * and logs each new refusal after the lock is released. Every lookup copies what it needs while
 * holding a shared lock, so no caller keeps a reference into the store. GCStaleModels,
 * ModelManifest, TaskFiles and TaskForFile combine the installed rows with builtinRows to decide
 * which files a task uses, which to report and which may be deleted.
 */
#include "modelfiles/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "common/files.h"
#include "common/gotext.h"
#include "common/json.h"
#include "common/log.h"
#include "modelfiles/task_files.h"
#include "platform/runtime_names.h"

namespace ocr {

namespace fs = std::filesystem;

namespace {

// SetCatalog replaces rows and refused whole under the exclusive lock, while logged carries over
// from one call to the next.
struct catalogStore {
  std::shared_mutex mu;
  std::vector<CatalogEntry> rows;
  std::vector<CatalogEntry> refused;  // rows whose file is refused, in order
  // The refused rows (task and file) logged so far, so that a bad row sent
  // with every heartbeat is logged once rather than every 30 seconds. Bounded:
  // when full it starts again.
  std::set<std::pair<std::string, std::string>> logged;
};

// Once logged holds this many pairs it is emptied, so a refusal logged earlier can be logged again
// after 256 other distinct pairs.
constexpr std::size_t kMaxLoggedRefusals = 256;

catalogStore& store() {
  // Created on first use and never deleted, so no destructor of the store runs at exit.
  static catalogStore* s = new catalogStore();
  return *s;
}

// The size check keeps substr in range: "a" against ".onnx" returns false instead of slicing past
// the start.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Covers both a model file and its external-data companion, for example
// "dinov3_vit7b16.onnx.data".
bool modelFileName(std::string_view name) { return endsWith(name, ".onnx") || endsWith(name, ".onnx.data"); }

}  // namespace

// The role key is left out for built-in rows, whose role is always empty.
void ModelStatus::writeFields(corvel::json::Writer& w) const {
  w.field("task", Task);
  w.field("file", File);
  w.field("size_mb", SizeMB);
  w.field("on_disk", OnDisk);
  w.field("auto", Auto);
  if (!Role.empty()) w.field("role", Role);
}

void ModelStatus::writeJson(corvel::json::Writer& w) const {
  w.beginObject();
  writeFields(w);
  w.endObject();
}

// Built once, thread-safely, as a function-local static, flattening kTaskFiles task by task and
// then file by file, with empty roles.
const std::vector<row>& builtinRows() {
  static const std::vector<row> rows = [] {
    std::vector<row> out;
    for (const taskFiles& t : kTaskFiles) {
      for (const taskFile& f : t.files) out.push_back({std::string(t.name), std::string(f.file), "", f.autoFetch});
    }
    return out;
  }();
  return rows;
}

std::optional<std::string> catalogFileRefusal(std::string_view file) {
  if (!corvel::safeJoin(fs::path("."), file)) return "it is not a safe relative path";
  // With no slash, find returns npos and substr keeps the whole string. rfind also returns npos,
  // and npos + 1 wraps to 0, so both segments are the full name. For
  // "qwen3-embedding-0.6b/model.onnx", first is "qwen3-embedding-0.6b" and last is "model.onnx".
  std::string_view first = file.substr(0, file.find('/'));
  std::string_view last = file.substr(file.rfind('/') + 1);
  // The folder itself counts as much as a file in it: a download over
  // "runtime" would replace the runtime library folder.
  const std::string folder = platform::foldedFileName(first);
  const bool inFolder = file.find('/') != std::string_view::npos;
  if (folder == platform::runtimeFolder) {
    return inFolder ? "it lies in the runtime library folder" : "it names the runtime library folder";
  }
  if (folder == platform::browserRuntimeFolder) {
    return inFolder ? "it lies in the browser runtime folder" : "it names the browser runtime folder";
  }
  // Only the last segment is tested, so a folder merely named like a library does not by itself
  // refuse the path.
  if (platform::isNativeCodeName(last)) return "it names a program or shared library";
  return std::nullopt;
}

bool safeCatalogFile(std::string_view file) { return !catalogFileRefusal(file).has_value(); }

// Rows are classified before the lock is taken, so catalogFileRefusal never runs under it; reasons
// stays index-aligned with refused.
void SetCatalog(const std::vector<CatalogEntry>& rows) {
  std::vector<CatalogEntry> kept;
  std::vector<CatalogEntry> refused;
  std::vector<std::string> reasons;
  kept.reserve(rows.size());
  for (const auto& r : rows) {
    if (auto why = catalogFileRefusal(r.File)) {
      refused.push_back(r);
      reasons.push_back(std::move(*why));
    } else {
      kept.push_back(r);
    }
  }
  std::vector<std::string> lines;
  {
    auto& s = store();
    std::unique_lock lock(s.mu);
    s.rows = std::move(kept);
    for (std::size_t i = 0; i < refused.size(); ++i) {
      const auto& r = refused[i];
      // Clearing before the insert keeps the set at 256 entries or fewer.
      if (s.logged.size() >= kMaxLoggedRefusals) s.logged.clear();
      // A false second means this task and file pair was already logged, so it is not logged
      // again.
      if (!s.logged.emplace(r.Task, r.File).second) continue;
      lines.push_back(fmt::format("models: ignoring the catalog row of task {} with the file {}: {}",
                                  corvel::goQuote(r.Task), corvel::goQuote(r.File), reasons[i]));
    }
    // Moved only after the loop, because the loop still reads refused[i].
    s.refused = std::move(refused);
  }
  // Logging happens outside the lock, keeping the rule that nothing else is done while the catalog
  // lock is held.
  for (const auto& line : lines) corvel::log::line(line);
}

namespace {

// The live rows of `task` in one of the store's lists.
std::vector<CatalogEntry> liveRowsOf(std::vector<CatalogEntry> catalogStore::*list, std::string_view task) {
  auto& s = store();
  std::shared_lock lock(s.mu);
  std::vector<CatalogEntry> out;
  // The member pointer picks rows or refused; deprecated rows are skipped and the matches are
  // copied out.
  for (const auto& r : s.*list) {
    if (r.Task == task && !r.Deprecated) out.push_back(r);
  }
  return out;
}

}  // namespace

std::vector<CatalogEntry> refusedFor(std::string_view task) { return liveRowsOf(&catalogStore::refused, task); }

corvel::Status requiredRoles(std::string_view task) {
  // Only the first refused row that has a role produces the error; refused rows without a role are
  // passed over.
  for (const auto& r : refusedFor(task)) {
    if (r.Role.empty()) continue;
    return corvel::fail(fmt::format("model catalog: the {} file {} of task {} is refused: {}", corvel::goQuote(r.Role),
                                    corvel::goQuote(r.File), corvel::goQuote(task),
                                    catalogFileRefusal(r.File).value_or("")));
  }
  return corvel::ok();
}

std::vector<CatalogEntry> catalogFor(std::string_view task) { return liveRowsOf(&catalogStore::rows, task); }

std::optional<std::string> FileForRole(const std::vector<CatalogEntry>& rows, std::string_view role) {
  for (const auto& r : rows) {
    // An empty role matches rows whose Role is empty.
    if (r.Role == role && !r.File.empty()) return r.File;
  }
  return std::nullopt;
}

std::string pick(std::string_view a, std::string_view b) { return std::string(a.empty() ? b : a); }

std::vector<assetSpec> effectiveTaskAssets(std::string_view task, const std::vector<assetSpec>& builtin) {
  std::vector<CatalogEntry> rows = catalogFor(task);
  // The fallback needs both lists to be empty. A task whose every row was refused gets an empty
  // list, not the built-in one. A task with only deprecated rows falls back, since both lookups
  // drop deprecated rows.
  if (rows.empty() && refusedFor(task).empty()) return builtin;
  std::map<std::string, const assetSpec*> byRel;
  for (const auto& a : builtin) byRel[a.rel] = &a;  // the later entry wins
  std::vector<assetSpec> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // Aggregate order is rel, url, sha256, sizeMB; sizeMB is never filled in from the built-in
    // entry.
    assetSpec a{r.File, r.URL, r.SHA256, r.SizeMB};
    if (auto it = byRel.find(r.File); it != byRel.end()) {
      if (a.url.empty()) a.url = it->second->url;
      if (a.sha256.empty()) a.sha256 = it->second->sha256;
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string> GCStaleModels(const fs::path& modelsDir, const std::vector<fs::path>& inUse) {
  std::size_t n = 0;
  std::set<std::string, std::less<>> keep;
  {
    auto& s = store();
    std::shared_lock lock(s.mu);
    // n counts deprecated and refused rows too, so any non-empty catalog enables deletion.
    n = s.rows.size() + s.refused.size();
    std::set<std::string, std::less<>> withRows;
    for (const auto& r : s.rows) {
      if (r.Deprecated) continue;
      keep.insert(r.File);
      withRows.insert(r.Task);
    }
    // A task without installed rows still runs on its built-in list.
    for (const auto& b : builtinRows()) {
      // For example, if only "ocr" has installed rows, the built-in files of "outline", "embed"
      // and "embed_text" stay. Tasks whose rows were all refused also keep their built-in files.
      if (!withRows.contains(b.task)) keep.insert(b.file);
    }
  }
  std::error_code absEc;
  const fs::path base = fs::absolute(modelsDir, absEc).lexically_normal();
  for (const auto& p : inUse) {
    std::error_code pEc;
    // A path is kept only when it lies directly in modelsDir. "<modelsDir>/x.onnx" becomes
    // "x.onnx", while "sub/a.onnx" and "../b.onnx" have a parent part and are ignored.
    fs::path rel = fs::absolute(p, pEc).lexically_normal().lexically_relative(base);
    if (!rel.empty() && rel.has_filename() && rel.parent_path().empty()) keep.insert(corvel::utf8Path(rel));
  }
  // This check comes after keep is built, but before any directory scan.
  if (n == 0) return {};  // an empty catalog never deletes

  std::error_code ec;
  fs::directory_iterator it(modelsDir, ec);
  if (ec) return {};
  std::vector<std::string> names;
  // An iteration error ends the scan, but names collected so far are still considered for removal.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code typeEc;
    // A link is looked at as itself, never followed into a folder.
    if (it->symlink_status(typeEc).type() == fs::file_type::directory || typeEc) continue;
    std::string name = corvel::utf8Path(it->path().filename());
    if (modelFileName(name)) names.push_back(std::move(name));
  }
  // Sorting here makes removed come out in name order.
  std::sort(names.begin(), names.end());

  std::vector<std::string> removed;
  for (auto& name : names) {
    if (keep.contains(name)) continue;
    std::error_code rmEc;
    // fs::remove returns false when the file is already gone, so only actual deletions are
    // reported.
    if (fs::remove(modelsDir / name, rmEc) && !rmEc) removed.push_back(std::move(name));
  }
  return removed;
}

std::vector<ModelStatus> ModelManifest(const fs::path& modelsDir) {
  std::vector<row> wanted;
  // Only tasks in kTaskFiles are reported; catalog rows for any other task are not listed.
  for (const taskFiles& t : kTaskFiles) {
    const std::string_view task = t.name;
    std::vector<CatalogEntry> rows = catalogFor(task);
    if (!rows.empty()) {
      // A catalog row counts as auto-fetchable exactly when it carries a URL.
      for (const auto& r : rows) wanted.push_back({r.Task, r.File, r.Role, !r.URL.empty()});
      continue;
    }
    for (const auto& b : builtinRows()) {
      if (b.task == task) wanted.push_back(b);
    }
  }

  std::vector<ModelStatus> out;
  out.reserve(wanted.size());
  for (auto& w : wanted) {
    ModelStatus st{
        .Task = std::move(w.task), .File = std::move(w.file), .Auto = w.autoFetch, .Role = std::move(w.role)};
    // A file that cannot be joined safely is reported as absent, with size 0.
    if (auto path = corvel::safeJoin(modelsDir, st.File)) {
      std::error_code ec;
      auto status = fs::status(*path, ec);
      if (!ec && fs::is_regular_file(status)) {
        auto size = fs::file_size(*path, ec);
        // A zero-byte file counts as absent. A 5,000,000-byte file reports SizeMB 4, since
        // 5,000,000 / 1,048,576 rounds down.
        if (!ec && size > 0) {
          st.OnDisk = true;
          st.SizeMB = static_cast<int64_t>(size / 1048576);
        }
      }
    }
    out.push_back(std::move(st));
  }
  return out;
}

std::vector<std::string> TaskFiles(std::string_view task) {
  std::vector<std::string> out;
  for (const auto& r : catalogFor(task)) out.push_back(r.File);
  // Unlike effectiveTaskAssets, refused rows are not checked here, so a task whose rows were all
  // refused lists its built-in files.
  if (!out.empty()) return out;
  for (const auto& b : builtinRows()) {
    if (b.task == task) out.push_back(b.file);
  }
  return out;
}

std::string TaskForFile(std::string_view file) {
  {
    auto& s = store();
    std::shared_lock lock(s.mu);
    for (const auto& r : s.rows) {
      if (!r.Deprecated && r.File == file) return r.Task;
    }
  }
  for (const auto& b : builtinRows()) {
    if (b.file == file) return b.task;
  }
  return {};
}

}  // namespace ocr

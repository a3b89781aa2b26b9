/*
 * Handles the owner's computer-wide task switch. The disable handler records the task in
 * disabled_tasks through the store, optionally deletes its model files, and tells the prefetcher
 * to forget it. removeTaskModels deletes only files that no other task in the table lists and
 * whose folder resolves inside the models folder, and returns the bytes it freed. newModelPrefetch
 * builds a prefetcher that reads disabled_tasks from the store on every call and reports tasks
 * whose assets are present. prefetchStep hands it each heartbeat answer's prefetch list.
 */
#include "node/task_switch.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "common/json.h"
#include "common/log.h"
#include "modelfiles/catalog.h"
#include "ocr/task_table.h"

namespace node {
namespace fs = std::filesystem;

namespace {

// Whether `path` is `root` or lies below it (both canonical).
bool under(const fs::path& root, const fs::path& path) {
  // Compares path components, not characters. Root /m with /m/a gives true. Root /models with
  // /models2 gives false, because "models" and "models2" differ. Root /m/a with /m gives false,
  // because the path runs out first.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

}  // namespace

std::int64_t removeTaskModels(const fs::path& modelsDir, std::string_view task, const taskFilesFn& filesOf,
                              const hosting::logFunc& log) {
  // An empty callback falls back to the task table's own file lists.
  const taskFilesFn files = filesOf ? filesOf : [](std::string_view t) { return ocr::TaskFiles(t); };
  auto cannot = [&](const std::string& file, const std::string& why) {
    std::string line = fmt::format("local: could not remove {}: {}", file, why);
    log ? log(line) : corvel::log::line(line);
  };
  // A file that another task names stays: that task may still be on.
  std::set<std::string, std::less<>> shared;
  for (const ocr::taskRow& row : ocr::taskTable()) {
    const std::string_view other = row.name;
    if (other == task) continue;
    // Example: if tasks A and B both list x.onnx, removing A keeps x.onnx.
    for (std::string& f : files(other)) shared.insert(std::move(f));
  }
  std::error_code rootEc;
  // Resolved once. If it fails, rootEc stays set and every file that exists is refused below as
  // outside the folder.
  const fs::path root = fs::canonical(modelsDir, rootEc);
  std::int64_t total = 0;
  for (const std::string& file : files(task)) {
    if (shared.contains(file)) continue;
    auto path = corvel::safeJoin(modelsDir, file);
    if (!path) {
      cannot(file, path.error().text());
      continue;
    }
    std::error_code ec;
    // symlink_status looks at a link itself, not its target, so a link is removed rather than
    // followed.
    const fs::file_status st = fs::symlink_status(*path, ec);
    if (ec || !fs::exists(st)) continue;  // absent: nothing to free
    // A folder on the way that is a link out of the models folder would
    // take the deletion elsewhere.
    std::error_code dirEc;
    // Only the parent folder is resolved; the final entry may be a link and is handled below.
    const fs::path dir = fs::canonical(path->parent_path(), dirEc);
    if (rootEc || dirEc || !under(root, dir)) {
      cannot(file, "outside the models folder");
      continue;
    }
    std::int64_t size = 0;
    // Only regular files add to the count. A symlink is removed with size 0, and anything else is
    // refused.
    if (fs::is_regular_file(st)) {
      auto n = fs::file_size(*path, ec);
      if (ec) continue;
      size = static_cast<std::int64_t>(n);
    } else if (!fs::is_symlink(st)) {
      cannot(file, "not a file");
      continue;
    }
    if (!fs::remove(*path, ec) || ec) {
      cannot(file, ec ? corvel::pathError("remove", *path, ec.value()).text() : "already gone");
      continue;
    }
    // Only bytes of files actually removed are counted.
    total += size;
  }
  return total;
}

void handleTaskDisable(const taskSwitchDeps& deps, const corvel::http::ServerRequest& req,
                       corvel::http::ServerResponse& res) {
  std::string task;
  bool disabled = false, removeFiles = false;
  auto doc = corvel::json::parseFirst(req.body);
  // A null body reads as no fields, so it fails the empty-task check below.
  bool okBody = doc && (doc->is_null() || doc->is_object()) && corvel::json::readString(*doc, "task", task) &&
                corvel::json::readBool(*doc, "disabled", disabled) &&
                corvel::json::readBool(*doc, "remove_files", removeFiles);
  if (!okBody || task.empty()) return corvel::http::plainError(res, 400, "task required");
  // Only the node's own tasks: anything else would only grow node.config.
  if (ocr::findTask(task) == nullptr) {
    return corvel::http::plainError(res, 400, "unknown task: the tasks are " + ocr::taskNamesText());
  }

  corvel::Status saved = deps.config->update([&](agentConfig& c) {
    // Erasing before the optional push keeps at most one entry, however often the task is
    // switched.
    std::erase(c.DisabledTasks, task);
    if (disabled) c.DisabledTasks.push_back(task);
  });
  // On a failed save nothing else happens: no files are removed and the prefetcher is untouched.
  if (!saved) {
    corvel::log::logf("local: could not save the task switch: {}", saved.error().text());
    return corvel::http::plainError(res, 500, "could not save the change");
  }

  // Files are deleted only after the disable is saved, and only when both flags are true;
  // otherwise freed is 0.
  std::int64_t freed =
      disabled && removeFiles ? removeTaskModels(corvel::pathFromUtf8(deps.modelsDir), task, deps.filesOf) : 0;
  if (deps.prefetch) deps.prefetch->forget(task);

  if (disabled) {
    corvel::log::logf("local: {} switched OFF on this machine by its owner{}", corvel::goQuote(task),
                      removeFiles ? " (model files removed)" : "");
  } else {
    corvel::log::logf("local: {} switched back ON by its owner", corvel::goQuote(task));
  }
  corvel::json::Writer w;
  // Example reply: {"disabled":true,"freed_bytes":1048576,"task":"..."}. If the writer cannot
  // finish, "{}" is sent.
  w.beginObject().field("disabled", disabled).field("freed_bytes", freed).field("task", task).endObject();
  corvel::http::writeJson(res, 200, std::move(w).finish().value_or("{}"));
}

corvel::http::Handler taskDisableHandler(taskSwitchDeps deps) {
  return [deps = std::move(deps)](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    handleTaskDisable(deps, req, res);
  };
}

std::shared_ptr<hosting::modelPrefetch> newModelPrefetch(std::shared_ptr<const configStore> config,
                                                         std::function<void(const std::string& task)> present,
                                                         std::shared_ptr<const ocr::downloadReports> downloads) {
  hosting::prefetchDeps d;
  d.downloads = downloads;
  // Reads the store on each call, so a later disable is seen without rebuilding the prefetcher.
  d.disabledTasks = [config = std::move(config)] { return config->snapshot()->DisabledTasks; };
  // Without a callback, present and ensure are left unset in the deps.
  if (present) {
    d.present = [present](const fs::path& modelsDir, const std::string& task) {
      const bool there = hosting::taskAssetsPresent(modelsDir, task);
      if (there) present(task);
      return there;
    };
    d.ensure = [present, downloads](const fs::path& modelsDir, const std::string& task,
                                    const corvel::http::CancelToken* cancel) {
      corvel::Status st = hosting::ensureTaskAssets(modelsDir, task, cancel, downloads);
      // A file without a download location is skipped, not fetched.
      if (st && hosting::taskAssetsPresent(modelsDir, task)) present(task);
      return st;
    };
  }
  return std::make_shared<hosting::modelPrefetch>(std::move(d));
}

answerHandler prefetchStep(std::shared_ptr<hosting::modelPrefetch> prefetch, fs::path modelsDir) {
  return [prefetch = std::move(prefetch), modelsDir = std::move(modelsDir)](const heartbeatResponse& r, passContext&) {
    // Runs on each heartbeat answer with that answer's PrefetchTasks.
    prefetch->prefetchModels(modelsDir, r.PrefetchTasks);
  };
}

}  // namespace node

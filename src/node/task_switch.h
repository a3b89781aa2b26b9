// The local task switch: the owner switches one of the node's tasks (those of
// the task table) off for this whole computer, or on again,
// and may have the task's model files deleted to free disk space. The switch
// is the configuration's disabled_tasks list: a task in it is left out of the
// capabilities (heartbeat and status document) and never prefetched.
//
// Also here: the agent loop's prefetch step, which hands the answer's
// prefetch_tasks to the model prefetch.
//
// Locks: the handler takes the configuration store's lock to save the
// change, then the prefetch lock alone to forget the task. Files are deleted
// without any lock.
#pragma once

#include "http/message.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.h"
#include "hosting/ort_lib.h"
#include "hosting/prefetch.h"
#include "node/agent.h"
#include "node/config.h"

namespace node {

// The model files of a task, as the catalog names them (forward slashes).
using taskFilesFn = std::function<std::vector<std::string>(std::string_view task)>;

// Deletes the model files of `task` from `modelsDir` and returns the bytes
// freed. A file that another task of the table also names stays. Each file
// is placed with the one safe join of outside paths, and only a regular file
// or a link whose folder lies inside the models folder (after links are
// followed) is deleted; a link is deleted itself, never what it points to,
// and frees nothing. An absent file is skipped quietly; one that cannot be
// deleted (or is refused) is logged "local: could not remove <file>: <why>"
// and not counted. The ".sha256" stamps and folders stay. Empty `filesOf`:
// ocr::TaskFiles; empty `log`: the program log.
std::int64_t removeTaskModels(const std::filesystem::path& modelsDir, std::string_view task,
                              const taskFilesFn& filesOf = {}, const hosting::logFunc& log = {});

struct taskSwitchDeps {
  std::shared_ptr<configStore> config;
  std::string modelsDir;
  std::shared_ptr<hosting::modelPrefetch> prefetch;
  taskFilesFn filesOf;  // empty: ocr::TaskFiles
};

// POST /task/disable, behind its route line (POST only, this computer only,
// the control body cap). The body {"task", "disabled", "remove_files"}: a
// body that is not one JSON object of those types, or an empty task, is 400
// "task required"; a task that is not in the task table (exact, letter case
// included) is 400 "unknown task: the tasks are <the table's names>" and
// nothing changes. The task is removed from disabled_tasks and, when
// switching off, appended once at the end; a change that cannot be saved is
// 500 "could not save the change" and nothing else happens. Then the files
// (disabled and remove_files), the prefetch forgets the task, one log line,
// and 200 {"disabled", "freed_bytes", "task"}.
void handleTaskDisable(const taskSwitchDeps& deps, const corvel::http::ServerRequest& req,
                       corvel::http::ServerResponse& res);

// handleTaskDisable as a route handler.
corvel::http::Handler taskDisableHandler(taskSwitchDeps deps);

// The program's prefetch: the switched-off tasks are those of the
// configuration owner's snapshot. `present` (may be empty) hears of each task
// whose files a look found present or a fetch made present. The downloads
// report to `downloads` (may be null).
std::shared_ptr<hosting::modelPrefetch> newModelPrefetch(
    std::shared_ptr<const configStore> config, std::function<void(const std::string& task)> present = {},
    std::shared_ptr<const ocr::downloadReports> downloads = nullptr);

// The agent loop's prefetch step: the answer's prefetch_tasks for `modelsDir`.
answerHandler prefetchStep(std::shared_ptr<hosting::modelPrefetch> prefetch, std::filesystem::path modelsDir);

}  // namespace node

// The tasks this node runs, one row each. The model catalog (built-in files,
// the status document's model list), the prefetch (presence and download),
// the engine factory (capabilities and loaded sets) and the task switch read
// their task lists and per-task steps from here; a task's own pipeline file
// holds what the row points to.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "modelfiles/task_files.h"

namespace corvel::http {
class CancelToken;
}

namespace ocr {

struct loadedSets;
struct downloadReports;

// A task's model files and its place in the offer, with the steps the
// node takes for it.
struct taskRow : taskFiles {
  // Every file of the task's effective list is in the models folder (size
  // above 0 only).
  bool (*present)(const std::filesystem::path& modelsDir);
  // Makes the task's files present and verified with the task's own
  // download client and the program log; `cancel` (may be null) stops a
  // download in flight; `downloads` (may be null) hears its progress.
  corvel::Status (*fetch)(const std::filesystem::path& modelsDir, const corvel::http::CancelToken* cancel,
                          std::shared_ptr<const downloadReports> downloads);
  // The engine's flag for the task's lazily loaded sessions; null: the task
  // is held by every ready engine.
  bool loadedSets::*loaded;
};

// Every task, in the status document's model-list order.
std::span<const taskRow> taskTable();

// The row named `name` exactly, or null.
const taskRow* findTask(std::string_view name);

// The task names as a sentence lists them: "a, b and c".
std::string taskNamesText();

}  // namespace ocr

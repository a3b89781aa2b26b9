// The model catalog as the node wires it: the agent loop's catalog step, the
// status document's "models" section and the task of the file being
// downloaded, all backed by the process-wide catalog of the engine (ocr).
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "node/agent.h"
#include "node/node_state.h"
#include "node/protocol_records.h"
#include "modelfiles/catalog.h"

namespace node {

// The catalog row of one model_specs entry, with the same eight values.
ocr::CatalogEntry toCatalogEntry(const modelSpec& spec);

// The model files that loaded engines hold (the engine factory's
// filesInUse); the clean-up never removes them.
using filesInUseFn = std::function<std::vector<std::filesystem::path>()>;

// The agent loop's catalog: setCatalog installs the rows (ocr::SetCatalog),
// gcStaleModels removes the models folder's files that no task needs any more
// (ocr::GCStaleModels), keeping those `inUse` names.
class ocrCatalogSink final : public catalogSink {
 public:
  explicit ocrCatalogSink(std::filesystem::path modelsDir, filesInUseFn inUse = {})
      : modelsDir_(std::move(modelsDir)), inUse_(std::move(inUse)) {}
  void setCatalog(const std::vector<modelSpec>& rows) override;
  std::vector<std::string> gcStaleModels() override;

 private:
  std::filesystem::path modelsDir_;
  filesInUseFn inUse_;
};

// The tasks whose model sets the loaded engines hold (the engine factory's
// residentTasks).
using residentModelSets = std::set<std::string, std::less<>>;

// The status document's "models" section: one row per ocr::ModelManifest row
// of `modelsDir`, each with "resident" when its file is on disk and its
// task's set is loaded. `loaded` is asked once per document (it may take the
// engine factory's locks, which come after the node state's); without it
// nothing counts as resident.
statusProvider modelsStatusProvider(std::filesystem::path modelsDir, std::function<residentModelSets()> loaded);

// The "models" array itself (what the provider writes), for a given manifest.
std::string modelRowsJson(const std::vector<ocr::ModelStatus>& rows, const residentModelSets& loaded);

// For nodeState::setFileTask: the task that owns a model file.
std::function<std::string(const std::string&)> catalogFileTask();

}  // namespace node

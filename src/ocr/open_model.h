// Opening a task's model file from the models folder as a session.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "ocr/config.h"
#include "ocr/ort_session.h"

namespace ocr {

// Opens `file` (a path inside `modelsDir`, joined safely) with the given
// input and output names and worker-thread priority.
corvel::Result<std::unique_ptr<ortSession>> openModelIn(
    const ortRuntime& rt, const std::filesystem::path& modelsDir, std::string_view file,
    const OrtSessionOptions* options, std::vector<std::string> inputs, std::vector<std::string> outputs,
    platform::threadPriority threads = platform::threadPriority::normal);

// An embedding model's session: the options of `cfg` with the big-arena
// memory limit (released when this returns; their error unwrapped), then
// `file` opened in the models folder; a failure to open is
// "<failPrefix>: <cause>".
corvel::Result<std::unique_ptr<ortSession>> openEmbeddingModel(const ortRuntime& rt, const Config& cfg,
                                                               std::string_view file, std::vector<std::string> inputs,
                                                               std::vector<std::string> outputs,
                                                               std::string_view failPrefix);

}  // namespace ocr

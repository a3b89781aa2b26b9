#include "ocr/open_model.h"

#include "common/files.h"

namespace ocr {

namespace fs = std::filesystem;

corvel::Result<std::unique_ptr<ortSession>> openModelIn(const ortRuntime& rt, const fs::path& modelsDir,
                                                        std::string_view file, const OrtSessionOptions* options,
                                                        std::vector<std::string> inputs,
                                                        std::vector<std::string> outputs,
                                                        platform::threadPriority threads) {
  auto path = corvel::safeJoin(modelsDir, file);
  if (!path) return corvel::propagate(path);
  return ortSession::open(rt, *path, options, std::move(inputs), std::move(outputs), threads);
}

corvel::Result<std::unique_ptr<ortSession>> openEmbeddingModel(const ortRuntime& rt, const Config& cfg,
                                                               std::string_view file, std::vector<std::string> inputs,
                                                               std::vector<std::string> outputs,
                                                               std::string_view failPrefix) {
  auto options = cfg.sessionOptionsLimit(cfg.bigArenaMB());
  if (!options) return corvel::propagate(options);
  auto s = openModelIn(rt, corvel::pathFromUtf8(cfg.ModelsDir), file, options->get(), std::move(inputs),
                       std::move(outputs), cfg.RunPriority);
  if (!s) return corvel::fail(corvel::Error::wrap(failPrefix, s.error()));
  return s;
}

}  // namespace ocr

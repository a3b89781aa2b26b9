/*
 * Supplies the text embedding task's built-in model files, finds, downloads and opens them, and
 * runs one embedding. Engine::EmbedText checks the token count first, then calls ensureEmbedText.
 * On first use, that downloads missing files through ensureEmbedTextAssets and opens the graph
 * from embedTextSessionFile with the names of embedTextInputNames. Each run feeds the ids, an
 * all-ones mask and positions 0 to n-1, then 56 empty cache tensors, and reduces the token-major
 * output with lastTokenState and normalizeUnit.
 */
#include "ocr/embed_text.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "common/files.h"
#include "ocr/engine.h"
#include "ocr/ort_tensor.h"
#include "modelfiles/task_assets.h"
#include "ocr/open_model.h"

namespace ocr {

namespace fs = std::filesystem;

namespace {

// Also the first entry of the built-in list, so the fallback of embedTextSessionFile names the
// same graph that the built-in download fetches.
constexpr const char* kDefaultEmbedTextGraph = "qwen3-embedding-0.6b/model.onnx";

}  // namespace

const std::vector<assetSpec>& embedTextAssets() {
  // A function-local static: it is built once on the first call, and the returned reference stays
  // valid for the rest of the program.
  static const std::vector<assetSpec> list{
      {kDefaultEmbedTextGraph, "https://huggingface.co/Qdrant/Qwen3-Embedding-0.6B-onnx/resolve/main/onnx/model.onnx",
       ""},
      {"qwen3-embedding-0.6b/model.onnx_data",
       "https://huggingface.co/Qdrant/Qwen3-Embedding-0.6B-onnx/resolve/main/onnx/model.onnx_data", ""},
  };
  return list;
}

bool EmbedTextAssetsPresent(const fs::path& modelsDir) {
  return taskAssetsPresent("embed_text", embedTextAssets(), modelsDir);
}

downloadClient embedTextDownloadClient() { return clientWithTimeout(std::chrono::seconds(1800)); }

corvel::Status EnsureEmbedTextAssets(const fs::path& modelsDir, const assetLogFn& log, const downloadClient& client) {
  if (log) log(fmt::format("embed_text: checking model assets in {}", corvel::utf8Path(modelsDir)));
  return ensureEmbedTextAssets(modelsDir, client);
}

corvel::Status ensureEmbedTextAssets(const fs::path& modelsDir, const downloadClient& client) {
  return ensureTaskAssets(modelsDir, embedTextAssets(),
                          strictTaskDownload("embed_text", "embed_text asset", "text embedding model", modelsDir),
                          nullptr, client);
}

std::string embedTextSessionFile() {
  // Walks the effective list, so a graph named by the catalog wins over the default. The weights
  // file "model.onnx_data" does not end in ".onnx" and is never picked.
  for (const auto& a : effectiveTaskAssets("embed_text", embedTextAssets())) {
    if (a.rel.ends_with(".onnx")) return a.rel;
  }
  return kDefaultEmbedTextGraph;
}

std::vector<std::string> embedTextInputNames() {
  // The order must match the order of the tensors EmbedText builds, since Engine::run takes inputs
  // in the session's input order: 3 names plus 2 for each of the 28 layers gives 59.
  std::vector<std::string> names{"input_ids", "attention_mask", "position_ids"};
  for (int layer = 0; layer < kEmbedTextLayers; ++layer) {
    names.push_back(fmt::format("past_key_values.{}.key", layer));
    names.push_back(fmt::format("past_key_values.{}.value", layer));
  }
  return names;
}

std::vector<float> lastTokenState(std::span<const float> hidden, std::size_t n, std::size_t dims) {
  // Callers must pass n of at least 1 and at least n * dims values. With n = 3 and dims = 1024,
  // this copies values 2048 to 3071.
  auto last = hidden.subspan((n - 1) * dims, dims);
  return {last.begin(), last.end()};
}

void normalizeUnit(std::vector<float>& v) {
  double sum = 0;
  // Squaring in doubles keeps large float values from overflowing the float range and keeps
  // rounding error low over the 1024 terms.
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  const double norm = std::sqrt(sum);
  // Written as a negated comparison so that a NaN norm also returns, since NaN > 0 is false. A
  // zero vector is never divided by zero.
  if (!(norm > 0)) return;
  // For {3, 4}: sum 25, norm 5, scale 0.2f, result {0.6, 0.8}.
  const auto scale = static_cast<float>(1.0 / norm);
  for (float& x : v) x *= scale;
}

corvel::Status Engine::ensureEmbedText() {
  // The files are made present before the session is opened, because opening reads them from the
  // models folder.
  return embedTextLoad_.once([this]() -> corvel::Status {
    const fs::path dir = corvel::pathFromUtf8(cfg_.ModelsDir);
    downloadClient client = embedTextDownloadClient();
    client.reports = cfg_.downloads;
    if (auto st = ensureEmbedTextAssets(dir, client); !st) return st;
    auto s = openEmbeddingModel(*rt_, cfg_, embedTextSessionFile(), embedTextInputNames(), {"last_hidden_state"},
                                "embed_text: load model");
    if (!s) return corvel::propagate(s);
    // The session is installed only after it has opened. setEmbedTextSession also raises the flag
    // that LoadedSets reports.
    setEmbedTextSession(std::move(*s));
    return corvel::ok();
  });
}

corvel::Result<std::vector<float>> Engine::EmbedText(const std::vector<std::int64_t>& tokenIDs) {
  const std::size_t n = tokenIDs.size();
  // Both length checks come before ensureEmbedText, so a request that would be refused never
  // starts a download or a model load.
  if (n == 0) return corvel::fail("embed_text: empty token sequence");
  if (n > kMaxEmbedTextTokens) {
    return corvel::fail(fmt::format("embed_text: {} tokens, at most {} are run at once", n, kMaxEmbedTextTokens));
  }
  if (auto st = ensureEmbedText(); !st) return corvel::propagate(st);

  // Every tensor below lives until the call returns.
  std::vector<int64_t> ids(tokenIDs);
  // One unpadded sequence: every token is attended. Positions count from 0 because no earlier
  // tokens are cached.
  std::vector<int64_t> mask(n, 1);
  std::vector<int64_t> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = static_cast<int64_t>(i);
  // A batch of one row of n tokens, shared by ids, mask and positions.
  const std::array<int64_t, 2> seqShape{1, static_cast<int64_t>(n)};
  std::vector<valuePtr> tensors;
  // Built in the order ids, mask, positions, matching the first three input names.
  for (std::vector<int64_t>* v : {&ids, &mask, &positions}) {
    auto t = tensorOver(*rt_, std::span<int64_t>(*v), seqShape);
    if (!t) return corvel::propagate(t);
    tensors.push_back(std::move(*t));
  }
  // Empty caches: no past positions, so no element; the tensors point at a
  // buffer that is never read.
  static float noCache[1] = {0};
  // The third dimension is the past length, 0 here, so each tensor has 0 elements and matches the
  // zero-length span.
  const std::array<int64_t, 4> cacheShape{1, kEmbedTextHeads, 0, kEmbedTextHeadDim};
  // 2 * 28 = 56 tensors, one per key and value cache name. All of them are alike, so only their
  // count matters.
  for (int i = 0; i < 2 * kEmbedTextLayers; ++i) {
    auto t = tensorOver(*rt_, std::span<float>(noCache, 0), cacheShape);
    if (!t) return corvel::fail(corvel::Error::wrap(fmt::format("embed_text: empty kv {}", i), t.error()));
    tensors.push_back(std::move(*t));
  }
  std::vector<const OrtValue*> inputs;
  for (const auto& t : tensors) inputs.push_back(t.get());

  // No held bytes are stated, so the run skips the memory gate and waits only for a place of the
  // run gate.
  auto out = run(embedTextSession(), inputs);
  if (!out) return corvel::fail(corvel::Error::wrap("embed_text", out.error()));

  const OrtApi& api = *rt_->api;
  auto info = describeTensor(api, (*out)[0].get());
  if (!info) return corvel::fail(corvel::Error::wrap("embed_text: last_hidden_state", info.error()));
  const std::size_t want = n * kEmbedTextDims;
  // The count is checked before reading. With n = 10, want is 10240, and an output of any other
  // size fails instead of being read out of range.
  if (info->count != want) {
    return corvel::fail(fmt::format("embed_text: got {} values, want {} ({} tokens \u00d7 {} dims)", info->count, want,
                                    n, kEmbedTextDims));
  }
  auto hidden = tensorData<float>(api, (*out)[0].get(), want);
  if (!hidden) return corvel::fail(corvel::Error::wrap("embed_text: last_hidden_state", hidden.error()));
  // The last token's state is the embedding; it is then scaled to unit length.
  std::vector<float> v = lastTokenState(*hidden, n, kEmbedTextDims);
  normalizeUnit(v);
  return v;
}

}  // namespace ocr

// The text embedding task ("embed_text"): its model files (a decoder-style
// embedding model, graph plus external weights), their presence test and
// download step, the model's 59 input names, and the pooling of its output.
// The engine's lazy session and the embedding itself are
// ocr::Engine::ensureEmbedText and EmbedText (embed_text.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "modelfiles/assets.h"
#include "modelfiles/catalog.h"

namespace ocr {

inline constexpr int kEmbedTextLayers = 28;
inline constexpr int64_t kEmbedTextHeads = 8;
inline constexpr int64_t kEmbedTextHeadDim = 128;
inline constexpr std::size_t kEmbedTextDims = 1024;
// The longest token sequence run at once (the model's context length); a
// longer one is refused before anything is allocated for it.
inline constexpr std::size_t kMaxEmbedTextTokens = 32768;

// The built-in asset list: the graph, then its weights file, both in the
// "qwen3-embedding-0.6b" folder of the models folder.
const std::vector<assetSpec>& embedTextAssets();

// Every file of the task's effective list is present (size above 0).
bool EmbedTextAssetsPresent(const std::filesystem::path& modelsDir);

// The download step's client: one whole-request time-out of 30 minutes.
downloadClient embedTextDownloadClient();

// Logs "embed_text: checking model assets in <folder>" through `log` when
// given, then runs ensureEmbedTextAssets.
corvel::Status EnsureEmbedTextAssets(const std::filesystem::path& modelsDir, const assetLogFn& log,
                                     const downloadClient& client = embedTextDownloadClient());

// Downloads the task's files that are missing or fail verification. A file
// without a download location fails with "text embedding model <file> not
// installed in <folder> (no download URL set in the model catalog)"; a failed
// download with "embed_text asset <file>: <cause>".
corvel::Status ensureEmbedTextAssets(const std::filesystem::path& modelsDir,
                                     const downloadClient& client = embedTextDownloadClient());

// The graph to open: the first file of the effective list ending in ".onnx",
// else "qwen3-embedding-0.6b/model.onnx".
std::string embedTextSessionFile();

// "input_ids", "attention_mask", "position_ids", then the key and value
// cache names of layers 0 to 27.
std::vector<std::string> embedTextInputNames();

// The last token's `dims` values of a token-major output of n tokens
// (`hidden` holds n * dims values).
std::vector<float> lastTokenState(std::span<const float> hidden, std::size_t n, std::size_t dims);

// Scales the values to unit length: the norm is summed in doubles, the scale
// 1/norm rounded to float once; a zero (or not-a-number) norm leaves them.
void normalizeUnit(std::vector<float>& v);

}  // namespace ocr

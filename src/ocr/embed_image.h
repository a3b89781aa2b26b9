// The image embedding task ("embed"): its model files (a large image model,
// graph plus external weights, with no built-in download location), their
// presence test and download step, and the image preparation. The engine's
// lazy session and the embedding itself are ocr::Engine::ensureEmbed and
// EmbedImage (embed_image.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"
#include "modelfiles/assets.h"
#include "modelfiles/catalog.h"
#include "ocr/image.h"

namespace ocr {

inline constexpr std::size_t kEmbedDims = 4096;
inline constexpr int kEmbedSide = 256;
// The scaled canvas's longer side may be at most this many times its
// shorter one (256): a more elongated image is refused before the canvas is
// allocated.
inline constexpr std::int64_t kMaxEmbedAspect = 64;

// The built-in asset list: the graph and its weights file, neither with a
// download location nor a digest (placed by hand, or named by the catalog).
const std::vector<assetSpec>& embedAssets();

// Every file of the task's effective list is present (size above 0).
bool EmbedAssetsPresent(const std::filesystem::path& modelsDir);

// The download step's client: one whole-request time-out of 1 hour.
downloadClient embedDownloadClient();

// Logs "embed: checking model assets in <folder>" through `log` when given,
// then runs ensureEmbedAssets.
corvel::Status EnsureEmbedAssets(const std::filesystem::path& modelsDir, const assetLogFn& log,
                                 const downloadClient& client = embedDownloadClient());

// Downloads the task's files that are missing or fail verification. A file
// without a download location fails with "embed model <file> not installed
// in <folder> (no download URL set in the model catalog)"; a failed download
// with "embed asset <file>: <cause>".
corvel::Status ensureEmbedAssets(const std::filesystem::path& modelsDir,
                                 const downloadClient& client = embedDownloadClient());

// The graph to open: the first file of the effective list not ending in
// ".data", else "dinov3_vit7b16.onnx".
std::string embedSessionFile();

// The scaled size (shorter side 256, rounded in integer arithmetic) and the
// centre crop's offsets.
struct embedFrame {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t offX = 0;
  std::int64_t offY = 0;
  bool operator==(const embedFrame&) const = default;
};
embedFrame embedFrameFor(std::int64_t W, std::int64_t H);

// The model's "pixel_values": the image scaled (Catmull-Rom) so that its
// shorter side is 256, centre-cropped to 256 x 256, as three planes
// normalised with the ImageNet mean and deviation: 196,608 values. An image
// without pixels or more elongated than kMaxEmbedAspect fails.
corvel::Result<std::vector<float>> embedPreprocess(const RGBAImage& img);

}  // namespace ocr

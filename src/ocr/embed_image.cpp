/*
 * Provides the image-embedding task: its built-in asset list, download and presence checks, the
 * preprocessing that turns an image into a normalised planar float tensor, and Engine's loading
 * and running of the embedding session. EmbedImage first ensures the session through embedLoad_.
 * That fetches the assets and opens the model file named by embedSessionFile. It then decodes the
 * image, preprocesses it, runs the session and accepts only an output of exactly kEmbedDims
 * values.
 */
#include "ocr/embed_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/files.h"
#include "ocr/engine.h"
#include "ocr/ort_tensor.h"
#include "ocr/resample.h"
#include "modelfiles/task_assets.h"
#include "ocr/open_model.h"

namespace ocr {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultEmbedGraph = "dinov3_vit7b16.onnx";
constexpr std::array<float, 3> kEmbedMean{0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kEmbedStd{0.229f, 0.224f, 0.225f};

}  // namespace

// The built-in entries have an empty URL and digest. Unless catalog rows supply these,
// effectiveTaskAssets leaves the files unfetchable and unverified.
const std::vector<assetSpec>& embedAssets() {
  static const std::vector<assetSpec> list{
      {kDefaultEmbedGraph, "", ""},
      {"dinov3_vit7b16.onnx.data", "", ""},
  };
  return list;
}

bool EmbedAssetsPresent(const fs::path& modelsDir) { return taskAssetsPresent("embed", embedAssets(), modelsDir); }

// One-hour timeout for the embed download client.
downloadClient embedDownloadClient() { return clientWithTimeout(std::chrono::seconds(3600)); }

corvel::Status EnsureEmbedAssets(const fs::path& modelsDir, const assetLogFn& log, const downloadClient& client) {
  if (log) log(fmt::format("embed: checking model assets in {}", corvel::utf8Path(modelsDir)));
  return ensureEmbedAssets(modelsDir, client);
}

corvel::Status ensureEmbedAssets(const fs::path& modelsDir, const downloadClient& client) {
  return ensureTaskAssets(modelsDir, embedAssets(),
                          strictTaskDownload("embed", "embed asset", "embed model", modelsDir), nullptr, client);
}

std::string embedSessionFile() {
  // The session file is the first effective asset whose path does not end in ".data". That is the
  // graph, and the ".data" file is its companion. If every entry ends in ".data", the default
  // graph name is used.
  for (const auto& a : effectiveTaskAssets("embed", embedAssets())) {
    if (!a.rel.ends_with(".data")) return a.rel;
  }
  return kDefaultEmbedGraph;
}

// The shorter side is scaled to kEmbedSide and the longer one is rounded to the nearest pixel. The
// offsets centre a kEmbedSide square crop. With W=300 and H=600, height is (600·S+150)/300 = 2S
// and offY is S/2, rounded down.
embedFrame embedFrameFor(std::int64_t W, std::int64_t H) {
  embedFrame f;
  if (H > W) {
    f.width = kEmbedSide;
    f.height = (H * kEmbedSide + W / 2) / W;
  } else {
    f.height = kEmbedSide;
    f.width = (W * kEmbedSide + H / 2) / H;
  }
  f.offX = (f.width - kEmbedSide) / 2;
  f.offY = (f.height - kEmbedSide) / 2;
  return f;
}

corvel::Result<std::vector<float>> embedPreprocess(const RGBAImage& img) {
  if (img.empty()) return corvel::fail(fmt::format("embed: image of {}x{} has no pixels", img.width, img.height));
  const std::int64_t W = img.width;
  const std::int64_t H = img.height;
  // Images more elongated than kMaxEmbedAspect to 1 are refused here, before embedFrameFor divides
  // by a side.
  if (std::max(W, H) > kMaxEmbedAspect * std::min(W, H)) {
    return corvel::fail(fmt::format("embed: image of {}x{} is more elongated than {}:1", W, H, kMaxEmbedAspect));
  }
  const embedFrame f = embedFrameFor(W, H);
  // Transparent areas read as black: the scaled image is premultiplied.
  RGBAImage canvas = resizeRGBA(img, img.bounds(), static_cast<int>(f.width), static_cast<int>(f.height),
                                ResampleKernel::catmullRom, pageScalingThreads());
  // normTable maps each channel's byte value to its normalised float by lookup, so no arithmetic
  // is done per pixel.
  const normTable norm = makeNormTable(kEmbedMean, kEmbedStd);
  constexpr std::size_t plane = static_cast<std::size_t>(kEmbedSide) * kEmbedSide;
  std::vector<float> out(3 * plane);
  for (int y = 0; y < kEmbedSide; ++y) {
    for (int x = 0; x < kEmbedSide; ++x) {
      // The offsets take the centred square out of the larger scaled canvas; the alpha byte p[3]
      // is not read.
      const std::uint8_t* p = canvas.at(x + static_cast<int>(f.offX), y + static_cast<int>(f.offY));
      const std::size_t i = static_cast<std::size_t>(y) * kEmbedSide + static_cast<std::size_t>(x);
      // The output is planar: channel c of pixel i is at c·plane + i, matching the {1, 3, side,
      // side} input shape.
      for (std::size_t c = 0; c < 3; ++c) out[c * plane + i] = norm.v[c][p[c]];
    }
  }
  return out;
}

corvel::Status Engine::ensureEmbed() {
  return embedLoad_.once([this]() -> corvel::Status {
    const fs::path dir = corvel::pathFromUtf8(cfg_.ModelsDir);
    downloadClient client = embedDownloadClient();
    // The client reports its progress to wherever cfg_.downloads points, or nowhere when that is
    // null.
    client.reports = cfg_.downloads;
    if (auto st = ensureEmbedAssets(dir, client); !st) return st;
    // The model is opened with one input, "pixel_values", and one output, "embedding", under the
    // file chosen by the catalog or the default.
    auto s = openEmbeddingModel(*rt_, cfg_, embedSessionFile(), {"pixel_values"}, {"embedding"}, "embed: load model");
    if (!s) return corvel::propagate(s);
    setEmbedSession(std::move(*s));
    return corvel::ok();
  });
}

corvel::Result<std::vector<float>> Engine::EmbedImage(std::string_view image) {
  if (auto st = ensureEmbed(); !st) return corvel::propagate(st);
  auto img = decodeImage(image);
  if (!img) return corvel::propagate(img);
  auto pixels = embedPreprocess(*img);
  if (!pixels) return corvel::propagate(pixels);
  const std::array<int64_t, 4> shape{1, 3, kEmbedSide, kEmbedSide};
  // The input tensor is built over the span of pixels.
  auto input = tensorOver(*rt_, std::span<float>(*pixels), shape);
  if (!input) return corvel::propagate(input);
  const OrtValue* in[] = {input->get()};
  auto out = run(embedSession(), in);
  if (!out) return corvel::fail(corvel::Error::wrap("embed", out.error()));

  const OrtApi& api = *rt_->api;
  auto info = describeTensor(api, (*out)[0].get());
  if (!info) return corvel::fail(corvel::Error::wrap("embed: embedding", info.error()));
  // The element count is checked before tensorData reads exactly kEmbedDims floats.
  if (info->count != kEmbedDims) {
    return corvel::fail(fmt::format("embed: got {} dims, want {}", info->count, kEmbedDims));
  }
  auto values = tensorData<float>(api, (*out)[0].get(), kEmbedDims);
  if (!values) return corvel::fail(corvel::Error::wrap("embed: embedding", values.error()));
  // The values are copied into a vector the caller owns.
  return std::vector<float>(values->begin(), values->end());
}

}  // namespace ocr

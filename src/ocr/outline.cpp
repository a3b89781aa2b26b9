/*
 * Gets the outline task's two model files onto disk, loads their sessions once, and turns a box on
 * a page into an outline polygon. Outline decodes the image. samOutline loads the models, turns
 * the box into pixel corners, and runs the encoder on the page's pixels. It then runs the decoder
 * on the embeddings and the box prompt and reads the first mask. The outline_geometry helpers turn
 * that mask into a simplified polygon in page fractions. The asset functions pass a fixed file
 * list and a taskDownload description to the shared asset code.
 */
#include "ocr/outline.h"

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "ocr/engine.h"
#include "ocr/ort_tensor.h"
#include "modelfiles/task_assets.h"
#include "ocr/open_model.h"

namespace ocr {

namespace fs = std::filesystem;

namespace {

// Pixel distance for simplification: boundary points within 2 pixels of the chord between kept
// points are dropped.
constexpr double kSimplifyTolerance = 2.0;
// Side of the decoder's mask_input, which is sent as a 256×256 block of zeros.
constexpr int64_t kLowResSide = 256;

// Built once on first call and shared by every download. missingError is null because missing
// files without a location are only logged.
const taskDownload& samDownload() {
  static const taskDownload how{
      .task = "outline",
      .failPrefix = "sam asset",
      .skipMissingURL = true,
      .missingLine =
          [](const assetSpec& a) {
            return fmt::format("sam: {} missing and has no download URL in the model catalog", a.rel);
          },
      .missingError = nullptr,
      .downloadingLine = [](const assetSpec& a) { return fmt::format("sam: downloading {}\u2026", a.rel); },
  };
  return how;
}

}  // namespace

const std::vector<assetSpec>& samAssets() {
  static const std::vector<assetSpec> list{
      {kSAMEncoderFile, "https://huggingface.co/Acly/MobileSAM/resolve/main/mobile_sam_image_encoder.onnx", ""},
      {kSAMDecoderFile, "https://huggingface.co/Acly/MobileSAM/resolve/main/sam_mask_decoder_single.onnx", ""},
  };
  return list;
}

bool SAMAssetsPresent(const fs::path& modelsDir) { return taskAssetsPresent("outline", samAssets(), modelsDir); }

downloadClient samDownloadClient() { return clientWithTimeout(std::chrono::seconds(600)); }

corvel::Status EnsureSAMAssets(const fs::path& modelsDir, const assetLogFn& log, const downloadClient& client) {
  return ensureTaskAssets(modelsDir, samAssets(), samDownload(), log, client);
}

corvel::Status Engine::ensureSAM() {
  // The whole load runs inside samLoad_.once. Both sessions are opened before setOutlineSessions,
  // so a decoder failure installs neither one.
  return samLoad_.once([this]() -> corvel::Status {
    const fs::path dir = corvel::pathFromUtf8(cfg_.ModelsDir);
    downloadClient client = samDownloadClient();
    client.reports = cfg_.downloads;
    if (auto st = EnsureSAMAssets(dir, nullptr, client); !st) return st;
    // Both sessions are opened with these same options and the configured RunPriority.
    auto options = cfg_.sessionOptions();  // released when the load ends
    if (!options) return corvel::propagate(options);
    auto enc = openModelIn(*rt_, dir, kSAMEncoderFile, options->get(), {"input_image"}, {"image_embeddings"},
                           cfg_.RunPriority);
    if (!enc) return corvel::fail(corvel::Error::wrap("sam: load encoder", enc.error()));
    auto dec = openModelIn(
        *rt_, dir, kSAMDecoderFile, options->get(),
        {"image_embeddings", "point_coords", "point_labels", "mask_input", "has_mask_input", "orig_im_size"},
        {"masks", "iou_predictions", "low_res_masks"}, cfg_.RunPriority);
    if (!dec) return corvel::fail(corvel::Error::wrap("sam: load decoder", dec.error()));
    setOutlineSessions(std::move(*enc), std::move(*dec));
    return corvel::ok();
  });
}

corvel::Result<std::vector<outlinePoint>> Engine::Outline(std::string_view image, const std::array<double, 4>& box) {
  // A decode failure returns before the models are fetched or loaded.
  auto page = decodeImage(image);
  if (!page) return corvel::propagate(page);
  return samOutline(*page, box);
}

corvel::Result<std::vector<outlinePoint>> Engine::samOutline(const RGBAImage& page, const std::array<double, 4>& box) {
  // The models are loaded before the page is checked, so the first call loads them even for an
  // empty page.
  if (auto st = ensureSAM(); !st) return corvel::propagate(st);
  const int W = page.width;
  const int H = page.height;
  if (page.empty()) return corvel::fail(fmt::format("sam: page of {}x{} has no pixels", W, H));
  auto corners = samBoxCorners(box, W, H);
  if (!corners) return corvel::propagate(corners);

  // Every tensor and output below lives until the call returns.
  std::vector<float> pixels = samInputImage(page);
  // Height, width, channels. Example: an 800×600 page gives {600, 800, 3} and 1,440,000 floats.
  const std::array<int64_t, 3> imageShape{H, W, 3};
  auto input = tensorOver(*rt_, std::span<float>(pixels), imageShape);
  if (!input) return corvel::propagate(input);
  const OrtValue* encIn[] = {input->get()};
  auto enc = run(samEncoder(), encIn);
  if (!enc) return corvel::fail(corvel::Error::wrap("sam encoder", enc.error()));

  std::array<float, 4> coords = samPointCoords(*corners, W, H);
  // One label per point, in the same order as the two corners in coords.
  std::array<float, 2> labels{2.0f, 3.0f};
  std::vector<float> maskInput(static_cast<std::size_t>(kLowResSide * kLowResSide), 0.0f);
  std::array<float, 1> hasMask{0.0f};
  // Height first, then width.
  std::array<float, 2> origSize{static_cast<float>(H), static_cast<float>(W)};
  // One batch of two (x, y) points, matching the four floats in coords.
  const std::array<int64_t, 3> coordsShape{1, 2, 2};
  const std::array<int64_t, 2> labelsShape{1, 2};
  const std::array<int64_t, 4> maskShape{1, 1, kLowResSide, kLowResSide};
  const std::array<int64_t, 1> hasMaskShape{1};
  const std::array<int64_t, 1> origShape{2};
  auto coordsT = tensorOver(*rt_, std::span<float>(coords), coordsShape);
  if (!coordsT) return corvel::propagate(coordsT);
  auto labelsT = tensorOver(*rt_, std::span<float>(labels), labelsShape);
  if (!labelsT) return corvel::propagate(labelsT);
  auto maskT = tensorOver(*rt_, std::span<float>(maskInput), maskShape);
  if (!maskT) return corvel::propagate(maskT);
  auto hasMaskT = tensorOver(*rt_, std::span<float>(hasMask), hasMaskShape);
  if (!hasMaskT) return corvel::propagate(hasMaskT);
  auto origT = tensorOver(*rt_, std::span<float>(origSize), origShape);
  if (!origT) return corvel::propagate(origT);
  // Only the encoder's first output, the embeddings, is passed on.
  const OrtValue* decIn[] = {(*enc)[0].get(), coordsT->get(),  labelsT->get(),
                             maskT->get(),    hasMaskT->get(), origT->get()};
  auto dec = run(samDecoder(), decIn);
  if (!dec) return corvel::fail(corvel::Error::wrap("sam decoder", dec.error()));

  const OrtApi& api = *rt_->api;
  // Only the decoder's first output is read. It must be 4-D with its last two dimensions equal to
  // the page height and width, so scores line up with pixels one to one.
  auto info = describeTensor(api, (*dec)[0].get());
  if (!info) return corvel::fail(corvel::Error::wrap("sam: masks", info.error()));
  if (info->shape.size() != 4 || info->shape[2] != H || info->shape[3] != W) {
    return corvel::fail(fmt::format("sam: unexpected mask shape {} for {}x{}", corvel::goList(info->shape), W, H));
  }
  const std::size_t pixelsN = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  // minCount W·H guarantees there are enough floats for the mask built from the first W·H scores.
  auto scores = tensorData<float>(api, (*dec)[0].get(), pixelsN);
  if (!scores) return corvel::fail(corvel::Error::wrap("sam: masks", scores.error()));

  std::vector<std::uint8_t> mask = maskFromScores(*scores, W, H);
  auto component = largestComponentIn(mask, W, H, samPixelBox(*corners));
  // When no region reaches the box, the result is an empty outline, not an error.
  if (!component) return std::vector<outlinePoint>{};
  std::vector<boundaryPoint> boundary = traceBoundary(*component, W, H);
  return toPageFractions(simplifyPolygon(boundary, kSimplifyTolerance), W, H);
}

}  // namespace ocr

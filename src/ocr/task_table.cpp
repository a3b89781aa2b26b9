#include "ocr/task_table.h"

#include <algorithm>
#include <iterator>

#include "ocr/assets.h"
#include "ocr/embed_image.h"
#include "ocr/embed_text.h"
#include "ocr/engine.h"
#include "ocr/outline.h"

namespace ocr {

namespace fs = std::filesystem;

namespace {

// Each task keeps its own download time-out; only the cancellation is the
// caller's.
downloadClient cancellable(downloadClient c, const corvel::http::CancelToken* cancel) {
  c.cancel = cancel;
  return c;
}

corvel::Status fetchOCR(const fs::path& modelsDir, const corvel::http::CancelToken* cancel) {
  // Fetched without step reports, but its bytes went to the progress hooks:
  // end the download they showed (a failure ends it already).
  corvel::Status st = EnsureAssets(modelsDir, programLog(), cancellable({}, cancel));
  if (st) reportAssetProgress(0, 0, "");
  return st;
}

corvel::Status fetchOutline(const fs::path& modelsDir, const corvel::http::CancelToken* cancel) {
  return EnsureSAMAssets(modelsDir, programLog(), cancellable(samDownloadClient(), cancel));
}

corvel::Status fetchEmbed(const fs::path& modelsDir, const corvel::http::CancelToken* cancel) {
  return EnsureEmbedAssets(modelsDir, programLog(), cancellable(embedDownloadClient(), cancel));
}

corvel::Status fetchEmbedText(const fs::path& modelsDir, const corvel::http::CancelToken* cancel) {
  return EnsureEmbedTextAssets(modelsDir, programLog(), cancellable(embedTextDownloadClient(), cancel));
}

// clang-format off
constexpr taskFile kOCRFiles[] = {
    {"detector.onnx", true},
    {"PP-OCRv6_det_small.onnx", true},
    {"PP-OCRv6_rec_medium.onnx", true},
    {"ch_ppocr_mobile_v2.0_cls_mobile.onnx", true},
};
constexpr taskFile kOutlineFiles[] = {
    {"mobile_sam_image_encoder.onnx", true},
    {"sam_mask_decoder_single.onnx", true},
};
constexpr taskFile kEmbedFiles[] = {
    {"dinov3_vit7b16.onnx", false},
    {"dinov3_vit7b16.onnx.data", false},
};
constexpr taskFile kEmbedTextFiles[] = {
    {"qwen3-embedding-0.6b/model.onnx", true},
};

constexpr taskRow kTasks[] = {
  // name          files            always  place  present                 fetch           loaded
    {"ocr",        kOCRFiles,       true,   0,     AssetsPresent,          fetchOCR,       nullptr},
    {"outline",    kOutlineFiles,   false,  2,     SAMAssetsPresent,       fetchOutline,   &loadedSets::outline},
    {"embed",      kEmbedFiles,     false,  1,     EmbedAssetsPresent,     fetchEmbed,     &loadedSets::embed},
    {"embed_text", kEmbedTextFiles, false,  3,     EmbedTextAssetsPresent, fetchEmbedText, &loadedSets::embedText},
};
// clang-format on

}  // namespace

std::span<const taskRow> taskTable() { return kTasks; }

const taskRow* findTask(std::string_view name) {
  auto it = std::find_if(std::begin(kTasks), std::end(kTasks), [&](const taskRow& t) { return t.name == name; });
  return it == std::end(kTasks) ? nullptr : &*it;
}

std::string taskNamesText() {
  std::string out;
  const std::size_t n = std::size(kTasks);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += i + 1 == n ? " and " : ", ";
    out += kTasks[i].name;
  }
  return out;
}

}  // namespace ocr

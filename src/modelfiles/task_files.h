// The model files of each task this node runs, one row a task, in the
// status document's model-list order. The model catalog reads them from
// here; the task table (ocr/task_table.h) adds to each row the steps the
// node takes for the task (presence, download, the engine's loaded flag).
#pragma once

#include <algorithm>
#include <span>
#include <string_view>

namespace ocr {

// One built-in model file of a task.
struct taskFile {
  std::string_view file;  // relative to the models folder, forward slashes
  bool autoFetch;         // the program can fetch the file by itself
};

struct taskFiles {
  std::string_view name;            // as the server names it
  std::span<const taskFile> files;  // the built-in model files, in order
  // Offered to the server whether or not its files are on disk; any other
  // task is offered only when its files are present.
  bool offeredAlways;
  int offerPlace;  // place in the capabilities list, from 0
};

namespace taskfiles_detail {
// clang-format off
inline constexpr taskFile kOCR[] = {
    {"detector.onnx", true},
    {"PP-OCRv6_det_small.onnx", true},
    {"PP-OCRv6_rec_medium.onnx", true},
    {"ch_ppocr_mobile_v2.0_cls_mobile.onnx", true},
};
inline constexpr taskFile kOutline[] = {
    {"mobile_sam_image_encoder.onnx", true},
    {"sam_mask_decoder_single.onnx", true},
};
inline constexpr taskFile kEmbed[] = {
    {"dinov3_vit7b16.onnx", false},
    {"dinov3_vit7b16.onnx.data", false},
};
inline constexpr taskFile kEmbedText[] = {
    {"qwen3-embedding-0.6b/model.onnx", true},
};
// clang-format on
}  // namespace taskfiles_detail

// clang-format off
inline constexpr taskFiles kTaskFiles[] = {
  // name          files                          always  place
    {"ocr",        taskfiles_detail::kOCR,        true,   0},
    {"outline",    taskfiles_detail::kOutline,    false,  2},
    {"embed",      taskfiles_detail::kEmbed,      false,  1},
    {"embed_text", taskfiles_detail::kEmbedText,  false,  3},
};
// clang-format on

// The row named `name`; a name without a row does not compile where it is
// asked for at compile time.
consteval const taskFiles& filesOf(std::string_view name) {
  const auto* it =
      std::find_if(std::begin(kTaskFiles), std::end(kTaskFiles), [&](const taskFiles& t) { return t.name == name; });
  if (it == std::end(kTaskFiles)) throw "no task of that name";
  return *it;
}

}  // namespace ocr

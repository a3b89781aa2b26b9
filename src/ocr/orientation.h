// The direction classifier and the orientation of a page's text lines.
//
// A small classifier judges each line crop as upright or turned by 180
// degrees. The lines of one balloon or free-text block are decided together
// by a majority, because lettering inside one block shares its direction; a
// line that belongs to no block is judged alone, with a stricter threshold
// when the rest of the page is clearly upright. Without a classifier every
// line counts as upright.
//
// The decisions are pure functions with the classifier passed in; the
// model-driven half holds the engine lock only for each run (Engine::run).
// A failed run leaves its lines upright and is never an error.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ocr/image.h"
#include "ocr/image_rect.h"

namespace ocr {

class Engine;

// Crops are scaled to this size (aspect ratio not kept).
inline constexpr int kClsWidth = 192;
inline constexpr int kClsHeight = 48;
// A line turns when its class-1 score is at least this.
inline constexpr float kFlipThreshold = 0.9f;
// The threshold for lines of no block when at least two blocks exist and all
// of them are upright.
inline constexpr float kStrictFlipThreshold = 0.99f;

// The per-crop values of the classifier's raw output (two scores per crop:
// upright, then turned): the turned score when it is strictly greater than
// the upright one, else 0 (so a NaN on either side gives 0). `scores` must
// hold at least 2 * n values.
std::vector<float> flipScores(std::span<const float> scores, std::size_t n);

// One flag per value: the value is at least `threshold`.
std::vector<bool> flipsAt(std::span<const float> values, float threshold);

// The classifier's output read for n crops: it must be a float32 tensor of
// at least 2 * n values; nothing otherwise.
std::optional<std::vector<float>> flipScoresFromOutput(const OrtApi& api, const OrtValue* value, std::size_t n);

// Judges a list of line rectangles at a threshold: one flag per rectangle
// (set: upside down), or nothing when the classifier run failed.
using flipClassifier = std::function<std::optional<std::vector<bool>>(std::span<const Rect> rects, float threshold)>;

// The upside-down flags of a page's lines, one per rectangle. `owners` is
// parallel to `rects`: 0 or more names the block that holds the line, a
// negative value (or a missing entry) means none.
//  - Without a classifier (empty function) or without lines, all upright.
//  - Each block is classified in one call at 0.9 and is upside down when more
//    than half of the returned flags are set (a tie or a failed call leaves
//    it upright); every line of the block takes that decision.
//  - The lines of no block are classified together in one call, at 0.99 when
//    there are at least two blocks and all are upright, else at 0.9; a failed
//    call leaves them upright.
std::vector<bool> orientationForRects(std::span<const Rect> rects, std::span<const int> owners,
                                      const flipClassifier& classify);

// Classifier values of the engine for the rectangles of `page`, one batch of
// all of them (flipScores of the output), or nothing: no classifier, no
// rectangles, a failed tensor or run, or an output of the wrong type or size.
std::optional<std::vector<float>> classifyProbs(const Engine& e, const RGBAImage& page, std::span<const Rect> rects);

// flipsAt(classifyProbs(...), threshold), or nothing when classifyProbs gives
// nothing.
std::optional<std::vector<bool>> classifyFlipsAt(const Engine& e, const RGBAImage& page, std::span<const Rect> rects,
                                                 float threshold);
// The same at 0.9.
std::optional<std::vector<bool>> classifyFlips(const Engine& e, const RGBAImage& page, std::span<const Rect> rects);

// orientationForRects with the engine's classifier (none when the engine
// has no classifier session, so no run happens).
std::vector<bool> orientationForRects(const Engine& e, const RGBAImage& page, std::span<const Rect> rects,
                                      std::span<const int> owners);

}  // namespace ocr

#include "ocr/orientation.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <map>
#include <new>
#include <string_view>

#include "ocr/engine.h"
#include "ocr/ort_tensor.h"
#include "ocr/page_failures.h"
#include "ocr/resample.h"

namespace ocr {

namespace {

constexpr std::array<float, 3> kMean{0.5f, 0.5f, 0.5f};
constexpr std::array<float, 3> kStd{0.5f, 0.5f, 0.5f};
constexpr std::size_t kCropValues = std::size_t{3} * kClsHeight * kClsWidth;

// The upside-down decision of one block: more than half of the returned
// flags set.
bool majorityTurned(const std::optional<std::vector<bool>>& flags) {
  if (!flags) return false;
  std::size_t set = 0;
  for (bool f : *flags) set += f ? 1 : 0;
  return 2 * set > flags->size();
}

}  // namespace

std::vector<float> flipScores(std::span<const float> scores, std::size_t n) {
  std::vector<float> out(n);
  if (scores.size() / 2 < n) return out;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = scores[2 * i];
    const float b = scores[2 * i + 1];
    out[i] = b > a ? b : 0.0f;
  }
  return out;
}

std::vector<bool> flipsAt(std::span<const float> values, float threshold) {
  std::vector<bool> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] >= threshold;
  return out;
}

std::optional<std::vector<float>> flipScoresFromOutput(const OrtApi& api, const OrtValue* value, std::size_t n) {
  if (n > SIZE_MAX / 2) return std::nullopt;
  auto data = tensorData<float>(api, value, 2 * n);
  if (!data) return std::nullopt;
  return flipScores(*data, n);
}

std::vector<bool> orientationForRects(std::span<const Rect> rects, std::span<const int> owners,
                                      const flipClassifier& classify) {
  std::vector<bool> flags(rects.size(), false);
  if (!classify || rects.empty()) return flags;

  std::map<int, std::vector<std::size_t>> groups;
  std::vector<std::size_t> singles;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const int owner = i < owners.size() ? owners[i] : -1;
    if (owner >= 0) {
      groups[owner].push_back(i);
    } else {
      singles.push_back(i);
    }
  }

  bool allUpright = true;
  std::vector<Rect> batch;
  for (const auto& [owner, lines] : groups) {
    batch.clear();
    for (std::size_t i : lines) batch.push_back(rects[i]);
    const bool turned = majorityTurned(classify(batch, kFlipThreshold));
    for (std::size_t i : lines) flags[i] = turned;
    allUpright = allUpright && !turned;
  }
  if (singles.empty()) return flags;

  const float threshold = groups.size() >= 2 && allUpright ? kStrictFlipThreshold : kFlipThreshold;
  batch.clear();
  for (std::size_t i : singles) batch.push_back(rects[i]);
  const auto single = classify(batch, threshold);
  if (single) {
    for (std::size_t j = 0; j < singles.size() && j < single->size(); ++j) flags[singles[j]] = (*single)[j];
  }
  return flags;
}

std::optional<std::vector<float>> classifyProbs(const Engine& e, const RGBAImage& page, std::span<const Rect> rects) {
  if (e.cls() == nullptr || rects.empty()) return std::nullopt;
  const std::size_t n = rects.size();
  auto failed = [n](std::string_view why) -> std::optional<std::vector<float>> {
    notePageFailure(fmt::format("direction classifier on {} lines: {}", n, why));
    return std::nullopt;
  };
  if (n > SIZE_MAX / kCropValues) return failed("too many lines");
  try {
    std::vector<float> batch(n * kCropValues);
    for (std::size_t i = 0; i < n; ++i) {
      if (!resizeNormalizedInto(page, rects[i], kClsWidth, kClsHeight, kMean, kStd,
                                std::span<float>(batch).subspan(i * kCropValues, kCropValues))) {
        return failed("a line could not be scaled");
      }
    }
    const std::array<std::int64_t, 4> shape{static_cast<std::int64_t>(n), 3, kClsHeight, kClsWidth};
    auto x = tensorOver(e.runtime(), std::span<float>(batch), shape);
    if (!x) return failed(x.error().text());
    const std::array<const OrtValue*, 1> inputs{x->get()};
    auto outputs = e.run(e.cls(), inputs);
    if (!outputs) return failed(outputs.error().text());
    if (outputs->empty()) return failed("the classifier gave no output");
    auto probs = flipScoresFromOutput(*e.runtime().api, (*outputs)[0].get(), n);
    if (!probs) return failed(fmt::format("the classifier's output is not {} pairs of float32 scores", n));
    return probs;
  } catch (const std::bad_alloc&) {
    // More crops than this machine's memory holds degrade like a failed run.
    return failed("out of memory");
  }
}

std::optional<std::vector<bool>> classifyFlipsAt(const Engine& e, const RGBAImage& page, std::span<const Rect> rects,
                                                 float threshold) {
  auto probs = classifyProbs(e, page, rects);
  if (!probs) return std::nullopt;
  return flipsAt(*probs, threshold);
}

std::optional<std::vector<bool>> classifyFlips(const Engine& e, const RGBAImage& page, std::span<const Rect> rects) {
  return classifyFlipsAt(e, page, rects, kFlipThreshold);
}

std::vector<bool> orientationForRects(const Engine& e, const RGBAImage& page, std::span<const Rect> rects,
                                      std::span<const int> owners) {
  flipClassifier classify;
  if (e.cls() != nullptr) {
    classify = [&](std::span<const Rect> r, float threshold) { return classifyFlipsAt(e, page, r, threshold); };
  }
  return orientationForRects(rects, owners, classify);
}

}  // namespace ocr

// The region detector: speech balloons and free-text areas of a comic page
// from one run of a 300-query detection model, and the ink and fill colours
// of a balloon.
//
// Model interface (role "detector"): inputs "images" float32 [1, 3, 640, 640]
// (the whole page scaled to 640 x 640, planar RGB, byte / 255) and
// "orig_target_sizes" int64 [1, 2] (page width, then height); outputs
// "labels" int64 (class per query), "boxes" float32 (left, top, right, bottom
// per query in page pixels) and "scores" float32 (score per query). Exactly
// the first 300 queries are read; a run whose outputs are shorter or of
// another element type counts as a failed run.
//
// Each operation is split into a pure part (decodeDetections, keepBubbles,
// describeRegions, bubbleColor) and a thin model-driven part (runDetectorAt
// and the functions built on it). A failed detector run yields no regions and
// no error; the only error of Detect is a page that cannot be decoded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "ocr/image.h"
#include "ocr/image_rect.h"

namespace ocr {

class Engine;
class ortSession;

// One row of the detector's class table.
struct detectorLabel {
  std::string_view name;  // the model's class name
  std::string_view kind;  // the region kind it yields
};

// The detector's class table, indexed by class.
inline constexpr std::array<detectorLabel, 3> detectorLabels{{
    {"balloon", "balloon"},
    {"text_bubble", "bubble"},
    {"text_free", "free"},
}};

// The region kind of a class index: "balloon", "bubble" or "free"; nothing
// for a class outside the table.
std::optional<std::string_view> regionKindForClass(std::int64_t cls);

inline constexpr std::size_t kDetectorQueries = 300;
inline constexpr int kDetectorSide = 640;
// Page OCR takes every region of at least this score.
inline constexpr double kRegionMinScore = 0.15;
// Detect, and the bubble assignment of page OCR, trust regions of at least
// this score.
inline constexpr double kConfidentRegionScore = 0.4;

// One region as the detector gives it.
struct detectorRegion {
  std::string Kind;  // "balloon", "bubble" or "free"
  double Score = 0;  // the query's score
  Rect Box;          // page pixels, within 0..width and 0..height, normalised

  bool operator==(const detectorRegion&) const = default;
};

using rgbColor = std::array<int, 3>;

// One region as Detect returns it (JSON names in quotes).
struct DetectedRegion {
  // "box": left, top, width, height as fractions of the page's size.
  std::array<double, 4> Box{};
  std::string Kind;                   // "kind": "bubble" or "free"
  double Conf = 0;                    // "conf": the detector's score
  std::optional<rgbColor> InkColor;   // "ink_color", left out when absent; bubbles only
  std::optional<rgbColor> FillColor;  // "fill_color", left out when absent; bubbles only

  bool operator==(const DetectedRegion&) const = default;

  void writeJson(corvel::json::Writer& w) const;
};

// A JSON array of regions; "[]" when there are none.
void writeDetectedRegions(corvel::json::Writer& w, std::span<const DetectedRegion> regions);
corvel::Result<std::string> detectedRegionsJson(std::span<const DetectedRegion> regions);

// Turns the detector's raw outputs into regions, in query order. Query i
// uses labels[i], boxes[4i..4i+3] and scores[i]; exactly the first 300
// queries are read, and outputs holding fewer give no regions at all. A
// query is skipped when its score is NaN or below minScore (a score equal to
// it passes) or when its class has no region kind. Box values are clamped to
// 0..width (left, right) and 0..height (top, bottom), NaN becoming 0, then
// truncated toward zero; reversed axes are swapped.
std::vector<detectorRegion> decodeDetections(std::span<const std::int64_t> labels, std::span<const float> boxes,
                                             std::span<const float> scores, std::int64_t width, std::int64_t height,
                                             double minScore);

// The regions that Detect reports: score at least 0.4 and kind "bubble" or
// "free" ("balloon" regions never), in their order.
std::vector<detectorRegion> keepBubbles(std::span<const detectorRegion> regions);

// The ink and fill colour of a balloon: per-channel medians of its dark
// pixels (luma below 100) and of its light pixels (luma above 180), luma
// being (299 R + 587 G + 114 B) / 1000 rounded down. A colour is absent when
// no pixel of its kind lies in the rectangle (cut to the image).
struct bubbleColors {
  std::optional<rgbColor> ink;
  std::optional<rgbColor> fill;
};
bubbleColors bubbleColor(const RGBAImage& img, const Rect& r);

// Left, top, width and height of a pixel rectangle as fractions of the
// page's width and height.
std::array<double, 4> fractionBox(const Rect& r, std::int64_t width, std::int64_t height);

// Detect's records for regions of `page`: fraction boxes, kinds and scores,
// with the colours of each "bubble" region. Never null: an empty list for no
// regions.
std::vector<DetectedRegion> describeRegions(const RGBAImage& page, std::span<const detectorRegion> regions);

// One run of `session` (a region detector) over the page, holding the
// engine's lock only for the run itself, decoded with decodeDetections. A
// failed run, missing outputs or outputs of the wrong element type or size
// give no regions, silently.
std::vector<detectorRegion> runDetectorSession(const Engine& e, const ortSession* session, const RGBAImage& page,
                                               std::int64_t width, std::int64_t height, double minScore);

// The region detector's input for `page`: the page scaled to 640 x 640,
// planar, by `threads` threads; empty when it could not be scaled.
std::vector<float> regionDetectorInput(const RGBAImage& page, int threads);

// runDetectorSession on an input from regionDetectorInput (an empty one is
// noted as a page that could not be scaled).
std::vector<detectorRegion> runDetectorOn(const Engine& e, const ortSession* session, std::vector<float> planar,
                                          std::int64_t width, std::int64_t height, double minScore);

// The engine's region detector over the page, keeping regions of at least
// minScore.
std::vector<detectorRegion> runDetectorAt(const Engine& e, const RGBAImage& page, std::int64_t width,
                                          std::int64_t height, double minScore);
// runDetectorAt at 0.15: every kind, as page OCR uses them.
std::vector<detectorRegion> runDetector(const Engine& e, const RGBAImage& page, std::int64_t width,
                                        std::int64_t height);
// The regions of runDetector that keepBubbles keeps.
std::vector<detectorRegion> detectBubbles(const Engine& e, const RGBAImage& page, std::int64_t width,
                                          std::int64_t height);

// Decodes an encoded page (PNG or JPEG) and returns its confident text
// balloons and free-text areas with the balloons' colours. The only error
// is the decoder's, unwrapped ("image: unknown format", ...); a page with
// nothing found gives an empty list.
corvel::Result<std::vector<DetectedRegion>> Detect(const Engine& e, std::span<const std::uint8_t> data);
corvel::Result<std::vector<DetectedRegion>> Detect(const Engine& e, std::string_view data);

}  // namespace ocr

// The text-line detector: a segmentation model gives, for every pixel of a
// scaled copy of the page, the probability that it is text; the lines are the
// connected areas of that map, each scored, widened a little and scaled back
// to page pixels, in reading order.
//
// Page OCR runs it twice: a tuned pass that enlarges small pages (short side
// raised to 1536) and a coarse pass at a short side of 736.
//
// The pure half (sizes, boxesFromBitmap, the output check) works without a
// model; the model-driven half holds the engine lock only for the run
// (Engine::run). A failed pass returns no lines and notes its failure for
// the page (ocr/page_failures.h). No pass builds a map over the engine's
// pixel budget: where the scale asked for would, it runs at a lower one.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ocr/image.h"
#include "ocr/image_rect.h"
#include "ocr/ort_handle.h"

namespace ocr {

class Engine;

// The passes of page OCR.
inline constexpr double kTunedShortSide = 1536;  // tuned pass: short side raised to this
inline constexpr double kCoarseShortSide = 736;  // coarse pass: short side scaled to this
inline constexpr float kLinePixelThreshold = 0.3f;
inline constexpr float kLineBoxThreshold = 0.5f;

// v / 32 rounded to the nearest integer (halves away from zero), times 32,
// and at least 32. A NaN counts as 0; a value beyond the 64-bit range is
// clamped first.
std::int64_t roundTo32(double v);

// The detector's input size for a page of W x H at `scale`: each side is
// roundTo32(side * scale), computed in 64-bit floats. There is no upper
// limit here.
struct mapSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const mapSize&) const = default;
};
mapSize textMapSize(std::int64_t W, std::int64_t H, double scale);

// The scale a pass runs at within a map budget: `wanted` when the map at
// that scale holds at most maxPixels pixels, else the largest scale below it
// whose map does (found in steps of 2%), so a thin page is enlarged less
// rather than refused and a page at the budget's edge shrinks a little.
// Nothing when even the smallest map (32 x 32) is over the budget or the
// page has no pixels.
std::optional<double> budgetedScale(std::int64_t W, std::int64_t H, double wanted, std::int64_t maxPixels);

// Scale of the tuned pass: target / min(W, H) when min(W, H) < target, else
// 1 (the page is enlarged, never shrunk).
double tunedScale(std::int64_t W, std::int64_t H, double target);
// Scale of the coarse pass: 736 / min(W, H), enlarging or shrinking.
double coarseScale(std::int64_t W, std::int64_t H);

// The text lines of a probability map of W' x H' values (row order) as page
// rectangles of a W x H page, in reading order:
//  - a pixel is text when its probability is strictly above `thresh`;
//  - components are 4-connected (right, left, below, above), found breadth
//    first in row order; a bounding box narrower or shorter than 3 map pixels
//    is dropped;
//  - the score is the mean probability over the whole bounding box (NaN
//    values add nothing); a score below `boxThresh` is dropped;
//  - the box is widened on every side by d = area * 1.6 / (2 * (bw + bh))
//    (area: the component's pixel count), scaled by W / W' and H / H', each
//    coordinate clamped to 0..W (0..H) and truncated toward zero.
// Returns nothing when the map holds fewer than W' x H' values or a side is
// not positive.
std::vector<Rect> boxesFromBitmap(std::span<const float> prob, std::int64_t mapW, std::int64_t mapH, std::int64_t W,
                                  std::int64_t H, float thresh, float boxThresh);

// The detector's output read as a W' x H' probability map: it must be a
// float32 tensor of exactly W' x H' values; nothing otherwise. The span lives
// as long as the value.
std::optional<std::span<const float>> textMapFromOutput(const OrtApi& api, const OrtValue* value, std::int64_t mapW,
                                                        std::int64_t mapH);

// One pass at `scale`, lowered by budgetedScale to the engine's map budget
// (Config::MaxMapPixels): the whole page is scaled to textMapSize(...) with
// resizeRGBA, normalised with mean 0.5 and std 0.5 (both at once, by a few
// threads, into the engine's kept input buffer: resizeNormalizedInto) and
// run through the engine's text-line detector; the result is
// boxesFromBitmap of its output.
// No lines when the engine has no detector session or the page is empty;
// no lines, with the failure noted for the page (notePageFailure), when no
// map fits the budget, memory runs out, the tensor or run fails, or the
// output is not a W' x H' float32 map.
std::vector<Rect> detectTextLinesResized(const Engine& e, const RGBAImage& page, double scale, float thresh,
                                         float boxThresh);

// The memory a text-line detector run on a map of `size` is estimated to
// hold (kTextMapRunBytesPerPixel a pixel; int64's largest when it overflows).
std::int64_t textMapRunBytes(const mapSize& size);

// A pass split in two, so that its lines can be read from the map while the
// next model runs: textMapRun scales the page and runs the detector (the
// failures of detectTextLinesResized up to the run are noted here), and
// linesOfTextMap reads the lines. A run that failed reads as no lines.
struct textMap {
  mapSize size;
  std::int64_t pageWidth = 0;
  std::int64_t pageHeight = 0;
  std::vector<valuePtr> outputs;  // the detector's outputs, which own the map
  std::span<const float> map;     // empty when the pass failed
};
textMap textMapRun(const Engine& e, const RGBAImage& page, double scale);
// Nothing when memory runs out on the way; the caller notes that failure.
std::optional<std::vector<Rect>> linesOfTextMap(const textMap& m, float thresh, float boxThresh);
// The note for a pass whose lines ran out of memory.
void noteTextMapOutOfMemory(const textMap& m);

// The pass at tunedScale(W, H, target).
std::vector<Rect> detectTextLinesTuned(const Engine& e, const RGBAImage& page, double target, float thresh,
                                       float boxThresh);

// Page OCR's tuned pass: target 1536, thresholds 0.3 and 0.5.
std::vector<Rect> detectTextLines(const Engine& e, const RGBAImage& page);

// Page OCR's coarse pass: coarseScale(W, H), thresholds 0.3 and 0.5.
std::vector<Rect> detectTextLinesCoarse(const Engine& e, const RGBAImage& page);

}  // namespace ocr

// The line recogniser: reads the text of each detected line of a page.
//
// Every line rectangle is cut out of the page with a margin of 0.2 times its
// height on every side (recCropRect), turned upright when the orientation
// step says it is upside down, scaled to a height of 48 pixels
// (at most kRecMaxCropWidth wide) and read by a CTC recogniser in batches of
// like widths (buckets of 32 columns, at most 64 crops and kRecMaxRunColumns
// columns per run). Greedy CTC decoding over the engine's
// vocabulary gives the text and a confidence (the mean of the chosen scores,
// used as the model returns them). Lines narrower than three times their
// height are read a second time at double width and the more confident
// reading wins.
//
// The pure steps (crop widths, buckets and runs, batch filling, decoding, the
// choice between the two passes) are separate functions; only
// recognizeAtWidth and recognizeAt run the model, holding the engine lock for
// nothing but the runs themselves.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "ocr/image.h"
#include "ocr/image_rect.h"

namespace ocr {

class Engine;

// Recogniser input: crops are scaled to this height.
inline constexpr int kRecHeight = 48;
// Crops go to width buckets that are multiples of this.
inline constexpr std::int64_t kRecBucketStep = 32;
// The recogniser reads each line with this fraction of its height added on
// every side: the text-line detector's rectangles are as tall as the
// lettering, and a crop without room around the ink loses the spaces
// between words.
inline constexpr double kRecCropMargin = 0.2;
// At most this many crops share one recogniser run.
inline constexpr std::size_t kRecMaxBatch = 64;
// The widest crop the recogniser reads. The model's working memory grows
// faster than the width (its attention spans the whole line), so a line
// wider than this for its height is read squeezed to this width rather than
// at a cost that no page should have: a 32768 x 40 banner would otherwise
// ask for more than a gigabyte for itself alone.
inline constexpr std::int64_t kRecMaxCropWidth = 3200;
// At most this many crop columns (crops times bucket width) share one run,
// so a batch of wide crops is cut into smaller runs; 64 crops of the
// common widths still share one.
inline constexpr std::int64_t kRecMaxRunColumns = 64 * 512;
// A line narrower than this many times its height is read a second time...
inline constexpr double kRecShortRatio = 3.0;
// ...at this width factor.
inline constexpr double kRecWideFactor = 2.0;

// One recognised line, in the caller's line order.
struct lineResult {
  Rect r;            // the line on the page, in page pixels
  std::string text;  // as decoded (not trimmed), UTF-8
  double conf = 0;   // mean of the chosen class scores
  int block = -1;    // the line's owner from the caller's owner list, -1 when none

  bool operator==(const lineResult&) const = default;
};

// One prepared crop: the line's index in the caller's list, its planar data
// (3 x 48 x w floats, normalised with mean 0.5 and std 0.5) and its width.
struct spec {
  std::int64_t rectIdx = 0;
  std::vector<float> data;
  std::int64_t w = 0;
};

// The reading of one line.
struct res {
  std::string text;
  double conf = 0;
  bool have = false;
};

// v rounded up to a multiple of m (m > 0); v <= 0 gives 0.
std::int64_t roundUpTo(std::int64_t v, std::int64_t m);

// The part of the page the recogniser reads for a line: the rectangle widened
// by round(0.2 x its height) on every side, then clamped to the page. The
// line keeps its own rectangle everywhere else (the reported box, the
// classifier's crop, the choice of the second pass). An empty line gives its
// own rectangle back.
Rect recCropRect(const Rect& line, const Rect& page);

// The crop width of a w x h crop rectangle read at width factor f: ceil((f * 48) * w / h),
// at least 1 and at most kRecMaxCropWidth. Nothing when w < 2 or h < 2 (too
// small to read) or when the width is not a number.
std::optional<std::int64_t> recCropWidth(const Rect& r, double f);

// The line's crop rectangle (recCropRect) scaled to recCropWidth x 48,
// turned by 180 degrees when upsideDown, as planar data (mean 0.5, std 0.5)
// with its width; nothing for a line too small to read (width or height
// below 2, judged on the line's own rectangle).
struct cropData {
  std::vector<float> data;
  std::int64_t w = 0;
};
std::optional<cropData> cropDataWide(const RGBAImage& img, const Rect& r, bool upsideDown, double f);

// One recogniser run: the bucket width and the indices (into the caller's
// list of crops) of the crops it reads, in their list order.
struct recRun {
  std::int64_t width = 0;
  std::vector<std::size_t> crops;

  bool operator==(const recRun&) const = default;
};

// Groups crops by width bucket (roundUpTo(max(w, 1), 32)) and cuts each
// bucket into runs of at most maxBatch crops and at most maxColumns columns
// (crops times bucket width; a run holds at least one crop), keeping list
// order within a bucket. Runs come bucket by bucket, narrowest bucket first.
std::vector<recRun> planRecRuns(std::span<const std::int64_t> cropWidths, std::size_t maxBatch = kRecMaxBatch,
                                std::int64_t maxColumns = kRecMaxRunColumns);

// The number of floats of a run's input tensor [N, 3, 48, B]; nothing when
// it does not fit in size_t.
std::optional<std::size_t> recRunValues(const recRun& run);

// Copies a crop of width cw (3 x 48 x cw planar values) into slot `slot` of a
// batch of bucket width B ([N, 3, 48, B]), left-aligned: row y of channel c
// goes to slot * 3 * 48 * B + c * 48 * B + y * B. The rest of the slot is
// left as it is (zeros in a fresh batch). Writes nothing and returns false
// when cw is not in 0..B, the crop holds fewer than 3 * 48 * cw values or the
// slot lies beyond the batch.
bool writeCropInto(std::span<float> batch, std::size_t slot, std::int64_t B, std::span<const float> crop,
                   std::int64_t cw);

// Greedy CTC decoding of one crop's T x C scores (p[t * C + k]): per step the
// first largest score wins (a scan from -1e30 that takes only strictly
// greater values, so NaN never wins and a step where nothing beats -1e30
// counts as the blank, class 0); repeats in adjacent steps are collapsed,
// blanks dropped, and class k >= 1 appends vocab[k]. The confidence is the
// mean of the chosen classes' scores, 0 when nothing was chosen. Nothing when
// p holds fewer than T * C values or C exceeds the vocabulary's size.
std::optional<res> decodeCTC(std::span<const float> p, std::int64_t T, std::int64_t C,
                             const std::vector<std::string>& vocab);

// Reads one recogniser output for a run of n crops: a float tensor of shape
// [N', T, C, ...] with N' >= n, whose class count C is the engine's
// vocabulary size (checked with checkRecognizerClasses, which logs the first
// mismatch). An error saying why when the output cannot be used (another
// element type, a rank below 3, fewer than n * T * C values, a class count
// other than the vocabulary's); otherwise one decoded reading per crop.
corvel::Result<std::vector<res>> readRecOutput(const Engine& engine, const OrtValue* output, std::size_t n);

// The lines whose height is positive and whose width / height is below 3.0,
// by index in line order.
std::vector<std::size_t> shortLines(std::span<const Rect> rects);

// The result of a line's first reading is replaced by its rectangle's best
// second reading (the first of the most confident ones in `second`) when that
// is strictly more confident; rectangle, owner and order stay.
std::vector<lineResult> preferWiderReadings(std::vector<lineResult> first, std::span<const lineResult> second);

// Reads the lines at width factor f. flags[i] says line i is upside down
// (upright when the list is shorter); owners[i] becomes its block (-1 when the
// list is shorter). Returns, in line order, the lines that were read and gave
// text other than white space. A crop, tensor, run or output that fails
// loses only its own lines, and the failure is noted for the page
// (notePageFailure: "recognizer batch of N lines at width B: <why>", "1 line"
// for one).
std::vector<lineResult> recognizeAtWidth(const Engine& engine, const RGBAImage& img, std::span<const Rect> rects,
                                         const std::vector<bool>& flags, std::span<const int> owners, double f);

// Reads the lines at width factor 1, then the short lines again at factor 2,
// keeping the more confident reading of each line (preferWiderReadings). A
// line that gave no text at factor 1 stays out.
std::vector<lineResult> recognizeAt(const Engine& engine, const RGBAImage& img, std::span<const Rect> rects,
                                    const std::vector<bool>& flags, std::span<const int> owners);

}  // namespace ocr

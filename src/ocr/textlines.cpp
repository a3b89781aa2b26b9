/*
 * Finds the text-line boxes of a page. It picks a map size in multiples of 32 that fits the pixel
 * budget, scales the page into a normalised planar float buffer and runs the detector. It then
 * turns the probability map into page rectangles by flood-filling connected text pixels.
 * textMapRun returns a map whose span points into the detector outputs it owns, so linesOfTextMap
 * must read it while that textMap lives. detectTextLinesResized does both inside one scope and
 * then hands freed memory back to the system. Failures are noted per page and yield no lines
 * instead of errors.
 */
#include "ocr/textlines.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "ocr/engine.h"
#include "ocr/page_failures.h"
#include "platform/platform.h"
#include "ocr/ort_tensor.h"
#include "ocr/reading_order.h"
#include "ocr/resample.h"

namespace ocr {

namespace {

constexpr std::array<float, 3> kMean{0.5f, 0.5f, 0.5f};
constexpr std::array<float, 3> kStd{0.5f, 0.5f, 0.5f};

// The component walk starts with room for this many pixel indices.
constexpr std::size_t kWalkReserve = 1024;

// Hands freed memory back to the system when it goes out of scope.
struct memoryReleaser {
  memoryReleaser() = default;
  memoryReleaser(const memoryReleaser&) = delete;
  memoryReleaser& operator=(const memoryReleaser&) = delete;
  // Runs when the releaser leaves scope, after every object declared later in that scope has
  // already been destroyed.
  ~memoryReleaser() { platform::releaseFreedMemory(); }
};

// A page coordinate: 0 below 0 (and for NaN), `limit` above it, else
// truncated toward zero.
std::int64_t pageCoord(double v, std::int64_t limit) {
  // !(v >= 0) catches NaN as well as negatives.
  if (!(v >= 0)) return 0;
  if (v > static_cast<double>(limit)) return limit;
  return static_cast<std::int64_t>(v);
}

}  // namespace

// Rounds to the nearest multiple of 32 with a floor of 32. For example, 1000 gives round(31.25) =
// 31, so 992; 10 gives 0, which is raised to 32; NaN and negatives also give 32.
std::int64_t roundTo32(double v) {
  if (std::isnan(v)) v = 0;
  // Beyond this every double is a multiple of 32 anyway; keep the product
  // inside the 64-bit range.
  constexpr double kLimit = 9.0e18;
  v = std::clamp(v, -kLimit, kLimit);
  const auto n = static_cast<std::int64_t>(std::round(v * (1.0 / 32)));
  return std::max<std::int64_t>(n * 32, 32);
}

// Each side is scaled and rounded on its own: a 2480x3508 page at 0.5 gives 1240 to 1248 and 1754
// to 1760.
mapSize textMapSize(std::int64_t W, std::int64_t H, double scale) {
  return {roundTo32(static_cast<double>(W) * scale), roundTo32(static_cast<double>(H) * scale)};
}

std::optional<double> budgetedScale(std::int64_t W, std::int64_t H, double wanted, std::int64_t maxPixels) {
  // Refuses empty pages, non-positive or NaN scales, and budgets below one 32 x 32 map, which
  // could never fit.
  if (W <= 0 || H <= 0 || !(wanted > 0) || maxPixels < 32 * 32) return std::nullopt;
  auto fits = [&](double s) {
    const mapSize m = textMapSize(W, H, s);
    // Comparing height with maxPixels / width avoids multiplying the sides, which could overflow.
    // With integer division the test still holds exactly when width * height <= maxPixels.
    return m.height <= maxPixels / m.width;
  };
  if (fits(wanted)) return wanted;
  // Start where the unrounded map holds exactly the budget, then step down
  // until the rounding to multiples of 32 fits too. A side already at its
  // smallest map (32) stops shrinking, so the steps end once the other side
  // has come down; 32 x 32 always fits.
  const double pixels = static_cast<double>(W) * static_cast<double>(H);
  // For example, a 4000x3000 page with a 4,000,000-pixel budget starts at sqrt(1/3), about 0.577.
  double s = std::min(wanted, std::sqrt(static_cast<double>(maxPixels) / pixels));
  // Each step shrinks the scale by 2%. After 2000 steps the factor is about 3e-18, so any side
  // reaches its 32 floor well before the limit.
  for (int step = 0; step < 2000 && !fits(s); ++step) s *= 0.98;
  // A scale that still does not fit after the steps gives no scale.
  if (!fits(s)) return std::nullopt;
  return s;
}

// Only enlarges: a short side below target is scaled up to reach it, so 800 with target 1000 gives
// 1.25; otherwise the scale stays 1.
double tunedScale(std::int64_t W, std::int64_t H, double target) {
  const auto shortSide = static_cast<double>(std::min(W, H));
  return shortSide < target ? target / shortSide : 1.0;
}

// Brings the short side to kCoarseShortSide, shrinking or enlarging as needed. A zero side would
// divide by zero, so callers check for an empty page first.
double coarseScale(std::int64_t W, std::int64_t H) { return kCoarseShortSide / static_cast<double>(std::min(W, H)); }

std::vector<Rect> boxesFromBitmap(std::span<const float> prob, std::int64_t mapW, std::int64_t mapH, std::int64_t W,
                                  std::int64_t H, float thresh, float boxThresh) {
  // mapW * mapH must not overflow, and the division test rejects such sizes before the
  // multiplication.
  if (mapW <= 0 || mapH <= 0 || mapH > std::numeric_limits<std::int64_t>::max() / mapW) return {};
  const auto n = static_cast<std::size_t>(mapW * mapH);
  if (prob.size() < n) return {};
  // Page pixels per map pixel on each axis, used to carry box edges back to the page.
  const double sx = static_cast<double>(W) / static_cast<double>(mapW);
  const double sy = static_cast<double>(H) / static_cast<double>(mapH);

  // 1 for a text pixel not yet reached by a component walk; a walk clears
  // every pixel it reaches.
  std::vector<std::uint8_t> text(n);
  // The threshold is strict: a probability equal to thresh is background, and NaN fails the test
  // too.
  for (std::size_t i = 0; i < n; ++i) text[i] = prob[i] > thresh ? 1 : 0;
  struct pixel {
    std::int64_t x;
    std::int64_t y;
  };
  std::vector<pixel> walk;
  walk.reserve(kWalkReserve);

  std::vector<Rect> out;
  // Each unvisited text pixel, taken in row-major order, seeds a new component, so components are
  // found in the order of their first pixel.
  for (std::size_t start = 0; start < n; ++start) {
    if (text[start] == 0) continue;
    text[start] = 0;
    walk.clear();
    walk.push_back({static_cast<std::int64_t>(start) % mapW, static_cast<std::int64_t>(start) / mapW});
    std::int64_t minX = mapW, maxX = -1, minY = mapH, maxY = -1;
    // walk doubles as the queue of a breadth-first fill: head reads while pushes append. Clearing
    // a pixel when it is pushed keeps it from being queued twice.
    for (std::size_t head = 0; head < walk.size(); ++head) {
      const auto [x, y] = walk[head];
      const std::int64_t p = y * mapW + x;
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
      // Right, left, below, above.
      const std::array<std::tuple<bool, std::int64_t, std::int64_t>, 4> next{{
          {x + 1 < mapW, x + 1, y},
          {x > 0, x - 1, y},
          {y + 1 < mapH, x, y + 1},
          {y > 0, x, y - 1},
      }};
      for (const auto& [inside, qx, qy] : next) {
        if (!inside) continue;
        // The neighbour's index is p shifted by the offset; for example, the pixel below is p +
        // mapW.
        const auto uq = static_cast<std::size_t>(p + (qy - y) * mapW + (qx - x));
        if (text[uq] == 0) continue;
        text[uq] = 0;
        walk.push_back({qx, qy});
      }
    }

    const std::int64_t bw = maxX - minX + 1;
    const std::int64_t bh = maxY - minY + 1;
    // Components under 3 map pixels wide or tall are dropped.
    if (bw < 3 || bh < 3) continue;

    // The score averages over the whole bounding box, not just the component's pixels. NaN values
    // add 0 but still count in the divisor.
    double sum = 0;
    for (std::int64_t y = minY; y <= maxY; ++y) {
      const float* row = prob.data() + y * mapW;
      for (std::int64_t x = minX; x <= maxX; ++x) {
        if (!std::isnan(row[x])) sum += row[x];
      }
    }
    const double score = sum / static_cast<double>(bw * bh);
    // A NaN score (infinite probabilities of both signs) never passes.
    if (!(score >= static_cast<double>(boxThresh))) continue;

    // area is the component's pixel count.
    const double area = static_cast<double>(walk.size());
    // Each side grows by area * 1.6 / perimeter map pixels. A solid 100 x 10 component has area
    // 1000 and perimeter 220, so d is about 7.27.
    const double d = area * 1.6 / (2.0 * static_cast<double>(bw + bh));
    // Edges are carried to page pixels and clamped to 0..W or 0..H, so a box may end at W itself.
    std::int64_t left = pageCoord((static_cast<double>(minX) - d) * sx, W);
    std::int64_t top = pageCoord((static_cast<double>(minY) - d) * sy, H);
    std::int64_t right = pageCoord((static_cast<double>(maxX) + d) * sx, W);
    std::int64_t bottom = pageCoord((static_cast<double>(maxY) + d) * sy, H);
    if (left > right) std::swap(left, right);
    if (top > bottom) std::swap(top, bottom);
    out.push_back(rect(left, top, right, bottom));
  }

  // Boxes are returned in reading order, not discovery order.
  sortReadingOrder(out);
  return out;
}

std::optional<std::span<const float>> textMapFromOutput(const OrtApi& api, const OrtValue* value, std::int64_t mapW,
                                                        std::int64_t mapH) {
  // Uses the same overflow guard as the box walk.
  if (mapW <= 0 || mapH <= 0 || mapH > std::numeric_limits<std::int64_t>::max() / mapW) return std::nullopt;
  const auto n = static_cast<std::size_t>(mapW * mapH);
  auto data = tensorData<float>(api, value, n);
  // Exactly mapW * mapH floats are required; any other count gives no map.
  if (!data || data->size() != n) return std::nullopt;
  return *data;
}

namespace {

std::string textMapFailure(const mapSize& size, std::string_view why) {
  return fmt::format("text-line pass at {}x{}: {}", size.width, size.height, why);
}

}  // namespace

// The estimated bytes of one detector run, handed to the engine's run. An empty size needs
// nothing, and an overflowing product saturates at the int64 maximum.
std::int64_t textMapRunBytes(const mapSize& size) {
  if (size.width <= 0 || size.height <= 0) return 0;
  std::int64_t bytes = 0;
  if (__builtin_mul_overflow(size.width, size.height, &bytes) ||
      __builtin_mul_overflow(bytes, kTextMapRunBytesPerPixel, &bytes)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return bytes;
}

// The returned map's span points into m.outputs, so it is only valid while those outputs live.
textMap textMapRun(const Engine& e, const RGBAImage& page, double scale) {
  textMap m;
  m.pageWidth = page.width;
  m.pageHeight = page.height;
  // No detector, or an empty page, gives an empty map with no failure noted, which linesOfTextMap
  // reads as no lines.
  if (e.textDet() == nullptr || page.empty()) return m;
  // The wanted scale may be lowered so that the map fits MaxMapPixels.
  const auto budgeted = budgetedScale(page.width, page.height, scale, e.config().MaxMapPixels);
  if (!budgeted) {
    notePageFailure(fmt::format("text-line pass: no map of a {}x{} page fits in {} pixels", page.width, page.height,
                                e.config().MaxMapPixels));
    return m;
  }
  m.size = textMapSize(page.width, page.height, *budgeted);
  // Notes the failure and drops the outputs and the span into them. The returned textMap keeps its
  // page and map size but has an empty map.
  auto failed = [&](std::string_view why) {
    notePageFailure(textMapFailure(m.size, why));
    m.outputs.clear();
    m.map = {};
    return std::move(m);
  };
  const auto w = static_cast<int>(m.size.width);
  const auto h = static_cast<int>(m.size.height);
  try {
    // The planar input is written whole by the scaler: a buffer kept from
    // an earlier pass needs no clearing.
    const std::size_t count = 3 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const floatPool::lease input = e.textMapInputs().take(count);
    // Uses the triangle kernel over the whole page, split into up to pageScalingThreads bands.
    if (!resizeNormalizedInto(page, page.bounds(), w, h, kMean, kStd, input.values(), ResampleKernel::triangle,
                              pageScalingThreads())) {
      return failed("the page could not be scaled");
    }
    // NCHW shape with batch 1, so height comes before width.
    const std::array<std::int64_t, 4> shape{1, 3, m.size.height, m.size.width};
    auto x = tensorOver(e.runtime(), input.values(), shape);
    if (!x) return failed(x.error().text());
    const std::array<const OrtValue*, 1> inputs{x->get()};
    auto outputs = e.run(e.textDet(), inputs, textMapRunBytes(m.size));
    if (!outputs) return failed(outputs.error().text());
    if (outputs->empty()) return failed("the detector gave no output");
    m.outputs = std::move(*outputs);
    // Only the first output is read.
    auto map = textMapFromOutput(*e.runtime().api, m.outputs[0].get(), m.size.width, m.size.height);
    if (!map) {
      return failed(fmt::format("the detector's output is not a {}x{} float32 map", m.size.width, m.size.height));
    }
    m.map = *map;
    return m;
  } catch (const std::bad_alloc&) {
    return failed("out of memory");
  }
}

// An empty map gives an empty list. Only an allocation failure gives nullopt, so the caller can
// note it with the map size.
std::optional<std::vector<Rect>> linesOfTextMap(const textMap& m, float thresh, float boxThresh) {
  if (m.map.empty()) return std::vector<Rect>{};
  try {
    return boxesFromBitmap(m.map, m.size.width, m.size.height, m.pageWidth, m.pageHeight, thresh, boxThresh);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

void noteTextMapOutOfMemory(const textMap& m) { notePageFailure(textMapFailure(m.size, "out of memory")); }

std::vector<Rect> detectTextLinesResized(const Engine& e, const RGBAImage& page, double scale, float thresh,
                                         float boxThresh) {
  // The largest run of page OCR: once its output is gone, what the C
  // library still holds of it goes back to the system.
  const memoryReleaser release;
  // Declared outside the inner scope so the result outlives m.
  std::optional<std::vector<Rect>> lines;
  {
    // m and its detector outputs are destroyed at the closing brace, before the releaser runs on
    // return.
    const textMap m = textMapRun(e, page, scale);
    lines = linesOfTextMap(m, thresh, boxThresh);
    if (!lines) noteTextMapOutOfMemory(m);
  }
  // Out of memory gives no lines; the failure was already noted.
  return lines ? std::move(*lines) : std::vector<Rect>{};
}

std::vector<Rect> detectTextLinesTuned(const Engine& e, const RGBAImage& page, double target, float thresh,
                                       float boxThresh) {
  if (page.empty()) return {};
  return detectTextLinesResized(e, page, tunedScale(page.width, page.height, target), thresh, boxThresh);
}

// Uses the default target short side and the default line thresholds.
std::vector<Rect> detectTextLines(const Engine& e, const RGBAImage& page) {
  return detectTextLinesTuned(e, page, kTunedShortSide, kLinePixelThreshold, kLineBoxThreshold);
}

std::vector<Rect> detectTextLinesCoarse(const Engine& e, const RGBAImage& page) {
  // The empty check comes first because coarseScale divides by the short side.
  if (page.empty()) return {};
  return detectTextLinesResized(e, page, coarseScale(page.width, page.height), kLinePixelThreshold, kLineBoxThreshold);
}

}  // namespace ocr

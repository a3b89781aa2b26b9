/*
 * Finds a page's speech balloons and free-text areas and reports them. The page is scaled into a 3
 * x 640 x 640 planar buffer and run through a detector session together with the page's width and
 * height. The first three outputs are read as labels, boxes and scores, and decodeDetections turns
 * them into pixel rectangles. Detect keeps only the confident "bubble" and "free" regions, changes
 * their boxes to page fractions and adds ink and fill colours for each "bubble", and the results
 * are written as JSON. Any failed step of a run is noted with notePageFailure and gives an empty
 * list rather than an error.
 */
#include "ocr/regions.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>

#include "ocr/engine.h"
#include "ocr/ort_tensor.h"
#include "ocr/page_failures.h"
#include "ocr/resample.h"

namespace ocr {

namespace {

// A box value as a pixel coordinate within 0..limit. The value is clamped
// before it is converted, so NaN and infinities never reach the conversion.
std::int64_t pixelCoord(float v, std::int64_t limit) {
  // NaN and negative values become 0 and values above limit become limit, so the cast below is
  // always in range. For example, 12.9 gives 12, -3 gives 0 and 700 with limit 640 gives 640.
  const double d = v;
  if (std::isnan(d) || d < 0) return 0;
  if (d > static_cast<double>(limit)) return limit;
  return static_cast<std::int64_t>(d);  // truncation toward zero
}

void writeColor(corvel::json::Writer& w, std::string_view key, const rgbColor& c) {
  w.key(key).beginArray();
  for (int v : c) w.integer(v);
  w.endArray();
}

// Per-channel histograms of the pixels of one luma class.
struct channelHistograms {
  // Indexed by channel and then by byte value; n counts the pixels added, which is the same as
  // each channel's total.
  std::array<std::array<std::uint32_t, 256>, 3> counts{};
  std::uint64_t n = 0;

  void add(const std::uint8_t* px) {
    for (int c = 0; c < 3; ++c) ++counts[c][px[c]];
    ++n;
  }

  // The element at index n / 2 of each channel's values sorted ascending
  // (the upper middle for an even count), or nothing without values.
  std::optional<rgbColor> medians() const {
    if (n == 0) return std::nullopt;
    // Worked example: four values 10, 20, 30, 40 give want = 2. The running count first exceeds 2
    // at 30, the upper of the two middle values.
    const std::uint64_t want = n / 2;
    rgbColor out{};
    for (int c = 0; c < 3; ++c) {
      std::uint64_t seen = 0;
      for (int v = 0; v < 256; ++v) {
        seen += counts[c][v];
        if (seen > want) {
          out[c] = v;
          break;
        }
      }
    }
    return out;
  }
};

}  // namespace

std::optional<std::string_view> regionKindForClass(std::int64_t cls) {
  // Negative classes, classes past the table, and rows with an empty name or kind all give
  // nothing, so decodeDetections skips such queries.
  if (cls < 0 || cls >= static_cast<std::int64_t>(detectorLabels.size())) return std::nullopt;
  const detectorLabel& l = detectorLabels[static_cast<std::size_t>(cls)];
  if (l.name.empty() || l.kind.empty()) return std::nullopt;
  return l.kind;
}

void DetectedRegion::writeJson(corvel::json::Writer& w) const {
  w.beginObject();
  w.key("box").beginArray();
  for (double v : Box) w.number(v);
  w.endArray();
  w.field("kind", Kind);
  w.key("conf").number(Conf);
  if (InkColor) writeColor(w, "ink_color", *InkColor);
  if (FillColor) writeColor(w, "fill_color", *FillColor);
  w.endObject();
}

void writeDetectedRegions(corvel::json::Writer& w, std::span<const DetectedRegion> regions) {
  w.beginArray();
  for (const auto& r : regions) r.writeJson(w);
  w.endArray();
}

corvel::Result<std::string> detectedRegionsJson(std::span<const DetectedRegion> regions) {
  corvel::json::Writer w;
  writeDetectedRegions(w, regions);
  return std::move(w).finish();
}

std::vector<detectorRegion> decodeDetections(std::span<const std::int64_t> labels, std::span<const float> boxes,
                                             std::span<const float> scores, std::int64_t width, std::int64_t height,
                                             double minScore) {
  std::vector<detectorRegion> out;
  // If any output is short, no regions come back at all rather than a partial list.
  if (labels.size() < kDetectorQueries || boxes.size() < 4 * kDetectorQueries || scores.size() < kDetectorQueries) {
    return out;
  }
  for (std::size_t i = 0; i < kDetectorQueries; ++i) {
    const double s = scores[i];
    // NaN is tested explicitly because a comparison with NaN is false and would let the query
    // through.
    if (std::isnan(s) || s < minScore) continue;
    auto kind = regionKindForClass(labels[i]);
    if (!kind) continue;
    std::int64_t left = pixelCoord(boxes[4 * i], width);
    std::int64_t top = pixelCoord(boxes[4 * i + 1], height);
    std::int64_t right = pixelCoord(boxes[4 * i + 2], width);
    std::int64_t bottom = pixelCoord(boxes[4 * i + 3], height);
    // Swapping after clamping leaves every box with Min <= Max. For example, left 500 and right
    // 200 become 200..500.
    if (left > right) std::swap(left, right);
    if (top > bottom) std::swap(top, bottom);
    out.push_back({std::string(*kind), s, rect(left, top, right, bottom)});
  }
  return out;
}

std::vector<detectorRegion> keepBubbles(std::span<const detectorRegion> regions) {
  std::vector<detectorRegion> out;
  for (const auto& r : regions) {
    // The score test is inclusive at 0.4, and "balloon" regions are always dropped whatever their
    // score.
    if (r.Score >= kConfidentRegionScore && (r.Kind == "bubble" || r.Kind == "free")) out.push_back(r);
  }
  return out;
}

bubbleColors bubbleColor(const RGBAImage& img, const Rect& r) {
  // A rectangle wholly off the image gives both colours absent.
  const Rect in = r.intersect(img.bounds());
  if (in.empty()) return {};
  channelHistograms dark;
  channelHistograms light;
  for (std::int64_t y = in.Min.Y; y < in.Max.Y; ++y) {
    for (std::int64_t x = in.Min.X; x < in.Max.X; ++x) {
      const std::uint8_t* px = img.at(static_cast<int>(x), static_cast<int>(y));
      // Integer luma: pure red (255, 0, 0) gives 76245 / 1000 = 76, which counts as dark, and
      // white gives 255, which counts as light. Pixels with luma 100..180 belong to neither class.
      const int luma = (299 * px[0] + 587 * px[1] + 114 * px[2]) / 1000;
      if (luma < 100) {
        dark.add(px);
      } else if (luma > 180) {
        light.add(px);
      }
    }
  }
  // The dark pixels give the ink colour and the light pixels the fill.
  return {dark.medians(), light.medians()};
}

std::array<double, 4> fractionBox(const Rect& r, std::int64_t width, std::int64_t height) {
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  // Example: a rectangle at x 64 with width 128 on a 640-wide page gives 0.1 and 0.2.
  return {static_cast<double>(r.Min.X) / w, static_cast<double>(r.Min.Y) / h, static_cast<double>(r.dx()) / w,
          static_cast<double>(r.dy()) / h};
}

std::vector<DetectedRegion> describeRegions(const RGBAImage& page, std::span<const detectorRegion> regions) {
  std::vector<DetectedRegion> out;
  out.reserve(regions.size());
  for (const auto& r : regions) {
    DetectedRegion d;
    // The fractions use the page's own size, whereas the boxes were clamped to the width and
    // height given to the detector; in Detect these are the same.
    d.Box = fractionBox(r.Box, page.width, page.height);
    d.Kind = r.Kind;
    d.Conf = r.Score;
    // Only "bubble" regions get colours; "free" regions leave both optional, so their JSON omits
    // the colour keys.
    if (r.Kind == "bubble") {
      auto colors = bubbleColor(page, r.Box);
      d.InkColor = colors.ink;
      d.FillColor = colors.fill;
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<float> regionDetectorInput(const RGBAImage& page, int threads) {
  // Exactly 3 x 640 x 640 floats. On failure an empty vector is returned, which runDetectorOn
  // recognises by its size.
  std::vector<float> planar(std::size_t{3} * kDetectorSide * kDetectorSide);
  if (!resizeNormalizedInto(page, page.bounds(), kDetectorSide, kDetectorSide, {0, 0, 0}, {1, 1, 1}, planar,
                            ResampleKernel::triangle, threads)) {
    return {};
  }
  return planar;
}

std::vector<detectorRegion> runDetectorSession(const Engine& e, const ortSession* session, const RGBAImage& page,
                                               std::int64_t width, std::int64_t height, double minScore) {
  return runDetectorOn(e, session, regionDetectorInput(page, pageScalingThreads()), width, height, minScore);
}

std::vector<detectorRegion> runDetectorOn(const Engine& e, const ortSession* session, std::vector<float> planar,
                                          std::int64_t width, std::int64_t height, double minScore) {
  const ortRuntime& rt = e.runtime();
  auto failed = [](std::string_view why) {
    notePageFailure(fmt::format("region detector: {}", why));
    return std::vector<detectorRegion>{};
  };
  // Catches both an empty input from a failed scale and any other wrongly sized buffer.
  if (planar.size() != std::size_t{3} * kDetectorSide * kDetectorSide) return failed("the page could not be scaled");

  const std::array<int64_t, 4> imageShape{1, 3, kDetectorSide, kDetectorSide};
  // The second input holds the page width and then the height, in the pixel space that the boxes
  // come back in.
  std::array<int64_t, 2> sizes{width, height};
  const std::array<int64_t, 2> sizesShape{1, 2};
  auto images = tensorOver(rt, std::span<float>(planar), imageShape);
  if (!images) return failed(images.error().text());
  auto targetSizes = tensorOver(rt, std::span<int64_t>(sizes), sizesShape);
  if (!targetSizes) return failed(targetSizes.error().text());

  // The inputs are passed in the order images, then target sizes.
  const std::array<const OrtValue*, 2> inputs{images->get(), targetSizes->get()};
  auto outputs = e.run(session, inputs);
  if (!outputs) return failed(outputs.error().text());
  // At least three outputs are needed; any beyond the third are ignored.
  if (outputs->size() < 3) return failed("the detector gave fewer than 3 outputs");

  const OrtApi& api = *rt.api;
  // Each output must yield at least 300 queries (1200 box values) of its element type, or the
  // whole run counts as failed.
  auto labels = tensorData<int64_t>(api, (*outputs)[0].get(), kDetectorQueries);
  auto boxes = tensorData<float>(api, (*outputs)[1].get(), 4 * kDetectorQueries);
  auto scores = tensorData<float>(api, (*outputs)[2].get(), kDetectorQueries);
  if (!labels || !boxes || !scores) return failed("the detector's outputs are not 300 queries of the expected types");
  return decodeDetections(*labels, *boxes, *scores, width, height, minScore);
}

std::vector<detectorRegion> runDetectorAt(const Engine& e, const RGBAImage& page, std::int64_t width,
                                          std::int64_t height, double minScore) {
  // The engine's own detector session, as opposed to a session chosen by the caller in
  // runDetectorSession.
  return runDetectorSession(e, e.detector(), page, width, height, minScore);
}

std::vector<detectorRegion> runDetector(const Engine& e, const RGBAImage& page, std::int64_t width,
                                        std::int64_t height) {
  return runDetectorAt(e, page, width, height, kRegionMinScore);
}

std::vector<detectorRegion> detectBubbles(const Engine& e, const RGBAImage& page, std::int64_t width,
                                          std::int64_t height) {
  return keepBubbles(runDetector(e, page, width, height));
}

corvel::Result<std::vector<DetectedRegion>> Detect(const Engine& e, std::span<const std::uint8_t> data) {
  auto page = decodeImage(data);
  // Only a decoding error comes back as an error; detector failures give an empty list.
  if (!page) return corvel::propagate(page);
  const auto regions = detectBubbles(e, *page, page->width, page->height);
  return describeRegions(*page, regions);
}

corvel::Result<std::vector<DetectedRegion>> Detect(const Engine& e, std::string_view data) {
  // The string's bytes are read as raw image data without copying.
  return Detect(e, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace ocr

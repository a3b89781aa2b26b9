#include "ocr/recognizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <tuple>

#include "common/gotext.h"
#include "ocr/engine.h"
#include "ocr/ort_tensor.h"
#include "ocr/page_failures.h"
#include "ocr/resample.h"

namespace ocr {

namespace {

constexpr std::array<float, 3> kRecMean{0.5f, 0.5f, 0.5f};
constexpr std::array<float, 3> kRecStd{0.5f, 0.5f, 0.5f};

// Values of one crop column across its three planes of 48 rows.
constexpr std::int64_t kColumnValues = 3 * kRecHeight;

// The planar data and pixel indices of the widest crop stay within int range.
static_assert(kRecMaxCropWidth <= INT_MAX / kColumnValues);

// a * b, or nothing when it does not fit in size_t.
std::optional<std::size_t> mulSize(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Reads one run of crops (all in one width bucket) and stores the readings.
// A failure anywhere loses only this run's lines; it is returned so that the
// page notes it.
corvel::Status readRunOf(const Engine& engine, const std::vector<spec>& specs, const recRun& run,
                         std::vector<res>& readings) {
  const std::size_t n = run.crops.size();
  const std::int64_t B = run.width;
  if (n == 0 || B <= 0) return corvel::ok();
  auto total = recRunValues(run);
  if (!total) return corvel::fail("the batch is too large to hold");

  std::vector<float> batch;
  try {
    batch.assign(*total, 0.0f);
  } catch (const std::bad_alloc&) {
    return corvel::fail("out of memory");
  }
  for (std::size_t j = 0; j < n; ++j) {
    const spec& s = specs[run.crops[j]];
    if (!writeCropInto(batch, j, B, s.data, s.w)) return corvel::fail("a crop does not fit its batch");
  }

  const std::array<std::int64_t, 4> shape{static_cast<std::int64_t>(n), 3, kRecHeight, B};
  auto x = tensorOver(engine.runtime(), std::span<float>(batch), shape);
  if (!x) return std::unexpected(x.error());
  std::vector<valuePtr> outputs;
  {
    const std::array<const OrtValue*, 1> inputs{x->get()};
    auto ran = engine.run(engine.rec(), inputs);
    x->reset();
    if (!ran) return std::unexpected(ran.error());
    if (ran->empty()) return corvel::fail("the recognizer gave no output");
    outputs = std::move(*ran);
  }
  auto decoded = readRecOutput(engine, outputs[0].get(), n);
  if (!decoded) return std::unexpected(decoded.error());
  for (std::size_t j = 0; j < n; ++j) {
    res& r = readings[static_cast<std::size_t>(specs[run.crops[j]].rectIdx)];
    r = std::move((*decoded)[j]);
    r.have = true;
  }
  return corvel::ok();
}

void readRun(const Engine& engine, const std::vector<spec>& specs, const recRun& run, std::vector<res>& readings) {
  auto st = readRunOf(engine, specs, run, readings);
  if (!st) {
    notePageFailure(fmt::format("recognizer batch of {} {} at width {}: {}", run.crops.size(),
                                run.crops.size() == 1 ? "line" : "lines", run.width, st.error().text()));
  }
}

using rectKey = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

rectKey keyOf(const Rect& r) { return {r.Min.X, r.Min.Y, r.Max.X, r.Max.Y}; }

}  // namespace

std::int64_t roundUpTo(std::int64_t v, std::int64_t m) {
  if (v <= 0 || m <= 0) return 0;
  return ((v - 1) / m + 1) * m;
}

Rect recCropRect(const Rect& line, const Rect& page) {
  if (line.empty()) return line;
  // More margin than the page is wide or tall changes nothing after the
  // clamp, so the margin is bounded by the page first.
  const double reach = static_cast<double>(std::max(page.dx(), page.dy()));
  // A line spanning more than int64 counts as taller than any page.
  std::int64_t height = 0;
  const double lineHeight = __builtin_sub_overflow(line.Max.Y, line.Min.Y, &height)
                                ? std::numeric_limits<double>::infinity()
                                : static_cast<double>(height);
  const double want = std::round(kRecCropMargin * lineHeight);
  const auto m = static_cast<std::int64_t>(std::clamp(want, 0.0, std::max(reach, 0.0)));
  auto widen = [m](std::int64_t v, bool down) {
    std::int64_t out = 0;
    if (down ? __builtin_sub_overflow(v, m, &out) : __builtin_add_overflow(v, m, &out)) {
      return down ? INT64_MIN : INT64_MAX;
    }
    return out;
  };
  return rect(widen(line.Min.X, true), widen(line.Min.Y, true), widen(line.Max.X, false), widen(line.Max.Y, false))
      .intersect(page);
}

std::optional<std::int64_t> recCropWidth(const Rect& r, double f) {
  const std::int64_t w = r.dx();
  const std::int64_t h = r.dy();
  if (w < 2 || h < 2) return std::nullopt;
  const double cw = std::ceil((f * kRecHeight) * static_cast<double>(w) / static_cast<double>(h));
  if (std::isnan(cw)) return std::nullopt;
  if (cw < 1) return 1;
  if (cw > static_cast<double>(kRecMaxCropWidth)) return kRecMaxCropWidth;
  return static_cast<std::int64_t>(cw);
}

std::optional<cropData> cropDataWide(const RGBAImage& img, const Rect& line, bool upsideDown, double f) {
  if (line.dx() < 2 || line.dy() < 2) return std::nullopt;
  const Rect r = recCropRect(line, img.bounds());
  auto cw = recCropWidth(r, f);
  if (!cw) return std::nullopt;
  // Scaled straight into planar data; turning the crop by 180 degrees
  // reverses each plane.
  const auto plane = static_cast<std::size_t>(*cw) * static_cast<std::size_t>(kRecHeight);
  std::vector<float> data(3 * plane);
  if (!resizeNormalizedInto(img, r, static_cast<int>(*cw), kRecHeight, kRecMean, kRecStd, data)) return std::nullopt;
  if (upsideDown) {
    for (std::size_t c = 0; c < 3; ++c) {
      const auto first = data.begin() + static_cast<std::ptrdiff_t>(c * plane);
      std::reverse(first, first + static_cast<std::ptrdiff_t>(plane));
    }
  }
  return cropData{std::move(data), *cw};
}

std::vector<recRun> planRecRuns(std::span<const std::int64_t> cropWidths, std::size_t maxBatch,
                                std::int64_t maxColumns) {
  if (maxBatch == 0) maxBatch = 1;
  std::map<std::int64_t, std::vector<std::size_t>> buckets;
  for (std::size_t i = 0; i < cropWidths.size(); ++i) {
    buckets[roundUpTo(std::max<std::int64_t>(cropWidths[i], 1), kRecBucketStep)].push_back(i);
  }
  std::vector<recRun> runs;
  for (auto& [width, members] : buckets) {
    const auto byColumns = static_cast<std::size_t>(std::max<std::int64_t>(maxColumns / width, 1));
    const std::size_t per = std::min(maxBatch, byColumns);
    for (std::size_t start = 0; start < members.size(); start += per) {
      const std::size_t end = std::min(members.size(), start + per);
      runs.push_back(recRun{width, std::vector<std::size_t>(members.begin() + static_cast<std::ptrdiff_t>(start),
                                                            members.begin() + static_cast<std::ptrdiff_t>(end))});
    }
  }
  return runs;
}

std::optional<std::size_t> recRunValues(const recRun& run) {
  if (run.width < 0) return std::nullopt;
  auto total = mulSize(run.crops.size(), static_cast<std::size_t>(kColumnValues));
  if (total) total = mulSize(*total, static_cast<std::size_t>(run.width));
  return total;
}

bool writeCropInto(std::span<float> batch, std::size_t slot, std::int64_t B, std::span<const float> crop,
                   std::int64_t cw) {
  if (B <= 0 || cw < 0 || cw > B) return false;
  const auto ub = static_cast<std::size_t>(B);
  const auto ucw = static_cast<std::size_t>(cw);
  const std::size_t slotSize = static_cast<std::size_t>(kColumnValues) * ub;
  if (crop.size() / static_cast<std::size_t>(kColumnValues) < ucw) return false;
  if (slot >= batch.size() / slotSize) return false;
  float* dst = batch.data() + slot * slotSize;
  const float* src = crop.data();
  for (std::size_t row = 0; row < static_cast<std::size_t>(kColumnValues); ++row) {
    // Row y of channel c is row c * 48 + y of both the crop and the slot.
    std::copy_n(src + row * ucw, ucw, dst + row * ub);
  }
  return true;
}

std::optional<res> decodeCTC(std::span<const float> p, std::int64_t T, std::int64_t C,
                             const std::vector<std::string>& vocab) {
  if (T < 0 || C < 0 || static_cast<std::uint64_t>(C) > vocab.size()) return std::nullopt;
  const auto steps = static_cast<std::size_t>(T);
  const auto classes = static_cast<std::size_t>(C);
  auto need = mulSize(steps, classes);
  if (!need || p.size() < *need) return std::nullopt;

  res out;
  std::size_t prev = SIZE_MAX;
  std::size_t count = 0;
  double sum = 0;
  for (std::size_t t = 0; t < steps; ++t) {
    const float* step = p.data() + t * classes;
    std::size_t best = 0;
    float bestScore = -1e30f;
    for (std::size_t k = 0; k < classes; ++k) {
      if (step[k] > bestScore) {
        bestScore = step[k];
        best = k;
      }
    }
    if (best != prev && best != 0) {
      out.text += vocab[best];
      sum += static_cast<double>(step[best]);
      ++count;
    }
    prev = best;
  }
  out.conf = count > 0 ? sum / static_cast<double>(count) : 0;
  return out;
}

corvel::Result<std::vector<res>> readRecOutput(const Engine& engine, const OrtValue* output, std::size_t n) {
  const OrtApi& api = *engine.runtime().api;
  auto info = describeTensor(api, output);
  if (!info) return std::unexpected(info.error());
  if (info->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info->shape.size() < 3) {
    return corvel::fail(fmt::format("the recognizer's output is {} {}, want float32 [N, T, C]",
                                    elementTypeName(info->type), corvel::goList(info->shape)));
  }
  const std::int64_t T = info->shape[1];
  const std::int64_t C = info->shape[2];
  // Never decode with a table of another size.
  if (auto st = engine.checkRecognizerClasses(C); !st) return std::unexpected(st.error());
  if (T < 0) return corvel::fail(fmt::format("the recognizer's output has {} time steps", T));
  auto perCrop = mulSize(static_cast<std::size_t>(T), static_cast<std::size_t>(C));
  auto need = perCrop ? mulSize(*perCrop, n) : std::nullopt;
  if (!need) return corvel::fail("the recognizer's output is too large to read");
  auto data = tensorData<float>(api, output, *need);
  if (!data) return std::unexpected(data.error());

  std::vector<res> readings;
  readings.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    auto r = decodeCTC(data->subspan(j * *perCrop, *perCrop), T, C, engine.vocab());
    if (!r) return corvel::fail("the recognizer's output could not be decoded");
    readings.push_back(std::move(*r));
  }
  return readings;
}

std::vector<std::size_t> shortLines(std::span<const Rect> rects) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const Rect& r = rects[i];
    if (r.dy() > 0 && static_cast<double>(r.dx()) / static_cast<double>(r.dy()) < kRecShortRatio) out.push_back(i);
  }
  return out;
}

std::vector<lineResult> preferWiderReadings(std::vector<lineResult> first, std::span<const lineResult> second) {
  std::map<rectKey, const lineResult*> best;
  for (const lineResult& l : second) {
    auto [it, inserted] = best.try_emplace(keyOf(l.r), &l);
    if (!inserted && l.conf > it->second->conf) it->second = &l;
  }
  for (lineResult& l : first) {
    auto it = best.find(keyOf(l.r));
    if (it != best.end() && it->second->conf > l.conf) {
      l.text = it->second->text;
      l.conf = it->second->conf;
    }
  }
  return first;
}

std::vector<lineResult> recognizeAtWidth(const Engine& engine, const RGBAImage& img, std::span<const Rect> rects,
                                         const std::vector<bool>& flags, std::span<const int> owners, double f) {
  std::vector<spec> specs;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const bool upsideDown = i < flags.size() && flags[i];
    try {
      auto crop = cropDataWide(img, rects[i], upsideDown, f);
      if (crop) specs.push_back(spec{static_cast<std::int64_t>(i), std::move(crop->data), crop->w});
    } catch (const std::bad_alloc&) {
      // A crop too large to hold: that line stays unread.
      notePageFailure(fmt::format("recognizer: out of memory for the crop of line {}", i));
    }
  }

  std::vector<std::int64_t> widths;
  widths.reserve(specs.size());
  for (const spec& s : specs) widths.push_back(s.w);
  std::vector<res> readings(rects.size());
  for (const recRun& run : planRecRuns(widths)) readRun(engine, specs, run, readings);

  std::vector<lineResult> out;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const res& r = readings[i];
    if (!r.have || corvel::trimSpaceView(r.text).empty()) continue;
    out.push_back(lineResult{rects[i], r.text, r.conf, i < owners.size() ? owners[i] : -1});
  }
  return out;
}

std::vector<lineResult> recognizeAt(const Engine& engine, const RGBAImage& img, std::span<const Rect> rects,
                                    const std::vector<bool>& flags, std::span<const int> owners) {
  std::vector<lineResult> first = recognizeAtWidth(engine, img, rects, flags, owners, 1.0);
  const std::vector<std::size_t> shortIdx = shortLines(rects);
  if (shortIdx.empty()) return first;

  std::vector<Rect> shortRects;
  std::vector<bool> shortFlags;
  std::vector<int> shortOwners;
  for (std::size_t i : shortIdx) {
    shortRects.push_back(rects[i]);
    shortFlags.push_back(i < flags.size() && flags[i]);
    shortOwners.push_back(i < owners.size() ? owners[i] : -1);
  }
  const std::vector<lineResult> second =
      recognizeAtWidth(engine, img, shortRects, shortFlags, shortOwners, kRecWideFactor);
  return preferWiderReadings(std::move(first), second);
}

}  // namespace ocr

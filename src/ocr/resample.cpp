// Built with -ffp-contract=off so that the double sums round the same way on
// every machine (no fused multiply-add).
#include "ocr/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace ocr {

namespace {

struct Contribution {
  std::int64_t coord;  // source index relative to the rectangle
  double weight;
};

// The contributions of one destination index: contribs[begin, end), and the
// inverse of their weight total.
struct Source {
  std::size_t begin;
  std::size_t end;
  double invTotal;
};

struct Distribution {
  std::vector<Source> sources;
  std::vector<Contribution> contribs;
};

double support(ResampleKernel k) { return k == ResampleKernel::catmullRom ? 2.0 : 1.0; }

// The kernel at t, 0 <= t < support.
double kernelAt(ResampleKernel k, double t) {
  if (k == ResampleKernel::catmullRom) {
    if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
    return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  }
  return 1 - t;
}

Distribution distribute(ResampleKernel kernel, std::int64_t dstLen, std::int64_t srcLen) {
  Distribution dist;
  const double sup = support(kernel);
  const double scale = static_cast<double>(srcLen) / static_cast<double>(dstLen);
  double halfWidth = sup;
  double argScale = 1.0;
  if (scale > 1) {
    halfWidth *= scale;
    argScale = 1 / scale;
  }
  dist.sources.reserve(static_cast<std::size_t>(dstLen));
  dist.contribs.reserve(static_cast<std::size_t>(dstLen) * static_cast<std::size_t>(2 * std::ceil(halfWidth) + 1));
  for (std::int64_t d = 0; d < dstLen; ++d) {
    const double center = (static_cast<double>(d) + 0.5) * scale - 0.5;
    auto first = static_cast<std::int64_t>(std::floor(center - halfWidth));
    auto last = static_cast<std::int64_t>(std::ceil(center + halfWidth));
    if (first < 0) first = 0;
    if (last > srcLen) last = srcLen;
    const std::size_t begin = dist.contribs.size();
    double total = 0;
    for (std::int64_t i = first; i < last; ++i) {
      const double t = std::abs((center - static_cast<double>(i)) * argScale);
      if (t >= sup) continue;
      const double w = kernelAt(kernel, t);
      if (w == 0) continue;
      total += w;
      dist.contribs.push_back({i, w});
    }
    // A destination index without contributions stays transparent black.
    const double inv = total != 0 ? 1 / total : 0;
    dist.sources.push_back({begin, dist.contribs.size(), inv});
  }
  return dist;
}

// The high byte of a 16-bit channel value from a double: rounded to nearest,
// clamped to 0..65535 (NaN gives 0).
std::uint8_t highByte(double f) {
  const double v = f + 0.5;
  // Below 1 truncates to 0 like below 0; NaN fails the comparison.
  const double clamped = v >= 0.0 ? std::min(v, 65535.0) : 0.0;
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(clamped) >> 8);
}

// Two channels of one pixel, summed together (element-wise IEEE arithmetic:
// the same operations in the same order as one channel at a time).
typedef double pair __attribute__((vector_size(2 * sizeof(double))));

// byte * 0x101 as a double, for every byte.
struct WideBytes {
  double v[256];
  constexpr WideBytes() : v() {
    for (int b = 0; b < 256; ++b) v[b] = static_cast<double>(static_cast<std::uint32_t>(b) * 0x101u);
  }
};
constexpr WideBytes kWide;

// One source row through the horizontal pass: dw pixels of four normalised
// 16-bit channels.
void horizontalRow(const std::uint8_t* row, const Distribution& horizontal, double* out) {
  const Contribution* contribs = horizontal.contribs.data();
  for (const Source& s : horizontal.sources) {
    pair rg = {0, 0};
    pair ba = {0, 0};
    for (std::size_t k = s.begin; k < s.end; ++k) {
      const Contribution& c = contribs[k];
      const std::uint8_t* p = row + c.coord * 4;
      const pair w = {c.weight, c.weight};
      rg += pair{kWide.v[p[0]], kWide.v[p[1]]} * w;
      ba += pair{kWide.v[p[2]], kWide.v[p[3]]} * w;
    }
    const pair inv = {s.invTotal, s.invTotal};
    rg *= inv;
    ba *= inv;
    std::memcpy(out, &rg, sizeof rg);
    std::memcpy(out + 2, &ba, sizeof ba);
    out += 4;
  }
}

// The most source indices one destination index spans (first to last
// contribution), at least 1.
std::size_t widestSpan(const Distribution& dist) {
  std::size_t widest = 1;
  for (const Source& s : dist.sources) {
    if (s.begin == s.end) continue;
    std::int64_t lo = dist.contribs[s.begin].coord;
    std::int64_t hi = lo;
    for (std::size_t k = s.begin; k < s.end; ++k) {
      lo = std::min(lo, dist.contribs[k].coord);
      hi = std::max(hi, dist.contribs[k].coord);
    }
    widest = std::max(widest, static_cast<std::size_t>(hi - lo + 1));
  }
  return widest;
}

// What every destination row of one scaling needs, shared read-only by the
// bands.
struct Plan {
  Rect sr;  // the source rectangle, inside the image and not empty
  Distribution horizontal;
  Distribution vertical;
  std::size_t ring = 1;  // horizontally resampled rows kept at once
  std::size_t dw = 0;
};

Plan makePlan(ResampleKernel kernel, const Rect& sr, int w, int h) {
  Plan p;
  p.sr = sr;
  p.horizontal = distribute(kernel, w, sr.dx());
  p.vertical = distribute(kernel, h, sr.dy());
  p.ring = widestSpan(p.vertical);
  p.dw = static_cast<std::size_t>(w);
  return p;
}

// The working memory of one band, allocated before any band starts so that
// the bands themselves never allocate.
struct BandScratch {
  std::vector<double> rows;
  std::vector<std::int64_t> held;
  std::vector<const double*> tapRows;  // one destination row's source rows
  std::vector<double> tapWeights;      // and their weights
  std::vector<std::uint8_t> bytes;     // one finished row, for sinks that want it

  BandScratch(const Plan& p, bool rowBytes)
      : rows(p.ring * p.dw * 4),
        held(p.ring, -1),
        tapRows(p.ring),
        tapWeights(p.ring),
        bytes(rowBytes ? p.dw * 4 : 0) {}
};

// Destination rows [y0, y1). Each row's RGBA bytes are written to
// sink.row(dy, scratch) and then passed to sink.done(dy, bytes).
//
// Horizontally resampled source rows (four premultiplied 16-bit channels per
// pixel, already normalised) are made when a destination row first needs
// them and kept in a ring: source row y lives in slot y % ring. One
// destination row's contributions never span more than `ring` rows, so they
// never share a slot.
template <class Sink>
void resampleBand(const RGBAImage& src, const Plan& p, int y0, int y1, BandScratch& s, const Sink& sink) noexcept {
  const std::size_t rowValues = p.dw * 4;
  std::fill(s.held.begin(), s.held.end(), -1);
  for (int dy = y0; dy < y1; ++dy) {
    const Source& v = p.vertical.sources[static_cast<std::size_t>(dy)];
    std::size_t taps = 0;
    for (std::size_t k = v.begin; k < v.end; ++k, ++taps) {
      const Contribution& c = p.vertical.contribs[k];
      const std::size_t slot = static_cast<std::size_t>(c.coord) % p.ring;
      double* row = s.rows.data() + slot * rowValues;
      if (s.held[slot] != c.coord) {
        horizontalRow(src.at(static_cast<int>(p.sr.Min.X), static_cast<int>(p.sr.Min.Y + c.coord)), p.horizontal, row);
        s.held[slot] = c.coord;
      }
      s.tapRows[taps] = row;
      s.tapWeights[taps] = c.weight;
    }

    // Per pixel, the channels are summed over the rows in contribution
    // order, starting from 0, then capped and rounded.
    std::uint8_t* const out = sink.row(dy, s);
    std::uint8_t* d = out;
    const pair inv = {v.invTotal, v.invTotal};
    for (std::size_t x = 0; x < rowValues; x += 4, d += 4) {
      pair rg = {0, 0};
      pair ba = {0, 0};
      for (std::size_t k = 0; k < taps; ++k) {
        const double* q = s.tapRows[k] + x;
        const pair w = {s.tapWeights[k], s.tapWeights[k]};
        rg += pair{q[0], q[1]} * w;
        ba += pair{q[2], q[3]} * w;
      }
      // Premultiplied colour never exceeds its alpha.
      const double pa = ba[1];
      const double pr = rg[0] > pa ? pa : rg[0];
      const double pg = rg[1] > pa ? pa : rg[1];
      const double pb = ba[0] > pa ? pa : ba[0];
      const pair capped[2] = {pair{pr, pg} * inv, pair{pb, pa} * inv};
      d[0] = highByte(capped[0][0]);
      d[1] = highByte(capped[0][1]);
      d[2] = highByte(capped[1][0]);
      d[3] = highByte(capped[1][1]);
    }
    sink.done(dy, out);
  }
}

// Fewer bands than this many rows each are not worth a thread.
constexpr int kMinBandRows = 16;

// All h destination rows, in up to `threads` bands.
template <class Sink>
void resampleRows(const RGBAImage& src, const Plan& p, int h, int threads, bool rowBytes, const Sink& sink) {
  const int bands = std::clamp(std::min(threads, h / kMinBandRows), 1, h);
  std::vector<BandScratch> scratch;
  scratch.reserve(static_cast<std::size_t>(bands));
  for (int b = 0; b < bands; ++b) scratch.emplace_back(p, rowBytes);
  auto y0 = [&](int b) { return static_cast<int>(static_cast<std::int64_t>(h) * b / bands); };
  auto band = [&](int b) { resampleBand(src, p, y0(b), y0(b + 1), scratch[static_cast<std::size_t>(b)], sink); };
  if (bands == 1) {
    band(0);
    return;
  }

  std::vector<int> leftOver;  // bands whose thread did not start
  leftOver.reserve(static_cast<std::size_t>(bands));
  {
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(bands));
    for (int b = 1; b < bands; ++b) {
      try {
        workers.emplace_back([&band, b] { band(b); });
      } catch (const std::system_error&) {
        leftOver.push_back(b);
      }
    }
    band(0);
    for (int b : leftOver) band(b);
  }  // joins the workers
}

// Writes every row into an RGBA image.
struct ImageSink {
  RGBAImage* dst;
  std::uint8_t* row(int dy, BandScratch&) const { return dst->at(0, dy); }
  void done(int, const std::uint8_t*) const {}
};

// Writes every row as normalised floats into three planes of w x h.
struct PlanarSink {
  const normTable* table;
  float* out;
  std::size_t w;
  std::size_t plane;
  std::uint8_t* row(int, BandScratch& s) const { return s.bytes.data(); }
  void done(int dy, const std::uint8_t* bytes) const {
    for (std::size_t c = 0; c < 3; ++c) {
      const float* lut = table->v[c].data();
      float* dst = out + c * plane + static_cast<std::size_t>(dy) * w;
      const std::uint8_t* b = bytes + c;
      for (std::size_t x = 0; x < w; ++x, b += 4) dst[x] = lut[*b];
    }
  }
};

}  // namespace

RGBAImage resizeRGBA(const RGBAImage& src, const Rect& r, int w, int h, ResampleKernel kernel, int threads) {
  RGBAImage dst = RGBAImage::make(w, h);
  const Rect sr = r.intersect(src.bounds());
  if (dst.empty() || sr.empty()) return dst;
  const Plan plan = makePlan(kernel, sr, dst.width, dst.height);
  resampleRows(src, plan, dst.height, threads, false, ImageSink{&dst});
  return dst;
}

int pageScalingThreads() {
  constexpr unsigned kMaxPageScalingThreads = 4;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxPageScalingThreads));
}

bool resizeNormalizedInto(const RGBAImage& src, const Rect& r, int w, int h, const std::array<float, 3>& mean,
                          const std::array<float, 3>& stdev, std::span<float> out, ResampleKernel kernel, int threads) {
  if (w <= 0 || h <= 0) return true;
  const auto uw = static_cast<std::size_t>(w);
  const auto uh = static_cast<std::size_t>(h);
  if (out.size() / 3 / uw < uh) return false;
  const normTable table = makeNormTable(mean, stdev);
  const std::size_t plane = uw * uh;
  const Rect sr = r.intersect(src.bounds());
  if (sr.empty()) {
    // Transparent black everywhere.
    for (std::size_t c = 0; c < 3; ++c) std::fill_n(out.data() + c * plane, plane, table.v[c][0]);
    return true;
  }
  const Plan plan = makePlan(kernel, sr, w, h);
  resampleRows(src, plan, h, threads, true, PlanarSink{&table, out.data(), uw, plane});
  return true;
}

}  // namespace ocr

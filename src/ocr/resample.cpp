// Built with -ffp-contract=off so that the double sums round the same way on
// every machine (no fused multiply-add).
#include "ocr/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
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

}  // namespace

RGBAImage resizeRGBA(const RGBAImage& src, const Rect& r, int w, int h, ResampleKernel kernel) {
  RGBAImage dst = RGBAImage::make(w, h);
  const Rect sr = r.intersect(src.bounds());
  if (dst.empty() || sr.empty()) return dst;

  const std::int64_t sw = sr.dx();
  const std::int64_t sh = sr.dy();
  const std::size_t dw = static_cast<std::size_t>(dst.width);
  const std::size_t rowValues = dw * 4;
  const Distribution horizontal = distribute(kernel, dst.width, sw);
  const Distribution vertical = distribute(kernel, dst.height, sh);

  // Horizontally resampled source rows (four premultiplied 16-bit channels
  // per pixel, already normalised) are made when a destination row first
  // needs them and kept in a ring: source row y lives in slot y % ring. One
  // destination row's contributions never span more than `ring` rows, so
  // they never share a slot.
  const std::size_t ring = widestSpan(vertical);
  std::vector<double> rows(ring * rowValues);
  std::vector<std::int64_t> held(ring, -1);
  std::vector<double> acc(rowValues);

  for (int dy = 0; dy < dst.height; ++dy) {
    const Source& s = vertical.sources[static_cast<std::size_t>(dy)];
    std::fill(acc.begin(), acc.end(), 0.0);
    for (std::size_t k = s.begin; k < s.end; ++k) {
      const Contribution& c = vertical.contribs[k];
      const std::size_t slot = static_cast<std::size_t>(c.coord) % ring;
      double* row = rows.data() + slot * rowValues;
      if (held[slot] != c.coord) {
        horizontalRow(src.at(static_cast<int>(sr.Min.X), static_cast<int>(sr.Min.Y + c.coord)), horizontal, row);
        held[slot] = c.coord;
      }
      const double wgt = c.weight;
      double* a = acc.data();
      for (std::size_t i = 0; i < rowValues; ++i) a[i] += row[i] * wgt;
    }

    std::uint8_t* d = dst.at(0, dy);
    const double* a = acc.data();
    for (std::size_t dx = 0; dx < dw; ++dx, d += 4, a += 4) {
      // Premultiplied colour never exceeds its alpha.
      const double pa = a[3];
      const double pr = a[0] > pa ? pa : a[0];
      const double pg = a[1] > pa ? pa : a[1];
      const double pb = a[2] > pa ? pa : a[2];
      d[0] = highByte(pr * s.invTotal);
      d[1] = highByte(pg * s.invTotal);
      d[2] = highByte(pb * s.invTotal);
      d[3] = highByte(pa * s.invTotal);
    }
  }
  return dst;
}

}  // namespace ocr

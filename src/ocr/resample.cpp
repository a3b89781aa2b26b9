// Built with -ffp-contract=off so that the double sums round the same way on
// every machine (no fused multiply-add).
#include "ocr/resample.h"

#include <cmath>
#include <cstddef>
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

// A 16-bit channel value from a double: rounded to nearest, clamped to
// 0..65535 (NaN gives 0).
std::uint32_t toU16(double f) {
  const double v = f + 0.5;
  if (!(v >= 1.0)) return 0;
  if (v >= 65535.0) return 65535;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

RGBAImage resizeRGBA(const RGBAImage& src, const Rect& r, int w, int h, ResampleKernel kernel) {
  RGBAImage dst = RGBAImage::make(w, h);
  const Rect sr = r.intersect(src.bounds());
  if (dst.empty() || sr.empty()) return dst;

  const std::int64_t sw = sr.dx();
  const std::int64_t sh = sr.dy();
  const std::size_t dw = static_cast<std::size_t>(dst.width);
  const Distribution horizontal = distribute(kernel, dst.width, sw);
  const Distribution vertical = distribute(kernel, dst.height, sh);

  // Horizontal pass: sh rows of dw pixels, four premultiplied 16-bit
  // channels each, already normalised.
  std::vector<double> tmp(static_cast<std::size_t>(sh) * dw * 4);
  double* out = tmp.data();
  for (std::int64_t y = 0; y < sh; ++y) {
    const std::uint8_t* row = src.at(static_cast<int>(sr.Min.X), static_cast<int>(sr.Min.Y + y));
    for (const Source& s : horizontal.sources) {
      double pr = 0, pg = 0, pb = 0, pa = 0;
      for (std::size_t k = s.begin; k < s.end; ++k) {
        const Contribution& c = horizontal.contribs[k];
        const std::uint8_t* p = row + c.coord * 4;
        pr += static_cast<double>(p[0] * 0x101u) * c.weight;
        pg += static_cast<double>(p[1] * 0x101u) * c.weight;
        pb += static_cast<double>(p[2] * 0x101u) * c.weight;
        pa += static_cast<double>(p[3] * 0x101u) * c.weight;
      }
      out[0] = pr * s.invTotal;
      out[1] = pg * s.invTotal;
      out[2] = pb * s.invTotal;
      out[3] = pa * s.invTotal;
      out += 4;
    }
  }

  // Vertical pass.
  for (int dy = 0; dy < dst.height; ++dy) {
    const Source& s = vertical.sources[static_cast<std::size_t>(dy)];
    std::uint8_t* d = dst.at(0, dy);
    for (std::size_t dx = 0; dx < dw; ++dx, d += 4) {
      double pr = 0, pg = 0, pb = 0, pa = 0;
      for (std::size_t k = s.begin; k < s.end; ++k) {
        const Contribution& c = vertical.contribs[k];
        const double* p = tmp.data() + (static_cast<std::size_t>(c.coord) * dw + dx) * 4;
        pr += p[0] * c.weight;
        pg += p[1] * c.weight;
        pb += p[2] * c.weight;
        pa += p[3] * c.weight;
      }
      // Premultiplied colour never exceeds its alpha.
      if (pr > pa) pr = pa;
      if (pg > pa) pg = pa;
      if (pb > pa) pb = pa;
      d[0] = static_cast<std::uint8_t>(toU16(pr * s.invTotal) >> 8);
      d[1] = static_cast<std::uint8_t>(toU16(pg * s.invTotal) >> 8);
      d[2] = static_cast<std::uint8_t>(toU16(pb * s.invTotal) >> 8);
      d[3] = static_cast<std::uint8_t>(toU16(pa * s.invTotal) >> 8);
    }
  }
  return dst;
}

}  // namespace ocr

/*
 * Pixel geometry for the box-prompted outline. It turns a fractional box into clamped pixel
 * corners, a pixel rectangle and model-scaled point coordinates, and flattens an RGBA page to
 * float RGB. It thresholds scores into a 0/1 mask and keeps the largest 4-connected region that
 * reaches the box. That region's boundary is traced with an 8-neighbour walk, the closed ring is
 * simplified by Douglas–Peucker split at its farthest point, and the points are mapped back to
 * page fractions. Every mask is a row-major byte array of W·H entries addressed by indexOf.
 */
#include "ocr/outline_geometry.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ocr {

namespace {

// West, north-west, north, north-east, east, south-east, south, south-west:
// clockwise on the page.
constexpr std::array<std::array<int, 2>, 8> kDirections{
    {{-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}}};

// Computed in size_t so that y·W on a large page does not overflow int.
std::size_t indexOf(int x, int y, int W) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(W) + static_cast<std::size_t>(x);
}

// A side of zero or less gives 0, so every buffer sized from it is empty.
std::size_t pixelCount(int W, int H) {
  if (W <= 0 || H <= 0) return 0;
  return static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
}

}  // namespace

// box is x, y, width, height as page fractions. Example on 1000×800: {0.1, 0.2, 0.5, 0.25} gives
// x0 100, y0 160, x1 600, y1 360.
corvel::Result<samCorners> samBoxCorners(const std::array<double, 4>& box, int W, int H) {
  for (double v : box) {
    if (!std::isfinite(v)) return corvel::fail("sam: box values must be finite numbers");
  }
  const double w = W;
  const double h = H;
  samCorners c;
  c.x0 = box[0] * w;
  c.y0 = box[1] * h;
  c.x1 = c.x0 + box[2] * w;
  c.y1 = c.y0 + box[3] * h;
  // Finite inputs can still sum to infinity, so the far corners are checked again.
  if (!std::isfinite(c.x1) || !std::isfinite(c.y1)) return corvel::fail("sam: box values must be finite numbers");
  // Clamping keeps the corners on the page; a negative width leaves x1 below x0, and samPixelBox
  // reorders such corners.
  c.x0 = std::clamp(c.x0, 0.0, w);
  c.x1 = std::clamp(c.x1, 0.0, w);
  c.y0 = std::clamp(c.y0, 0.0, h);
  c.y1 = std::clamp(c.y1, 0.0, h);
  return c;
}

// Truncates the near sides and rounds the far sides up, so every partly covered pixel is inside.
// Example: 100.4..600.2 gives 100..601, with the right and bottom edges exclusive as used by
// largestComponentIn.
Rect samPixelBox(const samCorners& c) {
  auto left = static_cast<std::int64_t>(std::trunc(c.x0));
  auto top = static_cast<std::int64_t>(std::trunc(c.y0));
  auto right = static_cast<std::int64_t>(std::ceil(c.x1));
  auto bottom = static_cast<std::int64_t>(std::ceil(c.y1));
  if (right < left) std::swap(left, right);
  if (bottom < top) std::swap(top, bottom);
  return rect(left, top, right, bottom);
}

// Row-major R, G, B with alpha dropped; values stay in 0..255 as floats with no scaling.
std::vector<float> samInputImage(const RGBAImage& img) {
  std::vector<float> out(pixelCount(img.width, img.height) * 3);
  std::size_t i = 0;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      const std::uint8_t* p = img.at(x, y);
      out[i++] = p[0];
      out[i++] = p[1];
      out[i++] = p[2];
    }
  }
  return out;
}

std::array<float, 4> samPointCoords(const samCorners& c, int W, int H) {
  // Scales so the longer side maps to 1024. Example: on a 2048×1024 page s is 0.5, and corners
  // (100, 50)–(300, 250) become (50, 25, 150, 125).
  const double s = 1024.0 / static_cast<double>(std::max(W, H));
  return {static_cast<float>(s * c.x0), static_cast<float>(s * c.y0), static_cast<float>(s * c.x1),
          static_cast<float>(s * c.y1)};
}

std::vector<std::uint8_t> maskFromScores(std::span<const float> scores, int W, int H) {
  // Scores beyond W·H are ignored; if there are too few scores, the remaining pixels stay 0.
  std::size_t n = std::min(pixelCount(W, H), scores.size());
  std::vector<std::uint8_t> mask(pixelCount(W, H), 0);
  for (std::size_t i = 0; i < n; ++i) mask[i] = scores[i] > 0.0f ? 1 : 0;
  return mask;
}

// Flood fill with an explicit stack over 4-neighbours. Labels start at 1 in scan order, so 0 means
// unlabelled. A region counts only if at least one of its pixels lies inside box. The strict
// comparison keeps the earlier region on a size tie. A mask shorter than W·H gives nullopt.
std::optional<std::vector<std::uint8_t>> largestComponentIn(std::span<const std::uint8_t> mask, int W, int H,
                                                            const Rect& box) {
  const std::size_t n = pixelCount(W, H);
  if (mask.size() < n) return std::nullopt;
  std::vector<std::uint32_t> labels(n, 0);
  std::vector<std::size_t> stack;
  stack.reserve(1024);
  std::uint32_t next = 0;
  std::uint32_t best = 0;
  std::size_t bestSize = 0;
  auto inBox = [&](int x, int y) { return box.Min.X <= x && x < box.Max.X && box.Min.Y <= y && y < box.Max.Y; };

  for (int y0 = 0; y0 < H; ++y0) {
    for (int x0 = 0; x0 < W; ++x0) {
      std::size_t start = indexOf(x0, y0, W);
      // Skips background pixels and pixels already labelled, so each region is filled once.
      if (mask[start] == 0 || labels[start] != 0) continue;
      const std::uint32_t label = ++next;
      labels[start] = label;
      stack.push_back(start);
      std::size_t size = 0;
      bool reaches = false;
      while (!stack.empty()) {
        std::size_t i = stack.back();
        stack.pop_back();
        int x = static_cast<int>(i % static_cast<std::size_t>(W));
        int y = static_cast<int>(i / static_cast<std::size_t>(W));
        ++size;
        reaches = reaches || inBox(x, y);
        auto visit = [&](int nx, int ny) {
          if (nx < 0 || ny < 0 || nx >= W || ny >= H) return;
          std::size_t j = indexOf(nx, ny, W);
          if (mask[j] == 0 || labels[j] != 0) return;
          labels[j] = label;
          stack.push_back(j);
        };
        visit(x - 1, y);
        visit(x + 1, y);
        visit(x, y - 1);
        visit(x, y + 1);
      }
      if (reaches && size > bestSize) {
        best = label;
        bestSize = size;
      }
    }
  }
  if (best == 0) return std::nullopt;
  std::vector<std::uint8_t> out(n, 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = labels[i] == best ? 1 : 0;
  return out;
}

// Starts at the first set pixel in row-major order, the topmost and then leftmost one, so no set
// pixel lies above it in that row or to its left. Each step searches clockwise, starting two
// directions anticlockwise of the last move: from south (6) the first candidate is (6+6)%8 = 4,
// east. A lone pixel has no set neighbour and returns just itself.
std::vector<boundaryPoint> traceBoundary(std::span<const std::uint8_t> mask, int W, int H) {
  const std::size_t n = pixelCount(W, H);
  if (mask.size() < n) return {};
  std::size_t first = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (mask[i] != 0) {
      first = i;
      break;
    }
  }
  if (first == n) return {};
  const boundaryPoint start{static_cast<int>(first % static_cast<std::size_t>(W)),
                            static_cast<int>(first / static_cast<std::size_t>(W))};
  std::vector<boundaryPoint> out{start};
  boundaryPoint cur = start;
  int dir = 6;
  // Bounds the walk. Example: 100×100 gives 4·(200 + 1250) = 5800 steps.
  const std::int64_t budget =
      4 * (static_cast<std::int64_t>(W) + H + static_cast<std::int64_t>(W) * static_cast<std::int64_t>(H) / 8);
  for (std::int64_t step = 0; step < budget; ++step) {
    bool found = false;
    boundaryPoint cand;
    int d = 0;
    for (int k = 0; k < 8; ++k) {
      d = (dir + 6 + k) % 8;
      cand = {cur.X + kDirections[static_cast<std::size_t>(d)][0], cur.Y + kDirections[static_cast<std::size_t>(d)][1]};
      if (cand.X < 0 || cand.Y < 0 || cand.X >= W || cand.Y >= H) continue;
      if (mask[indexOf(cand.X, cand.Y, W)] != 0) {
        found = true;
        break;
      }
    }
    if (!found) break;
    dir = d;
    // The walk ends on returning to start, which is not added a second time.
    if (cand == start && out.size() > 1) break;
    out.push_back(cand);
    cur = cand;
  }
  return out;
}

// Cross product divided by the segment length. Example: p (0,1), a (0,0), b (2,0) gives |−1·2 − 0|
// / 2 = 1. When a and b are the same point, the plain distance to it is used.
double perpDist(boundaryPoint p, boundaryPoint a, boundaryPoint b) {
  const double px = p.X, py = p.Y, ax = a.X, ay = a.Y, bx = b.X, by = b.Y;
  if (a == b) return std::hypot(px - ax, py - ay);
  return std::abs((ay - py) * (bx - ax) - (ax - px) * (by - ay)) / std::hypot(bx - ax, by - ay);
}

// Fewer than three points are returned unchanged. The first and last points are always kept.
std::vector<boundaryPoint> dpSimplify(std::span<const boundaryPoint> chain, double tolerance) {
  if (chain.size() < 3) return {chain.begin(), chain.end()};
  // The recursive rule with an explicit stack of (first, last) spans, so a
  // long boundary cannot exhaust the call stack; the kept points come out
  // in chain order either way.
  std::vector<std::uint8_t> keep(chain.size(), 0);
  keep.front() = 1;
  keep.back() = 1;
  std::vector<std::pair<std::size_t, std::size_t>> spans{{0, chain.size() - 1}};
  while (!spans.empty()) {
    auto [first, last] = spans.back();
    spans.pop_back();
    if (last - first < 2) continue;
    double farthest = -1;
    std::size_t at = first;
    for (std::size_t i = first + 1; i < last; ++i) {
      double d = perpDist(chain[i], chain[first], chain[last]);
      // On equal distances the first point found is used for the split.
      if (d > farthest) {
        farthest = d;
        at = i;
      }
    }
    // When no interior point is farther than tolerance, every interior point of the span is
    // dropped.
    if (farthest <= tolerance) continue;
    keep[at] = 1;
    spans.emplace_back(first, at);
    spans.emplace_back(at, last);
  }
  std::vector<boundaryPoint> out;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (keep[i] != 0) out.push_back(chain[i]);
  }
  return out;
}

// points is a closed ring with no repeated end, and rings of four or fewer points come back
// unchanged. The ring is split at the point farthest from points[0] (squared distance in int64,
// earliest on ties), and each half is simplified as an open chain.
std::vector<boundaryPoint> simplifyPolygon(std::span<const boundaryPoint> points, double tolerance) {
  if (points.size() <= 4) return {points.begin(), points.end()};
  auto dist2 = [&](const boundaryPoint& p) {
    std::int64_t dx = p.X - points[0].X;
    std::int64_t dy = p.Y - points[0].Y;
    return dx * dx + dy * dy;
  };
  std::size_t far = 0;
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (dist2(points[i]) > dist2(points[far])) far = i;
  }
  std::vector<boundaryPoint> a = dpSimplify(points.subspan(0, far + 1), tolerance);
  std::vector<boundaryPoint> tail(points.begin() + static_cast<std::ptrdiff_t>(far), points.end());
  // Closes the second half back to the start. Its first point (the split point, already in a) and
  // last point (points[0]) are dropped when joining, so the result does not repeat any point.
  tail.push_back(points[0]);
  std::vector<boundaryPoint> b = dpSimplify(tail, tolerance);
  if (b.size() > 2) a.insert(a.end(), b.begin() + 1, b.end() - 1);
  return a;
}

// Divides pixel indices by the page size. Example: X 500 on a 1000-wide page gives 0.5; the
// right-most pixel gives (W−1)/W, never 1.
std::vector<outlinePoint> toPageFractions(std::span<const boundaryPoint> points, int W, int H) {
  std::vector<outlinePoint> out;
  out.reserve(points.size());
  for (const auto& p : points) {
    out.push_back(
        {static_cast<double>(p.X) / static_cast<double>(W), static_cast<double>(p.Y) / static_cast<double>(H)});
  }
  return out;
}

}  // namespace ocr

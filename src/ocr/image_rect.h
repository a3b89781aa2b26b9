// Pixel rectangles: boxes on a page image in whole pixels.
//
// Right and bottom are exclusive, so a rectangle's width is Max.X - Min.X and
// its height Max.Y - Min.Y. A rectangle whose width or height is 0 or less is
// empty, whatever its corners.
#pragma once

#include <algorithm>
#include <cstdint>

namespace ocr {

struct Point {
  std::int64_t X = 0;
  std::int64_t Y = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  Point Min;
  Point Max;

  std::int64_t dx() const { return Max.X - Min.X; }
  std::int64_t dy() const { return Max.Y - Min.Y; }
  bool empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
  // Width times height; 0 for an empty rectangle.
  std::int64_t area() const { return empty() ? 0 : dx() * dy(); }

  // The larger Min and the smaller Max on each axis. The result may be
  // empty (and then its corners mean nothing).
  Rect intersect(const Rect& o) const {
    return Rect{{std::max(Min.X, o.Min.X), std::max(Min.Y, o.Min.Y)},
                {std::min(Max.X, o.Max.X), std::min(Max.Y, o.Max.Y)}};
  }

  friend bool operator==(const Rect&, const Rect&) = default;
};

// The rectangle from (x0, y0) to (x1, y1), exclusive of the far corner.
inline Rect rect(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  return Rect{{x0, y0}, {x1, y1}};
}

}  // namespace ocr

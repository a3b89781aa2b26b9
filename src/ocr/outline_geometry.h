// The geometry of a balloon outline: from the decoder's mask to a polygon.
//
// Each step is a pure function: the box corners taken from page fractions
// (clamped to the page, non-finite values refused), the half-open pixel box
// that a mask component must reach into, the largest such component, the
// clockwise trace of its outer boundary, the simplification of that trace,
// and the conversion back to page fractions. Masks hold one byte per pixel,
// row-major (index y*W + x), non-zero for a set pixel.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "ocr/image.h"
#include "ocr/image_rect.h"

namespace ocr {

// One outline vertex in page fractions: X / W, Y / H.
using outlinePoint = std::array<double, 2>;

// A boundary pixel; Y grows downward.
struct boundaryPoint {
  int X = 0;
  int Y = 0;
  friend bool operator==(const boundaryPoint&, const boundaryPoint&) = default;
};

// The box corners in pixels: (x0, y0) from the box's left and top, (x1, y1)
// = (x0 + w*W, y0 + h*H). A negative width or height keeps the second corner
// left of or above the first. Each coordinate is clamped to the page (0..W,
// 0..H). Any value that is not a finite number fails.
struct samCorners {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
corvel::Result<samCorners> samBoxCorners(const std::array<double, 4>& box, int W, int H);

// The half-open pixel box of the corners: left and top truncated, right and
// bottom rounded up, each pair swapped when given in reverse.
Rect samPixelBox(const samCorners& c);

// The encoder's "input_image": red, green and blue 0..255 unscaled, pixel
// (x, y) channel c at (y*W + x)*3 + c; alpha dropped.
std::vector<float> samInputImage(const RGBAImage& img);

// The decoder's "point_coords": both corners scaled by 1024 / max(W, H),
// computed in doubles.
std::array<float, 4> samPointCoords(const samCorners& c, int W, int H);

// The mask of scores: set where the score is greater than 0. `scores` holds
// at least W*H values; only the first W*H are read.
std::vector<std::uint8_t> maskFromScores(std::span<const float> scores, int W, int H);

// The 4-connected component with the most pixels among those with a pixel
// inside `box`; equal sizes keep the one found first in raster order.
// Nothing when no component reaches into the box.
std::optional<std::vector<std::uint8_t>> largestComponentIn(std::span<const std::uint8_t> mask, int W, int H,
                                                            const Rect& box);

// The outer boundary of the mask's first component in raster order, traced
// clockwise on the page from its first set pixel (8-neighbour search), the
// start not repeated at the end; bounded by 4*(W + H + W*H/8) steps. An
// empty mask gives no points.
std::vector<boundaryPoint> traceBoundary(std::span<const std::uint8_t> mask, int W, int H);

// Distance from p to the infinite line through a and b (to a when they
// coincide).
double perpDist(boundaryPoint p, boundaryPoint a, boundaryPoint b);

// Douglas-Peucker on an open chain: points within `tolerance` of the chord
// go (a distance of exactly `tolerance` goes too).
std::vector<boundaryPoint> dpSimplify(std::span<const boundaryPoint> chain, double tolerance);

// A closed boundary simplified as two open chains split at the point
// farthest from the first; four points or fewer come back unchanged.
std::vector<boundaryPoint> simplifyPolygon(std::span<const boundaryPoint> points, double tolerance);

// Each point as (X / W, Y / H).
std::vector<outlinePoint> toPageFractions(std::span<const boundaryPoint> points, int W, int H);

}  // namespace ocr

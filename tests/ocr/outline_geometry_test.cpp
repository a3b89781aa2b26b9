// The outline geometry: box corners and pixel box, component choice,
// boundary trace, simplification and page fractions, each on small masks
// drawn in the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ocr/outline_geometry.h"

namespace {

using ocr::boundaryPoint;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A mask drawn as text rows: '#' set, anything else clear.
struct drawnMask {
  int W = 0;
  int H = 0;
  std::vector<std::uint8_t> bits;
};

// Rows are read top to bottom into row-major bits, so pixel (x, y) lands at index y * W + x, and
// the width comes from the first row; the other rows are expected to be the same length.
drawnMask draw(const std::vector<std::string>& rows) {
  drawnMask m;
  m.H = static_cast<int>(rows.size());
  m.W = static_cast<int>(rows.front().size());
  for (const auto& r : rows) {
    for (char c : r) m.bits.push_back(c == '#' ? 1 : 0);
  }
  return m;
}

// Every `on` rect is painted before any `off` rect, so an `off` rect cuts a hole wherever the two
// overlap; rects are half-open, covering columns Min.X to Max.X - 1.
drawnMask filled(int W, int H, std::vector<ocr::Rect> on, std::vector<ocr::Rect> off = {}) {
  drawnMask m{W, H, std::vector<std::uint8_t>(static_cast<std::size_t>(W * H), 0)};
  auto paint = [&](const ocr::Rect& r, std::uint8_t v) {
    for (auto y = r.Min.Y; y < r.Max.Y; ++y) {
      for (auto x = r.Min.X; x < r.Max.X; ++x) m.bits[static_cast<std::size_t>(y * W + x)] = v;
    }
  };
  for (const auto& r : on) paint(r, 1);
  for (const auto& r : off) paint(r, 0);
  return m;
}

// Runs component choice, trace and simplification with tolerance 2.0 in that order, and returns an
// empty outline when no component reaches into the box.
std::vector<boundaryPoint> outlineOf(const drawnMask& m, const ocr::Rect& box) {
  auto c = ocr::largestComponentIn(m.bits, m.W, m.H, box);
  if (!c) return {};
  return ocr::simplifyPolygon(ocr::traceBoundary(*c, m.W, m.H), 2.0);
}

TEST(OutlineGeometry, BoxCornersArePixelsClampedToThePage) {
  struct row {
    // Read as offset then extent, in page fractions: for a 100 by 200 page, {0.25, 0.5, 0.5, 0.25}
    // gives x0 = 25, y0 = 100, x1 = (0.25 + 0.5) * 100 = 75 and y1 = (0.5 + 0.25) * 200 = 150.
    std::array<double, 4> box;
    double x0, y0, x1, y1;
  };
  const row rows[] = {
      {{0.25, 0.5, 0.5, 0.25}, 25, 100, 75, 150},
      {{0.5, 0.5, -0.25, -0.5}, 50, 100, 25, 0},  // reversed corners stay reversed
      {{-0.5, -1, 2, 3}, 0, 0, 100, 200},         // beyond every edge
      {{0.9, 0.9, 0.5, 0.5}, 90, 180, 100, 200},  // second corner past the page
  };
  for (const auto& r : rows) {
    auto c = ocr::samBoxCorners(r.box, 100, 200);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_DOUBLE_EQ(c->x0, r.x0);
    EXPECT_DOUBLE_EQ(c->y0, r.y0);
    EXPECT_DOUBLE_EQ(c->x1, r.x1);
    EXPECT_DOUBLE_EQ(c->y1, r.y1);
  }
}

TEST(OutlineGeometry, NonFiniteBoxValuesAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The last box's values are all finite, but 1e308 times the page height 200 exceeds the largest
  // double, and that case is expected to be refused too.
  for (const auto& box : {std::array<double, 4>{nan, 0, 1, 1}, std::array<double, 4>{0, 0, inf, 1},
                          std::array<double, 4>{0, -inf, 1, 1}, std::array<double, 4>{0, 0, 1, 1e308}}) {
    auto c = ocr::samBoxCorners(box, 100, 200);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "sam: box values must be finite numbers");
  }
}

TEST(OutlineGeometry, PixelBoxTruncatesRoundsUpAndSwaps) {
  struct row {
    ocr::samCorners c;
    ocr::Rect want;
  };
  // The first corner is floored and the second rounded up before swapping: in the last row x runs
  // 20 and ceil(5.5) = 6, giving 6 to 20, and y runs 9 and ceil(2.5) = 3, giving 3 to 9.
  const row rows[] = {
      {{10.5, 3.2, 20.1, 7.0}, ocr::rect(10, 3, 21, 7)},
      {{10, 0, 10, 5}, ocr::rect(10, 0, 10, 5)},      // zero width on a whole pixel: no column
      {{10.5, 0, 10.5, 5}, ocr::rect(10, 0, 11, 5)},  // zero width at 10.5 covers column 10
      {{20, 9, 5.5, 2.5}, ocr::rect(6, 3, 20, 9)},    // reversed: swapped after rounding
  };
  for (const auto& r : rows) EXPECT_EQ(ocr::samPixelBox(r.c), r.want);
}

TEST(OutlineGeometry, EncoderInputIsUnscaledRGBWithoutAlpha) {
  ocr::RGBAImage img = ocr::RGBAImage::make(2, 1);
  // The second pixel's alpha of 128 is dropped like the first one's 255, and channel values stay
  // on the 0 to 255 scale.
  const std::uint8_t px[] = {10, 20, 30, 255, 200, 100, 0, 128};
  std::copy(std::begin(px), std::end(px), img.pix.begin());
  EXPECT_THAT(ocr::samInputImage(img), ElementsAre(10.f, 20.f, 30.f, 200.f, 100.f, 0.f));
}

TEST(OutlineGeometry, PointCoordsScaleTheLongerSideTo1024) {
  // Both axes share one factor taken from the longer side: 1024 / 1200, so y = 600 maps to 512.
  EXPECT_THAT(ocr::samPointCoords({100, 50, 400, 600}, 800, 1200),
              ElementsAre(100 * 1024.0 / 1200, 50 * 1024.0 / 1200, 400 * 1024.0 / 1200, 512.f));
}

TEST(OutlineGeometry, MaskSetsOnlyScoresAboveZero) {
  const float scores[] = {-1.f, 0.f, 1e-7f, 3.f, 9.f};  // one more than the page holds
  // Only the first W * H = 4 scores are read; zero itself stays clear, while even 1e-7 sets the
  // pixel.
  EXPECT_THAT(ocr::maskFromScores(scores, 2, 2), ElementsAre(0, 0, 1, 1));
}

TEST(OutlineGeometry, LargestComponentThatReachesIntoTheBoxWins) {
  // Left block: 4 pixels from index 0; right block: 12 pixels from index 6; lone pixel at (0, 3),
  // index 30.
  auto m = draw({
      "##....####",
      "##....####",
      "......####",
      "#.........",
  });
  struct row {
    ocr::Rect box;
    int wantPixels;      // 0: no component
    int wantFirstIndex;  // the component's first pixel in raster order
  };
  const row rows[] = {
      {ocr::rect(0, 0, 10, 4), 12, 6},  // every component reaches in: the largest
      {ocr::rect(0, 0, 3, 3), 4, 0},    // only the left block reaches in
      {ocr::rect(0, 3, 1, 4), 1, 30},   // the lone pixel
      {ocr::rect(3, 0, 5, 3), 0, 0},    // a gap between components
      {ocr::rect(9, 3, 9, 4), 0, 0},    // an empty box
      // The box is half-open: its right and bottom edges lie outside it.
      {ocr::rect(2, 0, 6, 3), 0, 0},  // the right block begins at the right edge
      {ocr::rect(0, 2, 1, 3), 0, 0},  // the lone pixel lies on the bottom edge
      {ocr::rect(0, 3, 0, 4), 0, 0},  // zero width on the lone pixel's column
  };
  for (const auto& r : rows) {
    auto c = ocr::largestComponentIn(m.bits, m.W, m.H, r.box);
    if (r.wantPixels == 0) {
      EXPECT_FALSE(c);
      continue;
    }
    ASSERT_TRUE(c);
    int count = 0;
    int first = -1;
    for (std::size_t i = 0; i < c->size(); ++i) {
      if ((*c)[i] == 0) continue;
      ++count;
      if (first < 0) first = static_cast<int>(i);
      // Each pixel kept in the component must be set in the source mask.
      EXPECT_EQ(m.bits[i], 1);
    }
    EXPECT_EQ(count, r.wantPixels);
    EXPECT_EQ(first, r.wantFirstIndex);
  }
}

TEST(OutlineGeometry, EqualSizesKeepTheFirstInRasterOrderAndDiagonalsDoNotConnect) {
  // Both blocks hold 4 pixels; the right block's first pixel is index 3 and the left's is index 5,
  // and pixel 17 at (2, 3) meets pixel 11 only at a corner.
  auto m = draw({
      "...##",
      "##.##",
      "##...",
      "..#..",
  });
  auto c = ocr::largestComponentIn(m.bits, m.W, m.H, ocr::rect(0, 0, 5, 4));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)[3], 1);  // the right block starts first
  EXPECT_EQ((*c)[5], 0);
  EXPECT_EQ((*c)[17], 0);  // touching the left block only diagonally
}

TEST(OutlineGeometry, TraceFollowsTheOuterBoundaryClockwise) {
  auto m = draw({
      "......",
      ".####.",
      ".####.",
      ".####.",
  });
  // The trace starts at the first set pixel in raster order, runs right along the top, down the
  // right side and back along the bottom, with y growing downward. Each boundary pixel appears
  // once and the start is not repeated at the end.
  EXPECT_THAT(ocr::traceBoundary(m.bits, m.W, m.H),
              ElementsAreArray(std::vector<boundaryPoint>{
                  {1, 1}, {2, 1}, {3, 1}, {4, 1}, {4, 2}, {4, 3}, {3, 3}, {2, 3}, {1, 3}, {1, 2}}));
}

TEST(OutlineGeometry, TraceOfOnePixelAndOfALine) {
  auto dot = draw({"...", ".#.", "..."});
  EXPECT_THAT(ocr::traceBoundary(dot.bits, dot.W, dot.H), ElementsAre(boundaryPoint{1, 1}));
  auto line = draw({"###"});
  // On a one-pixel-thick line the trace runs out and back, so the middle pixel appears twice.
  EXPECT_THAT(ocr::traceBoundary(line.bits, line.W, line.H),
              ElementsAre(boundaryPoint{0, 0}, boundaryPoint{1, 0}, boundaryPoint{2, 0}, boundaryPoint{1, 0}));
  auto none = draw({"...", "..."});
  EXPECT_TRUE(ocr::traceBoundary(none.bits, none.W, none.H).empty());
}

TEST(OutlineGeometry, PerpendicularDistanceIsToTheInfiniteLine) {
  EXPECT_DOUBLE_EQ(ocr::perpDist({5, 3}, {0, 0}, {10, 0}), 3.0);
  EXPECT_DOUBLE_EQ(ocr::perpDist({20, 4}, {0, 0}, {10, 0}), 4.0);  // beyond the segment's end
  // A zero-length segment gives the plain distance to its point: sqrt(3 * 3 + 4 * 4) = 5.
  EXPECT_DOUBLE_EQ(ocr::perpDist({3, 4}, {0, 0}, {0, 0}), 5.0);    // a point, not a line
}

TEST(OutlineGeometry, DouglasPeuckerDropsPointsWithinTheTolerance) {
  // Exactly 2.0 from the chord goes; 2.5 stays.
  EXPECT_THAT(ocr::dpSimplify(std::vector<boundaryPoint>{{0, 0}, {5, 2}, {10, 0}}, 2.0),
              ElementsAre(boundaryPoint{0, 0}, boundaryPoint{10, 0}));
  // Against the chord from (0, 0) to (10, 0), the point (4, 5) lies 5 away and is kept. Its
  // neighbours then sit about 0.94 and 1.79 from the two new chords, both within 2.0, so they are
  // dropped.
  std::vector<boundaryPoint> chain{{0, 0}, {2, 1}, {4, 5}, {6, 1}, {10, 0}};
  EXPECT_THAT(ocr::dpSimplify(chain, 2.0), ElementsAre(boundaryPoint{0, 0}, boundaryPoint{4, 5}, boundaryPoint{10, 0}));
  EXPECT_THAT(ocr::dpSimplify(std::vector<boundaryPoint>{{0, 0}, {9, 9}}, 2.0),
              ElementsAre(boundaryPoint{0, 0}, boundaryPoint{9, 9}));
}

TEST(OutlineGeometry, ShortBoundariesAreNotSimplified) {
  std::vector<boundaryPoint> four{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  // A four-point boundary comes back unchanged rather than being cut down to its chord.
  EXPECT_EQ(ocr::simplifyPolygon(four, 2.0), four);
}

TEST(OutlineGeometry, ShapesGiveTheirCorners) {
  const ocr::Rect around = ocr::rect(0, 0, 64, 48);
  // The rect from (10, 20) to (50, 40) is half-open, so its corner pixels end at column 49 and row
  // 39.
  const std::vector<boundaryPoint> corners{{10, 20}, {49, 20}, {49, 39}, {10, 39}};
  struct row {
    const char* name;
    drawnMask mask;
    ocr::Rect box;
    std::vector<boundaryPoint> want;
  };
  const row rows[] = {
      {"rectangle", filled(64, 48, {ocr::rect(10, 20, 50, 40)}), around, corners},
      {"ring", filled(64, 48, {ocr::rect(10, 20, 50, 40)}, {ocr::rect(20, 25, 40, 35)}), around, corners},
      {"box inside the ring's hole",
       filled(64, 48, {ocr::rect(10, 20, 50, 40)}, {ocr::rect(20, 25, 40, 35)}),
       ocr::rect(25, 27, 35, 33),
       {}},
      {"box outside every component", filled(64, 48, {ocr::rect(10, 20, 50, 40)}), ocr::rect(52, 0, 64, 48), {}},
      {"one pixel", filled(64, 48, {ocr::rect(7, 8, 8, 9)}), around, {{7, 8}}},
      {"triangle",
       draw({"#.......", "###.....", "#####...", "#######.", "########"}),
       ocr::rect(0, 0, 8, 5),
       {{0, 0}, {7, 4}, {0, 4}}},
  };
  for (const auto& r : rows) EXPECT_EQ(outlineOf(r.mask, r.box), r.want) << r.name;
}

TEST(OutlineGeometry, PageFractionsNeverReachOne) {
  // Fractions divide by the page size, so the last pixel index gives 799 / 800 and 1199 / 1200,
  // both below 1.
  auto f = ocr::toPageFractions(std::vector<boundaryPoint>{{0, 0}, {799, 1199}}, 800, 1200);
  EXPECT_THAT(f, ElementsAre(ocr::outlinePoint{0.0, 0.0}, ocr::outlinePoint{799.0 / 800, 1199.0 / 1200}));
}

}  // namespace

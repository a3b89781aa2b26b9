// The text-line detector: the scaled sizes of the two passes, the boxes of a
// probability map (components, minimum sizes, scores, widening, clamping,
// reading order), the check of the model's output, and passes of the real
// PaddleOCR detector over a rendered text page (tests/fixtures/ocr, made by
// scripts/make_text_fixtures.py) and over drawn pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "ocr/engine.h"
#include "ocr/image.h"
#include "ocr/ort_tensor.h"
#include "ocr/page_failures.h"
#include "ocr/resample.h"
#include "ocr/textlines.h"
#include "ocr/tiny_detector.h"
#include "ort_fixture.h"
#include "support/temp_dir.h"
#include "text_page_fixture.h"

namespace {

using ocr::Rect;
using ocr::rect;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(RoundTo32, RoundsHalvesAwayFromZeroAndKeepsAtLeast32) {
  struct tc {
    double v;
    std::int64_t want;
  };
  for (const auto& c : std::vector<tc>{
           {0, 32},
           {15.9, 32},
           {16, 32},      // 0.5 rounds up to 1
           {47.9, 32},    // 1.497
           {48, 64},      // 1.5 rounds up to 2
           {1104, 1120},  // 34.5 rounds up to 35
           {1103.9, 1088},
           {1536, 1536},
           {2304, 2304},
           {-100, 32},
           {-1e300, 32},
           {std::numeric_limits<double>::quiet_NaN(), 32},
       }) {
    EXPECT_EQ(ocr::roundTo32(c.v), c.want) << c.v;
  }
  const std::int64_t huge = ocr::roundTo32(std::numeric_limits<double>::infinity());
  EXPECT_GT(huge, std::int64_t{1} << 62) << "clamped, not wrapped";
  EXPECT_EQ(huge % 32, 0);
}

TEST(TextMapSize, TunedAndCoarsePasses) {
  struct tc {
    std::int64_t w, h;
    ocr::mapSize tuned, coarse;
  };
  for (const auto& c : std::vector<tc>{
           {1000, 1500, {1536, 2304}, {736, 1120}},  // 1,104 / 32 = 34.5 rounds up
           {3000, 2000, {3008, 2016}, {1120, 736}},  // tuned at scale 1: never shrunk
           {20, 20, {1536, 1536}, {736, 736}},
           {1536, 4000, {1536, 4000}, {736, 1920}},  // short side at the target: scale 1
           {1, 3, {1536, 4608}, {736, 2208}},
       }) {
    EXPECT_EQ(ocr::textMapSize(c.w, c.h, ocr::tunedScale(c.w, c.h, ocr::kTunedShortSide)), c.tuned)
        << c.w << "x" << c.h;
    EXPECT_EQ(ocr::textMapSize(c.w, c.h, ocr::coarseScale(c.w, c.h)), c.coarse) << c.w << "x" << c.h;
  }
  EXPECT_EQ(ocr::tunedScale(3000, 2000, 1536), 1.0);
  EXPECT_EQ(ocr::tunedScale(1000, 1500, 1536), 1.536);
  EXPECT_EQ(ocr::textMapSize(100, 100, 0.01), (ocr::mapSize{32, 32})) << "at least 32";
}

TEST(BudgetedScale, EnlargesLessRatherThanRefuses) {
  constexpr std::int64_t kBudget = 32'000'000;
  struct tc {
    std::int64_t W, H;
    double wanted;
    std::int64_t budget;
    std::optional<double> want;  // the scale given, or nothing
    ocr::mapSize map;            // the map at the scale given
  };
  for (const auto& c : std::vector<tc>{
           // Ordinary pages run at the scale asked for.
           {1000, 1500, 1.536, kBudget, 1.536, {1536, 2304}},
           {3000, 2000, 1.0, kBudget, 1.0, {3008, 2016}},
           {2000, 40, 18.4, kBudget, 18.4, {36800, 736}},  // the coarse pass of a strip
           {5600, 5700, 1.0, kBudget, 1.0, {5600, 5696}},  // just under the budget
           // A strip's tuned pass (76800 x 1536) is enlarged less: exactly the budget.
           {2000, 40, 38.4, kBudget, 20.0, {40000, 800}},
           // The default budget.
           {2000, 40, 38.4, ocr::kDefaultMaxMapPixels, 9.8, {19616, 384}},
           // At the budget's edge the rounding to 32 overshoots: 2% less.
           {5650, 5650, 1.0, kBudget, 0.98, {5536, 5536}},
           // Small budgets: the steps go on until the map fits.
           {2000, 40, 38.4, 2'000'000, 5.0, {10016, 192}},
           // No map fits a budget below 32 x 32, and a page without pixels has none.
           {40, 20, 1.0, 1000, std::nullopt, {}},
           {0, 20, 1.0, kBudget, std::nullopt, {}},
       }) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " at " << c.wanted << " within " << c.budget);
    auto got = ocr::budgetedScale(c.W, c.H, c.wanted, c.budget);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_NEAR(*got, *c.want, 1e-9);
    EXPECT_EQ(ocr::textMapSize(c.W, c.H, *got), c.map);
  }

  // Whatever the page, the map fits and holds most of the budget when it had to shrink.
  for (const auto& [W, H] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {32768, 40}, {1, 32768}, {32768, 1}, {5657, 5656}, {20, 20}, {4000, 6000}}) {
    SCOPED_TRACE(testing::Message() << W << "x" << H);
    for (double wanted : {ocr::tunedScale(W, H, ocr::kTunedShortSide), ocr::coarseScale(W, H)}) {
      auto s = ocr::budgetedScale(W, H, wanted, kBudget);
      ASSERT_TRUE(s.has_value());
      EXPECT_LE(*s, wanted);
      const ocr::mapSize m = ocr::textMapSize(W, H, *s);
      EXPECT_LE(m.width * m.height, kBudget);
      if (*s < wanted) {
        EXPECT_GE(m.width * m.height, kBudget / 10 * 9) << "a scale far below what fits";
      }
    }
  }
}

// A probability map of w x h, 0 everywhere, painted with rectangles.
struct probMap {
  std::int64_t w, h;
  std::vector<float> p;

  probMap(std::int64_t w_, std::int64_t h_) : w(w_), h(h_), p(static_cast<std::size_t>(w_ * h_), 0.0f) {}
  // Columns x0..x1 and rows y0..y1, inclusive.
  probMap& fill(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, float v) {
    for (std::int64_t y = y0; y <= y1; ++y) {
      for (std::int64_t x = x0; x <= x1; ++x) set(x, y, v);
    }
    return *this;
  }
  probMap& set(std::int64_t x, std::int64_t y, float v) {
    p[static_cast<std::size_t>(y * w + x)] = v;
    return *this;
  }
};

// Boxes of a map whose page has the map's own size (scale 1).
std::vector<Rect> boxes(const probMap& m, float thresh = 0.3f, float boxThresh = 0.5f) {
  return ocr::boxesFromBitmap(m.p, m.w, m.h, m.w, m.h, thresh, boxThresh);
}

TEST(BoxesFromBitmap, ComponentsSizesScoresAndWidening) {
  struct tc {
    std::string name;
    probMap map;
    float thresh, boxThresh;
    std::vector<Rect> want;
  };
  // A filled 3 x 3 component has area 9 and d = 9 * 1.6 / 12 = 1.2: columns
  // 10..12 become (10 - 1.2, 12 + 1.2) = (8.8, 13.2), truncated to 8 and 13.
  const std::vector<tc> cases{
      {"filled 3x3", probMap(32, 32).fill(10, 10, 12, 12, 1.0f), 0.3f, 0.5f, {rect(8, 8, 13, 13)}},
      // clang-format off
      {"3x3 at a mean of exactly the box threshold", probMap(32, 32).fill(10, 10, 12, 12, 0.5f), 0.3f, 0.5f,
       {rect(8, 8, 13, 13)}},
      {"3x3 text below the box threshold", probMap(32, 32).fill(10, 10, 12, 12, 0.49f), 0.3f, 0.5f, {}},
      {"probability equal to the pixel threshold is not text", probMap(32, 32).fill(10, 10, 12, 12, 0.3f), 0.3f,
       0.0f, {}},
      // clang-format on
      {"2 x 40 is too narrow", probMap(64, 64).fill(5, 5, 6, 44, 1.0f), 0.3f, 0.5f, {}},
      {"40 x 2 is too short", probMap(64, 64).fill(5, 5, 44, 6, 1.0f), 0.3f, 0.5f, {}},
      {"empty map", probMap(32, 32), 0.3f, 0.5f, {}},
      // A 5 x 5 ring of 0.6 around a hole of 0: its own pixels average 0.6,
      // its box 16 * 0.6 / 25 = 0.384.
      // clang-format off
      {"ring scored over its whole box", probMap(32, 32).fill(10, 10, 14, 14, 0.6f).fill(11, 11, 13, 13, 0.0f), 0.3f,
       0.5f, {}},
      // Area 16, d = 16 * 1.6 / 20 = 1.28: 10 - 1.28 = 8.72, 14 + 1.28 = 15.28.
      {"ring passes a lower box threshold", probMap(32, 32).fill(10, 10, 14, 14, 0.6f).fill(11, 11, 13, 13, 0.0f),
       0.3f, 0.38f, {rect(8, 8, 15, 15)}},
      // An L of 9 pixels in a 5 x 5 box: d = 9 * 1.6 / 20 = 0.72 from the
      // pixel count (the box's area would give 2).
      {"widening uses the pixel count", probMap(32, 32).fill(10, 10, 10, 14, 1.0f).fill(11, 14, 14, 14, 1.0f), 0.3f,
       0.3f, {rect(9, 9, 14, 14)}},
      // clang-format on
      {"diagonal pixels are not neighbours",
       probMap(32, 32).fill(10, 10, 12, 12, 1.0f).fill(13, 13, 15, 15, 1.0f),
       0.3f,
       0.5f,
       {rect(8, 8, 13, 13), rect(11, 11, 16, 16)}},
      {"clamped at the page's edges",
       probMap(32, 32).fill(0, 0, 2, 2, 1.0f).fill(29, 29, 31, 31, 1.0f),
       0.3f,
       0.5f,
       {rect(0, 0, 3, 3), rect(27, 27, 32, 32)}},
      // A ring of 0.9 around a NaN: the NaN is not text and adds nothing, so
      // the box scores 8 * 0.9 / 9 = 0.8 (area 8, d = 8 * 1.6 / 12 = 1.067).
      // clang-format off
      {"NaN adds nothing (kept)", probMap(32, 32).fill(10, 10, 12, 12, 0.9f).set(11, 11, kNaN), 0.3f, 0.75f,
       // clang-format on
       {rect(8, 8, 13, 13)}},
      {"NaN adds nothing (dropped)", probMap(32, 32).fill(10, 10, 12, 12, 0.9f).set(11, 11, kNaN), 0.3f, 0.85f, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boxes(c.map, c.thresh, c.boxThresh), c.want) << c.name;
  }
}

TEST(BoxesFromBitmap, ScalesBackToThePage) {
  // Map 32 x 32 on a page of 64 x 96: sx = 2, sy = 3. Columns 10..12 become
  // 8.8 * 2 = 17.6 and 13.2 * 2 = 26.4; rows 8.8 * 3 = 26.4 and 13.2 * 3 = 39.6.
  probMap m(32, 32);
  m.fill(10, 10, 12, 12, 1.0f);
  EXPECT_THAT(ocr::boxesFromBitmap(m.p, 32, 32, 64, 96, 0.3f, 0.5f), ElementsAre(rect(17, 26, 26, 39)));
  // Shrinking: a page of 16 x 16 halves every coordinate.
  EXPECT_THAT(ocr::boxesFromBitmap(m.p, 32, 32, 16, 16, 0.3f, 0.5f), ElementsAre(rect(4, 4, 6, 6)));
}

TEST(BoxesFromBitmap, ReadingOrder) {
  // Filled 3 x 3 components: top row r gives a page top of trunc(r - 1.2),
  // left column c a page left of trunc(c - 1.2). The one at the right is
  // found first (it starts on a higher map row).
  struct tc {
    std::int64_t rightRow, leftRow;
    bool leftFirst;
  };
  for (const auto& c : std::vector<tc>{
           {102, 112, true},   // tops 100 and 110: by left edge
           {102, 113, false},  // tops 100 and 111: by top
       }) {
    probMap m(200, 200);
    m.fill(100, c.rightRow, 102, c.rightRow + 2, 1.0f);
    m.fill(20, c.leftRow, 22, c.leftRow + 2, 1.0f);
    auto got = boxes(m);
    ASSERT_EQ(got.size(), 2u);
    const Rect right = rect(98, c.rightRow - 2, 103, c.rightRow + 3);
    const Rect left = rect(18, c.leftRow - 2, 23, c.leftRow + 3);
    if (c.leftFirst) {
      EXPECT_THAT(got, ElementsAre(left, right)) << c.rightRow << " " << c.leftRow;
    } else {
      EXPECT_THAT(got, ElementsAre(right, left)) << c.rightRow << " " << c.leftRow;
    }
  }
}

TEST(BoxesFromBitmap, ManyComponentsAndALargeOne) {
  // 100 separate 3 x 3 blocks in two rows, then one component filling a
  // 300 x 100 area, larger than the walk's first buffer.
  probMap m(400, 300);
  for (int i = 0; i < 100; ++i) m.fill(4 * (i % 50) + 1, 4 * (i / 50) + 1, 4 * (i % 50) + 3, 4 * (i / 50) + 3, 0.9f);
  m.fill(50, 120, 349, 219, 0.8f);
  auto got = boxes(m);
  ASSERT_EQ(got.size(), 101u);
  // 30,000 pixels, d = 30000 * 1.6 / 800 = 60.
  const Rect big = rect(0, 60, 400, 279);
  EXPECT_EQ(std::count(got.begin(), got.end(), big), 1);
  EXPECT_EQ(got.front(), rect(0, 0, 4, 4)) << "reading order starts at the top left";
}

TEST(BoxesFromBitmap, RefusesAMapShorterThanItsSize) {
  probMap m(32, 32);
  m.fill(10, 10, 12, 12, 1.0f);
  EXPECT_THAT(ocr::boxesFromBitmap(std::span<const float>(m.p).first(32 * 32 - 1), 32, 32, 32, 32, 0.3f, 0.5f),
              IsEmpty());
  EXPECT_THAT(ocr::boxesFromBitmap(m.p, 0, 32, 32, 32, 0.3f, 0.5f), IsEmpty());
  EXPECT_THAT(ocr::boxesFromBitmap(m.p, 32, -1, 32, 32, 0.3f, 0.5f), IsEmpty());
}

TEST(TextMapFromOutput, RequiresExactlyTheMapsFloats) {
  const ocr::ortRuntime* rt = ocrtest::testRuntime();
  ASSERT_NE(rt, nullptr);
  std::vector<float> exact(32 * 64, 0.25f);
  std::vector<float> longer(32 * 64 + 1, 0.25f);
  std::vector<float> shorter(32 * 64 - 1, 0.25f);
  std::vector<std::int64_t> ints(32 * 64, 1);
  const std::array<std::int64_t, 4> shape{1, 1, 64, 32};
  const std::array<std::int64_t, 1> longShape{32 * 64 + 1};
  const std::array<std::int64_t, 1> shortShape{32 * 64 - 1};
  auto vExact = ocr::tensorOver(*rt, std::span<float>(exact), shape);
  auto vLong = ocr::tensorOver(*rt, std::span<float>(longer), longShape);
  auto vShort = ocr::tensorOver(*rt, std::span<float>(shorter), shortShape);
  auto vInts = ocr::tensorOver(*rt, std::span<std::int64_t>(ints), shape);
  ASSERT_TRUE(vExact && vLong && vShort && vInts);

  auto map = ocr::textMapFromOutput(*rt->api, vExact->get(), 32, 64);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->size(), exact.size());
  EXPECT_EQ(map->data(), exact.data()) << "read in place";
  EXPECT_TRUE(ocr::textMapFromOutput(*rt->api, vExact->get(), 64, 32).has_value()) << "the shape is not consulted";
  EXPECT_FALSE(ocr::textMapFromOutput(*rt->api, vLong->get(), 32, 64).has_value());
  EXPECT_FALSE(ocr::textMapFromOutput(*rt->api, vShort->get(), 32, 64).has_value());
  EXPECT_FALSE(ocr::textMapFromOutput(*rt->api, vInts->get(), 32, 64).has_value());
  EXPECT_FALSE(ocr::textMapFromOutput(*rt->api, nullptr, 32, 64).has_value());
}

const std::vector<Rect>& kPageLines = ocrtest::kTextPageLines;

ocr::RGBAImage whitePage(int w, int h) {
  auto img = ocr::RGBAImage::make(w, h);
  std::fill(img.pix.begin(), img.pix.end(), 255);
  return img;
}

// Paints a black rectangle (exclusive far corner).
void paint(ocr::RGBAImage& img, const Rect& r) {
  for (auto y = r.Min.Y; y < r.Max.Y; ++y) {
    for (auto x = r.Min.X; x < r.Max.X; ++x) {
      std::uint8_t* p = img.at(static_cast<int>(x), static_cast<int>(y));
      p[0] = p[1] = p[2] = 0;
      p[3] = 255;
    }
  }
}

double containment(const Rect& inner, const Rect& outer) {
  return static_cast<double>(inner.intersect(outer).area()) / static_cast<double>(inner.area());
}

class TextLineModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = ocrtest::fixtureEngine(); }
  static void TearDownTestSuite() { engine_.reset(); }
  void SetUp() override { ASSERT_NE(engine_, nullptr); }

  static std::unique_ptr<ocr::Engine> engine_;
};
std::unique_ptr<ocr::Engine> TextLineModel::engine_;

// Each found box lies within one line's ink box (padded by `pad` pixels);
// returns the line of each box, or -1.
std::vector<int> lineOfEachBox(const std::vector<Rect>& got, const std::vector<Rect>& ink, std::int64_t pad) {
  std::vector<int> out;
  for (const auto& b : got) {
    int line = -1;
    for (std::size_t i = 0; i < ink.size(); ++i) {
      const Rect padded = rect(ink[i].Min.X - pad, ink[i].Min.Y - pad, ink[i].Max.X + pad, ink[i].Max.Y + pad);
      if (!b.empty() && containment(b, padded) == 1.0) line = static_cast<int>(i);
    }
    out.push_back(line);
  }
  return out;
}

Rect scaled(const Rect& r, std::int64_t k) { return rect(r.Min.X * k, r.Min.Y * k, r.Max.X * k, r.Max.Y * k); }

TEST_F(TextLineModel, TheCoarsePassFindsEachRenderedLine) {
  const ocr::RGBAImage page = ocrtest::loadTextPage();
  ASSERT_FALSE(page.empty());
  // 480 x 260 at 736 / 260: a map of 1344 x 736.
  const auto got = ocr::detectTextLinesCoarse(*engine_, page);
  ASSERT_EQ(got.size(), kPageLines.size());
  EXPECT_THAT(lineOfEachBox(got, kPageLines, 6), ElementsAre(0, 1, 2, 3)) << "one box per line, in reading order";
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_GE(containment(kPageLines[i], got[i]), 0.9) << "line " << i << " is covered";
  }
}

TEST_F(TextLineModel, TheTunedPassCoversEveryLineInReadingOrder) {
  const ocr::RGBAImage page = ocrtest::loadTextPage();
  ASSERT_FALSE(page.empty());
  // 480 x 260 enlarged to a short side of 1536: the model sees large letters
  // and may split a line at its word gaps.
  const auto got = ocr::detectTextLines(*engine_, page);
  ASSERT_FALSE(got.empty());
  const auto owner = lineOfEachBox(got, kPageLines, 6);
  EXPECT_THAT(owner, ::testing::Each(::testing::Ge(0))) << "every box lies on a line";
  EXPECT_TRUE(std::is_sorted(owner.begin(), owner.end())) << "lines come top to bottom";
  for (std::size_t i = 0; i < kPageLines.size(); ++i) {
    const Rect& ink = kPageLines[i];
    std::vector<bool> covered(static_cast<std::size_t>(ink.dx()));
    for (std::size_t k = 0; k < got.size(); ++k) {
      if (owner[k] != static_cast<int>(i)) continue;
      for (auto x = std::max(got[k].Min.X, ink.Min.X); x < std::min(got[k].Max.X, ink.Max.X); ++x) {
        covered[static_cast<std::size_t>(x - ink.Min.X)] = true;
      }
    }
    const auto n = std::count(covered.begin(), covered.end(), true);
    EXPECT_GE(static_cast<double>(n) / static_cast<double>(covered.size()), 0.8) << "line " << i;
  }
}

TEST_F(TextLineModel, BoxesAreScaledBackFromAShrunkMap) {
  const ocr::RGBAImage small = ocrtest::loadTextPage();
  ASSERT_FALSE(small.empty());
  // The page at three times its size, read at half scale (a map of 736 x 384).
  const ocr::RGBAImage page = ocr::resizeRGBA(small, small.bounds(), small.width * 3, small.height * 3);
  const auto got = ocr::detectTextLinesResized(*engine_, page, 0.5, 0.3f, 0.5f);
  std::vector<Rect> ink;
  for (const auto& r : kPageLines) ink.push_back(scaled(r, 3));
  ASSERT_EQ(got.size(), ink.size());
  EXPECT_THAT(lineOfEachBox(got, ink, 18), ElementsAre(0, 1, 2, 3));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_GE(containment(ink[i], got[i]), 0.9) << "line " << i;
}

TEST_F(TextLineModel, DrawnBlocksMakeALineAndABlankPageNone) {
  auto page = whitePage(400, 300);
  // Twelve letter-sized blocks with letter-sized gaps: x 30..294, y 40..60.
  for (int i = 0; i < 12; ++i) paint(page, rect(30 + 22 * i, 40, 30 + 22 * i + 14, 60));
  const Rect span = rect(30, 40, 294, 60);
  // The tuned pass sees them as one line; the coarse pass, at a third of
  // that scale, may split it, but finds nothing elsewhere.
  const auto tuned = ocr::detectTextLines(*engine_, page);
  ASSERT_EQ(tuned.size(), 1u);
  EXPECT_GE(containment(span, tuned[0]), 0.9);
  EXPECT_THAT(lineOfEachBox(tuned, {span}, 8), ElementsAre(0));
  const auto coarse = ocr::detectTextLinesCoarse(*engine_, page);
  ASSERT_FALSE(coarse.empty());
  EXPECT_THAT(lineOfEachBox(coarse, {span}, 8), ::testing::Each(0));

  EXPECT_THAT(ocr::detectTextLinesCoarse(*engine_, whitePage(300, 200)), IsEmpty()) << "a blank page";
  EXPECT_THAT(ocr::detectTextLines(*engine_, ocr::RGBAImage{}), IsEmpty()) << "an empty page";
}

TEST_F(TextLineModel, PassesGiveTheSameLinesWhateverRanBefore) {
  // The engine keeps its largest detector input between passes; a pass must
  // write all of it, so an earlier, larger pass over another page leaves no
  // trace.
  auto blocks = whitePage(400, 300);
  for (int i = 0; i < 12; ++i) paint(blocks, rect(30 + 22 * i, 40, 30 + 22 * i + 14, 60));
  const ocr::RGBAImage text = ocrtest::loadTextPage();
  ASSERT_FALSE(text.empty());
  const auto coarse = ocr::detectTextLinesCoarse(*engine_, blocks);
  ASSERT_FALSE(coarse.empty());
  EXPECT_FALSE(ocr::detectTextLines(*engine_, text).empty());  // a larger map, over other ink
  EXPECT_EQ(ocr::detectTextLinesCoarse(*engine_, blocks), coarse);
  EXPECT_THAT(ocr::detectTextLinesCoarse(*engine_, whitePage(400, 300)), IsEmpty());
}

TEST_F(TextLineModel, AThinPageIsEnlargedLessNotRefused) {
  // A 2000 x 40 strip: the tuned pass would read it at 76800 x 1536; with a
  // budget of 2,000,000 pixels it runs at 10000 x 200 and still finds the
  // line, and nothing is noted as failed.
  ocr::Config cfg = ocrtest::fixtureConfig(ocrtest::kFixtureModels.string());
  cfg.MaxMapPixels = 2'000'000;
  auto e = ocr::New(cfg);
  ASSERT_TRUE(e.has_value()) << e.error().text();
  auto page = whitePage(2000, 40);
  for (int i = 0; i < 12; ++i) paint(page, rect(30 + 22 * i, 10, 30 + 22 * i + 14, 30));
  ocr::pageFailures failures;
  std::vector<Rect> lines;
  {
    const ocr::scopedPageFailures collect(failures);
    lines = ocr::detectTextLines(**e, page);
  }
  EXPECT_TRUE(failures.empty()) << failures.text();
  ASSERT_FALSE(lines.empty());
  EXPECT_GE(containment(rect(30, 10, 294, 30), lines[0]), 0.9);
}

TEST_F(TextLineModel, APassThatFailsNotesWhy) {
  ocr::Config cfg = ocrtest::fixtureConfig(ocrtest::kFixtureModels.string());
  cfg.MaxMapPixels = 1000;
  auto e = ocr::New(cfg);
  ASSERT_TRUE(e.has_value()) << e.error().text();
  ocr::pageFailures failures;
  {
    const ocr::scopedPageFailures collect(failures);
    EXPECT_THAT(ocr::detectTextLinesCoarse(**e, whitePage(30, 20)), IsEmpty());
  }
  EXPECT_THAT(failures.items, ElementsAre("text-line pass: no map of a 30x20 page fits in 1000 pixels"));
  // Without a collector nothing is kept anywhere.
  EXPECT_THAT(ocr::detectTextLinesCoarse(**e, whitePage(30, 20)), IsEmpty());
  EXPECT_EQ(failures.items.size(), 1u);
}

TEST_F(TextLineModel, APassSplitAtItsRunReadsTheSameLines) {
  // Page OCR reads the tuned pass's lines on another thread while the next
  // model runs; the two halves must give what the whole pass gives, the map
  // staying readable after the run and after other runs.
  const ocr::RGBAImage page = ocrtest::loadTextPage();
  ASSERT_FALSE(page.empty());
  const double tuned = ocr::tunedScale(page.width, page.height, ocr::kTunedShortSide);
  const double coarse = ocr::coarseScale(page.width, page.height);
  const ocr::textMap first = ocr::textMapRun(*engine_, page, tuned);
  const ocr::textMap second = ocr::textMapRun(*engine_, page, coarse);
  ASSERT_FALSE(first.map.empty());
  ASSERT_FALSE(second.map.empty());
  for (const auto& [m, scale] : {std::pair{&first, tuned}, std::pair{&second, coarse}}) {
    const auto lines = ocr::linesOfTextMap(*m, ocr::kLinePixelThreshold, ocr::kLineBoxThreshold);
    ASSERT_TRUE(lines.has_value());
    EXPECT_FALSE(lines->empty());
    EXPECT_EQ(*lines, ocr::detectTextLinesResized(*engine_, page, scale, ocr::kLinePixelThreshold,
                                                  ocr::kLineBoxThreshold))
        << "scale " << scale;
  }

  // A pass that cannot run notes why once and reads as no lines.
  ocr::Config cfg = ocrtest::fixtureConfig(ocrtest::kFixtureModels.string());
  cfg.MaxMapPixels = 1000;
  auto e = ocr::New(cfg);
  ASSERT_TRUE(e.has_value()) << e.error().text();
  ocr::pageFailures failures;
  std::optional<std::vector<Rect>> none;
  {
    const ocr::scopedPageFailures collect(failures);
    const ocr::textMap failed = ocr::textMapRun(**e, whitePage(30, 20), 1.0);
    EXPECT_TRUE(failed.map.empty());
    EXPECT_TRUE(failed.outputs.empty());
    none = ocr::linesOfTextMap(failed, ocr::kLinePixelThreshold, ocr::kLineBoxThreshold);
  }
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_THAT(failures.items, ElementsAre("text-line pass: no map of a 30x20 page fits in 1000 pixels"));
}

TEST_F(TextLineModel, ADetectorThatFailsGivesNoLines) {
  // The recogniser in the detector's place: it takes "x" and gives
  // "fetch_name_0", but not at the detector's sizes.
  ocr::Config cfg = ocrtest::fixtureConfig(ocrtest::kFixtureModels.string());
  cfg.DetFile = "PP-OCRv6_rec_medium.onnx";
  auto e = ocr::New(cfg);
  ASSERT_TRUE(e.has_value()) << e.error().text();
  const ocr::RGBAImage page = ocrtest::loadTextPage();
  ASSERT_FALSE(page.empty());
  ocr::pageFailures failures;
  {
    const ocr::scopedPageFailures collect(failures);
    EXPECT_THAT(ocr::detectTextLinesCoarse(**e, page), IsEmpty());
    EXPECT_THAT(ocr::detectTextLinesResized(**e, page, 0.2, 0.3f, 0.5f), IsEmpty());
  }
  ASSERT_EQ(failures.items.size(), 2u);
  EXPECT_THAT(failures.items[0], ::testing::StartsWith("text-line pass at "));
  ASSERT_FALSE(ocr::detectTextLinesCoarse(*engine_, page).empty()) << "the real detector reads the same page";
}

// ---- the thresholds of page OCR's two passes -------------------------------

// A SYNTHETIC text-line detector: its map is the darkness of the page, 1 -
// grey / 255, read back from the normalised input (the mean of the three
// planes times -0.5, plus 0.5). A page drawn in greys is a probability map.
std::string darknessDetector() {
  using ocrtest::pb;
  pb inShape, outShape;
  inShape.msg(1, pb().num(1, 1)).msg(1, pb().num(1, 3)).msg(1, pb().bytes(2, "h")).msg(1, pb().bytes(2, "w"));
  outShape.msg(1, pb().num(1, 1)).msg(1, pb().num(1, 1)).msg(1, pb().bytes(2, "h")).msg(1, pb().bytes(2, "w"));
  auto valueInfo = [](const std::string& name, const pb& shape) {
    return pb().bytes(1, name).msg(2, pb().msg(1, pb().num(1, ocrtest::kOnnxFloat).msg(2, shape)));
  };
  pb graph;
  graph.msg(
      1, pb().bytes(1, "x").bytes(2, "mean").bytes(4, "ReduceMean").msg(5, pb().bytes(1, "axes").num(8, 1).num(20, 7)));
  graph.msg(1, pb().bytes(1, "mean").bytes(1, "minus_half").bytes(2, "scaled").bytes(4, "Mul"));
  graph.msg(1, pb().bytes(1, "scaled").bytes(1, "half").bytes(2, "fetch_name_0").bytes(4, "Add"));
  graph.bytes(2, "darkness_text_detector");
  graph.msg(5, ocrtest::onnxTensor("minus_half", ocrtest::kOnnxFloat, {}, std::vector<float>{-0.5f}));
  graph.msg(5, ocrtest::onnxTensor("half", ocrtest::kOnnxFloat, {}, std::vector<float>{0.5f}));
  graph.msg(11, valueInfo("x", inShape));
  graph.msg(12, valueInfo("fetch_name_0", outShape));
  pb model;
  model.num(1, 8).bytes(2, "corvel-tests").msg(7, graph).msg(8, pb().bytes(1, "").num(2, 13));
  return model.s;
}

// A white page of side n with grey squares: {left, top, right, bottom, grey}.
ocr::RGBAImage greyPage(int n, const std::vector<std::array<int, 5>>& squares) {
  ocr::RGBAImage img = ocr::RGBAImage::make(n, n);
  std::fill(img.pix.begin(), img.pix.end(), 255);
  for (const auto& [l, t, r, b, grey] : squares) {
    for (int y = t; y < b; ++y) {
      for (int x = l; x < r; ++x) {
        std::uint8_t* p = img.at(x, y);
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(grey);
      }
    }
  }
  return img;
}

TEST(TextLinePasses, PixelThresholdPointThreeAndBoxThresholdPointFive) {
  testsupport::TempDir dir;
  ASSERT_NE(ocrtest::testRuntime(), nullptr);
  ASSERT_TRUE(ocrtest::haveFixtureModels());
  std::ofstream(dir.path() / "detector.onnx", std::ios::binary) << ocrtest::tinyDetector{}.model();
  std::ofstream(dir.path() / std::string(ocr::defaultTextDetFile), std::ios::binary) << darknessDetector();
  std::error_code ec;
  ocrtest::placeModel(ocrtest::kFixtureModels / "PP-OCRv6_rec_medium.onnx", dir.path() / "PP-OCRv6_rec_medium.onnx",
                      ec);
  ASSERT_FALSE(ec) << ec.message();
  auto engine = ocrtest::engineOver(dir.str());
  ASSERT_NE(engine, nullptr);

  // Grey 178 is darkness 0.302 (text), 179 is 0.298 (not text); 127 is
  // 0.502 and 128 is 0.498, either side of the box threshold.
  const std::vector<std::array<int, 5>> squares{
      {96, 96, 144, 144, 178},    // A: a ring of 0.302 ...
      {100, 100, 140, 140, 0},    // ... around a black square: one component of 48 x 48
      {296, 96, 344, 144, 179},   // B: a ring of 0.298 ...
      {300, 100, 340, 140, 0},    // ... is no text: the component is the black 40 x 40
      {100, 300, 140, 340, 127},  // C: a square scoring 0.502: kept
      {300, 300, 340, 340, 128},  // D: a square scoring 0.498: dropped
  };
  // Widened by d = area * 1.6 / (2 * (bw + bh)): 19.2 for A, 16 for B and C.
  const std::vector<Rect> want{rect(76, 76, 162, 162), rect(284, 84, 355, 155), rect(84, 284, 155, 355)};
  // Both pages are read at scale 1: the tuned pass raises a short side to
  // 1536, the coarse pass scales it to 736.
  EXPECT_EQ(ocr::detectTextLines(*engine, greyPage(1536, squares)), want);
  EXPECT_EQ(ocr::detectTextLinesCoarse(*engine, greyPage(736, squares)), want);
}

}  // namespace

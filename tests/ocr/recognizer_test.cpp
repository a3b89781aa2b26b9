// The line recogniser: crop widths, width buckets and runs, batch filling,
// greedy CTC decoding and the choice between the two width passes on tables;
// the model-driven half with the real PaddleOCR v4 recogniser of the test
// models on pages of rendered lines (tests/fixtures/lines, made by
// scripts/make_line_fixtures.py), and its checks of the recogniser's output
// on hand-made output tensors.
#include "ocr/recognizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/gotext.h"
#include "ocr/engine.h"
#include "ocr/ort_tensor.h"
#include "ocr/textlines.h"
#include "ort_fixture.h"
#include "support/temp_dir.h"

namespace ocr {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- crop widths and buckets ----------------------------------------------

TEST(RecognizerRoundUpTo, RoundsUpToMultiples) {
  struct Case {
    std::int64_t v, m, want;
  };
  for (const Case& c : std::vector<Case>{{1, 32, 32},
                                         {31, 32, 32},
                                         {32, 32, 32},
                                         {33, 32, 64},
                                         {480, 32, 480},
                                         {120, 32, 128},
                                         {240, 32, 256},
                                         {0, 32, 0},
                                         {-5, 32, 0}}) {
    EXPECT_EQ(roundUpTo(c.v, c.m), c.want) << c.v << " to " << c.m;
  }
}

TEST(RecognizerCropRect, LinePlusAFifthOfItsHeightOnEverySideWithinThePage) {
  const Rect page = rect(0, 0, 1000, 800);
  struct Case {
    const char* name;
    Rect line;
    Rect want;
  };
  const std::vector<Case> cases{
      {"20 high: 4 on every side", rect(100, 100, 300, 120), rect(96, 96, 304, 124)},
      {"12 high: 2.4 rounds to 2", rect(100, 100, 300, 112), rect(98, 98, 302, 114)},
      {"13 high: 2.6 rounds to 3", rect(100, 100, 300, 113), rect(97, 97, 303, 116)},
      {"the width does not matter", rect(100, 100, 110, 130), rect(94, 94, 116, 136)},
      {"1 high: no margin", rect(100, 100, 300, 101), rect(100, 100, 300, 101)},
      {"clamped at the top-left corner", rect(2, 1, 200, 31), rect(0, 0, 206, 37)},
      {"clamped at the bottom-right corner", rect(900, 780, 998, 800), rect(896, 776, 1000, 800)},
      {"a line as large as the page", page, page},
      {"a line beyond the page keeps only its part on the page", rect(990, 790, 1100, 840), rect(980, 780, 1000, 800)},
      {"an empty line stays as it is", rect(50, 50, 10, 10), rect(50, 50, 10, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recCropRect(c.line, page), c.want);
  }
  // Far-out coordinates neither overflow nor escape the page.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(recCropRect(rect(-big, -big, big, big), page), page);
  EXPECT_TRUE(recCropRect(rect(big - 10, 0, big, 5), page).empty());
}

TEST(RecognizerCropWidth, HeightFortyEightAndWidthByAspect) {
  // The crop rectangle's width scaled as its height goes to 48, at least 1;
  // nothing below 2 x 2.
  struct Case {
    const char* name;
    Rect r;
    double f;
    std::optional<std::int64_t> width;
  };
  const std::vector<Case> cases{
      {"312x42", rect(0, 0, 312, 42), 1.0, 357},
      {"ceil of 48*7/3=112", rect(0, 0, 7, 3), 1.0, 112},
      {"ceil of 48*2/7=13.7", rect(0, 0, 2, 7), 1.0, 14},
      {"twice the width", rect(0, 0, 116, 56), 2.0, 199},
      {"very tall gives at least 1", rect(0, 0, 2, 1000), 1.0, 1},
      {"2x2 is the smallest read", rect(5, 5, 7, 7), 1.0, 48},
      {"1 pixel high", rect(0, 0, 300, 1), 1.0, std::nullopt},
      {"1 pixel wide", rect(0, 0, 1, 300), 1.0, std::nullopt},
      {"inverted", rect(50, 50, 10, 10), 1.0, std::nullopt},
      {"NaN factor", rect(0, 0, 40, 40), std::nan(""), std::nullopt},
      {"just below the widest crop", rect(0, 0, 3199, 48), 1.0, 3199},
      {"the widest crop", rect(0, 0, 3200, 48), 1.0, kRecMaxCropWidth},
      {"a 32768x56 banner is squeezed", rect(0, 0, 32768, 56), 1.0, kRecMaxCropWidth},
      {"a short line at double width", rect(0, 0, 2000, 40), 2.0, kRecMaxCropWidth},
      {"width beyond any page", rect(0, 0, std::int64_t{1} << 40, 2), 1.0, kRecMaxCropWidth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recCropWidth(c.r, c.f), c.width);
  }
}

TEST(RecognizerCropWidth, WorkedExamplesOfLinesOnAPage) {
  // A line's crop is its rectangle with the margin (0.2 x its height on
  // every side, within the page), scaled to 48 rows.
  struct Case {
    const char* name;
    Rect line;
    double f;
    std::int64_t width;
    std::int64_t bucket;
    Rect onPage = rect(0, 0, 1000, 800);
  };
  const std::vector<Case> cases{
      // 300 x 30 + 6 on every side = 312 x 42: ceil(48 * 312 / 42) = 357.
      {"300x30", rect(100, 100, 400, 130), 1.0, 357, 384},
      // 100 x 40 + 8 on every side = 116 x 56: ceil(99.4) = 100, ceil(198.9) = 199.
      {"100x40", rect(10, 10, 110, 50), 1.0, 100, 128},
      {"100x40 second pass", rect(10, 10, 110, 50), 2.0, 199, 224},
      // 40 x 40 + 8 = 56 x 56.
      {"square", rect(100, 100, 140, 140), 1.0, 48, 64},
      // In the page's corner the margin is cut off on two sides: 306 x 36.
      {"300x30 in the corner", rect(0, 0, 300, 30), 1.0, 408, 416},
      // A page exactly the line's size leaves no room for a margin.
      {"300x30 filling its page", rect(0, 0, 300, 30), 1.0, 480, 480, rect(0, 0, 300, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = recCropWidth(recCropRect(c.line, c.onPage), c.f);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, c.width);
    EXPECT_EQ(roundUpTo(std::max<std::int64_t>(*w, 1), kRecBucketStep), c.bucket);
  }
}

TEST(RecognizerCropWidth, ABannerLineNeedsNoGiantBuffer) {
  // A 32768 x 40 line on a page of its own width: its crop and its run's
  // input stay within a few megabytes however long the line is.
  const Rect page = rect(0, 0, 32768, 400);
  const Rect line = rect(0, 100, 32768, 140);
  for (double f : {1.0, kRecWideFactor}) {
    SCOPED_TRACE(f);
    auto w = recCropWidth(recCropRect(line, page), f);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, kRecMaxCropWidth);
    const std::vector<std::int64_t> widths{*w};
    const auto runs = planRecRuns(widths);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(recRunValues(runs[0]), std::size_t{3 * 48 * 3200});
  }
}

// An opaque 96 x 48 image whose four quadrants have distinct grey levels:
// top-left 0, top-right 255, bottom-left 51, bottom-right 204.
RGBAImage quadrants() {
  RGBAImage img = RGBAImage::make(96, 48);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 96; ++x) {
      const std::uint8_t v = y < 24 ? (x < 48 ? 0 : 255) : (x < 48 ? 51 : 204);
      std::uint8_t* p = img.at(x, y);
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  return img;
}

// Value of channel c at (x, y) of planar crop data of width w.
float at(const cropData& d, int c, int x, int y) {
  return d.data[static_cast<std::size_t>(c * 48 * d.w + y * d.w + x)];
}

TEST(RecognizerCrop, ScalesNormalisesAndTurns) {
  const RGBAImage img = quadrants();
  const float black = -1.0f;
  const float white = 1.0f;
  const float v51 = (51.0f / 255.0f - 0.5f) / 0.5f;
  const float v204 = (204.0f / 255.0f - 0.5f) / 0.5f;
  struct Case {
    const char* name;
    Rect r;
    bool upsideDown;
    double f;
    std::int64_t w;
    std::array<float, 4> corners;  // top-left, top-right, bottom-left, bottom-right
  };
  // Each crop is 48 rows high; its corners keep exact quadrant values since
  // the quadrants are far wider than the filter.
  const std::vector<Case> cases{
      {"1:1 scale", img.bounds(), false, 1.0, 96, {black, white, v51, v204}},
      {"turned", img.bounds(), true, 1.0, 96, {v204, v51, white, black}},
      {"twice the width", img.bounds(), false, 2.0, 192, {black, white, v51, v204}},
      // A line 48 high gets 10 pixels of margin, here only on its left
      // (the page ends on the other three sides).
      {"the line and its margin are read", rect(58, 0, 96, 48), false, 1.0, 48, {white, white, v204, v204}},
      {"the margin reaches into the next quadrant", rect(52, 0, 96, 48), false, 1.0, 54, {black, white, v51, v204}},
      {"the line turned", rect(58, 0, 96, 48), true, 2.0, 96, {v204, v204, white, white}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto crop = cropDataWide(img, c.r, c.upsideDown, c.f);
    ASSERT_TRUE(crop);
    ASSERT_EQ(crop->w, c.w);
    ASSERT_EQ(crop->data.size(), static_cast<std::size_t>(3 * 48 * c.w));
    const int right = static_cast<int>(c.w) - 1;
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_FLOAT_EQ(at(*crop, ch, 0, 0), c.corners[0]);
      EXPECT_FLOAT_EQ(at(*crop, ch, right, 0), c.corners[1]);
      EXPECT_FLOAT_EQ(at(*crop, ch, 0, 47), c.corners[2]);
      EXPECT_FLOAT_EQ(at(*crop, ch, right, 47), c.corners[3]);
    }
  }

  EXPECT_FALSE(cropDataWide(img, rect(0, 0, 96, 1), false, 1.0));
  EXPECT_FALSE(cropDataWide(img, rect(0, 0, 1, 48), false, 1.0));
}

// ---- runs ---------------------------------------------------------------------

std::vector<std::size_t> iota(std::size_t from, std::size_t to) {
  std::vector<std::size_t> v;
  for (std::size_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(RecognizerRuns, SeventyCropsOfOneBucketRunAsSixtyFourAndSix) {
  std::vector<std::int64_t> widths;
  for (int i = 0; i < 70; ++i) widths.push_back(65 + i % 32);  // all in bucket 96
  EXPECT_THAT(planRecRuns(widths), ElementsAre(recRun{96, iota(0, 64)}, recRun{96, iota(64, 70)}));
}

TEST(RecognizerRuns, BucketsByWidthKeepLineOrder) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> widths;
    std::size_t maxBatch;
    std::vector<recRun> want;
  };
  const std::vector<Case> cases{
      {"none", {}, 64, {}},
      {"mixed widths", {100, 20, 96, 0, 130, 32, 97}, 64, {{32, {1, 3, 5}}, {96, {2}}, {128, {0, 6}}, {160, {4}}}},
      {"runs cut in order", {10, 40, 11, 12, 13, 14}, 2, {{32, {0, 2}}, {32, {3, 4}}, {32, {5}}, {64, {1}}}},
      {"exactly one full run", std::vector<std::int64_t>(64, 480), 64, {{480, iota(0, 64)}}},
      {"64 crops of 512 share one run", std::vector<std::int64_t>(64, 500), 64, {{512, iota(0, 64)}}},
      // 32768 columns hold 10 crops of 3200.
      {"wide crops cut by columns",
       std::vector<std::int64_t>(21, 3200),
       64,
       {{3200, iota(0, 10)}, {3200, iota(10, 20)}, {3200, {20}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(planRecRuns(c.widths, c.maxBatch), ElementsAreArray(c.want));
  }
  // A crop wider than the column budget still gets a run of its own.
  EXPECT_THAT(planRecRuns(std::vector<std::int64_t>{100, 90}, 64, 64), ElementsAre(recRun{96, {1}}, recRun{128, {0}}));
}

TEST(RecognizerRuns, InputValuesOfARun) {
  EXPECT_EQ(recRunValues(recRun{480, iota(0, 64)}), std::size_t{64 * 3 * 48 * 480});
  EXPECT_EQ(recRunValues(recRun{32, {}}), std::size_t{0});
  EXPECT_EQ(recRunValues(recRun{std::int64_t{1} << 62, iota(0, 64)}), std::nullopt);
}

// ---- batch filling ------------------------------------------------------------

// A crop of width cw whose value at (c, y, x) is 1000c + 10y + x + 1 (never 0).
std::vector<float> numberedCrop(std::int64_t cw) {
  std::vector<float> crop;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 48; ++y) {
      for (std::int64_t x = 0; x < cw; ++x) crop.push_back(static_cast<float>(1000 * c + 10 * y + x + 1));
    }
  }
  return crop;
}

TEST(RecognizerBatch, CropGoesLeftAlignedIntoItsSlot) {
  const std::int64_t B = 5;
  const std::int64_t cw = 3;
  const std::size_t slotSize = 3 * 48 * B;
  std::vector<float> batch(3 * slotSize, 0.0f);
  ASSERT_TRUE(writeCropInto(batch, 1, B, numberedCrop(cw), cw));

  for (std::size_t i = 0; i < slotSize; ++i) EXPECT_EQ(batch[i], 0.0f) << "slot 0 untouched at " << i;
  for (std::size_t i = 2 * slotSize; i < 3 * slotSize; ++i) EXPECT_EQ(batch[i], 0.0f) << "slot 2 untouched at " << i;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < B; ++x) {
        const float got = batch[slotSize + static_cast<std::size_t>(c * 48 * B + y * B + x)];
        const float want = x < cw ? static_cast<float>(1000 * c + 10 * y + x + 1) : 0.0f;
        ASSERT_EQ(got, want) << "c=" << c << " y=" << y << " x=" << x;
      }
    }
  }

  // A crop as wide as its bucket fills the whole slot.
  ASSERT_TRUE(writeCropInto(batch, 2, B, numberedCrop(B), B));
  EXPECT_EQ(batch[2 * slotSize + 4], 5.0f);
  EXPECT_EQ(batch[3 * slotSize - 1], static_cast<float>(1000 * 2 + 10 * 47 + 4 + 1));
}

TEST(RecognizerBatch, RefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    std::size_t slot;
    std::int64_t B;
    std::vector<float> crop;
    std::int64_t cw;
  };
  const std::vector<Case> cases{
      {"crop wider than the bucket", 0, 4, numberedCrop(5), 5},
      {"crop data shorter than its width says", 0, 4, numberedCrop(2), 3},
      {"slot beyond the batch", 2, 4, numberedCrop(3), 3},
      {"negative width", 0, 4, numberedCrop(3), -1},
      {"zero bucket", 0, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> batch(2 * 3 * 48 * 4, 0.0f);
    EXPECT_FALSE(writeCropInto(batch, c.slot, c.B, c.crop, c.cw));
    EXPECT_TRUE(std::all_of(batch.begin(), batch.end(), [](float v) { return v == 0.0f; }));
  }
}

// ---- CTC decoding ----------------------------------------------------------------

const std::vector<std::string> kVocab{"", "a", "b", "c", "d", "e", "f", "漫", " "};
constexpr std::int64_t kC = 9;

// One time step: `fill` everywhere, then the given (class, score) pairs.
std::vector<float> step(std::vector<std::pair<int, float>> scores, float fill = 0.01f) {
  std::vector<float> s(kC, fill);
  for (auto [k, v] : scores) s[static_cast<std::size_t>(k)] = v;
  return s;
}

std::vector<float> steps(const std::vector<std::vector<float>>& ss) {
  std::vector<float> p;
  for (const auto& s : ss) p.insert(p.end(), s.begin(), s.end());
  return p;
}

TEST(RecognizerDecode, GreedyCTC) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> steps;
    std::string text;
    double conf;
  };
  const std::vector<Case> cases{
      {"5,5,0,5,7,7: repeats collapse, a blank splits them",
       {step({{5, 0.9f}}), step({{5, 0.8f}}), step({{0, 0.7f}}), step({{5, 0.6f}}), step({{7, 0.5f}}),
        step({{7, 0.4f}})},
       "ee漫",
       (double{0.9f} + double{0.6f} + double{0.5f}) / 3},
      {"only blanks", {step({{0, 0.9f}}), step({{0, 0.8f}})}, "", 0},
      {"no steps", {}, "", 0},
      {"first of equal maxima wins", {step({{2, 0.4f}, {3, 0.4f}})}, "b", double{0.4f}},
      {"blank ties with a class and comes first", {step({{0, 0.5f}, {4, 0.5f}})}, "", 0},
      {"NaN never wins", {step({{1, kNaN}, {2, 0.3f}})}, "b", double{0.3f}},
      {"NaN before the blank", {step({{0, 0.6f}, {3, kNaN}})}, "", 0},
      {"a step of NaN only counts as the blank",
       {step({{3, 0.9f}}), step({}, kNaN), step({{3, 0.7f}})},
       "cc",
       (double{0.9f} + double{0.7f}) / 2},
      {"a step that nothing lifts above -1e30 is the blank",
       {step({{3, 0.9f}}), step({}, -kInf), step({{3, 0.7f}})},
       "cc",
       (double{0.9f} + double{0.7f}) / 2},
      {"the space class and multi-byte entries",
       {step({{8, 0.5f}}), step({{7, 0.5f}}), step({{8, 0.5f}})},
       " 漫 ",
       0.5},
      {"scores used as given, not normalised", {step({{1, 3.0f}}), step({{2, 5.0f}})}, "ab", 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> p = steps(c.steps);
    auto r = decodeCTC(p, static_cast<std::int64_t>(c.steps.size()), kC, kVocab);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, c.text);
    EXPECT_DOUBLE_EQ(r->conf, c.conf);
  }
}

TEST(RecognizerDecode, RefusesScoresThatDoNotFit) {
  const std::vector<float> two = steps({step({{1, 0.9f}}), step({{2, 0.9f}})});
  EXPECT_TRUE(decodeCTC(two, 2, kC, kVocab));
  EXPECT_FALSE(decodeCTC(two, 3, kC, kVocab)) << "fewer than T x C values";
  EXPECT_FALSE(decodeCTC(std::vector<float>(2 * (kC + 1), 0.1f), 2, kC + 1, kVocab)) << "more classes than entries";
  EXPECT_FALSE(decodeCTC(two, -1, kC, kVocab));
  EXPECT_FALSE(decodeCTC(two, 1, -1, kVocab));
  EXPECT_FALSE(decodeCTC(two, std::numeric_limits<std::int64_t>::max(), kC, kVocab)) << "T x C overflows";
  // Fewer classes than entries only limits which entries can be chosen.
  auto r = decodeCTC(std::vector<float>{0.1f, 0.2f, 0.9f}, 1, 3, kVocab);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "b");
}

// ---- the two width passes -------------------------------------------------------

TEST(RecognizerPasses, ShortLinesAreNarrowerThanThreeHeights) {
  const std::vector<Rect> rects{
      rect(0, 0, 100, 40),  // 2.5
      rect(0, 0, 120, 40),  // 3.0: not short
      rect(0, 0, 40, 40),   // 1
      rect(0, 0, 300, 30),  // 10
      rect(0, 0, 40, 0),    // no height
      rect(0, 0, 119, 40),  // 2.975
      rect(0, 40, 40, 0),   // negative height
  };
  EXPECT_THAT(shortLines(rects), ElementsAre(0u, 2u, 5u));
}

TEST(RecognizerPasses, AStrictlyMoreConfidentWideReadingWins) {
  const Rect square = rect(0, 0, 40, 40);
  const Rect other = rect(0, 50, 45, 90);
  const Rect third = rect(0, 100, 45, 140);
  const Rect twice = rect(0, 150, 40, 190);
  const Rect longLine = rect(0, 200, 400, 240);
  const std::vector<lineResult> first{{square, "first", 0.7, 3},
                                      {other, "kept", 0.8, -1},
                                      {twice, "dup", 0.5, 4},
                                      {longLine, "long", 0.2, 1},
                                      {third, "third", 0.6, 2}};
  const std::vector<lineResult> second{
      {other, "tie", 0.8, -1},                                         // equal confidence: the first reading stays
      {square, "second", 0.8, 9},                                      // block of the wide reading is not taken
      {twice, "early", 0.9, 4},   {twice, "later but equal", 0.9, 4},  // the first of the most confident wins
      {twice, "weaker", 0.6, 4},  {third, "weaker", 0.59, 2},
  };
  EXPECT_THAT(preferWiderReadings(first, second),
              ElementsAre(lineResult{square, "second", 0.8, 3}, lineResult{other, "kept", 0.8, -1},
                          lineResult{twice, "early", 0.9, 4}, lineResult{longLine, "long", 0.2, 1},
                          lineResult{third, "third", 0.6, 2}));
}

// ---- the model-driven half, on the real recogniser --------------------------------

// The boxes of tests/fixtures/lines/lines.png, as scripts/make_line_fixtures.py
// draws them.
const Rect kHello = rect(20, 20, 320, 60);         // "HELLO WORLD"
const Rect kComic = rect(20, 80, 260, 120);        // "Comic 123"
const Rect kOK = rect(340, 20, 400, 60);           // "OK", a short line
const Rect kUpsideDown = rect(20, 140, 380, 180);  // "UPSIDE DOWN", drawn turned by 180 degrees
const Rect kReadMe = rect(20, 200, 540, 280);      // "READ ME", twice as tall
const Rect kBlank = rect(420, 80, 540, 120);       // white paper

// Upper case without blanks: the recogniser may or may not see the space
// between words, and may read letters in either case.
std::string folded(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

class RecognizerModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = ocrtest::fixtureEngine().release();
    if (engine_ == nullptr) return;
    const auto file = std::filesystem::path(CORVEL_TEST_FIXTURES) / "lines" / "lines.png";
    auto page = decodeImage(testsupport::readAll(file));
    if (!page) {
      ADD_FAILURE() << file << ": " << page.error().text();
      return;
    }
    page_ = new RGBAImage(std::move(*page));
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
    delete page_;
    page_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    ASSERT_NE(page_, nullptr);
  }

  static const Engine& engine() { return *engine_; }
  static const RGBAImage& page() { return *page_; }

 private:
  static Engine* engine_;
  static RGBAImage* page_;
};

Engine* RecognizerModelTest::engine_ = nullptr;
RGBAImage* RecognizerModelTest::page_ = nullptr;

TEST_F(RecognizerModelTest, ReadsRenderedLines) {
  const std::vector<Rect> rects{kHello, kComic, kOK, kUpsideDown, kReadMe};
  const std::vector<bool> flags{false, false, false, true};  // READ ME: missing, upright
  const std::vector<int> owners{3, -1, 7};                   // UPSIDE DOWN, READ ME: missing, -1
  const auto lines = recognizeAt(engine(), page(), rects, flags, owners);
  ASSERT_EQ(lines.size(), 5u);
  const std::vector<std::string> want{"HELLOWORLD", "COMIC123", "OK", "UPSIDEDOWN", "README"};
  const std::vector<int> blocks{3, -1, 7, -1, -1};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].text);
    EXPECT_EQ(lines[i].r, rects[i]);
    EXPECT_EQ(folded(lines[i].text), want[i]);
    EXPECT_GT(lines[i].conf, 0.0);
    EXPECT_LE(lines[i].conf, 1.0);
    EXPECT_EQ(lines[i].block, blocks[i]);
  }
}

TEST_F(RecognizerModelTest, TurnsOnlyFlaggedLines) {
  const std::vector<Rect> rects{kUpsideDown};
  const auto turned = recognizeAtWidth(engine(), page(), rects, {true}, {}, 1.0);
  ASSERT_EQ(turned.size(), 1u);
  EXPECT_EQ(folded(turned[0].text), "UPSIDEDOWN");
  // Read as it stands, the turned line is not that text (whatever else the
  // recogniser makes of it), and a flag on an upright line turns it too.
  for (const auto& l : recognizeAtWidth(engine(), page(), rects, {false}, {}, 1.0)) {
    EXPECT_NE(folded(l.text), "UPSIDEDOWN");
    EXPECT_LT(l.conf, turned[0].conf);
  }
  for (const auto& l : recognizeAtWidth(engine(), page(), std::vector<Rect>{kHello}, {true}, {}, 1.0)) {
    EXPECT_NE(folded(l.text), "HELLOWORLD");
  }
}

TEST_F(RecognizerModelTest, UnreadableAndBlankLinesGiveNoLine) {
  const std::vector<Rect> rects{rect(20, 20, 320, 21), kBlank, rect(20, 20, 21, 60), kComic};
  const auto lines = recognizeAt(engine(), page(), rects, {}, std::vector<int>{0, 1, 2, 5});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].r, kComic);
  EXPECT_EQ(folded(lines[0].text), "COMIC123");
  EXPECT_EQ(lines[0].block, 5);
}

TEST_F(RecognizerModelTest, ShortLinesTakeTheMoreConfidentPass) {
  const std::vector<Rect> rects{kOK, kHello};
  const auto atOne = recognizeAtWidth(engine(), page(), rects, {}, {}, 1.0);
  const auto atTwo = recognizeAtWidth(engine(), page(), std::vector<Rect>{kOK}, {}, {}, 2.0);
  ASSERT_EQ(atOne.size(), 2u);
  ASSERT_EQ(atTwo.size(), 1u);
  const auto both = recognizeAt(engine(), page(), rects, {}, {});
  ASSERT_EQ(both.size(), 2u);
  const lineResult& better = atTwo[0].conf > atOne[0].conf ? atTwo[0] : atOne[0];
  EXPECT_EQ(both[0].text, better.text);
  EXPECT_EQ(both[0].conf, better.conf);
  // A long line is read once.
  EXPECT_EQ(both[1], atOne[1]);
}

TEST_F(RecognizerModelTest, MoreThanSixtyFourCropsOfOneBucket) {
  // Seventy copies of one line and one other line: the big bucket is read in
  // runs of 64 and 6; every copy reads the same.
  std::vector<Rect> rects(70, kHello);
  rects.insert(rects.begin() + 33, kComic);
  std::vector<int> owners;
  for (int i = 0; i < 71; ++i) owners.push_back(i);
  const auto lines = recognizeAtWidth(engine(), page(), rects, {}, owners, 1.0);
  ASSERT_EQ(lines.size(), 71u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].block, static_cast<int>(i));
    if (i == 33) {
      EXPECT_EQ(folded(lines[i].text), "COMIC123");
    } else {
      EXPECT_EQ(lines[i].text, lines[0].text);
      EXPECT_NEAR(lines[i].conf, lines[0].conf, 1e-4);
    }
  }
  EXPECT_EQ(folded(lines[0].text), "HELLOWORLD");
}

// tests/fixtures/lines/small_lines.png: five lines of small lettering
// (capitals 12 to 20 pixels tall) with the fonts' own word spaces, as
// scripts/make_line_fixtures.py draws them.
const std::vector<std::string> kSmallLines{"IT WAS A DARK NIGHT", "NOBODY TOLD ME", "TEN MINUTES LATER.",
                                           "Wait for me there.", "WHERE ARE YOU"};

TEST_F(RecognizerModelTest, SmallLetteringKeepsTheSpacesBetweenWords) {
  // The text-line detector at the page's own size (the tuned pass of any
  // page whose short side is 1536 or more) gives rectangles about as tall as
  // the lettering. Read without room around the ink, these lines lost their
  // spaces ("NOBODYTOLDME", "TENMINUTESLATER.", "WHEREAREYOU").
  const auto file = std::filesystem::path(CORVEL_TEST_FIXTURES) / "lines" / "small_lines.png";
  auto strip = decodeImage(testsupport::readAll(file));
  ASSERT_TRUE(strip) << strip.error().text();
  const std::vector<Rect> rects = detectTextLinesResized(engine(), *strip, 1.0, kLinePixelThreshold, kLineBoxThreshold);
  ASSERT_EQ(rects.size(), kSmallLines.size());
  for (const Rect& r : rects) EXPECT_LE(r.dy(), 24) << "a rectangle about as tall as its lettering";

  const auto lines = recognizeAt(engine(), *strip, rects, {}, {});
  ASSERT_EQ(lines.size(), kSmallLines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(kSmallLines[i]);
    // The margin may add a space before or after the words; between them
    // every space must be there.
    EXPECT_EQ(corvel::trimSpace(lines[i].text), kSmallLines[i]);
    EXPECT_EQ(lines[i].r, rects[i]) << "the reported box is the detector's rectangle";
  }
}

TEST_F(RecognizerModelTest, NoLinesNoRuns) { EXPECT_TRUE(recognizeAt(engine(), page(), {}, {}, {}).empty()); }

// ---- checks of the recogniser's output ---------------------------------------------

TEST_F(RecognizerModelTest, OutputsThatCannotBeUsedFailTheRun) {
  const ortRuntime& rt = engine().runtime();
  const auto vocabSize = static_cast<std::int64_t>(engine().vocab().size());
  ASSERT_EQ(vocabSize, 6625);

  // Two crops of three steps: "<k1><k2>" and "<k3>", over the real vocabulary.
  auto output = [&](std::int64_t n, std::int64_t t, std::int64_t c) {
    std::vector<float> v(static_cast<std::size_t>(n * t * c), 0.0f);
    auto set = [&](std::int64_t crop, std::int64_t step, std::int64_t k) {
      if (crop < n && k < c) v[static_cast<std::size_t>(crop * t * c + step * c + k)] = 0.9f;
    };
    set(0, 0, 10);
    set(0, 1, 20);
    set(0, 2, 0);
    set(1, 0, 0);
    set(1, 1, 30);
    set(1, 2, 30);
    return v;
  };

  {
    std::vector<float> data = output(2, 3, vocabSize);
    const std::array<std::int64_t, 3> shape{2, 3, vocabSize};
    auto x = tensorOver(rt, std::span<float>(data), shape);
    ASSERT_TRUE(x) << x.error().text();
    auto r = readRecOutput(engine(), x->get(), 2);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].text, engine().vocab()[10] + engine().vocab()[20]);
    EXPECT_FLOAT_EQ(static_cast<float>((*r)[0].conf), 0.9f);
    EXPECT_EQ((*r)[1].text, engine().vocab()[30]);
  }

  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    std::size_t n;
    std::string why;  // the start of the error
  };
  const std::vector<Case> cases{
      {"one class fewer than the vocabulary",
       {2, 3, vocabSize - 1},
       2,
       "ocr: recognizer has 6624 classes, the vocabulary has 6625 entries"},
      {"one class more than the vocabulary",
       {2, 3, vocabSize + 1},
       2,
       "ocr: recognizer has 6626 classes, the vocabulary has 6625 entries"},
      {"fewer crops than the run holds", {1, 3, vocabSize}, 2, ""},
      {"rank 2", {3, vocabSize}, 1, "the recognizer's output is float32 [3 6625], want float32 [N, T, C]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> data(static_cast<std::size_t>(*shapeElementCount(c.shape)), 0.5f);
    auto x = tensorOver(rt, std::span<float>(data), c.shape);
    ASSERT_TRUE(x) << x.error().text();
    auto r = readRecOutput(engine(), x->get(), c.n);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text().empty());
    EXPECT_TRUE(r.error().text().starts_with(c.why)) << r.error().text();
  }

  std::vector<std::int64_t> ints(static_cast<std::size_t>(3 * vocabSize), 1);
  const std::array<std::int64_t, 3> intShape{1, 3, vocabSize};
  auto xi = tensorOver(rt, std::span<std::int64_t>(ints), intShape);
  ASSERT_TRUE(xi);
  auto asInts = readRecOutput(engine(), xi->get(), 1);
  ASSERT_FALSE(asInts) << "int64 scores";
  EXPECT_EQ(asInts.error().text(), "the recognizer's output is int64 [1 3 6625], want float32 [N, T, C]");
  EXPECT_FALSE(readRecOutput(engine(), nullptr, 1));
}

}  // namespace
}  // namespace ocr

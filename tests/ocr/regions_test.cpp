// The region detector: the class table, decoding of the raw outputs
// (thresholds, clamping, NaN, reversed boxes, short outputs), balloon
// colours, Detect's records and their JSON; then the model-driven half over
// the generated SYNTHETIC detector (scripts/make_test_models.py: a fixed
// table of queries, boxes in page fractions scaled by "orig_target_sizes",
// query 11 scored by the mean of "images") and over tiny detectors written
// here that answer nothing, too little, the wrong element type, or fail.
#include "ocr/regions.h"

#include <gtest/gtest.h>

#include "ocr/png_writer.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ocr/engine.h"
#include "ocr/page_failures.h"
#include "ort_fixture.h"
#include "ocr/tiny_detector.h"
#include "support/temp_dir.h"

namespace ocr {

// Readable failure messages.
void PrintTo(const detectorRegion& r, std::ostream* os) {
  *os << r.Kind << " " << r.Score << " [" << r.Box.Min.X << "," << r.Box.Min.Y << "," << r.Box.Max.X << ","
      << r.Box.Max.Y << "]";
}

// The one-element span lets failure messages show a region in the same JSON that Detect's callers
// get. If serialisation fails, the error text is printed instead.
void PrintTo(const DetectedRegion& r, std::ostream* os) {
  auto json = detectedRegionsJson(std::span<const DetectedRegion>(&r, 1));
  *os << (json ? *json : json.error().text());
}

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Used as both scores and coordinates. A NaN score is dropped even with a minimum of minus
// infinity, so the decoder must reject NaN explicitly and not only through the threshold
// comparison.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------
// Raw detector outputs for the pure decoder.

struct rawOutputs : ocrtest::detectorAnswers {
  // Shadows the base class's query so calls can be chained while keeping the rawOutputs type, as
  // in out.query(...).query(...).
  rawOutputs& query(std::size_t i, std::int64_t cls, float score, std::array<float, 4> box) {
    detectorAnswers::query(i, cls, score, box);
    return *this;
  }
  // The 1200 x 800 default is the page the clamp cases are measured against: a right edge of
  // 1250.7 becomes 1200 and a bottom of 900 becomes 800.
  std::vector<detectorRegion> decode(double minScore, std::int64_t w = 1200, std::int64_t h = 800) const {
    return decodeDetections(labels, boxes, scores, w, h, minScore);
  }
};

// Only classes 0, 1 and 2 have a kind. The int64 extremes and -1 check that out-of-table classes
// yield nullopt and are not used as indices. The model's own name for class 1 ("text_bubble")
// differs from the kind it decodes to ("bubble").
TEST(DetectorLabels, ClassTable) {
  EXPECT_EQ(regionKindForClass(0), "balloon");
  EXPECT_EQ(regionKindForClass(1), "bubble");
  EXPECT_EQ(regionKindForClass(2), "free");
  for (std::int64_t cls : {std::int64_t{3}, std::int64_t{7}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max(),
                           std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(regionKindForClass(cls), std::nullopt) << cls;
  }
  EXPECT_EQ(detectorLabels[1].name, "text_bubble");
}

// The first case shows the minimum is inclusive. Float literals meet double minimums: 0.4f and
// 0.15f widen to slightly above 0.4 and 0.15 and pass, while 0.3999f and 0.1499f stay below and
// are dropped.
TEST(DecodeDetections, ScoreThresholdsAndClasses) {
  struct Case {
    const char* name;
    std::int64_t cls;
    float score;
    double minScore;
    const char* wantKind;  // nullptr: no region
  };
  const std::vector<Case> cases = {
      {"score equal to the minimum passes", 1, 0.5f, 0.5, "bubble"},
      {"0.4 passes detection", 1, 0.4f, 0.4, "bubble"},
      {"0.3999 is dropped by detection", 1, 0.3999f, 0.4, nullptr},
      {"0.15 passes page OCR", 2, 0.15f, 0.15, "free"},
      {"0.1499 is dropped by page OCR", 2, 0.1499f, 0.15, nullptr},
      {"balloon class is decoded", 0, 0.95f, 0.15, "balloon"},
      {"class outside the table", 7, 0.99f, 0.15, nullptr},
      {"negative class", -1, 0.99f, 0.15, nullptr},
      {"NaN score", 1, kNaN, 0.0, nullptr},
      {"NaN score, no minimum", 1, kNaN, -std::numeric_limits<double>::infinity(), nullptr},
      {"infinite score", 1, kInf, 0.4, "bubble"},
  };
  for (const auto& c : cases) {
    rawOutputs out;
    // Only query 5 is set, so any region that comes back can only be this one.
    out.query(5, c.cls, c.score, {10, 20, 30, 40});
    const auto got = out.decode(c.minScore);
    if (c.wantKind == nullptr) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Kind, c.wantKind) << c.name;
    // The decoded score is the float widened to double, with no rounding, so exact equality holds.
    EXPECT_EQ(got[0].Score, static_cast<double>(c.score)) << c.name;
    EXPECT_EQ(got[0].Box, rect(10, 20, 30, 40)) << c.name;
  }
}

// A box reaches the decoder as four floats per query and leaves as an integer Rect inside the
// page.
TEST(DecodeDetections, BoxesAreClampedTruncatedAndNormalised) {
  struct Case {
    const char* name;
    std::array<float, 4> box;  // left, top, right, bottom as the model gives them
    Rect want;
  };
  // Traced cases: 10.9, 0.99, 30.999 truncate to 10, 0, 30. Left 1e30 clamps to 1200 and right
  // -1e30 to 0, then the pair is swapped to 0..1200. NaN coordinates read as 0, so {NaN, 5, 50,
  // NaN} becomes 0..50 by 0..5 after swapping y.
  const std::vector<Case> cases = {
      {"beyond the right edge and above the top", {1080.0f, -50.0f, 1250.7f, 160.0f}, rect(1080, 0, 1200, 160)},
      {"beyond the bottom", {0.0f, 700.0f, 10.0f, 900.0f}, rect(0, 700, 10, 800)},
      {"truncated toward zero", {10.9f, 0.99f, 20.5f, 30.999f}, rect(10, 0, 20, 30)},
      {"small negative is 0", {-0.5f, -0.9f, 5.0f, 5.0f}, rect(0, 0, 5, 5)},
      {"right-to-left, bottom-to-top", {840.0f, 720.0f, 720.0f, 640.0f}, rect(720, 640, 840, 720)},
      {"NaN coordinates become 0", {kNaN, 5.0f, 50.0f, kNaN}, rect(0, 0, 50, 5)},
      {"infinities clamp", {-kInf, -kInf, kInf, kInf}, rect(0, 0, 1200, 800)},
      {"huge values clamp", {1e30f, 3e9f, -1e30f, -3e9f}, rect(0, 0, 1200, 800)},
  };
  for (const auto& c : cases) {
    rawOutputs out;
    // Class 1 at 0.9 passes 0.4 comfortably, so only the box varies between cases.
    out.query(0, 1, 0.9f, c.box);
    const auto got = out.decode(0.4);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Box, c.want) << c.name;
  }
}

// Regions come out in query-index order, not by score or by the order they were set. Query 0 (0.7)
// precedes query 2 (0.6), and query 299 is the last index read.
TEST(DecodeDetections, QueryOrderAndExactlyThreeHundredQueries) {
  rawOutputs out;
  out.query(2, 2, 0.6f, {1, 1, 2, 2}).query(0, 1, 0.7f, {3, 3, 4, 4}).query(299, 0, 0.5f, {5, 5, 6, 6});
  auto got = out.decode(0.15);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (detectorRegion{"bubble", static_cast<double>(0.7f), rect(3, 3, 4, 4)}));
  EXPECT_EQ(got[1], (detectorRegion{"free", static_cast<double>(0.6f), rect(1, 1, 2, 2)}));
  EXPECT_EQ(got[2], (detectorRegion{"balloon", static_cast<double>(0.5f), rect(5, 5, 6, 6)}));

  // A 301st query is never read.
  rawOutputs longer = out;
  longer.labels.push_back(1);
  longer.scores.push_back(0.99f);
  for (float v : {7.0f, 7.0f, 8.0f, 8.0f}) longer.boxes.push_back(v);
  EXPECT_EQ(longer.decode(0.15), got);

  // Outputs shorter than 300 queries give nothing at all.
  rawOutputs fewLabels = out, fewBoxes = out, fewScores = out;
  fewLabels.labels.pop_back();
  fewBoxes.boxes.pop_back();
  fewScores.scores.pop_back();
  EXPECT_TRUE(fewLabels.decode(0.15).empty());
  EXPECT_TRUE(fewBoxes.decode(0.15).empty());
  EXPECT_TRUE(fewScores.decode(0.15).empty());
  // With everything empty and a zero minimum the result is empty.
  EXPECT_TRUE(decodeDetections({}, {}, {}, 100, 100, 0).empty());
}

// keepBubbles keeps "bubble" and "free" at 0.4 or more, in input order. A balloon is dropped even
// at 0.99. Since these scores are doubles, 0.3999 and the free 0.15 fall below.
TEST(KeepBubbles, ConfidentBubblesAndFreeTextOnly) {
  const std::vector<detectorRegion> in = {
      {"bubble", 0.9, rect(0, 0, 1, 1)},    {"balloon", 0.99, rect(1, 1, 2, 2)}, {"bubble", 0.4, rect(2, 2, 3, 3)},
      {"bubble", 0.3999, rect(3, 3, 4, 4)}, {"free", 0.6, rect(4, 4, 5, 5)},     {"free", 0.15, rect(5, 5, 6, 6)},
  };
  EXPECT_EQ(keepBubbles(in), (std::vector<detectorRegion>{in[0], in[2], in[4]}));
  EXPECT_TRUE(keepBubbles({}).empty());
}

// ---------------------------------------------------------------------------
// Balloon colours.

struct rgb {
  // Colour without alpha; the helpers below always write alpha 255.
  std::uint8_t r, g, b;
};

// An opaque page of one colour. img.at gives the pixel's bytes in R, G, B, A order as written
// here.
RGBAImage solidImage(int w, int h, rgb c) {
  RGBAImage img = RGBAImage::make(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.at(x, y);
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
  }
  return img;
}

// A one-row image of the given pixels.
RGBAImage rowImage(const std::vector<rgb>& px) {
  // The row starts black and each pixel is overwritten, so bounds() covers exactly the given
  // pixels.
  RGBAImage img = solidImage(static_cast<int>(px.size()), 1, {0, 0, 0});
  for (std::size_t x = 0; x < px.size(); ++x) {
    std::uint8_t* p = img.at(static_cast<int>(x), 0);
    p[0] = px[x].r, p[1] = px[x].g, p[2] = px[x].b;
  }
  return img;
}

// Half-open on both axes: rect(150, 150, 200, 170) paints 50 x 20 pixels. No clipping is done, so
// r must lie inside the image.
void fillRect(RGBAImage& img, Rect r, rgb c) {
  for (auto y = r.Min.Y; y < r.Max.Y; ++y) {
    for (auto x = r.Min.X; x < r.Max.X; ++x) {
      std::uint8_t* p = img.at(static_cast<int>(x), static_cast<int>(y));
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
  }
}

// Pixels are split by luma into dark (up to 99) and light (from 181); values from 100 to 180
// belong to neither group. Each group's colour is the per-channel element at index n/2 of the
// sorted values.
TEST(BubbleColor, MediansOfDarkAndLightPixels) {
  using color = std::optional<rgbColor>;
  const color none;
  struct Case {
    const char* name;
    std::vector<rgb> pixels;
    color ink, fill;
  };
  // Worked medians: the reds 10, 20, 30, 40 give index 2, which is 30. For the channel case, R 10,
  // 20, 30 gives 20, G 0, 40, 50 gives 40 and B 0, 20, 60 gives 20. In the balloon case the dark
  // pixels are {0,0,0} and {12,8,10}, and index 1 of each channel gives {12,8,10}.
  const std::vector<Case> cases = {
      {"mid-grey only", {{100, 100, 100}, {128, 128, 128}, {180, 180, 180}}, none, none},
      {"luma 99 is dark, 181 light", {{99, 99, 99}, {181, 181, 181}}, rgbColor{99, 99, 99}, rgbColor{181, 181, 181}},
      {"luma rounds down", {{100, 100, 99}}, rgbColor{100, 100, 99}, none},  // 99.886 -> 99
      {"dark reds 10..40: index 2 of four", {{40, 0, 0}, {10, 0, 0}, {30, 0, 0}, {20, 0, 0}}, rgbColor{30, 0, 0}, none},
      {"each channel on its own",
       {{10, 50, 0}, {30, 0, 20}, {20, 40, 60}},
       rgbColor{20, 40, 20},  // no pixel has this colour
       none},
      {"light upper middle",
       {{200, 255, 255}, {230, 255, 255}, {210, 255, 255}, {220, 255, 255}},
       none,
       rgbColor{220, 255, 255}},
      {"white balloon, black lettering",
       {{255, 255, 255}, {0, 0, 0}, {250, 252, 251}, {255, 255, 255}, {12, 8, 10}},
       rgbColor{12, 8, 10},
       rgbColor{255, 255, 255}},
  };
  for (const auto& c : cases) {
    const RGBAImage img = rowImage(c.pixels);
    // The whole image is the measured rectangle.
    const auto got = bubbleColor(img, img.bounds());
    EXPECT_EQ(got.ink, c.ink) << c.name;
    EXPECT_EQ(got.fill, c.fill) << c.name;
  }
}

// Clipping to the image happens before pixels are read.
TEST(BubbleColor, RectangleIsCutToTheImage) {
  RGBAImage img = solidImage(4, 4, {255, 255, 255});
  fillRect(img, rect(0, 0, 2, 2), {0, 0, 0});
  // Only the black 2 x 2 corner lies inside.
  auto corner = bubbleColor(img, rect(-5, -5, 2, 2));
  EXPECT_EQ(corner.ink, (rgbColor{0, 0, 0}));
  EXPECT_EQ(corner.fill, std::nullopt);
  // x starts at 4, one past the last column, so nothing is inside. The next call has zero width.
  auto outside = bubbleColor(img, rect(4, 0, 10, 4));
  EXPECT_EQ(outside.ink, std::nullopt);
  EXPECT_EQ(outside.fill, std::nullopt);
  auto empty = bubbleColor(img, rect(1, 1, 1, 3));
  EXPECT_EQ(empty.ink, std::nullopt);
  EXPECT_EQ(empty.fill, std::nullopt);
}

// ---------------------------------------------------------------------------
// Detect's records and JSON.

TEST(DescribeRegions, FractionBoxesAndColoursForBubblesOnly) {
  RGBAImage page = solidImage(1000, 500, {255, 255, 255});
  fillRect(page, rect(150, 150, 200, 170), {0, 0, 0});
  fillRect(page, rect(600, 300, 700, 320), {0, 0, 0});
  const std::vector<detectorRegion> regions = {
      {"bubble", 0.9, rect(100, 100, 400, 300)},
      {"free", 0.6, rect(500, 250, 750, 375)},
  };
  const auto got = describeRegions(page, regions);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (DetectedRegion{{0.1, 0.2, 0.3, 0.4}, "bubble", 0.9, rgbColor{0, 0, 0}, rgbColor{255, 255, 255}}));
  // The free region covers black pixels at 600..700 x 300..320 yet gets no colours, because
  // colours are measured only for bubbles.
  EXPECT_EQ(got[1], (DetectedRegion{{0.5, 0.5, 0.25, 0.25}, "free", 0.6, std::nullopt, std::nullopt}));
  EXPECT_TRUE(describeRegions(page, {}).empty());
}

// Keys come in the order box, kind, conf, then the colours, and a colour key is absent when its
// value is nullopt. 0.8999999761581421 is 0.9f widened; it is printed in full and survives a round
// trip. A whole 1 is printed as 1.
TEST(DetectedRegionJson, FieldsInOrderColoursLeftOutWhenAbsent) {
  const std::vector<DetectedRegion> regions = {
      {{0.1, 0.2, 0.3, 0.4}, "bubble", 0.8999999761581421, rgbColor{0, 0, 0}, rgbColor{255, 254, 253}},
      {{0.5, 0.5, 0.25, 0.25}, "bubble", 0.5, std::nullopt, std::nullopt},
      {{0, 0, 1, 1}, "free", 1, std::nullopt, std::nullopt},
  };
  auto json = detectedRegionsJson(regions);
  ASSERT_TRUE(json.has_value()) << json.error().text();
  EXPECT_EQ(*json, R"([{"box":[0.1,0.2,0.3,0.4],"kind":"bubble","conf":0.8999999761581421,"ink_color":[0,0,0],)"
                   R"("fill_color":[255,254,253]},{"box":[0.5,0.5,0.25,0.25],"kind":"bubble","conf":0.5},)"
                   R"({"box":[0,0,1,1],"kind":"free","conf":1}])");
  auto none = detectedRegionsJson({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "[]");
}

TEST(FractionBox, LeftTopWidthHeight) {
  // Width is 400 - 100 = 300 over 1000, and height is 300 - 100 = 200 over 500.
  EXPECT_EQ(fractionBox(rect(100, 100, 400, 300), 1000, 500), (std::array<double, 4>{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(fractionBox(rect(0, 0, 1200, 800), 1200, 800), (std::array<double, 4>{0, 0, 1, 1}));
}

// ---------------------------------------------------------------------------
// Test inputs for the model-driven half: PNG pages and tiny ONNX models.

using ocrtest::encodePng;

using ocrtest::tinyDetector;

// ---------------------------------------------------------------------------
// The model-driven half.

class DetectorEngineTest : public ::testing::Test {
 protected:
  // The engine is built once per suite and shared by every test, so no test may change it. SetUp
  // makes a failed build fail each test instead of dereferencing null.
  static void SetUpTestSuite() { engine_ = ocrtest::fixtureEngine().release(); }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(engine_, nullptr) << "the fixture engine did not build"; }

  static inline Engine* engine_ = nullptr;
};

// The synthetic detector's boxes: the fraction times the page side in
// float32 (as the model multiplies), clamped and truncated.
std::int64_t px(float fraction, std::int64_t side) {
  // Multiplying in float matches the model: 0.10f * 1200 is 120, -0.10f * 800 is -80 and clamps to
  // 0, and 1.05f * 1200 is 1260 and clamps to 1200. The cast then truncates.
  const float v = fraction * static_cast<float>(side);
  if (v < 0) return 0;
  if (v > static_cast<float>(side)) return side;
  return static_cast<std::int64_t>(v);
}

Rect fixtureBox(float l, float t, float r, float b, std::int64_t W, std::int64_t H) {
  return rect(px(l, W), px(t, H), px(r, W), px(b, H));
}

// The synthetic detector's answers for a W x H page, at score 0.15 or more,
// with query 11 at the page's mean (1 for white).
std::vector<detectorRegion> fixtureRegions(std::int64_t W, std::int64_t H, bool white) {
  // Listed in query order. The float literals widen to the same doubles the decoder yields.
  // Entries below 0.4 are included because runDetector keeps anything from 0.15. The reversed
  // query is written normalised, since the decoder swaps its corners.
  std::vector<detectorRegion> v = {
      {"bubble", 0.90f, fixtureBox(0.10f, 0.10f, 0.40f, 0.30f, W, H)},
      {"free", 0.60f, fixtureBox(0.50f, 0.60f, 0.90f, 0.70f, W, H)},
      {"balloon", 0.95f, fixtureBox(0.08f, 0.08f, 0.42f, 0.32f, W, H)},
      {"bubble", 0.40f, fixtureBox(0.05f, 0.50f, 0.25f, 0.60f, W, H)},
      {"bubble", 0.3999f, fixtureBox(0.60f, 0.10f, 0.80f, 0.20f, W, H)},
      {"free", 0.15f, fixtureBox(0.30f, 0.80f, 0.50f, 0.90f, W, H)},
      {"bubble", 0.70f, fixtureBox(0.90f, -0.10f, 1.05f, 0.20f, W, H)},  // cut at the right edge and the top
      {"bubble", 0.80f, fixtureBox(0.60f, 0.80f, 0.70f, 0.90f, W, H)},   // given reversed
  };
  // Query 11 comes last. It scores 1 on a white page, and on a black page it scores 0, which falls
  // below 0.15 and drops out.
  if (white) v.push_back({"bubble", 1.0, fixtureBox(0.20f, 0.40f, 0.30f, 0.45f, W, H)});
  return v;
}

TEST_F(DetectorEngineTest, RunDetectorDecodesTheQueryTable) {
  const RGBAImage white = solidImage(1200, 800, {255, 255, 255});
  // runDetector keeps every listed score down to 0.15, so all nine queries come back.
  const auto all = runDetector(*engine_, white, 1200, 800);
  EXPECT_EQ(all, fixtureRegions(1200, 800, true));
  // The literal boxes of the edge cases.
  ASSERT_EQ(all.size(), 9u);
  // 0.10 x 1200 = 120, 0.10 x 800 = 80, 0.40 x 1200 = 480, 0.30 x 800 = 240.
  EXPECT_EQ(all[0].Box, rect(120, 80, 480, 240));
  EXPECT_EQ(all[6].Box, rect(1080, 0, 1200, 160)) << "right 1260 cut to 1200, top -80 to 0";
  EXPECT_EQ(all[7].Box.Min.X, 720);
  EXPECT_EQ(all[7].Box.Max.X, 840);

  // The page reaches the model: a black page scores query 11 at 0.
  const RGBAImage black = solidImage(1200, 800, {0, 0, 0});
  EXPECT_EQ(runDetector(*engine_, black, 1200, 800), fixtureRegions(1200, 800, false));

  // A higher minimum drops 0.3999 and 0.15 but keeps 0.4.
  std::vector<detectorRegion> confident;
  for (const auto& r : all) {
    if (r.Score >= 0.4) confident.push_back(r);
  }
  ASSERT_EQ(confident.size(), 7u);
  EXPECT_EQ(runDetectorAt(*engine_, white, 1200, 800, 0.4), confident);

  // detectBubbles leaves out balloons and the weak ones.
  std::vector<detectorRegion> want;
  for (const auto& r : fixtureRegions(1200, 800, true)) {
    if (r.Kind != "balloon" && r.Score >= 0.4) want.push_back(r);
  }
  // Six regions remain: four bubbles, the 0.6 free region and query 11's bubble.
  EXPECT_EQ(detectBubbles(*engine_, white, 1200, 800), want);
}

TEST_F(DetectorEngineTest, DetectReturnsBubblesWithColoursAndFreeText) {
  // Detect takes encoded bytes, so the page goes through PNG. The lettering at 200..300 x 150..170
  // lies inside the first bubble (120..480 x 80..240) and supplies its ink.
  RGBAImage page = solidImage(1200, 800, {255, 255, 255});
  fillRect(page, rect(200, 150, 300, 170), {0, 0, 0});  // lettering inside the first bubble
  auto got = Detect(*engine_, encodePng(page));
  ASSERT_TRUE(got.has_value()) << got.error().text();

  std::vector<DetectedRegion> want;
  for (const auto& r : fixtureRegions(1200, 800, true)) {
    if (r.Kind == "balloon" || r.Score < 0.4) continue;
    DetectedRegion d{fractionBox(r.Box, 1200, 800), r.Kind, r.Score, std::nullopt, std::nullopt};
    // Every bubble on the white page gets a white fill. Only the first one contains dark pixels,
    // and free regions get no colours.
    if (r.Kind == "bubble") d.FillColor = rgbColor{255, 255, 255};
    want.push_back(d);
  }
  ASSERT_EQ(want.size(), 6u);
  want[0].InkColor = rgbColor{0, 0, 0};
  // Query 11 scores the page's mean, a little under 1 with the lettering.
  ASSERT_EQ(got->size(), 6u);
  EXPECT_GT((*got)[5].Conf, 0.99);
  EXPECT_LT((*got)[5].Conf, 1.0);
  // The exact score comes from the model's arithmetic on the pixels, so it is only bounded and
  // then copied into the expectation.
  want[5].Conf = (*got)[5].Conf;
  EXPECT_EQ(*got, want);
  // 120/1200, 80/800, width 360/1200 and height 160/800.
  EXPECT_EQ((*got)[0].Box, (std::array<double, 4>{0.1, 0.1, 0.3, 0.2}));

  auto json = detectedRegionsJson(*got);
  ASSERT_TRUE(json.has_value());
  // The first '}' closes the first object, because colours are written as arrays with brackets.
  EXPECT_EQ(json->substr(0, json->find('}') + 1),
            R"([{"box":[0.1,0.1,0.3,0.2],"kind":"bubble","conf":0.8999999761581421,"ink_color":[0,0,0],)"
            R"("fill_color":[255,255,255]})");
  EXPECT_EQ(json->find("balloon"), std::string::npos);
}

TEST_F(DetectorEngineTest, DetectOnADarkPage) {
  // Query 11 drops, leaving five regions. Every pixel is black, so bubbles have black ink and no
  // light pixels for a fill.
  const RGBAImage black = solidImage(600, 400, {0, 0, 0});
  auto got = Detect(*engine_, encodePng(black));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), 5u) << "query 11 scores 0 on a black page";
  for (const auto& r : *got) {
    if (r.Kind == "bubble") {
      EXPECT_EQ(r.InkColor, (rgbColor{0, 0, 0}));
      EXPECT_EQ(r.FillColor, std::nullopt);
    } else {
      EXPECT_EQ(r.InkColor, std::nullopt);
      EXPECT_EQ(r.FillColor, std::nullopt);
    }
  }
}

TEST_F(DetectorEngineTest, UndecodablePagesFailWithTheDecoderError) {
  // A non-PNG header, empty input and three stray bytes all surface the image decoder's error text
  // unchanged.
  for (const std::string& data : {std::string("GIF89a not a page"), std::string(), std::string("\x00\x01\x02", 3)}) {
    auto got = Detect(*engine_, data);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "image: unknown format");
  }
}

// Detectors that find nothing, answer too few queries, give labels of the
// wrong element type or fail to run: every one gives an empty list and no
// error. The first detector shows that such a tiny model does report.
TEST_F(DetectorEngineTest, UnusableDetectorOutputsGiveNoRegions) {
  // On the 200 x 100 page, box {10, 20, 110, 70} becomes 10/200 = 0.05, 20/100 = 0.2, 100/200 =
  // 0.5 and 50/100 = 0.5.
  rawOutputs oneBubble;
  oneBubble.query(0, 1, 0.9f, {10, 20, 110, 70});
  struct Case {
    const char* name;
    tinyDetector det;
    std::size_t want;
  };
  // Going by the case names, a tinyDetector's fields give the number of queries, whether labels
  // are float32, an input size (320 makes the run fail) and the answers.
  const std::vector<Case> cases = {
      {"one confident bubble", {300, false, 640, oneBubble}, 1},
      {"no confident query", {300, false, 640, rawOutputs{}}, 0},
      {"299 queries", {299, false, 640, oneBubble}, 0},
      {"float32 labels", {300, true, 640, oneBubble}, 0},
      {"run fails on the input shape", {300, false, 320, oneBubble}, 0},
  };
  const RGBAImage page = solidImage(200, 100, {255, 255, 255});
  const std::string png = encodePng(page);
  for (const auto& c : cases) {
    // Each case writes its model into its own directory and builds its own engine, so no detector
    // leaks into the next case.
    TempDir dir;
    auto e = ocrtest::engineWithDetector(dir, c.det);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(runDetector(*e, page, 200, 100).size(), c.want) << c.name;
    auto got = Detect(*e, png);
    // Detect still succeeds when the detector cannot be used; the outcome is an empty list, never
    // an error.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->size(), c.want) << c.name;
    if (c.want == 0) {
      auto json = detectedRegionsJson(*got);
      ASSERT_TRUE(json.has_value());
      EXPECT_EQ(*json, "[]") << c.name;
    } else {
      EXPECT_EQ((*got)[0].Box, (std::array<double, 4>{0.05, 0.2, 0.5, 0.5})) << c.name;
    }
  }
}

TEST_F(DetectorEngineTest, NoDetectorSessionGivesNoRegions) {
  const RGBAImage page = solidImage(100, 100, {255, 255, 255});
  // A null session is accepted and yields no regions.
  EXPECT_TRUE(runDetectorSession(*engine_, nullptr, page, 100, 100, 0.15).empty());
}

TEST_F(DetectorEngineTest, AnInputScaledBeforehandReadsAsTheWholeRunAndAMissingOneIsNoted) {
  const RGBAImage page = solidImage(1200, 800, {255, 255, 255});
  const auto whole = runDetector(*engine_, page, 1200, 800);
  ASSERT_FALSE(whole.empty());
  pageFailures failures;
  {
    const scopedPageFailures collect(failures);
    // An input prepared beforehand with regionDetectorInput gives the same regions as runDetector
    // and records no failure. An empty input yields nothing and records a failure note.
    EXPECT_EQ(runDetectorOn(*engine_, engine_->detector(), regionDetectorInput(page, 1), 1200, 800, kRegionMinScore),
              whole);
    EXPECT_TRUE(failures.empty()) << failures.text();
    EXPECT_TRUE(runDetectorOn(*engine_, engine_->detector(), {}, 1200, 800, kRegionMinScore).empty());
  }
  // The scoped collector has ended, so exactly the one message from the empty input remains.
  EXPECT_EQ(failures.items, std::vector<std::string>{"region detector: the page could not be scaled"});
}

}  // namespace
}  // namespace ocr

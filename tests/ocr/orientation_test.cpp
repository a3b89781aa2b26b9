// The direction classifier and the orientation decisions: class-1 values of
// the classifier's output, thresholds, the check of the output, block
// majorities and the threshold for lines of no block (with a scripted
// classifier), and the real PaddleOCR classifier on the rendered text page
// (tests/fixtures/ocr, made by scripts/make_text_fixtures.py) upright and
// turned by 180 degrees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ocr/engine.h"
#include "ocr/image.h"
#include "ocr/orientation.h"
#include "ocr/ort_tensor.h"
#include "ort_fixture.h"
#include "text_page_fixture.h"
#include "support/temp_dir.h"

namespace {

using ocr::Rect;
using ocr::rect;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// flipScores reads its input as n pairs of class-0 and class-1 values and keeps the class-1 value
// only where it beats class 0. Traced here: (0.05, 0.95) gives 0.95; (0.6, 0.4) gives 0; the tie
// (0.5, 0.5) gives 0; a NaN on either side gives 0; (0.0, 1.0) gives 1.0.
TEST(FlipScores, TurnedScoreOnlyWhenItWins) {
  const std::vector<float> raw{0.05f, 0.95f, 0.6f, 0.4f, 0.5f, 0.5f, kNaN, 0.9f, 0.1f, kNaN, 0.0f, 1.0f};
  EXPECT_THAT(ocr::flipScores(raw, 6), ElementsAre(0.95f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f));
  // With n = 2 only the first four values are read, so the later pairs, NaNs included, cannot
  // change the result.
  EXPECT_THAT(ocr::flipScores(raw, 2), ElementsAre(0.95f, 0.0f)) << "values past 2n are not read";
  // Zero crops give an empty result, not an error.
  EXPECT_THAT(ocr::flipScores(raw, 0), IsEmpty());
}

// A line turns when its value is at least the threshold, so a value equal to the threshold counts
// (0.9 here, and 0.99 under the strict threshold).
TEST(FlipsAt, AtLeastTheThreshold) {
  const std::vector<float> values{0.95f, 0.0f, 0.9f, 0.99f, 0.989f};
  EXPECT_THAT(ocr::flipsAt(values, ocr::kFlipThreshold), ElementsAre(true, false, true, true, true));
  // The strict threshold lets only 0.99 through; 0.989 falls just short of it.
  EXPECT_THAT(ocr::flipsAt(values, ocr::kStrictFlipThreshold), ElementsAre(false, false, false, true, false));
}

// flipScoresFromOutput reads the same pairs from a model output tensor. It insists on float32
// elements and at least 2 × N of them.
TEST(FlipScoresFromOutput, RequiresTwoFloatsPerCrop) {
  const ocr::ortRuntime* rt = ocrtest::testRuntime();
  ASSERT_NE(rt, nullptr);
  // Three crops traced: (0.05, 0.95) gives 0.95, (0.6, 0.4) gives 0, and (0.2, 0.8) gives 0.8.
  std::vector<float> pairs{0.05f, 0.95f, 0.6f, 0.4f, 0.2f, 0.8f};
  // An int64 tensor of the same 3 × 2 shape shows that the element type is checked, not just the
  // count.
  std::vector<std::int64_t> ints{0, 1, 1, 0, 0, 1};
  const std::array<std::int64_t, 2> shape{3, 2};
  auto floats = ocr::tensorOver(*rt, std::span<float>(pairs), shape);
  auto int64s = ocr::tensorOver(*rt, std::span<std::int64_t>(ints), shape);
  ASSERT_TRUE(floats && int64s);

  auto three = ocr::flipScoresFromOutput(*rt->api, floats->get(), 3);
  ASSERT_TRUE(three.has_value());
  EXPECT_THAT(*three, ElementsAre(0.95f, 0.0f, 0.8f));
  auto two = ocr::flipScoresFromOutput(*rt->api, floats->get(), 2);
  ASSERT_TRUE(two.has_value()) << "more values than needed are accepted";
  EXPECT_THAT(*two, ElementsAre(0.95f, 0.0f));
  // Four crops need eight values, but the 3 × 2 tensor holds six.
  EXPECT_FALSE(ocr::flipScoresFromOutput(*rt->api, floats->get(), 4).has_value()) << "fewer than 2 x N values";
  EXPECT_FALSE(ocr::flipScoresFromOutput(*rt->api, int64s->get(), 3).has_value()) << "not float32";
  // A null tensor gives no scores instead of being read.
  EXPECT_FALSE(ocr::flipScoresFromOutput(*rt->api, nullptr, 1).has_value());
}

// A classifier that scores each line by its left edge (from a table) and
// records every call.
struct scriptedClassifier {
  // Keyed by a line's left edge, which lines() sets to the line's index. at() throws
  // std::out_of_range for a left edge missing from the table.
  std::map<std::int64_t, float> scoreByLeft;
  std::optional<std::size_t> failCall;  // the call (counted from 0) that fails
  // One record per classifier run: how many lines it was given and at which threshold.
  struct call {
    std::size_t lines;
    float threshold;
  };
  // A call is recorded before the failure check, so a failing run still counts among the calls and
  // its threshold can be checked.
  std::vector<call> calls;

  // The returned classifier captures this, so the scriptedClassifier must outlive every use of it.
  ocr::flipClassifier fn() {
    return [this](std::span<const Rect> rects, float threshold) -> std::optional<std::vector<bool>> {
      calls.push_back({rects.size(), threshold});
      // calls.size() - 1 is the index of the run just recorded, so failCall = 0 fails the first
      // run.
      if (failCall && *failCall == calls.size() - 1) return std::nullopt;
      std::vector<float> values;
      for (const auto& r : rects) values.push_back(scoreByLeft.at(r.Min.X));
      // Deciding with the real flipsAt keeps the scripted decisions exactly at the production
      // threshold rule.
      return ocr::flipsAt(values, threshold);
    };
  }
};

// Line i sits at left edge i.
std::vector<Rect> lines(std::size_t n) {
  // Line i becomes rect(i, 10i, i + 50, 10i + 8); for example, i = 2 gives (2, 20, 52, 28). The
  // index is recoverable from Min.X, which is the key scoreByLeft looks up.
  std::vector<Rect> out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<std::int64_t>(i);
    out.push_back(rect(x, 10 * x, x + 50, 10 * x + 8));
  }
  return out;
}

// Each block is decided by the majority of its lines and needs more than half of them to turn; a
// tie stays upright. Lines whose owner is negative or missing are judged together in one final
// run.
TEST(OrientationForRects, BlockMajoritiesAndLinesOfNoBlock) {
  struct tc {
    std::string name;
    std::vector<float> scores;  // per line
    std::vector<int> owners;
    std::vector<bool> want;
    std::vector<float> thresholds;  // of the calls, in order
  };
  // The cases bear out the lone-line threshold: 0.99 when two blocks are both upright, and 0.9
  // with a single upright block, with any turned block, or with no blocks at all. Every block is
  // run once at 0.9, before the lone lines.
  const std::vector<tc> cases{
      // clang-format off
      {"two of four turned: the block stays upright", {0.95f, 0.95f, 0.1f, 0.0f}, {3, 3, 3, 3},
       {false, false, false, false}, {0.9f}},
      {"three of four turn the whole block", {0.95f, 0.95f, 0.0f, 0.97f}, {3, 3, 3, 3}, {true, true, true, true},
       {0.9f}},
      {"one of two is a tie", {0.95f, 0.0f}, {0, 0}, {false, false}, {0.9f}},
      {"blocks are decided apart", {0.95f, 0.0f, 0.95f, 0.92f}, {0, 1, 2, 2}, {true, false, true, true},
       {0.9f, 0.9f, 0.9f}},
      {"two upright blocks: a lone line needs 0.99", {0.0f, 0.0f, 0.95f}, {0, 1, -1}, {false, false, false},
       {0.9f, 0.9f, 0.99f}},
      {"two upright blocks: a lone line at 0.99 turns", {0.0f, 0.0f, 0.99f}, {0, 1, -1}, {false, false, true},
       {0.9f, 0.9f, 0.99f}},
      {"one block: a lone line needs 0.9", {0.0f, 0.95f}, {0, -1}, {false, true}, {0.9f, 0.9f}},
      {"a turned block: a lone line needs 0.9", {0.95f, 0.0f, 0.95f}, {0, 1, -1}, {true, false, true},
       // clang-format on
       {0.9f, 0.9f, 0.9f}},
      {"no blocks: lone lines judged alone at 0.9", {0.95f, 0.5f, 0.91f}, {-1, -1, -7}, {true, false, true}, {0.9f}},
      {"a missing owner counts as none", {0.0f, 0.95f}, {0}, {false, true}, {0.9f, 0.9f}},
  };
  for (const auto& c : cases) {
    scriptedClassifier cls;
    // Score i belongs to line i, because lines() gives line i the left edge i.
    for (std::size_t i = 0; i < c.scores.size(); ++i) cls.scoreByLeft[static_cast<std::int64_t>(i)] = c.scores[i];
    const auto rects = lines(c.scores.size());
    // A fresh classifier per case keeps one case's call records out of the next.
    EXPECT_EQ(ocr::orientationForRects(rects, c.owners, cls.fn()), c.want) << c.name;
    std::vector<float> thresholds;
    for (const auto& call : cls.calls) thresholds.push_back(call.threshold);
    // Comparing thresholds in call order checks both the order of the runs (blocks first, lone
    // lines last) and the threshold each run used.
    EXPECT_EQ(thresholds, c.thresholds) << c.name;
  }
}

TEST(OrientationForRects, FailedRunsLeaveLinesUpright) {
  // Blocks 0 and 1 (one turned), then the lone lines. Calls: block 0, block
  // 1, lone lines.
  const std::vector<float> scores{0.95f, 0.95f, 0.0f, 0.95f, 0.95f};
  // Two lines in block 0 (both scored 0.95), one in block 1 (scored 0), then two lone lines at
  // 0.95, so the runs are block 0, block 1 and the lone lines.
  const std::vector<int> owners{0, 0, 1, -1, -1};
  struct tc {
    std::size_t failing;
    std::vector<bool> want;
  };
  // Failing run 1 leaves block 1 upright while block 0 turns, so the lone lines are judged at 0.9
  // and turn. Failing run 2 leaves only the lone lines upright.
  for (const auto& c : std::vector<tc>{
           {0, {false, false, false, false, false}},  // both blocks upright: the lone lines need 0.99
           {1, {true, true, false, true, true}},
           {2, {true, true, false, false, false}},
       }) {
    scriptedClassifier cls;
    for (std::size_t i = 0; i < scores.size(); ++i) cls.scoreByLeft[static_cast<std::int64_t>(i)] = scores[i];
    // The classifier fails only the run at this index; the other runs answer from the score table.
    cls.failCall = c.failing;
    EXPECT_EQ(ocr::orientationForRects(lines(scores.size()), owners, cls.fn()), c.want) << "call " << c.failing;
  }
  // The first case: both blocks upright makes the lone lines' threshold 0.99.
  scriptedClassifier cls;
  for (std::size_t i = 0; i < scores.size(); ++i) cls.scoreByLeft[static_cast<std::int64_t>(i)] = scores[i];
  // A failed block run still counts as an upright block when the lone-line threshold is chosen.
  cls.failCall = 0;
  ocr::orientationForRects(lines(scores.size()), owners, cls.fn());
  // The failed run is still recorded, so three runs are expected even though the first returned
  // nothing.
  ASSERT_EQ(cls.calls.size(), 3u);
  EXPECT_EQ(cls.calls[2].threshold, ocr::kStrictFlipThreshold);
}

TEST(OrientationForRects, OneCallPerBlockAndNoneWithoutAClassifier) {
  scriptedClassifier cls;
  // Every line scores 0.95, so every block's majority turns.
  for (std::int64_t i = 0; i < 45; ++i) cls.scoreByLeft[i] = 0.95f;
  std::vector<int> owners(45, 7);
  owners[40] = owners[41] = owners[42] = owners[43] = owners[44] = 2;
  const auto rects = lines(45);
  EXPECT_THAT(ocr::orientationForRects(rects, owners, cls.fn()), Each(true));
  ASSERT_EQ(cls.calls.size(), 2u) << "one run per block, none for lone lines when there are none";
  EXPECT_EQ(cls.calls[0].lines + cls.calls[1].lines, 45u);
  // Either order of the two runs is accepted; the check is only that the 40 lines of block 7 go in
  // one run rather than being split.
  EXPECT_TRUE(cls.calls[0].lines == 40 || cls.calls[1].lines == 40) << "the 40-line block in one run";

  // An empty flipClassifier leaves every line upright.
  EXPECT_THAT(ocr::orientationForRects(rects, owners, ocr::flipClassifier{}), Each(false));
  // No lines yield an empty result, and the classifier is never called.
  EXPECT_THAT(ocr::orientationForRects({}, {}, cls.fn()), IsEmpty());
  EXPECT_EQ(cls.calls.size(), 2u) << "no lines, no run";
}

// The ink boxes of the page's lines, padded by 4 pixels.
std::vector<Rect> paddedLines() {
  std::vector<Rect> out;
  // Each ink box grows by 4 pixels on every side, so the crops keep a margin around the glyphs.
  for (const auto& r : ocrtest::kTextPageLines) out.push_back(rect(r.Min.X - 4, r.Min.Y - 4, r.Max.X + 4, r.Max.Y + 4));
  return out;
}

// Built once and shared by the classifier tests as the upright page's line crops.
const std::vector<Rect> kPageLines = paddedLines();

// Where a rectangle of a W x H page lies after the page is turned by 180
// degrees.
Rect turned(const Rect& r, std::int64_t W, std::int64_t H) {
  // Both corners swap, so Min stays at or below Max. Worked example: W = 100, H = 50, r = (10, 5,
  // 30, 15) gives (70, 35, 90, 45).
  return rect(W - r.Max.X, H - r.Max.Y, W - r.Min.X, H - r.Min.Y);
}

// One engine is built for the whole suite, while each test gets its own page, the page turned by
// 180 degrees, and the line boxes mapped onto the turned page.
class ClassifierModel : public ::testing::Test {
 protected:
  // fixtureEngine returns null after a test failure when the models or the runtime are absent, and
  // SetUp then stops every test at its first assertion.
  static void SetUpTestSuite() { engine_ = ocrtest::fixtureEngine(); }
  static void TearDownTestSuite() { engine_.reset(); }
  void SetUp() override {
    ASSERT_NE(engine_, nullptr);
    // These tests need the direction classifier itself, not only an engine.
    ASSERT_NE(engine_->cls(), nullptr);
    page_ = ocrtest::loadTextPage();
    ASSERT_FALSE(page_.empty());
    upside_ = ocr::rotate180(page_);
    // turnedLines_[i] is the same text line as kPageLines[i], placed on the turned page, so the
    // results can be compared slot by slot.
    for (const auto& r : kPageLines) turnedLines_.push_back(turned(r, page_.width, page_.height));
  }

  static std::unique_ptr<ocr::Engine> engine_;
  ocr::RGBAImage page_, upside_;
  std::vector<Rect> turnedLines_;
};
// The suite's shared engine needs this one definition outside the class.
std::unique_ptr<ocr::Engine> ClassifierModel::engine_;

TEST_F(ClassifierModel, TellsUprightFromTurnedText) {
  // classifyProbs gives one class-1 value per crop, in rectangle order.
  auto upright = ocr::classifyProbs(*engine_, page_, kPageLines);
  auto down = ocr::classifyProbs(*engine_, upside_, turnedLines_);
  ASSERT_TRUE(upright && down);
  ASSERT_EQ(upright->size(), kPageLines.size());
  ASSERT_EQ(down->size(), kPageLines.size());
  // Exactly 0.0 is expected, because flipScores writes 0 wherever class 0 wins.
  EXPECT_THAT(*upright, Each(0.0f)) << "upright text scores class 0 higher";
  EXPECT_THAT(*down, Each(::testing::Ge(ocr::kFlipThreshold)));

  // classifyFlips turns those values into decisions, four of them for the page's four lines.
  EXPECT_EQ(ocr::classifyFlips(*engine_, page_, kPageLines), std::vector<bool>(4, false));
  EXPECT_EQ(ocr::classifyFlips(*engine_, upside_, turnedLines_), std::vector<bool>(4, true));
  // With no rectangles no run is made, and the result is nothing rather than an empty list.
  EXPECT_EQ(ocr::classifyProbs(*engine_, page_, {}), std::nullopt) << "no rectangles, no run";
}

TEST_F(ClassifierModel, OrientationOfBlocksAndLoneLines) {
  // Two blocks and one lone line, so the real classifier goes through both block majorities and
  // the lone-line run.
  const std::vector<int> owners{0, 0, 1, -1};
  EXPECT_EQ(ocr::orientationForRects(*engine_, page_, kPageLines, owners), std::vector<bool>(4, false));
  // On the turned page every block turns, so the lone line is judged at 0.9 and turns as well.
  EXPECT_EQ(ocr::orientationForRects(*engine_, upside_, turnedLines_, owners), std::vector<bool>(4, true));
  EXPECT_THAT(ocr::orientationForRects(*engine_, page_, {}, {}), IsEmpty());
}

// The test is for a batch of 40 crops that mixes upright and turned lines: each value must land in
// its own crop's slot.
TEST_F(ClassifierModel, FortyCropsInOneBatchKeepTheirSlots) {
  // The page above its own turned copy; the crops alternate between an
  // upright line of the top half and a turned line of the bottom half.
  const auto W = page_.width;
  const auto H = page_.height;
  // The page and its turned copy are stacked one above the other in a W × 2H image.
  auto both = ocr::RGBAImage::make(W, 2 * H);
  for (int y = 0; y < H; ++y) {
    // Each row holds 4 × W values (four per pixel), copied row by row: the turned copy's row y
    // goes to row y + H.
    std::copy_n(page_.at(0, y), 4 * W, both.at(0, y));
    std::copy_n(upside_.at(0, y), 4 * W, both.at(0, y + H));
  }
  std::vector<Rect> rects;
  for (std::size_t i = 0; i < 40; ++i) {
    const std::size_t line = (i / 2) % kPageLines.size();
    Rect r = i % 2 == 0 ? kPageLines[line] : turnedLines_[line];
    // Odd crops take the turned box and move it down by H into the bottom half.
    if (i % 2 == 1) r = rect(r.Min.X, r.Min.Y + H, r.Max.X, r.Max.Y + H);
    rects.push_back(r);
  }
  auto values = ocr::classifyProbs(*engine_, both, rects);
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 40u);
  // Even slots must read as upright and odd slots as turned; a batch that reordered its results
  // would swap them.
  for (std::size_t i = 0; i < 40; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ((*values)[i], 0.0f) << i;
    } else {
      EXPECT_GE((*values)[i], ocr::kFlipThreshold) << i;
    }
  }
  // One block of all forty: twenty of forty turned is a tie, so upright.
  EXPECT_EQ(ocr::orientationForRects(*engine_, both, rects, std::vector<int>(40, 3)), std::vector<bool>(40, false));
}

// The engine is built from a directory without the direction classifier. It must still build, and
// it must report every line upright.
TEST(ClassifierAbsent, EveryLineIsUprightAndNothingRuns) {
  ASSERT_TRUE(ocrtest::haveFixtureModels());
  ASSERT_NE(ocrtest::testRuntime(), nullptr);
  testsupport::TempDir dir;
  // Only the text-line detector and recogniser are linked in here.
  ocrtest::linkRealModels(dir.path(), /*withClassifier=*/false);
  std::error_code ec;
  // The region detector sits beside them, so the engine is built with every model except the
  // classifier.
  ocrtest::placeModel(ocrtest::kFixtureModels / "detector.onnx", dir.path() / "detector.onnx", ec);
  ASSERT_FALSE(ec) << ec.message();
  auto e = ocr::New(ocrtest::fixtureConfig(dir.str()));
  ASSERT_TRUE(e.has_value()) << e.error().text();
  // Built without that model, the engine has no classifier.
  ASSERT_EQ((*e)->cls(), nullptr);
  // A turned page is used, so an all-upright answer cannot come from the classifier agreeing with
  // upright text.
  const auto page = ocr::rotate180(ocrtest::loadTextPage());
  std::vector<Rect> rects;
  for (const auto& r : kPageLines) rects.push_back(turned(r, page.width, page.height));
  // No classifier means no values and no decisions, not an error.
  EXPECT_EQ(ocr::classifyProbs(**e, page, rects), std::nullopt);
  EXPECT_EQ(ocr::classifyFlips(**e, page, rects), std::nullopt);
  // Blocks and lone lines alike stay upright when there is no classifier to run.
  EXPECT_EQ(ocr::orientationForRects(**e, page, rects, std::vector<int>{0, 0, -1, -1}), std::vector<bool>(4, false));
}

}  // namespace

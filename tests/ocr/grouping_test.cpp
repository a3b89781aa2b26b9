// The geometric rules between line detection and output: containment,
// near duplicates, bubble assignment, promotion to weak balloons, free-text
// blocks, the merge of the two detection scales and the output records.
#include "ocr/grouping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ocr {
namespace {

detectorRegion region(const char* kind, double score, Rect box) { return {kind, score, box}; }

// containmentRatio divides the intersection area by the smaller box's area, so the order of the
// arguments does not matter. In "half of the smaller", the boxes are 100 and 200 in area and share
// 5x10 = 50, giving 50/100 = 0.5. A box of zero area, or boxes that only touch, give 0 and never a
// division by zero.
TEST(ContainmentRatio, IntersectionOverTheSmallerArea) {
  struct Case {
    const char* name;
    Rect a, b;
    double want;
  };
  const std::vector<Case> cases = {
      {"touching at an edge", rect(0, 0, 10, 10), rect(10, 0, 20, 10), 0},
      {"wholly inside", rect(0, 0, 100, 100), rect(10, 10, 20, 30), 1},
      {"zero width", rect(0, 0, 100, 100), rect(10, 10, 10, 30), 0},
      {"disjoint", rect(0, 0, 10, 10), rect(50, 50, 60, 60), 0},
      {"half of the smaller", rect(0, 0, 10, 10), rect(5, 0, 25, 10), 0.5},
      {"same box", rect(3, 4, 13, 24), rect(3, 4, 13, 24), 1},
      {"quarter corner", rect(0, 0, 10, 10), rect(5, 5, 15, 15), 0.25},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(containmentRatio(c.a, c.b), c.want) << c.name;
    EXPECT_DOUBLE_EQ(containmentRatio(c.b, c.a), c.want) << c.name << " (swapped)";
  }
}

// nearDuplicate is true when any listed box covers at least 90% of the smaller of the two boxes,
// with 0.9 itself counting. An empty list is never a duplicate. The unrelated first entry shows
// that the whole list is searched.
TEST(NearDuplicate, NinetyPercentOfTheSmallerBox) {
  const std::vector<Rect> list = {rect(500, 500, 600, 510), rect(0, 0, 100, 10)};
  EXPECT_TRUE(nearDuplicate(rect(10, 0, 110, 10), list));   // 900 of 1000
  EXPECT_FALSE(nearDuplicate(rect(11, 0, 111, 10), list));  // 890 of 1000
  EXPECT_TRUE(nearDuplicate(rect(20, 2, 40, 8), list));     // wholly inside
  EXPECT_FALSE(nearDuplicate(rect(10, 0, 110, 10), {}));
}

// assignBubbles returns one entry per line: the index of the "bubble" region with score of at
// least 0.4 that holds the line at the highest containment ratio, with at least 0.5 needed. On a
// tie the earlier region wins, and -1 means none. "balloon" and "free" regions are never chosen,
// but they still count in the index.
TEST(AssignBubbles, ConfidentBubbleHoldingTheLineBest) {
  const Rect line = rect(0, 0, 100, 10);  // area 1000
  struct Case {
    const char* name;
    std::vector<detectorRegion> regions;
    int want;
  };
  // In the first case the bubble spans x 40..200, so it holds 60x10 = 600 of the line's 1000,
  // which is 0.6.
  const std::vector<Case> cases = {
      {"60% inside a bubble of 0.5", {region("bubble", 0.5, rect(40, -5, 200, 20))}, 0},
      {"wholly inside a balloon", {region("balloon", 0.99, rect(-10, -10, 200, 20))}, -1},
      {"wholly inside free text", {region("free", 0.99, rect(-10, -10, 200, 20))}, -1},
      {"inside a bubble of 0.39", {region("bubble", 0.39, rect(-10, -10, 200, 20))}, -1},
      {"bubble of exactly 0.4", {region("bubble", 0.4, rect(-10, -10, 200, 20))}, 0},
      {"exactly 50%", {region("bubble", 0.9, rect(50, 0, 200, 10))}, 0},
      {"49%", {region("bubble", 0.9, rect(51, 0, 200, 10))}, -1},
      {"50% and 70%: the second",
       {region("bubble", 0.9, rect(50, 0, 200, 10)), region("bubble", 0.5, rect(30, 0, 200, 10))},
       1},
      {"70% each: the earlier",
       {region("bubble", 0.5, rect(30, 0, 200, 10)), region("bubble", 0.9, rect(-100, 0, 70, 10))},
       0},
      {"index into the whole list",
       {region("free", 0.9, rect(0, 0, 100, 10)), region("balloon", 0.9, rect(0, 0, 100, 10)),
        region("bubble", 0.2, rect(0, 0, 100, 10)), region("bubble", 0.8, rect(0, 0, 100, 10))},
       3},
      {"no regions", {}, -1},
  };
  for (const auto& c : cases) {
    // Each case passes a single line, so the result is a one-element vector.
    const std::vector<Rect> lines = {line};
    EXPECT_EQ(assignBubbles(lines, c.regions), std::vector<int>{c.want}) << c.name;
  }
}

// promoteFreeBalloons fills in only owners of -1. It picks the "bubble" region with score below
// 0.4 that holds the line at least 50%, and only when the line's height is at least 2% of pageH. A
// pageH of 0 promotes nothing. It changes the owners vector in place and returns a reference to
// it.
TEST(PromoteFreeBalloons, WeakBubblesTakeUnownedLines) {
  const std::int64_t pageH = 1000;
  const Rect line = rect(0, 100, 100, 120);  // 2% of the page height
  struct Case {
    const char* name;
    Rect line;
    int owner;
    std::vector<detectorRegion> regions;
    std::int64_t pageH;
    int want;
  };
  // In the last case region 0 (0.9) is not weak. Region 1 holds 60x20 = 1200/2000 = 0.6. Regions 2
  // and 3 each hold 80x20 = 0.8, so the earlier of the two, index 2, wins.
  const std::vector<Case> cases = {
      {"held by a bubble of 0.39", line, -1, {region("bubble", 0.39, rect(-10, 90, 300, 200))}, pageH, 0},
      {"below 2% of the page",
       rect(0, 100, 100, 119),
       -1,
       {region("bubble", 0.39, rect(-10, 90, 300, 200))},
       pageH,
       -1},
      {"bubble of 0.4 is not weak", line, -1, {region("bubble", 0.4, rect(-10, 90, 300, 200))}, pageH, -1},
      {"balloon is never a target", line, -1, {region("balloon", 0.2, rect(-10, 90, 300, 200))}, pageH, -1},
      {"free text is never a target", line, -1, {region("free", 0.2, rect(-10, 90, 300, 200))}, pageH, -1},
      {"held 49%", line, -1, {region("bubble", 0.2, rect(51, 90, 300, 200))}, pageH, -1},
      {"held exactly 50%", line, -1, {region("bubble", 0.2, rect(50, 90, 300, 200))}, pageH, 0},
      {"owned lines stay", line, 4, {region("bubble", 0.2, rect(-10, 90, 300, 200))}, pageH, 4},
      {"no page height", line, -1, {region("bubble", 0.2, rect(-10, 90, 300, 200))}, 0, -1},
      {"best holder, earliest of equals",
       line,
       -1,
       {region("bubble", 0.9, rect(-10, 90, 300, 200)), region("bubble", 0.3, rect(40, 90, 300, 200)),
        region("bubble", 0.2, rect(20, 90, 300, 200)), region("bubble", 0.1, rect(20, 95, 400, 300))},
       pageH,
       2},
  };
  for (const auto& c : cases) {
    const std::vector<Rect> lines = {c.line};
    std::vector<int> owners = {c.owner};
    std::vector<int>& got = promoteFreeBalloons(lines, owners, c.regions, c.pageH);
    EXPECT_EQ(&got, &owners) << c.name;
    EXPECT_EQ(owners, std::vector<int>{c.want}) << c.name;
  }
}

// sameTextBlock joins two lines when the vertical gap is at most half the taller height and the
// horizontal overlap is at least a quarter of the narrower width. Here a gap of 10 is half of 20,
// and an overlap of 25 is a quarter of 100, so both limits count as inside. The narrow 4-wide line
// passes because the quarter is taken of its own width.
TEST(SameTextBlock, GapAndOverlapLimits) {
  // a: 100 wide, 20 high at the top; b is placed against it.
  const Rect a = rect(0, 0, 100, 20);
  struct Case {
    const char* name;
    Rect b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"gap of half the taller height, overlap a quarter", rect(75, 30, 175, 50), true},
      {"gap one pixel more", rect(75, 31, 175, 51), false},
      {"overlap just under a quarter", rect(76, 30, 176, 50), false},
      {"touching rows", rect(0, 20, 100, 40), true},
      {"overlapping rows", rect(50, 10, 150, 30), true},
      {"side by side, touching", rect(100, 0, 200, 20), false},
      {"taller line sets the gap", rect(0, 40, 100, 80), true},  // gap 20 = half of 40
      {"narrow line inside", rect(40, 25, 44, 35), true},
      {"far below", rect(0, 200, 100, 220), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameTextBlock(a, c.b), c.want) << c.name;
    EXPECT_EQ(sameTextBlock(c.b, a), c.want) << c.name << " (swapped)";
  }
  // A box with no height or no width never joins, not even with an identical copy.
  EXPECT_FALSE(sameTextBlock(rect(0, 5, 100, 5), rect(0, 5, 100, 5))) << "no height";
  EXPECT_FALSE(sameTextBlock(rect(5, 0, 5, 20), rect(0, 0, 100, 20))) << "no width";
}

// groupFreeLines links unowned lines through sameTextBlock, following chains across lines. Each
// group of two or more gets a block number counted up from the regions argument, in the order of
// each group's lowest line index. A lone unowned line stays -1, and owned lines keep their value
// without linking their neighbours.
TEST(GroupFreeLines, BlocksNumberedFromTheRegionCount) {
  struct Case {
    const char* name;
    std::vector<Rect> lines;
    std::vector<int> owners;
    int regions;
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"single unowned line", {rect(0, 0, 100, 20)}, {-1}, 5, {-1}},
      {"single unowned among owned", {rect(0, 0, 100, 20), rect(0, 30, 100, 50)}, {2, -1}, 5, {2, -1}},
      {"two far apart", {rect(0, 0, 100, 20), rect(500, 800, 600, 820)}, {-1, -1}, 5, {5, 6}},
      {"one above the other", {rect(0, 0, 100, 20), rect(75, 30, 175, 50)}, {-1, -1}, 5, {5, 5}},
      {"owned lines keep their owner",
       {rect(0, 0, 100, 20), rect(0, 25, 100, 45), rect(0, 50, 100, 70)},
       {-1, 3, -1},
       7,
       {7, 3, 8}},  // the owned middle line does not bridge the other two
      {"chains join", {rect(0, 0, 100, 20), rect(0, 25, 100, 45), rect(0, 50, 100, 70)}, {-1, -1, -1}, 0, {0, 0, 0}},
      {"numbered by lowest line index",
       {rect(0, 0, 100, 20), rect(500, 0, 600, 20), rect(500, 25, 600, 45), rect(0, 25, 100, 45)},
       {-1, -1, -1, -1},
       2,
       {2, 3, 3, 2}},
      {"joins across a later common neighbour",
       // Lines 0 and 1 do not touch; line 2 joins both, so all share block 9.
       {rect(0, 0, 100, 20), rect(200, 0, 300, 20), rect(50, 25, 250, 45)},
       {-1, -1, -1},
       9,
       {9, 9, 9}},
  };
  for (const auto& c : cases) {
    // The copy is needed because groupFreeLines rewrites the vector it is given.
    std::vector<int> owners = c.owners;
    std::vector<int>& got = groupFreeLines(c.lines, owners, c.regions);
    EXPECT_EQ(&got, &owners) << c.name;
    EXPECT_EQ(owners, c.want) << c.name;
  }
}

// reading builds a lineResult of box, text, confidence and block, with -1 as the default block.
lineResult reading(Rect r, std::string text, double conf, int block = -1) { return {r, std::move(text), conf, block}; }

// The texts alone are compared so that expectations can state the kept lines and their order.
std::vector<std::string> texts(const std::vector<lineResult>& v) {
  std::vector<std::string> out;
  for (const auto& l : v) out.push_back(l.text);
  return out;
}

// mergeTwoScale drops readings with confidence below 0.6, and NaN, which fails every comparison.
// Between two readings overlapping by 600 of 1000 area, it keeps the longer text in bytes, then
// the more confident one, then the earlier one. At 590 of 1000 both readings are kept.
TEST(MergeTwoScale, ConfidenceFilterAndDuplicates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // b overlaps a by 60% of a's area; c by 59%.
  const Rect a = rect(0, 0, 100, 10), b60 = rect(40, 0, 140, 10), b59 = rect(41, 0, 141, 10);
  struct Case {
    const char* name;
    std::vector<lineResult> in;
    std::vector<std::string> want;
  };
  // In the bytes case, "\xC3\xA9\xC3\xA9" is 4 bytes against 3 for "abc", so it wins despite its
  // lower confidence.
  const std::vector<Case> cases = {
      {"all weak", {reading(a, "abc", 0.59), reading(rect(0, 100, 50, 110), "de", 0.1)}, {}},
      {"0.6 stays, NaN goes", {reading(a, "abc", 0.6), reading(rect(0, 100, 50, 110), "de", nan)}, {"abc"}},
      {"longer reading wins over a more confident one",
       {reading(b60, "short", 0.95), reading(a, "elevenbytes", 0.7)},
       {"elevenbytes"}},
      {"equal length: more confident", {reading(a, "aaaa", 0.7), reading(b60, "bbbb", 0.8)}, {"bbbb"}},
      {"equal length and confidence: earlier", {reading(b60, "bbbb", 0.7), reading(a, "aaaa", 0.7)}, {"bbbb"}},
      {"59% overlap: both", {reading(a, "short", 0.95), reading(b59, "elevenbytes", 0.7)}, {"short", "elevenbytes"}},
      {"bytes, not characters", {reading(a, "\xC3\xA9\xC3\xA9", 0.7), reading(b60, "abc", 0.99)}, {"\xC3\xA9\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(mergeTwoScale(c.in)), c.want) << c.name;
  }
}

// The output is in reading order. Lines whose tops differ by at most 10 go by left edge, and
// otherwise the higher top comes first. These rules are not transitive, so the cyclic case pins
// down the result of the function's own procedure.
TEST(MergeTwoScale, ResultInReadingOrderWithBlocksKept) {
  struct Case {
    const char* name;
    std::vector<lineResult> in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"tops 100 and 110: by left edge",
       {reading(rect(300, 100, 390, 120), "right", 0.9), reading(rect(200, 110, 290, 130), "left", 0.9)},
       {"left", "right"}},
      {"tops 100 and 111: by top",
       {reading(rect(10, 111, 90, 130), "lower", 0.9), reading(rect(300, 100, 390, 120), "upper", 0.9)},
       {"upper", "lower"}},
      // A cycle: "second" before "third" (tops 11 apart), "third" before
      // "first" and "first" before "second" (tops within 10, by left edge).
      // After the length sort the order is second, third, first, and the
      // insertion steps leave it so.
      {"cyclic lines keep the procedure's order",
       {reading(rect(10, 111, 90, 130), "third", 0.9), reading(rect(300, 100, 390, 120), "second", 0.9),
        reading(rect(200, 110, 290, 130), "first", 0.9)},
       {"second", "third", "first"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(mergeTwoScale(c.in)), c.want) << c.name;
  }

  const std::vector<lineResult> in = {reading(rect(10, 300, 90, 330), "below", 0.7, 4),
                                      reading(rect(10, 100, 90, 130), "above", 0.8, -1)};
  const std::vector<lineResult> before = in;
  const auto out = mergeTwoScale(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], reading(rect(10, 100, 90, 130), "above", 0.8, -1));
  EXPECT_EQ(out[1], reading(rect(10, 300, 90, 330), "below", 0.7, 4));
  EXPECT_EQ(in, before);
}

// ocrRegions turns pixel boxes into fractions: x and width are divided by 1000, y and height by
// 500. The first box becomes 100/1000, 50/500, 300/1000, 50/500, which is 0.1, 0.1, 0.3, 0.1. ID
// and OrderSource are left empty.
TEST(OcrRegions, FractionBoxesAndKinds) {
  const std::vector<lineResult> lines = {
      reading(rect(100, 50, 400, 100), "in a balloon", 0.9, 6),
      reading(rect(0, 0, 1000, 500), "free block", 0.8, 7),
      reading(rect(500, 250, 750, 375), "lone", 0.7, -1),
      reading(rect(0, 0, 10, 10), "first region", 0.65, 0),
  };
  // Blocks 0 and 6 map to "bubble", while block 7, equal to the last argument, and -1 map to
  // "free". Blocks below that argument therefore count as detector regions.
  const auto out = ocrRegions(lines, 1000, 500, 7);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Text, "in a balloon");
  EXPECT_EQ(out[0].Box, (std::array<double, 4>{0.1, 0.1, 0.3, 0.1}));
  EXPECT_EQ(out[0].Conf, 0.9);
  EXPECT_EQ(out[0].Block, 6);
  EXPECT_EQ(out[0].Kind, "bubble");
  EXPECT_FALSE(out[0].ID.has_value());
  EXPECT_FALSE(out[0].OrderSource.has_value());
  EXPECT_EQ(out[1].Box, (std::array<double, 4>{0, 0, 1, 1}));
  EXPECT_EQ(out[1].Kind, "free");
  EXPECT_EQ(out[2].Box, (std::array<double, 4>{0.5, 0.5, 0.25, 0.25}));
  EXPECT_EQ(out[2].Block, -1);
  EXPECT_EQ(out[2].Kind, "free");
  EXPECT_EQ(out[3].Kind, "bubble");
  // Empty input gives an empty result.
  EXPECT_TRUE(ocrRegions({}, 1000, 500, 0).empty());
}

}  // namespace
}  // namespace ocr

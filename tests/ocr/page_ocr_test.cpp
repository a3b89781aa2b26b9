// Page OCR end to end: the real PaddleOCR models read rendered comic pages
// whose every line is known; a synthetic region detector per page answers
// the balloons the page draws.
#include "ocr/page_ocr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ocr/grouping.h"
#include "ocr/ort_tensor.h"
#include "ocr/page_failures.h"
#include "ocr/page_fixture.h"
#include "ocr/page_task.h"
#include "ocr/png_writer.h"
#include "ocr/run_timing.h"
#include "ocr/tiny_detector.h"

namespace {

using namespace ocrtest;
using ::testing::ElementsAre;
using testsupport::TempDir;

TEST(PageOCR, CoarseLinesAreCheckedAgainstTheTunedLinesAndTheCoarseLinesKeptBeforeThem) {
  using ocr::rect;
  const std::vector<ocr::Rect> tuned{rect(0, 0, 100, 10), rect(0, 50, 100, 60)};
  const std::vector<ocr::Rect> coarse{
      rect(10, 0, 110, 10),    // 900 of 1000 inside a tuned line: dropped
      rect(11, 50, 111, 60),   // 890 of 1000: kept
      rect(0, 100, 100, 110),  // new
      rect(5, 100, 105, 110),  // 950 of 1000 inside the coarse line kept just before: dropped
      rect(20, 2, 30, 8),      // inside a tuned line: dropped
      rect(0, 200, 50, 210),   // new
      rect(0, 200, 50, 210),   // the same again: dropped
  };
  std::vector<ocr::Rect> lines = tuned;
  ocr::appendCoarseLines(lines, coarse);
  EXPECT_EQ(lines, (std::vector<ocr::Rect>{tuned[0], tuned[1], coarse[1], coarse[2], coarse[5]}));

  // Nothing tuned: the coarse lines check one another.
  std::vector<ocr::Rect> alone;
  ocr::appendCoarseLines(alone, coarse);
  EXPECT_EQ(alone, (std::vector<ocr::Rect>{coarse[0], coarse[1], coarse[2], coarse[5]}));
}

TEST(PageFailures, TheErrorNamesTheFirstThreeAndCountsTheRest) {
  struct tc {
    std::vector<std::string> items;
    std::string want;
  };
  for (const auto& c : std::vector<tc>{
           {{}, ""},
           {{"a"}, "ocr: a"},
           {{"a", "b", "c"}, "ocr: a; b; c"},
           {{"a", "b", "c", "d", "e"}, "ocr: a; b; c; and 2 more failed steps"},
       }) {
    EXPECT_EQ(ocr::pageFailures{c.items}.text(), c.want);
  }
}

TEST(PageFailures, NotedForTheInnermostCollectorOfThisThreadOnly) {
  ocr::notePageFailure("nobody collects this");
  ocr::pageFailures outer, inner, other;
  {
    const ocr::scopedPageFailures a(outer);
    ocr::notePageFailure("one");
    {
      const ocr::scopedPageFailures b(inner);
      ocr::notePageFailure("two");
      std::thread([&] {
        ocr::notePageFailure("another thread, no collector");
        const ocr::scopedPageFailures c(other);
        ocr::notePageFailure("three");
      }).join();
    }
    ocr::notePageFailure("four");
  }
  ocr::notePageFailure("after");
  EXPECT_EQ(outer.items, (std::vector<std::string>{"one", "four"}));
  EXPECT_EQ(inner.items, (std::vector<std::string>{"two"}));
  EXPECT_EQ(other.items, (std::vector<std::string>{"three"}));
}

TEST(PageOCR, RenderedPagesReadWithTheirBlocksKindsAndOrder) {
  std::size_t errors = 0, chars = 0;
  for (const auto& name : kPageNames) {
    SCOPED_TRACE(name);
    testPage page = loadPage(name);
    TempDir dir;
    auto engine = pageEngine(dir, name);
    ASSERT_NE(engine, nullptr);
    auto out = ocr::OCR(*engine, page.bytes, false);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    int previous = -1;
    for (const auto& want : page.lines) {
      SCOPED_TRACE(want.text);
      int i = matchLine(*out, page, want.box);
      std::string want2 = squash(want.text);
      chars += want2.size();
      if (i < 0) {
        ADD_FAILURE() << "line not found";
        errors += want2.size();
        continue;
      }
      const auto& got = (*out)[i];
      std::string got2 = squash(got.Text);
      errors += editDistance(got2, want2);
      EXPECT_EQ(got2, want2);
      EXPECT_EQ(got.Kind, want.kind);
      EXPECT_EQ(got.Block, want.block);
      EXPECT_GE(got.Conf, 0.6);
      EXPECT_LE(got.Conf, 1.0);
      EXPECT_GT(i, previous) << "reading order";
      previous = i;
    }
    EXPECT_EQ(out->size(), page.lines.size());
    // The right-to-left flag does not change the result.
    if (name == "p4_lone") {
      auto rtl = ocr::OCR(*engine, page.bytes, true);
      ASSERT_TRUE(rtl.has_value());
      ASSERT_EQ(rtl->size(), out->size());
      for (std::size_t i = 0; i < out->size(); ++i) EXPECT_EQ((*rtl)[i].Text, (*out)[i].Text);
    }
  }
  double cer = chars == 0 ? 1.0 : static_cast<double>(errors) / static_cast<double>(chars);
  std::printf("page OCR character error rate over %zu characters: %.4f\n", chars, cer);
  RecordProperty("character_error_rate", std::to_string(cer));
}

TEST(PageOCR, TheUpsideDownLineNeedsTheClassifier) {
  testPage page = loadPage("p3_turned");
  const truthLine* turned = nullptr;
  for (const auto& l : page.lines) {
    if (l.upsideDown) turned = &l;
  }
  ASSERT_NE(turned, nullptr);
  for (bool withClassifier : {true, false}) {
    TempDir dir;
    auto engine = pageEngine(dir, "p3_turned", withClassifier);
    ASSERT_NE(engine, nullptr);
    auto out = ocr::OCR(*engine, page.bytes, false);
    ASSERT_TRUE(out.has_value());
    int i = matchLine(*out, page, turned->box);
    bool readRight = i >= 0 && squash((*out)[i].Text) == squash(turned->text);
    EXPECT_EQ(readRight, withClassifier) << (i >= 0 ? (*out)[i].Text : std::string("(no line)"));
  }
}

TEST(PageOCR, UndecodablePagesAreTheOnlyErrorAndABlankPageHasNoLines) {
  TempDir dir;
  auto engine = pageEngine(dir, "p4_lone");
  ASSERT_NE(engine, nullptr);
  auto bad = ocr::OCR(*engine, "GIF89a not a page", false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "image: unknown format");

  // A white page: the synthetic detector still answers its regions, but no
  // text line is found, so nothing is read.
  ocr::RGBAImage white = ocr::RGBAImage::make(600, 800);
  std::fill(white.pix.begin(), white.pix.end(), 255);
  auto blank = std::make_optional(ocrtest::encodePng(white));
  auto out = ocr::OCR(*engine, *blank, false);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_TRUE(out->empty());
}

// A region detector whose labels come as float32 instead of int64 fails
// every run, so page OCR finds no region: every line is still read, as free
// text, and the free blocks are those of a page whose detector finds nothing;
// the page says that the detector failed, and a work unit is not given the
// page as if it had been read whole.
// An engine that runs several model runs at once reads a page in parts side
// by side: every page reads exactly as with one run at a time.
TEST(PageOCR, RunsSideBySideReadEveryPageTheSame) {
  for (const auto& name : kPageNames) {
    SCOPED_TRACE(name);
    const testPage page = loadPage(name);
    TempDir oneDir, threeDir;
    auto one = pageEngine(oneDir, name, true, 1);
    auto three = pageEngine(threeDir, name, true, 3);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(three, nullptr);
    auto want = ocr::readPage(*one, page.bytes);
    ASSERT_TRUE(want.has_value()) << want.error().text();
    ASSERT_FALSE(want->regions.empty());
    auto got = ocr::readPage(*three, page.bytes);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->error, want->error);
    EXPECT_EQ(got->regions, want->regions);
  }
}

// Work beside the page's thread: what it notes reaches the page's
// collector when it is joined, after what the page's thread noted before,
// and its model runs are timed for the page.
TEST(PageTask, FailuresAndRunTimesReachThePage) {
  TempDir dir;
  auto engine = pageEngine(dir, "p4_lone");
  ASSERT_NE(engine, nullptr);
  ocr::pageFailures failures;
  ocr::runTimings timings;
  const ocr::scopedPageFailures collect(failures);
  const ocr::scopedRunTimer timer(timings);
  std::vector<float> det(3 * 32 * 32, 0.5f);
  auto x = ocr::tensorOver(engine->runtime(), std::span<float>(det), std::array<std::int64_t, 4>{1, 3, 32, 32});
  ASSERT_TRUE(x.has_value());
  const std::array<const OrtValue*, 1> in{x->get()};
  ocr::notePageFailure("first");
  ocr::pageTask<std::thread::id> side(*engine, [&] {
    ocr::notePageFailure("beside one");
    EXPECT_TRUE(engine->run(engine->textDet(), in).has_value());
    ocr::notePageFailure("beside two");
    return std::this_thread::get_id();
  });
  const std::thread::id ranOn = side.join();
  ocr::notePageFailure("last");
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_THAT(failures.items, ElementsAre("first", "beside one", "beside two", "last"));
  EXPECT_EQ(timings.runs[engine->textDet()], 1);
  EXPECT_GT(timings.bySession[engine->textDet()].count(), 0);
}

TEST(PageOCR, AFailingRegionDetectorLeavesEveryLineFree) {
  const testPage page = loadPage("p1_panels");
  ASSERT_GT(page.regionCount, 0) << "the page must have regions to lose";

  // The same answers either way: one confident bubble around the first
  // balloon, which only the detector with int64 labels could report.
  const auto& first = page.lines.front().box;
  detectorAnswers oneBubble;
  oneBubble.query(0, 1, 0.9f,
                  {static_cast<float>(first.Min.X - 20) / static_cast<float>(page.width),
                   static_cast<float>(first.Min.Y - 20) / static_cast<float>(page.height),
                   static_cast<float>(first.Max.X + 20) / static_cast<float>(page.width),
                   static_cast<float>(first.Max.Y + 20) / static_cast<float>(page.height)});
  TempDir failingDir, noneDir, controlDir;
  auto failing = engineWithDetector(failingDir, {.floatLabels = true, .table = oneBubble});
  auto none = engineWithDetector(noneDir, {});
  ASSERT_NE(failing, nullptr);
  ASSERT_NE(none, nullptr);
  {
    // The control: with int64 labels the same answers give that bubble.
    auto control = engineWithDetector(controlDir, {.table = oneBubble});
    ASSERT_NE(control, nullptr);
    auto found = ocr::Detect(*control, page.bytes);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].Kind, "bubble");
    auto lost = ocr::Detect(*failing, page.bytes);
    ASSERT_TRUE(lost.has_value()) << lost.error().text();
    EXPECT_TRUE(lost->empty());
  }

  auto read = ocr::readPage(*failing, page.bytes);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_THAT(read->error, ::testing::StartsWith("ocr: region detector: "));
  const std::vector<models::OCRRegion>* out = &read->regions;
  auto unit = ocr::OCR(*failing, page.bytes, false);
  ASSERT_FALSE(unit.has_value());
  EXPECT_EQ(unit.error().text(), read->error);
  auto without = ocr::OCR(*none, page.bytes, false);
  ASSERT_TRUE(without.has_value()) << without.error().text();

  // Every line is read, and read as free text.
  ASSERT_EQ(out->size(), page.lines.size());
  std::vector<ocr::Rect> truthBoxes;
  std::vector<int> gotBlocks;
  for (const auto& want : page.lines) {
    SCOPED_TRACE(want.text);
    int i = matchLine(*out, page, want.box);
    ASSERT_GE(i, 0) << "line not found";
    EXPECT_EQ(squash((*out)[i].Text), squash(want.text));
    EXPECT_EQ((*out)[i].Kind, "free");
    truthBoxes.push_back(want.box);
    gotBlocks.push_back((*out)[i].Block);
  }

  // Free blocks as for a page without regions: line for line the reading of
  // the detector that finds nothing ...
  ASSERT_EQ(without->size(), out->size());
  for (std::size_t i = 0; i < out->size(); ++i) {
    SCOPED_TRACE((*out)[i].Text);
    EXPECT_EQ((*out)[i].Text, (*without)[i].Text);
    EXPECT_EQ((*out)[i].Box, (*without)[i].Box);
    EXPECT_EQ((*out)[i].Block, (*without)[i].Block);
    EXPECT_EQ((*without)[i].Kind, "free");
  }
  // ... and the grouping of the truth's lines with no region: the blocks are
  // numbered 0 up, and lines share one exactly when the free-text rule joins
  // them.
  std::vector<int> owners(truthBoxes.size(), -1);
  ocr::groupFreeLines(truthBoxes, owners, 0);
  std::set<int> wantNumbers(owners.begin(), owners.end());
  std::set<int> gotNumbers(gotBlocks.begin(), gotBlocks.end());
  ASSERT_FALSE(wantNumbers.contains(-1));
  EXPECT_EQ(gotNumbers.size(), wantNumbers.size());
  EXPECT_EQ(*gotNumbers.begin(), 0);
  EXPECT_EQ(*gotNumbers.rbegin(), static_cast<int>(gotNumbers.size()) - 1);
  for (std::size_t a = 0; a < owners.size(); ++a) {
    for (std::size_t b = a + 1; b < owners.size(); ++b) {
      EXPECT_EQ(gotBlocks[a] == gotBlocks[b], owners[a] == owners[b])
          << page.lines[a].text << " / " << page.lines[b].text;
    }
  }
}

// A models folder with the page's detector and the real models, but the
// recogniser replaced by a synthetic one.
std::unique_ptr<ocr::Engine> engineWithRecognizer(const TempDir& dir, const std::string& page, const char* rec) {
  if (testRuntime() == nullptr || !haveFixtureModels()) return nullptr;
  ocrtest::placeModel(kPageDetectors / (page + ".detector.onnx"), dir.path() / "detector.onnx");
  linkRealModels(dir.path(), true);
  ocrtest::placeModel(kFixtureModels / rec, dir.path() / rec);
  ocr::Config cfg = fixtureConfig(dir.str());
  cfg.RecFile = rec;
  auto e = ocr::New(cfg);
  if (!e) {
    ADD_FAILURE() << e.error().text();
    return nullptr;
  }
  return std::move(*e);
}

// Recogniser runs that fail, or whose output does not fit the vocabulary,
// make the page an error naming the recogniser: never a page without text.
TEST(PageOCR, ARecognizerThatCannotBeReadIsAnErrorNotAPageWithoutText) {
  const testPage page = loadPage("p4_lone");
  struct tc {
    const char* rec;
    const char* why;
  };
  for (const auto& c :
       {tc{"rec_failing.onnx", ""}, tc{"rec_unstated_classes.onnx", "classes, the vocabulary has 6625 entries"}}) {
    SCOPED_TRACE(c.rec);
    TempDir dir;
    auto engine = engineWithRecognizer(dir, "p4_lone", c.rec);
    ASSERT_NE(engine, nullptr);
    auto read = ocr::readPage(*engine, page.bytes);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_TRUE(read->regions.empty());
    EXPECT_THAT(read->error, ::testing::StartsWith("ocr: recognizer batch of "));
    EXPECT_THAT(read->error, ::testing::HasSubstr(c.why));
    auto unit = ocr::OCR(*engine, page.bytes, false);
    ASSERT_FALSE(unit.has_value());
    EXPECT_EQ(unit.error().text(), read->error);
  }

  // The same page with the real recogniser: read whole, no error.
  TempDir dir;
  auto engine = pageEngine(dir, "p4_lone");
  ASSERT_NE(engine, nullptr);
  auto read = ocr::readPage(*engine, page.bytes);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->error, "");
  EXPECT_FALSE(read->regions.empty());
}

// A page over the decoder's pixel budget is refused from its header, and a
// map budget that no map fits is an error, not a page without text.
TEST(PageOCR, PagesAndMapsOverTheirBudgetsAreErrors) {
  TempDir dir;
  auto engine = pageEngine(dir, "p4_lone");
  ASSERT_NE(engine, nullptr);
  auto huge = corvel::readFile(kTestPages.parent_path() / "images" / "blank_10000x10000.png");
  ASSERT_TRUE(huge) << huge.error().text();
  auto refused = ocr::readPage(*engine, *huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "image: 10000x10000 is too large to decode (at most 32768 pixels a side and 32000000 pixels in all)");

  // A page the decoder takes whose maps can never fit: both passes fail.
  TempDir tinyDir;
  ocrtest::placeModel(kPageDetectors / "p4_lone.detector.onnx", tinyDir.path() / "detector.onnx");
  linkRealModels(tinyDir.path(), true);
  ocr::Config cfg = fixtureConfig(tinyDir.str());
  cfg.MaxMapPixels = 1000;
  auto tiny = ocr::New(cfg);
  ASSERT_TRUE(tiny.has_value()) << tiny.error().text();
  ocr::RGBAImage white = ocr::RGBAImage::make(40, 20);
  std::fill(white.pix.begin(), white.pix.end(), 255);
  auto read = ocr::readPage(**tiny, ocrtest::encodePng(white));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_TRUE(read->regions.empty());
  EXPECT_EQ(read->error,
            "ocr: text-line pass: no map of a 40x20 page fits in 1000 pixels; "
            "text-line pass: no map of a 40x20 page fits in 1000 pixels");
}

}  // namespace

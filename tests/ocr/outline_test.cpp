// The balloon outline on an engine: the task's asset list, presence test and
// download step, the once-only load with its kept error, and outlines from
// synthetic decoders whose masks are known (a rectangle from the box when
// it comes with the box-corner labels, a fixed ring), with their failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "modelfiles/assets.h"
#include "ocr/outline.h"
#include "png_writer.h"
#include "task_fixture.h"

namespace ocr {
// Reaches the engine's run gate (the same definition as the engine tests').
struct engineTestAccess {
  static runGate& gate(Engine& e) { return e.gate_; }
};
}  // namespace ocr

namespace {

using ocr::outlinePoint;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A 64 x 48 white page.
std::string page() {
  ocr::RGBAImage img = ocr::RGBAImage::make(64, 48);
  std::fill(img.pix.begin(), img.pix.end(), 255);
  return ocrtest::encodePng(img);
}

outlinePoint px(double x, double y) { return {x / 64, y / 48}; }

class OutlineTest : public ::testing::Test {
 protected:
  void TearDown() override { ocr::SetCatalog({}); }
  // An engine whose outline decoder is the synthetic `decoder`.
  std::unique_ptr<ocr::Engine> engineWith(const std::string& decoder) {
    dir_.link(ocr::kSAMEncoderFile, "mobile_sam_image_encoder.onnx");
    dir_.link(ocr::kSAMDecoderFile, decoder);
    return dir_.engine();
  }
  ocrtest::taskModelsDir dir_;
};

TEST(OutlineAssets, BuiltInListNamesEncoderThenDecoderWithoutDigests) {
  const auto& a = ocr::samAssets();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].rel, "mobile_sam_image_encoder.onnx");
  EXPECT_EQ(a[1].rel, "sam_mask_decoder_single.onnx");
  for (const auto& s : a) {
    EXPECT_THAT(s.url, StartsWith("https://"));
    EXPECT_THAT(s.url, testing::EndsWith("/" + s.rel));
    EXPECT_EQ(s.sha256, "");
  }
  EXPECT_EQ(ocr::samDownloadClient().timeout, std::chrono::minutes(10));
}

TEST_F(OutlineTest, PresenceNeedsEveryFileWithContent) {
  EXPECT_FALSE(ocr::SAMAssetsPresent(dir_.path()));
  dir_.link(ocr::kSAMEncoderFile, "mobile_sam_image_encoder.onnx");
  EXPECT_FALSE(ocr::SAMAssetsPresent(dir_.path()));
  { std::ofstream(dir_.path() / ocr::kSAMDecoderFile); }  // empty file
  EXPECT_FALSE(ocr::SAMAssetsPresent(dir_.path()));
  std::filesystem::remove(dir_.path() / ocr::kSAMDecoderFile);
  dir_.link(ocr::kSAMDecoderFile, "decoder_box.onnx");
  EXPECT_TRUE(ocr::SAMAssetsPresent(dir_.path()));
  // The catalog's names count, not the built-in ones.
  ocr::SetCatalog({ocrtest::catalogRow("outline", "sam/other.onnx")});
  EXPECT_FALSE(ocr::SAMAssetsPresent(dir_.path()));
}

TEST_F(OutlineTest, RectangleMaskGivesItsFourCorners) {
  auto e = engineWith("decoder_box.onnx");
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->LoadedSets().outline);
  struct row {
    std::array<double, 4> box;
    std::vector<outlinePoint> want;
  };
  const row rows[] = {
      // Pixels 10..49 across and 20..39 down.
      {{10.0 / 64, 20.0 / 48, 40.0 / 64, 20.0 / 48}, {px(10, 20), px(49, 20), px(49, 39), px(10, 39)}},
      // From (48, 24) to beyond the right and bottom edges: clamped.
      {{0.75, 0.5, 0.5, 1.0}, {px(48, 24), px(63, 24), px(63, 47), px(48, 47)}},
      // Zero width on a whole pixel: the pixel box holds nothing.
      {{0.5, 0.5, 0.0, 0.25}, {}},
  };
  for (const auto& r : rows) {
    auto out = e->Outline(page(), r.box);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, r.want);
  }
  EXPECT_TRUE(e->LoadedSets().outline);
}

TEST_F(OutlineTest, LoadingDoesNotWaitForTheEngineLock) {
  auto e = engineWith("decoder_box.onnx");
  ASSERT_NE(e, nullptr);
  std::unique_lock held(ocr::engineTestAccess::gate(*e));
  auto load = std::async(std::launch::async, [&] { return e->ensureSAM(); });
  ASSERT_EQ(load.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(load.get());
  EXPECT_TRUE(e->LoadedSets().outline);
}

TEST_F(OutlineTest, RingGivesItsOuterCornersAndABoxInItsHoleNothing) {
  auto e = engineWith("decoder_ring.onnx");
  ASSERT_NE(e, nullptr);
  // The ring: [16, 48) x [12, 36) without [24, 40) x [18, 30).
  auto around = e->Outline(page(), {0, 0, 1, 1});
  ASSERT_TRUE(around) << around.error().text();
  EXPECT_THAT(*around, ElementsAre(px(16, 12), px(47, 12), px(47, 35), px(16, 35)));
  auto inHole = e->Outline(page(), {26.0 / 64, 20.0 / 48, 10.0 / 64, 8.0 / 48});
  ASSERT_TRUE(inHole) << inHole.error().text();
  EXPECT_TRUE(inHole->empty());
  auto outside = e->Outline(page(), {0.0, 0.0, 8.0 / 64, 8.0 / 48});
  ASSERT_TRUE(outside) << outside.error().text();
  EXPECT_TRUE(outside->empty());
}

TEST_F(OutlineTest, FailuresOfACall) {
  const char* kEnc = "mobile_sam_image_encoder.onnx";
  struct row {
    const char* encoder;
    const char* decoder;
    std::string image;
    std::array<double, 4> box;
    std::string want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const row rows[] = {
      {kEnc, "decoder_box.onnx", "GIF89a", {0, 0, 1, 1}, "image: unknown format"},
      {kEnc, "decoder_box.onnx", page(), {0, nan, 1, 1}, "sam: box values must be finite numbers"},
      {kEnc, "decoder_lowres.onnx", page(), {0, 0, 1, 1}, "sam: unexpected mask shape [1 1 256 256] for 64x48"},
      {kEnc, "decoder_int.onnx", page(), {0, 0, 1, 1}, "sam: masks: tensor holds int64, want float32"},
      {"encoder_rgba.onnx", "decoder_box.onnx", page(), {0, 0, 1, 1}, "sam encoder: "},
      {"encoder_wide.onnx", "decoder_box.onnx", page(), {0, 0, 1, 1}, "sam decoder: "},
  };
  for (const auto& r : rows) {
    ocrtest::taskModelsDir dir;
    dir.link(ocr::kSAMEncoderFile, r.encoder);
    dir.link(ocr::kSAMDecoderFile, r.decoder);
    auto e = dir.engine();
    ASSERT_NE(e, nullptr);
    auto out = e->Outline(r.image, r.box);
    ASSERT_FALSE(out) << r.encoder << " " << r.decoder;
    // A run's failure carries the runtime's message after the prefix.
    if (r.want.ends_with(": ")) {
      EXPECT_THAT(out.error().text(), StartsWith(r.want));
      EXPECT_GT(out.error().text().size(), r.want.size());
    } else {
      EXPECT_EQ(out.error().text(), r.want);
    }
  }
}

TEST_F(OutlineTest, AFailedLoadIsKeptForTheEngine) {
  // The catalog names files that are not there and gives no download
  // location: the download step passes them over, the load fails.
  ocr::SetCatalog({ocrtest::catalogRow("outline", "sam/enc.onnx"), ocrtest::catalogRow("outline", "sam/dec.onnx")});
  auto e = dir_.engine();
  ASSERT_NE(e, nullptr);
  auto first = e->Outline(page(), {0, 0, 1, 1});
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().text(), StartsWith("sam: load encoder: "));
  // Files placed afterwards are not looked at again by this engine.
  dir_.link(ocr::kSAMEncoderFile, "mobile_sam_image_encoder.onnx");
  dir_.link(ocr::kSAMDecoderFile, "decoder_box.onnx");
  auto second = e->Outline(page(), {0, 0, 1, 1});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), first.error().text());
  EXPECT_FALSE(e->LoadedSets().outline);
  // A new engine loads them.
  auto fresh = dir_.engine();
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->Outline(page(), {0, 0, 1, 1}));
}

TEST_F(OutlineTest, AMissingDecoderFailsTheLoad) {
  ocr::SetCatalog(
      {ocrtest::catalogRow("outline", ocr::kSAMEncoderFile), ocrtest::catalogRow("outline", "sam/dec.onnx")});
  dir_.link(ocr::kSAMEncoderFile, "mobile_sam_image_encoder.onnx");
  auto e = dir_.engine();
  ASSERT_NE(e, nullptr);
  auto out = e->Outline(page(), {0, 0, 1, 1});
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().text(), StartsWith("sam: load decoder: "));
  EXPECT_FALSE(e->LoadedSets().outline);
}

TEST_F(OutlineTest, DownloadStepLogsMissingLocationsAndWrapsFailures) {
  ocrtest::progressRecorder progress;
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };

  // No download location: logged, skipped, no error and no progress.
  ocr::SetCatalog({ocrtest::catalogRow("outline", "sam/enc.onnx")});
  ASSERT_TRUE(ocr::EnsureSAMAssets(dir_.path(), log, progress.client(ocr::samDownloadClient())));
  EXPECT_THAT(lines, ElementsAre("sam: sam/enc.onnx missing and has no download URL in the model catalog"));
  EXPECT_TRUE(progress.steps().empty());

  // A location on this computer where nothing listens: the first failure
  // ends the step and the report.
  lines.clear();
  ocr::SetCatalog({ocrtest::catalogRow("outline", "sam/enc.onnx", "http://127.0.0.1:1/enc.onnx"),
                   ocrtest::catalogRow("outline", "sam/dec.onnx", "http://127.0.0.1:1/dec.onnx")});
  auto st = ocr::EnsureSAMAssets(dir_.path(), log, progress.client(ocr::samDownloadClient()));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("sam asset sam/enc.onnx: "));
  EXPECT_THAT(lines, ElementsAre("sam: downloading sam/enc.onnx\u2026"));
  EXPECT_THAT(progress.steps(), ElementsAre(std::make_tuple(0, 2, "sam/enc.onnx"), std::make_tuple(2, 2, "")));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "sam/enc.onnx.part"));
}

// An engine's own load of the outline models reports its download where its
// configuration says.
TEST_F(OutlineTest, AnEnginesLoadReportsItsDownloadToItsConfiguredReports) {
  ocrtest::progressRecorder progress;
  ocr::SetCatalog({ocrtest::catalogRow("outline", "sam/enc.onnx", "http://127.0.0.1:1/enc.onnx"),
                   ocrtest::catalogRow("outline", "sam/dec.onnx", "http://127.0.0.1:1/dec.onnx")});
  auto e = dir_.engine(progress.reports());
  ASSERT_NE(e, nullptr);
  auto out = e->Outline(page(), {0, 0, 1, 1});
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().text(), testing::HasSubstr("sam asset sam/enc.onnx: "));
  EXPECT_THAT(progress.steps(), ElementsAre(std::make_tuple(0, 2, "sam/enc.onnx"), std::make_tuple(2, 2, "")));
}

}  // namespace

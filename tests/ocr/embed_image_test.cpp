// The image embedding: the task's asset list, presence test and download
// step, the graph file, the scaled size and crop, the planes given to the
// model, and embeddings from a synthetic model that returns the first 4096
// values it is given (the red plane's first 16 rows), with its failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "ocr/embed_image.h"
#include "png_writer.h"
#include "task_fixture.h"

namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Built-in file names of the graph and its weights, used when the catalog has no embed rows.
constexpr const char* kGraph = "dinov3_vit7b16.onnx";
constexpr const char* kWeights = "dinov3_vit7b16.onnx.data";
// One 256x256 plane; the model input holds three planes: red, then green, then blue.
constexpr std::size_t kPlane = 256 * 256;

// Expected model input for one byte: the byte scaled to 0..1, minus the channel's mean, divided by
// its deviation. For example, 255 on red gives (1 − 0.485) / 0.229 ≈ 2.249.
float normalized(int byte, int channel) {
  const float mean[] = {0.485f, 0.456f, 0.406f};
  const float sd[] = {0.229f, 0.224f, 0.225f};
  return (static_cast<float>(byte) / 255.0f - mean[channel]) / sd[channel];
}

// Every pixel gets the same four RGBA bytes; at(x, y) points to the pixel's first byte.
ocr::RGBAImage solid(int w, int h, std::array<std::uint8_t, 4> px) {
  ocr::RGBAImage img = ocr::RGBAImage::make(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) std::copy(px.begin(), px.end(), img.at(x, y));
  }
  return img;
}

class EmbedImageTest : public ::testing::Test {
 protected:
  // The catalog is global state, so it is cleared after each test to keep rows from reaching the
  // next one.
  void TearDown() override { ocr::SetCatalog({}); }
  // Links both the graph and the weights from one variant folder. The embed_1024 variant is used
  // for the wrong-width case.
  void linkModel(const ocrtest::taskModelsDir& dir, const std::string& variant = "embed") {
    dir.link(kGraph, variant + "/" + kGraph);
    dir.link(kWeights, variant + "/" + kWeights);
  }
  ocrtest::taskModelsDir dir_;
};

TEST(EmbedImageAssets, BuiltInListHasNoLocationsAndTheGraphIsTheFirstNonDataFile) {
  EXPECT_THAT(ocr::embedAssets(), ElementsAre(ocr::assetSpec{kGraph, "", ""}, ocr::assetSpec{kWeights, "", ""}));
  EXPECT_EQ(ocr::embedDownloadClient().timeout, std::chrono::hours(1));
  struct row {
    std::vector<std::string> files;
    std::string want;
  };
  // With no catalog, the built-in name is used. Rows listing the weights first yield the first
  // file that is not .onnx.data. A list holding only a .data file falls back to the built-in name.
  const row rows[] = {
      {{}, kGraph},
      {{"d/w.onnx.data", "d/g.onnx"}, "d/g.onnx"},
      {{"d/w.data"}, kGraph},
  };
  for (const auto& r : rows) {
    std::vector<ocr::CatalogEntry> cat;
    for (const auto& f : r.files) cat.push_back(ocrtest::catalogRow("embed", f));
    ocr::SetCatalog(cat);
    EXPECT_EQ(ocr::embedSessionFile(), r.want);
  }
  ocr::SetCatalog({});
}

TEST(EmbedImagePreprocess, ShorterSideTo256ThenCentreCrop) {
  struct row {
    std::int64_t w, h;
    ocr::embedFrame want;
  };
  // 300x200: the shorter side 200 becomes 256, the longer side becomes 300·256/200 = 384, and the
  // crop starts at (384−256)/2 = 64. 257x256 keeps 257, with a crop offset of 0. 303x200 gives
  // 388, and (388−256)/2 = 66.
  const row rows[] = {
      {300, 200, {384, 256, 64, 0}},  {257, 256, {257, 256, 0, 0}},
      {200, 400, {256, 512, 0, 128}}, {256, 256, {256, 256, 0, 0}},
      {1, 1, {256, 256, 0, 0}},       {301, 3, {25685, 256, 12714, 0}},  // (301*256 + 1) / 3
      // The longer side is rounded to the nearest whole pixel, not cut:
      // 303*256 / 200 is 387.84.
      {303, 200, {388, 256, 66, 0}},  {200, 303, {256, 388, 0, 66}},
  };
  for (const auto& r : rows) EXPECT_EQ(ocr::embedFrameFor(r.w, r.h), r.want) << r.w << "x" << r.h;
}

TEST(EmbedImagePreprocess, PlanesAreNormalisedColours) {
  // A 300x200 image still yields exactly three 256x256 planes, each holding its channel's
  // normalised value.
  auto v = ocr::embedPreprocess(solid(300, 200, {255, 0, 128, 255}));
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->size(), 3 * kPlane);
  EXPECT_THAT(std::vector<float>(v->begin(), v->begin() + kPlane), Each(normalized(255, 0)));
  EXPECT_THAT(std::vector<float>(v->begin() + kPlane, v->begin() + 2 * kPlane), Each(normalized(0, 1)));
  EXPECT_THAT(std::vector<float>(v->begin() + 2 * kPlane, v->end()), Each(normalized(128, 2)));
  // Transparent reads as black.
  auto clear = ocr::embedPreprocess(solid(20, 30, {0, 0, 0, 0}));
  ASSERT_TRUE(clear);
  EXPECT_THAT(std::vector<float>(clear->begin(), clear->begin() + kPlane), Each(normalized(0, 0)));
}

TEST(EmbedImagePreprocess, TheCropDropsTheLastColumnOf257) {
  // At a width of 257 the crop offset is (257−256)/2 = 0, so column 256 is dropped and index 255
  // of the red plane is black. At 256, the red column is kept at index 255.
  for (int w : {256, 257}) {
    auto img = solid(w, 256, {0, 0, 0, 255});
    for (int y = 0; y < 256; ++y) *img.at(w - 1, y) = 255;  // last column red
    auto v = ocr::embedPreprocess(img);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ((*v)[255], normalized(w == 256 ? 255 : 0, 0)) << w;
    EXPECT_EQ((*v)[254], normalized(0, 0)) << w;
  }
}

TEST(EmbedImagePreprocess, EmptyAndOverlyElongatedImagesFail) {
  struct row {
    int w, h;
    std::string want;
  };
  // A zero side fails before the ratio is checked. 65:1 and 1:64.5 both exceed the limit, while
  // exactly 64:1 passes.
  const row rows[] = {
      {0, 5, "embed: image of 0x5 has no pixels"},
      {65, 1, "embed: image of 65x1 is more elongated than 64:1"},
      {2, 129, "embed: image of 2x129 is more elongated than 64:1"},
  };
  for (const auto& r : rows) {
    auto v = ocr::embedPreprocess(solid(r.w, r.h, {1, 2, 3, 255}));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), r.want);
  }
  EXPECT_TRUE(ocr::embedPreprocess(solid(64, 1, {1, 2, 3, 255})));
}

TEST_F(EmbedImageTest, PresenceNeedsGraphAndWeights) {
  EXPECT_FALSE(ocr::EmbedAssetsPresent(dir_.path()));
  // The graph alone is not enough; the weights file must also be present.
  dir_.link(kGraph, std::string("embed/") + kGraph);
  EXPECT_FALSE(ocr::EmbedAssetsPresent(dir_.path()));
  dir_.link(kWeights, std::string("embed/") + kWeights);
  EXPECT_TRUE(ocr::EmbedAssetsPresent(dir_.path()));
}

TEST_F(EmbedImageTest, EmbeddingIsWhatTheModelReturns) {
  linkModel(dir_);
  auto e = dir_.engine();
  ASSERT_NE(e, nullptr);
  // The model is not loaded until the first embedding is asked for.
  EXPECT_FALSE(e->LoadedSets().embed);
  // Red grows with x; the model returns the red plane's first 16 rows.
  ocr::RGBAImage img = solid(256, 256, {0, 0, 0, 255});
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) *img.at(x, y) = static_cast<std::uint8_t>(x);
  }
  auto v = e->EmbedImage(ocrtest::encodePng(img));
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->size(), 4096u);
  // The returned 4096 values are the red plane's rows 0 to 15, and each row runs over x = 0..255,
  // so value j is normalized(j % 256, red).
  for (std::size_t j = 0; j < v->size(); ++j) ASSERT_EQ((*v)[j], normalized(static_cast<int>(j % 256), 0)) << j;
  EXPECT_TRUE(e->LoadedSets().embed);
  // A non-image is rejected after the model has loaded, with the decoder's format error.
  auto bad = e->EmbedImage("GIF89a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "image: unknown format");
}

TEST_F(EmbedImageTest, AnOutputOfAnotherWidthFails) {
  linkModel(dir_, "embed_1024");
  auto e = dir_.engine();
  ASSERT_NE(e, nullptr);
  auto v = e->EmbedImage(ocrtest::encodePng(solid(8, 8, {1, 2, 3, 255})));
  ASSERT_FALSE(v);
  // An output width of 1024 is rejected against the expected 4096.
  EXPECT_EQ(v.error().text(), "embed: got 1024 dims, want 4096");
}

TEST_F(EmbedImageTest, WithoutFilesOrCatalogTheLoadFailsAndTheFailureIsKept) {
  auto e = dir_.engine();
  ASSERT_NE(e, nullptr);
  const std::string want = std::string("embed model ") + kGraph + " not installed in " + dir_.str() +
                           " (no download URL set in the model catalog)";
  auto first = e->EmbedImage("not an image");  // the model is loaded before the image is read
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), want);
  linkModel(dir_);
  auto second = e->EmbedImage(ocrtest::encodePng(solid(8, 8, {1, 2, 3, 255})));
  ASSERT_FALSE(second);
  // The first load failure is kept: linking the files afterwards does not lead to a retry, and the
  // same error comes back.
  EXPECT_EQ(second.error().text(), want);
  EXPECT_FALSE(e->LoadedSets().embed);
}

TEST_F(EmbedImageTest, TheCatalogsGraphIsOpenedWhenTheWeightsComeFirst) {
  ocr::SetCatalog(
      {ocrtest::catalogRow("embed", std::string("d/") + kWeights), ocrtest::catalogRow("embed", "d/g.onnx")});
  dir_.link(std::string("d/") + kWeights, std::string("embed/") + kWeights);
  dir_.link("d/g.onnx", std::string("embed/") + kGraph);
  auto e = dir_.engine();
  ASSERT_NE(e, nullptr);
  // The catalog's graph d/g.onnx is opened even though the weights are listed first. Because the
  // 8x8 image is all red 255, every returned value is normalized(255, red).
  auto v = e->EmbedImage(ocrtest::encodePng(solid(8, 8, {255, 2, 3, 255})));
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_THAT(*v, Each(normalized(255, 0)));
}

TEST_F(EmbedImageTest, DownloadStepReportsAndWrapsFailures) {
  ocrtest::progressRecorder progress;
  std::vector<std::string> lines;
  // Both URLs point to port 1 on loopback, and the test expects the first download to fail.
  ocr::SetCatalog({ocrtest::catalogRow("embed", "d/g.onnx", "http://127.0.0.1:1/g.onnx"),
                   ocrtest::catalogRow("embed", "d/g.onnx.data", "http://127.0.0.1:1/g.onnx.data")});
  auto st = ocr::EnsureEmbedAssets(
      dir_.path(), [&](std::string_view l) { lines.emplace_back(l); }, progress.client(ocr::embedDownloadClient()));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("embed asset d/g.onnx: "));
  EXPECT_THAT(lines, ElementsAre("embed: checking model assets in " + dir_.str()));
  // Progress records a start for the first of two files, then a final step of 2 of 2 with no file
  // name.
  EXPECT_THAT(progress.steps(), ElementsAre(std::make_tuple(0, 2, "d/g.onnx"), std::make_tuple(2, 2, "")));
}

}  // namespace

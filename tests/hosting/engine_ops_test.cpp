// The engine operations a device engine offers the work runner: each one
// reaches the real engine (synthetic task models), none answers "not built".
#include "hosting/engine_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modelfiles/catalog.h"
#include "ocr/outline.h"
#include "ocr/png_writer.h"
#include "ocr/task_fixture.h"

namespace {

// A 64 x 48 white page.
std::string page() {
  ocr::RGBAImage img = ocr::RGBAImage::make(64, 48);
  std::fill(img.pix.begin(), img.pix.end(), 255);
  return ocrtest::encodePng(img);
}

class EngineOpsTest : public ::testing::Test {
 protected:
  void TearDown() override { ocr::SetCatalog({}); }
  std::unique_ptr<hosting::engineOps> ops() {
    auto e = dir_.engine();
    if (!e) return nullptr;
    return hosting::wrapEngine(std::move(e));
  }
  ocrtest::taskModelsDir dir_;
};

TEST_F(EngineOpsTest, OutlineAndTextEmbeddingRunOnTheEngine) {
  dir_.link(ocr::kSAMEncoderFile, "mobile_sam_image_encoder.onnx");
  dir_.link(ocr::kSAMDecoderFile, "decoder_box.onnx");
  dir_.link("qwen3-embedding-0.6b/model.onnx", "embed_text/qwen3-embedding-0.6b/model.onnx");
  dir_.link("qwen3-embedding-0.6b/model.onnx_data", "embed_text/qwen3-embedding-0.6b/model.onnx_data");
  auto o = ops();
  ASSERT_NE(o, nullptr);

  // Pixels 10..49 across and 20..39 down: the decoder's mask is the box.
  auto poly = o->Outline(page(), {10.0 / 64, 20.0 / 48, 40.0 / 64, 20.0 / 48});
  ASSERT_TRUE(poly) << poly.error().text();
  const std::vector<hosting::polygonPoint> want = {
      {10.0 / 64, 20.0 / 48}, {49.0 / 64, 20.0 / 48}, {49.0 / 64, 39.0 / 48}, {10.0 / 64, 39.0 / 48}};
  EXPECT_EQ(*poly, want);
  EXPECT_TRUE(o->LoadedSets().outline);

  // Last token 9 at position 2: 0.6 at column 9, 0.8 at column 1021.
  auto v = o->EmbedText({5, 7, 9});
  ASSERT_TRUE(v) << v.error().text();
  std::vector<float> wantVec(1024, 0.0f);
  wantVec[9] = 0.6f;
  wantVec[1021] = 0.8f;
  EXPECT_EQ(*v, wantVec);
}

TEST_F(EngineOpsTest, MissingFilesAnswerTheEnginesLoadError) {
  // Every task's files are named by the catalog without a download
  // location and are absent: each operation fails with its load error.
  ocr::SetCatalog({ocrtest::catalogRow("outline", "sam/enc.onnx"), ocrtest::catalogRow("outline", "sam/dec.onnx"),
                   ocrtest::catalogRow("embed_text", "text/model.onnx"),
                   ocrtest::catalogRow("embed", "img/model.onnx")});
  auto o = ops();
  ASSERT_NE(o, nullptr);
  auto poly = o->Outline(page(), {0, 0, 1, 1});
  ASSERT_FALSE(poly);
  EXPECT_EQ(poly.error().text().rfind("sam: load encoder: ", 0), 0u) << poly.error().text();
  for (auto r : {o->EmbedText({1, 2}), o->EmbedImage(page())}) {
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(hosting::errEngineOpMissing)) << r.error().text();
    EXPECT_EQ(r.error().text().find("not built"), std::string::npos) << r.error().text();
  }
}

}  // namespace

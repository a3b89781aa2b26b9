// The Linux and the Windows build read a page alike. The lines page OCR
// gives for p2_weak.jpg (a 4:2:0 JPEG, where the builds' decoders differ by
// up to 3 levels) are stored as the Linux build read them
// (tests/fixtures/pages/p2_weak.lines.json); every build must give the same
// lines, texts, kinds and blocks, with each box edge within kBoxPixels of the
// stored one and each confidence within kConfidence. bench/decode_compare.cpp
// measured the two decoders' pixels read by the same build: equal lines,
// boxes 0 px apart, confidences at most 0.0031 apart.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "ocr/page_fixture.h"
#include "ocr/page_ocr.h"

namespace ocrtest {
namespace {

constexpr double kBoxPixels = 1.0;
constexpr double kConfidence = 0.01;

struct storedLine {
  std::string text;
  std::array<double, 4> box{};
  double conf = 0;
  int block = 0;
  std::string kind;
};

std::vector<storedLine> readStoredLines(const std::filesystem::path& file) {
  std::vector<storedLine> lines;
  auto text = corvel::readFile(file);
  if (!text) {
    ADD_FAILURE() << text.error().text();
    return lines;
  }
  auto doc = corvel::json::parse(*text);
  if (!doc) {
    ADD_FAILURE() << doc.error().text();
    return lines;
  }
  try {
    for (const auto& l : *doc) {
      storedLine s;
      s.text = l["text"].get<std::string>();
      for (std::size_t k = 0; k < 4; ++k) s.box[k] = l["box"][k].get<double>();
      s.conf = l["conf"].get<double>();
      s.block = l["block"].get<int>();
      s.kind = l["kind"].get<std::string>();
      lines.push_back(std::move(s));
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << file.string() << ": " << e.what();
  }
  return lines;
}

TEST(PageAcrossBuilds, TheJpegPageReadsAsTheLinuxBuildReadIt) {
  const testPage page = loadPage("p2_weak");
  ASSERT_FALSE(page.bytes.empty());
  testsupport::TempDir dir;
  auto engine = pageEngine(dir, "p2_weak");
  ASSERT_NE(engine, nullptr);

  // The page is read three times; the fastest is reported, not checked.
  std::vector<models::OCRRegion> lines;
  double bestMs = 0;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto out = ocr::OCR(*engine, page.bytes, false);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(out.has_value()) << out.error().text();
    if (run == 0 || ms < bestMs) bestMs = ms;
    if (run > 0) {
      EXPECT_EQ(*out, lines) << "a second read of the same page differs";
    }
    lines = std::move(*out);
  }
  std::printf("page p2_weak read in %.1f ms (best of 3)\n", bestMs);
  RecordProperty("page_ms", std::to_string(bestMs));

  const auto want = readStoredLines(kTestPages / "p2_weak.lines.json");
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].text);
    const auto& got = lines[i];
    EXPECT_EQ(got.Text, want[i].text);
    EXPECT_EQ(got.Kind, want[i].kind);
    EXPECT_EQ(got.Block, want[i].block);
    EXPECT_NEAR(got.Conf, want[i].conf, kConfidence);
    for (std::size_t k = 0; k < 4; ++k) {
      const double side = static_cast<double>(k % 2 == 0 ? page.width : page.height);
      EXPECT_NEAR(got.Box[k] * side, want[i].box[k] * side, kBoxPixels) << "box value " << k;
    }
  }
}

TEST(PageAcrossBuilds, AModelsFolderNamedOutsideTheCodePageIsRead) {
  // Windows would turn this name into question marks were it read in the
  // ANSI code page anywhere on the way to the model files.
  const testPage page = loadPage("p4_lone");
  ASSERT_FALSE(page.bytes.empty());
  testsupport::TempDir dir;
  const std::filesystem::path models = dir.path() / std::filesystem::path(u8"модели-模型");
  ASSERT_TRUE(std::filesystem::create_directories(models));
  placeModel(kPageDetectors / "p4_lone.detector.onnx", models / "detector.onnx");
  linkRealModels(models);
  if (testRuntime() == nullptr) return;
  auto engine = engineOver(corvel::utf8Path(models));
  ASSERT_NE(engine, nullptr);
  auto out = ocr::OCR(*engine, page.bytes, false);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->size(), page.lines.size());
}

}  // namespace
}  // namespace ocrtest

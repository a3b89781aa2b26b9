// The pixels decodeImage gives for the test pages are the same in every
// build: Linux decodes with libpng and libjpeg-turbo, the Windows build with
// stb_image. PNGs decode exactly alike; a JPEG's colour bytes may differ by
// the decoders' rounding (measured by bench/decode_compare.cpp: at most 3
// levels, a mean of at most 0.071 levels over the pages and their re-encodings
// at other qualities and subsamplings). Each JPEG is held against the
// libjpeg-turbo decode stored beside it as a PNG (NAME.decoded.png).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ocr/image.h"
#include "platform/digest.h"
#include "support/temp_dir.h"

namespace ocr {
namespace {

namespace fs = std::filesystem;

// What any two decoders of a JPEG may differ by, per colour byte and on
// average over the page.
constexpr int kMaxLevels = 3;
constexpr double kMaxMeanLevels = 0.1;

const fs::path kPages = CORVEL_TEST_PAGES;
const fs::path kImages = fs::path(CORVEL_TEST_FIXTURES) / "images";

RGBAImage decodeFile(const fs::path& path) {
  const std::string data = testsupport::readAll(path);
  EXPECT_FALSE(data.empty()) << "missing fixture " << path.string();
  auto img = decodeImage(data);
  EXPECT_TRUE(img.has_value()) << path.string() << ": " << (img ? "" : img.error().text());
  return img ? std::move(*img) : RGBAImage{};
}

std::string pixelDigest(const RGBAImage& img) {
  platform::sha256Hasher sha;
  for (int y = 0; y < img.height; ++y) {
    sha.update(std::string_view(reinterpret_cast<const char*>(img.at(0, y)), static_cast<std::size_t>(img.width) * 4));
  }
  return sha.hex();
}

TEST(PageDecode, PngPagesDecodeToTheSamePixelsInEveryBuild) {
  struct Case {
    fs::path file;
    int width, height;
    const char* sha256;  // of the RGBA rows, as the Linux build decodes them
  };
  const std::vector<Case> cases = {
      {kPages / "p1_panels.png", 800, 1200, "e8e119c1545ce38249d96832d16a2b0249e81bd02e335640c5b4f35de3383352"},
      {kPages / "p3_turned.png", 800, 1200, "e0f3c448f8b4a7c4537b640162450a4ffbf0249fca5e2d53388537f92b44adbd"},
      {kPages / "p4_lone.png", 600, 800, "77c66d1bfcb2563bcec64d575ccbd65007a1ac0bf1d0adeac7b438412a9ca876"},
      {kImages / "rgba16.png", 2, 1, "06ef1a6613cf3829d1bccf78ef2c28b754f0ff515356fb0ba9e8abe01ffd6bfd"},
      {kImages / "palette_trns.png", 4, 1, "39a067939284efbdfd0b9b6a8fab704825782a2b018ff1cad7eece4f9296f09b"},
      {kImages / "grey_alpha8.png", 3, 1, "e987fe4cf61eeeeb2c925bbb337689ce4e1938068e1e61910eaa353707a369f3"},
      {kImages / "interlaced.png", 9, 9, "9257315ee707d03b7acff948a54d17df5f9317bc944cdba03b93f2fb8076883c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    const RGBAImage img = decodeFile(c.file);
    ASSERT_EQ(img.width, c.width);
    ASSERT_EQ(img.height, c.height);
    EXPECT_EQ(pixelDigest(img), c.sha256);
  }
}

TEST(PageDecode, JpegPagesDecodeWithinTheStatedToleranceOfLibjpeg) {
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {kPages / "p2_weak.jpg", kPages / "p2_weak.decoded.png"},  // a 4:2:0 page
      {kImages / "progressive.jpg", kImages / "progressive.decoded.png"},
      {kImages / "baseline.jpg", kImages / "baseline.decoded.png"},
  };
  for (const auto& [jpeg, reference] : cases) {
    SCOPED_TRACE(jpeg.string());
    const RGBAImage got = decodeFile(jpeg);
    const RGBAImage want = decodeFile(reference);
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    ASSERT_GT(got.width, 0);
    int worst = 0;
    double sum = 0;
    for (int y = 0; y < got.height; ++y) {
      for (int x = 0; x < got.width; ++x) {
        const std::uint8_t* a = got.at(x, y);
        const std::uint8_t* b = want.at(x, y);
        for (int ch = 0; ch < 3; ++ch) {
          const int d = std::abs(int{a[ch]} - int{b[ch]});
          worst = std::max(worst, d);
          sum += d;
        }
        ASSERT_EQ(a[3], 255);
      }
    }
    const double mean = sum / (3.0 * got.width * got.height);
    EXPECT_LE(worst, kMaxLevels);
    EXPECT_LE(mean, kMaxMeanLevels);
    RecordProperty("max_levels_" + jpeg.stem().string(), worst);
  }
}

}  // namespace
}  // namespace ocr

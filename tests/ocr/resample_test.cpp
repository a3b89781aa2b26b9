// Kernel scaling. Golden values are worked out by hand from the kernel
// formulas in the comments; none comes from running the scaler.
#include "ocr/resample.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace ocr {
namespace {

// An opaque grey image of one row (horizontal) or one column (vertical).
RGBAImage greyLine(const std::vector<std::uint8_t>& values, bool vertical) {
  const int n = static_cast<int>(values.size());
  RGBAImage img = vertical ? RGBAImage::make(1, n) : RGBAImage::make(n, 1);
  for (int i = 0; i < n; ++i) {
    std::uint8_t* p = vertical ? img.at(0, i) : img.at(i, 0);
    p[0] = p[1] = p[2] = values[static_cast<std::size_t>(i)];
    p[3] = 255;
  }
  return img;
}

std::vector<std::uint8_t> redOfLine(const RGBAImage& img) {
  std::vector<std::uint8_t> out;
  const bool vertical = img.width == 1 && img.height > 1;
  const int n = vertical ? img.height : img.width;
  for (int i = 0; i < n; ++i) {
    const std::uint8_t* p = vertical ? img.at(0, i) : img.at(i, 0);
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(p[1], p[2]);
    EXPECT_EQ(p[3], 255) << "opaque input stays opaque";
    out.push_back(p[0]);
  }
  return out;
}

// A random image of valid premultiplied pixels (colour <= alpha).
RGBAImage randomImage(int w, int h, std::uint32_t seed, bool opaque = false) {
  std::mt19937 rng(seed);
  RGBAImage img = RGBAImage::make(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.at(x, y);
      const int a = opaque ? 255 : static_cast<int>(rng() % 256);
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(rng() % (a + 1));
      p[3] = static_cast<std::uint8_t>(a);
    }
  }
  return img;
}

struct LineGolden {
  const char* name;
  ResampleKernel kernel;
  std::vector<std::uint8_t> in;
  int out;
  std::vector<std::uint8_t> want;
};

TEST(ResizeRGBA, OneAxisGoldens) {
  const std::vector<LineGolden> cases = {
      // Triangle, 2 -> 4: scale 0.5, half-width 1, centres c = (d + 0.5) / 2 - 0.5
      // = -0.25, 0.25, 0.75, 1.25; weight 1 - |c - i| for |c - i| < 1.
      //   d0: i0 w.75 only -> 0
      //   d1: i0 w.75, i1 w.25 -> 65535 * .25 = 16383.75 -> 16384 -> 16384 >> 8 = 64
      //   d2: i0 w.25, i1 w.75 -> 65535 * .75 = 49151.25 -> 49151 -> 191
      //   d3: i1 w.75 only (|1.25 - 0| >= 1 is cut) -> 65535 -> 255
      {"triangle 2->4", ResampleKernel::triangle, {0, 255}, 4, {0, 64, 191, 255}},
      // Catmull-Rom, 4 -> 8: scale 0.5, half-width 2, c = -0.25, 0.25, ..., 3.25.
      // K(t) = (1.5t - 2.5)t^2 + 1 (t < 1), ((-0.5t + 2.5)t - 4)t + 2 (1 <= t < 2):
      // K(.25) = .8671875, K(.75) = .2265625, K(1.25) = -.0703125, K(1.75) = -.0234375.
      // Weights over i = 0..3 (cut at the edges, then divided by their total T);
      // the source is 0, 0, 65535, 65535 in 16 bits:
      //   d0 c=-.25: i0 .8671875, i1 -.0703125                        -> 0
      //   d1 c=.25:  i0 .8671875, i1 .2265625, i2 -.0234375, T 1.0703125
      //              -> 65535 * -.0234375 / T < 0 -> 0
      //   d2 c=.75:  i0 .2265625, i1 .8671875, i2 -.0703125, T 1.0234375 -> < 0 -> 0
      //   d3 c=1.25: i0 -.0703125, i1 .8671875, i2 .2265625, i3 -.0234375, T 1
      //              -> 65535 * .203125 = 13311.797 -> 13312 -> 52
      //   d4 c=1.75: i0 -.0234375, i1 .2265625, i2 .8671875, i3 -.0703125, T 1
      //              -> 65535 * .796875 = 52223.203 -> 52223 -> 203
      //   d5 c=2.25: i1 -.0703125, i2 .8671875, i3 .2265625 -> 65535 * 1.09375 / 1.0234375
      //              is above 65535: capped at alpha (65535) -> 255
      //   d6, d7: likewise above 65535 -> 255
      {"catmull-rom 4->8", ResampleKernel::catmullRom, {0, 0, 255, 255}, 8, {0, 0, 0, 52, 203, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    for (bool vertical : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (vertical ? " vertical" : " horizontal"));
      const RGBAImage src = greyLine(c.in, vertical);
      const RGBAImage out = vertical ? resizeRGBA(src, src.bounds(), 1, c.out, c.kernel)
                                     : resizeRGBA(src, src.bounds(), c.out, 1, c.kernel);
      EXPECT_EQ(redOfLine(out), c.want);
    }
  }
}

TEST(ResizeRGBA, BothPassesCombine) {
  // Triangle 2x2 -> 4x4 of grey [0 255; 255 255]. Per axis the weights of
  // destination 0..3 on source 0,1 are (1,0), (.75,.25), (.25,.75), (0,1).
  //   (1,1): 65535 * (1 - .75 * .75) = 28671.5625 -> 28672 -> 112
  //   (2,1): 65535 * (1 - .25 * .75) = 53247.1875 -> 53247 -> 207
  //   (1,0): 65535 * (1 - .75)       = 16383.75   -> 16384 -> 64
  RGBAImage src = RGBAImage::make(2, 2);
  const std::uint8_t v[4] = {0, 255, 255, 255};
  for (int i = 0; i < 4; ++i) {
    std::uint8_t* p = src.at(i % 2, i / 2);
    p[0] = p[1] = p[2] = v[i];
    p[3] = 255;
  }
  const RGBAImage out = resizeRGBA(src, src.bounds(), 4, 4);
  ASSERT_EQ(out.width, 4);
  ASSERT_EQ(out.height, 4);
  EXPECT_EQ(out.at(0, 0)[0], 0);
  EXPECT_EQ(out.at(1, 1)[0], 112);
  EXPECT_EQ(out.at(2, 1)[0], 207);
  EXPECT_EQ(out.at(1, 2)[0], 207);
  EXPECT_EQ(out.at(1, 0)[0], 64);
  EXPECT_EQ(out.at(3, 3)[0], 255);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(out.at(x, y)[3], 255);
  }
}

TEST(ResizeRGBA, OneToOneReturnsTheSourceBytes) {
  const RGBAImage src = randomImage(4, 4, 7);
  for (auto k : {ResampleKernel::triangle, ResampleKernel::catmullRom}) {
    EXPECT_EQ(resizeRGBA(src, src.bounds(), 4, 4, k).pix, src.pix);
    // A sub-rectangle at 1:1 is a plain crop.
    const RGBAImage crop = resizeRGBA(src, rect(1, 2, 4, 4), 3, 2, k);
    ASSERT_EQ(crop.width, 3);
    ASSERT_EQ(crop.height, 2);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(std::vector<std::uint8_t>(crop.at(x, y), crop.at(x, y) + 4),
                  std::vector<std::uint8_t>(src.at(x + 1, y + 2), src.at(x + 1, y + 2) + 4));
      }
    }
  }
}

TEST(ResizeRGBA, ShrinkingWidensTheKernelOverEverySourceColumn) {
  // 1000 -> 10: scale 100, half-width 100, centres 49.5, 149.5, ...
  // Alternating black and white columns average to about half grey; a
  // two-tap filter would give 0, 255 or an alias pattern instead.
  std::vector<std::uint8_t> stripes(1000);
  for (std::size_t i = 0; i < stripes.size(); ++i) stripes[i] = (i % 2) ? 255 : 0;
  for (auto k : {ResampleKernel::triangle, ResampleKernel::catmullRom}) {
    const RGBAImage src = greyLine(stripes, false);
    for (std::uint8_t v : redOfLine(resizeRGBA(src, src.bounds(), 10, 1, k))) {
      EXPECT_GE(v, 124);
      EXPECT_LE(v, 131);
    }
  }
  // One white column at 120 reaches destination 0 (|49.5 - 120| / 100 = .705
  // < 1) and 1 (.295), but not 2 (|249.5 - 120| / 100 >= 1).
  std::vector<std::uint8_t> one(1000, 0);
  one[120] = 255;
  const RGBAImage src = greyLine(one, false);
  const auto out = redOfLine(resizeRGBA(src, src.bounds(), 10, 1));
  EXPECT_EQ(out[0], 0);  // 65535 * .295 / ~100 is below 256
  EXPECT_GT(out[1], 0);  // 65535 * .705 / ~100 = ~462 -> 1
  EXPECT_EQ(out[2], 0);
}

TEST(ResizeRGBA, ColourNeverExceedsAlpha) {
  // Red at half alpha between black at half alpha: Catmull-Rom overshoots
  // the colour (to about 36751 of 32896 in 16 bits) while alpha stays flat.
  RGBAImage edge = RGBAImage::make(6, 1);
  for (int x = 0; x < 6; ++x) {
    std::uint8_t* p = edge.at(x, 0);
    p[0] = (x == 2 || x == 3) ? 128 : 0;
    p[3] = 128;
  }
  std::vector<RGBAImage> sources = {edge, randomImage(7, 5, 1), randomImage(13, 11, 2)};
  for (const auto& src : sources) {
    for (auto k : {ResampleKernel::triangle, ResampleKernel::catmullRom}) {
      for (auto [w, h] : std::vector<std::pair<int, int>>{{24, 1}, {3, 2}, {29, 17}, {5, 31}}) {
        const RGBAImage out = resizeRGBA(src, src.bounds(), w, h, k);
        for (int y = 0; y < out.height; ++y) {
          for (int x = 0; x < out.width; ++x) {
            const std::uint8_t* p = out.at(x, y);
            for (int c = 0; c < 3; ++c) ASSERT_LE(p[c], p[3]) << w << "x" << h << " at " << x << "," << y;
          }
        }
      }
    }
  }
  // The edge itself: alpha stays 128 everywhere and the peak is capped there.
  const RGBAImage out = resizeRGBA(edge, edge.bounds(), 24, 1, ResampleKernel::catmullRom);
  std::uint8_t peak = 0;
  for (int x = 0; x < 24; ++x) {
    EXPECT_EQ(out.at(x, 0)[3], 128);
    peak = std::max(peak, out.at(x, 0)[0]);
  }
  EXPECT_EQ(peak, 128);
}

TEST(ResizeRGBA, OpaqueImagesStayOpaque) {
  const RGBAImage src = randomImage(37, 23, 3, true);
  for (auto k : {ResampleKernel::triangle, ResampleKernel::catmullRom}) {
    for (auto [w, h] : std::vector<std::pair<int, int>>{{640, 640}, {7, 3}, {192, 48}, {37, 5}}) {
      const RGBAImage out = resizeRGBA(src, rect(2, 1, 30, 20), w, h, k);
      for (std::size_t i = 3; i < out.pix.size(); i += 4) ASSERT_EQ(out.pix[i], 255) << w << "x" << h;
    }
  }
}

TEST(ResizeRGBA, RectanglesAreClippedToTheImage) {
  const RGBAImage src = randomImage(10, 8, 4);
  // Reaching past every edge scales only the part inside the image.
  EXPECT_EQ(resizeRGBA(src, rect(-5, -3, 20, 30), 6, 4).pix, resizeRGBA(src, src.bounds(), 6, 4).pix);
  EXPECT_EQ(resizeRGBA(src, rect(4, -10, 30, 5), 3, 3).pix, resizeRGBA(src, rect(4, 0, 10, 5), 3, 3).pix);

  // Nothing of the image inside the rectangle: transparent black of the
  // requested size.
  for (const Rect& r : {rect(10, 0, 20, 8), rect(-4, -4, 0, 0), rect(5, 5, 2, 7), rect(3, 3, 3, 6)}) {
    const RGBAImage out = resizeRGBA(src, r, 4, 3);
    EXPECT_EQ(out.width, 4);
    EXPECT_EQ(out.height, 3);
    EXPECT_EQ(out.pix, std::vector<std::uint8_t>(48, 0));
  }
  // No result pixels at all.
  for (auto [w, h] : std::vector<std::pair<int, int>>{{0, 5}, {5, 0}, {-3, 4}, {-1, -1}}) {
    const RGBAImage out = resizeRGBA(src, src.bounds(), w, h);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(out.pix.empty());
  }
  // An empty source image.
  EXPECT_EQ(resizeRGBA(RGBAImage::make(0, 0), rect(0, 0, 5, 5), 2, 2).pix, std::vector<std::uint8_t>(16, 0));
}

TEST(ResizeRGBA, ReadsThroughARowStrideWiderThanThePixels) {
  const RGBAImage tight = randomImage(5, 4, 5);
  RGBAImage padded;
  padded.width = 5;
  padded.height = 4;
  padded.stride = 5 * 4 + 8;
  padded.pix.assign(padded.stride * 4, 0xEE);
  for (int y = 0; y < 4; ++y) std::copy(tight.at(0, y), tight.at(0, y) + 20, padded.at(0, y));
  for (auto k : {ResampleKernel::triangle, ResampleKernel::catmullRom}) {
    EXPECT_EQ(resizeRGBA(padded, padded.bounds(), 9, 7, k).pix, resizeRGBA(tight, tight.bounds(), 9, 7, k).pix);
  }
}

// The bits of every float, so that a -0 or a value one ulp away is a
// difference.
std::vector<std::uint32_t> bitsOf(std::span<const float> values) {
  std::vector<std::uint32_t> out;
  out.reserve(values.size());
  for (float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

struct FusedCase {
  const char* name;
  RGBAImage src;
  Rect r;
  int w, h;
};

TEST(ResizeNormalizedInto, GivesTheFloatsOfScalingThenNormalising) {
  const RGBAImage opaque = randomImage(53, 41, 11, true);
  const RGBAImage clear = randomImage(29, 67, 12);
  const std::vector<FusedCase> cases = {
      {"shrink", opaque, opaque.bounds(), 17, 9},
      {"shrink one axis, enlarge the other", clear, clear.bounds(), 7, 151},
      {"enlarge", opaque, opaque.bounds(), 131, 97},
      {"one to one", clear, clear.bounds(), 29, 67},
      {"sub-rectangle, non-opaque", clear, rect(3, 5, 22, 60), 48, 48},
      {"rectangle past the edges", opaque, rect(-7, 30, 70, 80), 33, 19},
      {"one pixel", clear, rect(4, 4, 5, 5), 1, 1},
      {"nothing of the image inside", opaque, rect(60, 0, 70, 10), 5, 3},
      {"an empty source", RGBAImage::make(0, 0), rect(0, 0, 4, 4), 6, 2},
  };
  const std::vector<std::pair<std::array<float, 3>, std::array<float, 3>>> norms = {
      {{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}},
      {{0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}},
      {{0, 0, 0}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    for (auto k : {ResampleKernel::triangle, ResampleKernel::catmullRom}) {
      for (const auto& [mean, sd] : norms) {
        SCOPED_TRACE(fmt::format("{} {}x{} kernel {} mean {}", c.name, c.w, c.h, static_cast<int>(k), mean[1]));
        const std::vector<float> want = chwNormalized(resizeRGBA(c.src, c.r, c.w, c.h, k), mean, sd);
        ASSERT_EQ(want.size(), 3u * static_cast<std::size_t>(c.w * c.h));
        for (int threads : {1, 3, 8}) {
          // Every value is written: the buffer starts as NaN.
          std::vector<float> got(want.size(), std::numeric_limits<float>::quiet_NaN());
          ASSERT_TRUE(resizeNormalizedInto(c.src, c.r, c.w, c.h, mean, sd, got, k, threads));
          EXPECT_EQ(bitsOf(got), bitsOf(want)) << threads << " threads";
        }
      }
    }
  }
}

TEST(ResizeNormalizedInto, RefusesAShortBufferAndWritesNothingWithoutPixels) {
  const RGBAImage src = randomImage(9, 9, 13);
  const std::array<float, 3> mean{0.5f, 0.5f, 0.5f};
  std::vector<float> out(3 * 4 * 5 - 1, 7.0f);
  EXPECT_FALSE(resizeNormalizedInto(src, src.bounds(), 4, 5, mean, mean, out));
  EXPECT_EQ(out, std::vector<float>(out.size(), 7.0f)) << "nothing written";

  // A larger buffer (one slot of a batch) is written only at its start.
  std::vector<float> roomy(3 * 4 * 5 + 6, 7.0f);
  ASSERT_TRUE(resizeNormalizedInto(src, src.bounds(), 4, 5, mean, mean, roomy));
  EXPECT_EQ(std::vector<float>(roomy.end() - 6, roomy.end()), std::vector<float>(6, 7.0f));

  for (auto [w, h] : std::vector<std::pair<int, int>>{{0, 5}, {5, 0}, {-2, 3}}) {
    std::vector<float> none;
    EXPECT_TRUE(resizeNormalizedInto(src, src.bounds(), w, h, mean, mean, none)) << w << "x" << h;
  }
}

TEST(ResizeRGBA, ThreadsNeverChangeTheResult) {
  // Enough rows for several bands; a page-like enlargement and a shrink.
  const RGBAImage src = randomImage(61, 203, 14);
  for (auto k : {ResampleKernel::triangle, ResampleKernel::catmullRom}) {
    for (auto [w, h] : std::vector<std::pair<int, int>>{{90, 300}, {31, 77}, {61, 203}, {5, 1000}}) {
      const RGBAImage one = resizeRGBA(src, src.bounds(), w, h, k, 1);
      for (int threads : {2, 4, 7, 1000}) {
        EXPECT_EQ(resizeRGBA(src, src.bounds(), w, h, k, threads).pix, one.pix) << w << "x" << h << " " << threads;
      }
    }
  }
}

}  // namespace
}  // namespace ocr

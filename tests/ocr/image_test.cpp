// Decoding of the fixtures made by scripts/make_image_fixtures.py (the
// expected values are explained there), planar float data and rotation.
#include "ocr/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace ocr {
namespace {

std::string fixture(const std::string& name) {
  const auto dir = std::filesystem::path(CORVEL_TEST_FIXTURES) / "images";
  std::string data = testsupport::readAll(dir / name);
  EXPECT_FALSE(data.empty()) << "missing fixture " << name;
  return data;
}

struct Px {
  int x, y;
  std::uint8_t r, g, b, a;
};

std::vector<std::uint8_t> pixelAt(const RGBAImage& img, int x, int y) {
  const std::uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

struct PngCase {
  const char* file;
  int width, height;
  std::vector<Px> pixels;
};

TEST(DecodeImage, PngColourTypesArePremultipliedRGBA) {
  const std::vector<PngCase> cases = {
      // Transparent white is 0,0,0,0; half alpha halves the colour.
      {"rgba8.png",
       4,
       1,
       {{0, 0, 0, 0, 0, 0}, {1, 0, 128, 0, 0, 128}, {2, 0, 100, 50, 25, 128}, {3, 0, 10, 20, 30, 255}}},
      {"rgb8.png",
       2,
       2,
       {{0, 0, 255, 0, 0, 255}, {1, 0, 0, 255, 0, 255}, {0, 1, 0, 0, 255, 255}, {1, 1, 1, 2, 3, 255}}},
      // The tRNS colour key makes exactly that colour transparent.
      {"rgb8_trns.png", 2, 1, {{0, 0, 0, 0, 0, 0}, {1, 0, 255, 254, 255, 255}}},
      {"grey8.png", 3, 1, {{0, 0, 0, 0, 0, 255}, {1, 0, 128, 128, 128, 255}, {2, 0, 255, 255, 255, 255}}},
      {"grey1.png",
       10,
       1,
       {{0, 0, 255, 255, 255, 255},
        {1, 0, 0, 0, 0, 255},
        {3, 0, 255, 255, 255, 255},
        {6, 0, 0, 0, 0, 255},
        {9, 0, 255, 255, 255, 255}}},
      {"grey_alpha8.png", 3, 1, {{0, 0, 0, 0, 0, 0}, {1, 0, 100, 100, 100, 128}, {2, 0, 77, 77, 77, 255}}},
      // 16-bit samples keep their high byte.
      {"grey16.png", 3, 1, {{0, 0, 0xAB, 0xAB, 0xAB, 255}, {1, 0, 0, 0, 0, 255}, {2, 0, 255, 255, 255, 255}}},
      {"rgba16.png", 2, 1, {{0, 0, 0x12, 0x56, 0x9A, 255}, {1, 0, 128, 0, 0, 128}}},
      // Palette entries with tRNS alpha 0 and 128, then two opaque ones.
      {"palette_trns.png",
       4,
       1,
       {{0, 0, 0, 0, 0, 0}, {1, 0, 0, 128, 0, 128}, {2, 0, 0, 0, 255, 255}, {3, 0, 50, 60, 70, 255}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto img = decodeImage(fixture(c.file));
    ASSERT_TRUE(img.has_value()) << img.error().text();
    ASSERT_EQ(img->width, c.width);
    ASSERT_EQ(img->height, c.height);
    EXPECT_EQ(img->stride, static_cast<std::size_t>(c.width) * 4);
    EXPECT_EQ(img->pix.size(), img->stride * static_cast<std::size_t>(c.height));
    for (const auto& p : c.pixels) {
      EXPECT_EQ(pixelAt(*img, p.x, p.y), (std::vector<std::uint8_t>{p.r, p.g, p.b, p.a})) << "at " << p.x << "," << p.y;
    }
  }
}

TEST(DecodeImage, InterlacedPngFillsEveryPixel) {
  auto img = decodeImage(fixture("interlaced.png"));
  ASSERT_TRUE(img.has_value()) << img.error().text();
  ASSERT_EQ(img->width, 9);
  ASSERT_EQ(img->height, 9);
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 9; ++x) {
      const std::vector<std::uint8_t> want = {static_cast<std::uint8_t>(20 * x), static_cast<std::uint8_t>(20 * y),
                                              static_cast<std::uint8_t>(10 * (x + y) + 5), 255};
      EXPECT_EQ(pixelAt(*img, x, y), want) << "at " << x << "," << y;
    }
  }
}

struct JpegCase {
  const char* file;
  // Expected colours at the centres of the four 8x8 quadrants: top-left,
  // top-right, bottom-left, bottom-right.
  std::uint8_t quadrant[4][3];
};

TEST(DecodeImage, JpegVariantsDecodeCloseToTheirColours) {
  const std::vector<JpegCase> cases = {
      {"baseline.jpg", {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}},
      {"progressive.jpg", {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}},
      {"grey.jpg", {{0, 0, 0}, {100, 100, 100}, {200, 200, 200}, {255, 255, 255}}},
      // Adobe-inverted CMYK: red, green, white, black.
      {"cmyk.jpg", {{255, 0, 0}, {0, 255, 0}, {255, 255, 255}, {0, 0, 0}}},
  };
  const int centres[4][2] = {{3, 3}, {12, 3}, {3, 12}, {12, 12}};
  constexpr int kTolerance = 8;  // lossy coding
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto img = decodeImage(fixture(c.file));
    ASSERT_TRUE(img.has_value()) << img.error().text();
    ASSERT_EQ(img->width, 16);
    ASSERT_EQ(img->height, 16);
    for (int q = 0; q < 4; ++q) {
      const auto px = pixelAt(*img, centres[q][0], centres[q][1]);
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(px[ch], c.quadrant[q][ch], kTolerance) << "quadrant " << q << " channel " << ch;
      EXPECT_EQ(px[3], 255);
    }
  }
}

TEST(DecodeImage, GreyJpegHasEqualChannelsAndIsOpaque) {
  auto img = decodeImage(fixture("grey.jpg"));
  ASSERT_TRUE(img.has_value()) << img.error().text();
  for (int y = 0; y < img->height; ++y) {
    for (int x = 0; x < img->width; ++x) {
      const auto p = pixelAt(*img, x, y);
      EXPECT_EQ(p[0], p[1]);
      EXPECT_EQ(p[1], p[2]);
      EXPECT_EQ(p[3], 255);
    }
  }
}

TEST(DecodeImage, OtherContentIsAnUnknownFormat) {
  const std::vector<std::string> inputs = {
      "",
      std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13),
      std::string("BM\x3a\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00", 14),
      std::string("RIFF\x1a\x00\x00\x00WEBPVP8L", 16),
      std::string("\x89PNG\r\n\x1a", 7),  // a PNG signature cut short
      std::string("\xff", 1),
      "<html></html>",
  };
  for (const auto& in : inputs) {
    auto img = decodeImage(in);
    ASSERT_FALSE(img.has_value()) << "input of " << in.size() << " bytes";
    EXPECT_EQ(img.error().text(), "image: unknown format");
  }
}

const std::vector<std::string> kDecodableFixtures = {
    "rgba8.png",       "rgb8.png",        "rgb8_trns.png", "grey8.png",        "grey1.png",
    "grey_alpha8.png", "grey16.png",      "rgba16.png",    "palette_trns.png", "interlaced.png",
    "baseline.jpg",    "progressive.jpg", "grey.jpg",      "cmyk.jpg",
};

TEST(ReadImageSize, HeaderSizeIsTheDecodedSize) {
  for (const auto& name : kDecodableFixtures) {
    const std::string data = fixture(name);
    auto img = decodeImage(data);
    ASSERT_TRUE(img.has_value()) << name << ": " << img.error().text();
    auto size = readImageSize(data);
    ASSERT_TRUE(size.has_value()) << name << ": " << size.error().text();
    EXPECT_EQ(size->width, img->width) << name;
    EXPECT_EQ(size->height, img->height) << name;
  }
  EXPECT_EQ(readImageSize("<html></html>").error().text(), "image: unknown format");
}

std::string decoderPrefix(const std::string& file) { return file.ends_with(".png") ? "png: " : "jpeg: "; }

TEST(DecodeImage, EveryTruncationFailsWithTheDecodersMessage) {
  for (const auto& file : kDecodableFixtures) {
    SCOPED_TRACE(file);
    const std::string data = fixture(file);
    // Every prefix that still carries the format's signature.
    for (std::size_t n = 8; n < data.size(); ++n) {
      auto img = decodeImage(std::string_view(data).substr(0, n));
      ASSERT_FALSE(img.has_value()) << "prefix of " << n << " bytes decoded";
      ASSERT_TRUE(img.error().text().starts_with(decoderPrefix(file))) << img.error().text();
    }
  }
}

TEST(DecodeImage, DamagedBytesNeverCrash) {
  // Each byte in turn is overwritten; the decoder either fails with its own
  // message or returns a well-formed image.
  for (const auto& file : kDecodableFixtures) {
    SCOPED_TRACE(file);
    const std::string data = fixture(file);
    for (std::size_t i = 2; i < data.size(); ++i) {
      for (char v : {'\x00', '\xff', '\x5a'}) {
        std::string bad = data;
        bad[i] = v;
        auto img = decodeImage(bad);
        if (img) {
          ASSERT_GT(img->width, 0);
          ASSERT_GT(img->height, 0);
          ASSERT_EQ(img->pix.size(), static_cast<std::size_t>(img->width) * 4 * static_cast<std::size_t>(img->height));
        } else {
          // A damaged size field may also trip the pixel budget.
          const std::string& text = img.error().text();
          ASSERT_TRUE(text.starts_with(decoderPrefix(file)) || text.starts_with("image: ")) << text;
        }
      }
    }
  }
}

TEST(DecodeImage, AHuffmanTableOfMoreThan256SymbolsIsAnError) {
  // The first table of the file claims 16 x 32 symbols; the segment's length
  // is left as it is, so the claim also runs past it.
  std::string data = fixture("baseline.jpg");
  const std::size_t dht = data.find("\xff\xc4");
  ASSERT_NE(dht, std::string::npos);
  for (std::size_t i = 0; i < 16; ++i) data[dht + 5 + i] = 32;
  auto img = decodeImage(data);
  ASSERT_FALSE(img.has_value());
  EXPECT_TRUE(img.error().text().starts_with("jpeg: ")) << img.error().text();
}

TEST(DecodeImage, DecodesOnManyThreadsAtOnceGiveTheSamePixels) {
  // Pages are decoded on the claim threads side by side; a decoder's state
  // (its error text, its allocation bound) is each thread's own.
  std::vector<std::string> inputs;
  std::vector<std::vector<std::uint8_t>> want;
  for (const char* name : {"progressive.jpg", "interlaced.png", "cmyk.jpg", "rgba16.png"}) {
    inputs.push_back(fixture(name));
    auto img = decodeImage(inputs.back());
    ASSERT_TRUE(img.has_value()) << name;
    want.push_back(img->pix);
  }
  inputs.push_back(fixture("rgb8.png").substr(0, 40));  // cut short: fails
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        const std::size_t i = static_cast<std::size_t>(t + round) % inputs.size();
        auto img = decodeImage(inputs[i]);
        if (i < want.size() ? (!img || img->pix != want[i]) : (img || !img.error().text().starts_with("png: "))) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DecodeImage, PngCrcDamageIsAnError) {
  std::string data = fixture("rgb8.png");
  // The last four bytes are the IEND chunk's CRC; the IDAT CRC precedes
  // IEND's 12 bytes.
  data[data.size() - 13] ^= 0x01;
  auto img = decodeImage(data);
  ASSERT_FALSE(img.has_value());
  EXPECT_TRUE(img.error().text().starts_with("png: ")) << img.error().text();
}

TEST(DecodeImage, ImagesOverThePixelBudgetAreRefusedFromTheirHeader) {
  // Each file holds a header and almost no image data, so the only error
  // that names the size is the budget check made before allocating.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"huge_side.png", "60000x60000"},
      {"huge_area.png", "20000x10000"},
      {"huge_area.jpg", "30000x30000"},
  };
  for (const auto& [file, size] : cases) {
    SCOPED_TRACE(file);
    auto img = decodeImage(fixture(file));
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().text(),
              std::string("image: ") + size +
                  " is too large to decode (at most 32768 pixels a side and 32000000 pixels in all)");
  }
}

TEST(DecodeImage, SideLimitIsInclusive) {
  auto at = decodeImage(fixture("wide_32768.png"));
  ASSERT_TRUE(at.has_value()) << at.error().text();
  EXPECT_EQ(at->width, 32768);
  EXPECT_EQ(pixelAt(*at, 32767, 0), (std::vector<std::uint8_t>{0, 0, 0, 255}));
  auto over = decodeImage(fixture("wide_32769.png"));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().text().starts_with("image: 32769x1 is too large")) << over.error().text();
}

// --- planar float data ---

RGBAImage imageOf(int w, int h, const std::vector<std::uint8_t>& bytes) {
  RGBAImage img = RGBAImage::make(w, h);
  img.pix = bytes;
  return img;
}

TEST(ChwNormalized, PlanarLayoutAndValues) {
  // 3x2 image; channel bytes differ per pixel and channel so that any index
  // mix-up shows. Alpha differs too and must be ignored.
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 6; ++i) {
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(10 + i), static_cast<std::uint8_t>(100 + i),
                               static_cast<std::uint8_t>(200 + i), static_cast<std::uint8_t>(250 + i)});
  }
  const RGBAImage img = imageOf(3, 2, bytes);
  const auto out = chwNormalized(img, {0, 0, 0}, {1, 1, 1});
  ASSERT_EQ(out.size(), 18u);
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) {
        const int i = y * 3 + x;
        const int base[3] = {10, 100, 200};
        const auto byte = static_cast<float>(base[c] + i);
        EXPECT_EQ(out[c * 6 + y * 3 + x], byte / 255.0f) << c << "," << x << "," << y;
      }
    }
  }
}

TEST(ChwNormalized, HalfMeanHalfStdMapsBytesToMinusOneToOne) {
  const RGBAImage img = imageOf(3, 1, {0, 0, 0, 255, 255, 255, 255, 255, 128, 128, 128, 255});
  const auto out = chwNormalized(img, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
  ASSERT_EQ(out.size(), 9u);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(out[c * 3 + 0], -1.0f);
    EXPECT_EQ(out[c * 3 + 1], 1.0f);
    EXPECT_NEAR(out[c * 3 + 2], 0.0039216f, 1e-6f);
  }
}

TEST(ChwNormalized, DividesByStdRatherThanMultiplyingByItsInverse) {
  // With these means and stds the two forms differ in the last bit for many
  // bytes; every byte value must match the division.
  const std::array<float, 3> mean = {0.485f, 0.456f, 0.406f};
  const std::array<float, 3> sd = {0.229f, 0.224f, 0.225f};
  std::vector<std::uint8_t> bytes;
  for (int b = 0; b < 256; ++b) {
    const auto v = static_cast<std::uint8_t>(b);
    bytes.insert(bytes.end(), {v, v, v, 255});
  }
  const auto out = chwNormalized(imageOf(256, 1, bytes), mean, sd);
  ASSERT_EQ(out.size(), 768u);
  for (int c = 0; c < 3; ++c) {
    for (int b = 0; b < 256; ++b) {
      const float want = (static_cast<float>(b) / 255.0f - mean[c]) / sd[c];
      ASSERT_EQ(out[c * 256 + b], want) << "channel " << c << " byte " << b;
    }
  }
}

TEST(NormTable, HoldsTheNormalisedValueOfEveryByte) {
  const std::array<float, 3> mean{0.485f, 0.456f, 0.406f};
  const std::array<float, 3> sd{0.229f, 0.224f, 0.225f};
  const normTable t = makeNormTable(mean, sd);
  for (std::size_t c = 0; c < 3; ++c) {
    for (int b = 0; b < 256; ++b) {
      const float want = (static_cast<float>(b) / 255.0f - mean[c]) / sd[c];
      ASSERT_EQ(t.v[c][static_cast<std::size_t>(b)], want) << "channel " << c << " byte " << b;
    }
  }
}

// --- the kept model input buffer ---

TEST(FloatPool, AGivenBackBufferIsLentAgainWhenLargeEnough) {
  floatPool pool;
  const float* first = nullptr;
  {
    const auto a = pool.take(1000);
    ASSERT_EQ(a.values().size(), 1000u);
    first = a.values().data();
    std::fill(a.values().begin(), a.values().end(), 1.0f);
  }
  {
    // A smaller request gets the kept buffer, sized to the request.
    const auto b = pool.take(600);
    EXPECT_EQ(b.values().data(), first);
    EXPECT_EQ(b.values().size(), 600u);
    // While it is out, another caller gets a buffer of its own.
    const auto c = pool.take(600);
    EXPECT_NE(c.values().data(), first);
    c.values()[0] = 2.0f;
    EXPECT_EQ(b.values()[0], 1.0f);
  }
  // Both came back; the larger (1000 values) is the one kept.
  const auto d = pool.take(1000);
  EXPECT_EQ(d.values().data(), first);
  // A request larger than anything kept gets a fresh buffer.
  const auto e = pool.take(2000);
  EXPECT_NE(e.values().data(), first);
  EXPECT_EQ(e.values().size(), 2000u);
}

TEST(FloatPool, BuffersAboveTheLimitAreNotKept) {
  floatPool pool;
  const float* big = nullptr;
  {
    const auto a = pool.take(floatPool::kMaxKeptFloats + 1);
    big = a.values().data();
  }
  const auto b = pool.take(16);
  const auto c = pool.take(16);
  EXPECT_NE(b.values().data(), big);
  EXPECT_NE(c.values().data(), big);
}

TEST(FloatPool, SharedBetweenThreadsEachHolderHasItsOwnBuffer) {
  floatPool pool;
  std::vector<std::jthread> threads;
  std::atomic<int> clashes{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, &clashes, t] {
      for (int i = 0; i < 200; ++i) {
        const auto l = pool.take(256 + static_cast<std::size_t>(t));
        std::fill(l.values().begin(), l.values().end(), static_cast<float>(t));
        std::this_thread::yield();
        for (float v : l.values()) {
          if (v != static_cast<float>(t)) ++clashes;
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(clashes.load(), 0);
}

// --- rotation and row padding ---

TEST(Rotate180, MovesEveryPixelAndTwiceIsIdentity) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 6; ++i)
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(i), 1, 2, static_cast<std::uint8_t>(200 + i)});
  const RGBAImage img = imageOf(3, 2, bytes);
  const RGBAImage r = rotate180(img);
  ASSERT_EQ(r.width, 3);
  ASSERT_EQ(r.height, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(pixelAt(r, 2 - x, 1 - y), pixelAt(img, x, y)) << x << "," << y;
  }
  EXPECT_EQ(rotate180(r).pix, img.pix);
  const RGBAImage none = rotate180(RGBAImage::make(0, 5));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.pix.empty());
}

TEST(Rotate180, HonoursARowStrideWiderThanThePixels) {
  // Two rows of two pixels, each row padded with four bytes of 0xEE.
  RGBAImage img;
  img.width = 2;
  img.height = 2;
  img.stride = 12;
  img.pix = {1, 1, 1, 255, 2, 2, 2, 255, 0xEE, 0xEE, 0xEE, 0xEE, 3, 3, 3, 255, 4, 4, 4, 255, 0xEE, 0xEE, 0xEE, 0xEE};
  const RGBAImage r = rotate180(img);
  EXPECT_EQ(r.stride, 8u);
  EXPECT_EQ(r.pix, (std::vector<std::uint8_t>{4, 4, 4, 255, 3, 3, 3, 255, 2, 2, 2, 255, 1, 1, 1, 255}));
  const auto planar = chwNormalized(img, {0, 0, 0}, {1 / 255.0f, 1 / 255.0f, 1 / 255.0f});
  ASSERT_EQ(planar.size(), 12u);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(planar[i], i + 1, 1e-4);
}

}  // namespace
}  // namespace ocr

// RGBA rasters and the raster operations that every model input is made
// with: decoding an encoded page, turning it into planar float data and
// turning it upside down. Scaling lives in ocr/resample.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "ocr/image_rect.h"

namespace ocr {

// An 8-bit RGBA raster: four bytes per pixel (red, green, blue, alpha), rows
// from top to bottom, `stride` bytes per row, origin at (0, 0). Colour values
// are premultiplied by alpha, so a fully transparent pixel is 0, 0, 0, 0.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> pix;

  // A w x h image of transparent black; a side of 0 or less gives an image
  // without pixels (that side is 0). Throws std::bad_alloc like any vector.
  static RGBAImage make(int w, int h);

  bool empty() const { return width <= 0 || height <= 0; }
  Rect bounds() const { return rect(0, 0, width, height); }
  std::uint8_t* at(int x, int y) { return pix.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4; }
  const std::uint8_t* at(int x, int y) const {
    return pix.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
  }
};

// Decoding refuses images larger than this before any pixel is allocated.
inline constexpr std::int64_t kMaxImageSide = 32768;
inline constexpr std::int64_t kMaxImagePixels = 100'000'000;

// Decodes PNG or JPEG bytes, recognised by their content, into a
// premultiplied RGBA image. Other content fails with "image: unknown format";
// a damaged file fails with the decoder's message ("png: ..." or "jpeg: ...");
// an image above the pixel budget fails with a sentence starting "image: ".
// Grey, grey+alpha, paletted (with tRNS), 16-bit and interlaced PNGs and
// baseline, progressive, grey, RGB and CMYK/YCCK JPEGs are converted; 16-bit
// samples keep their high byte.
corvel::Result<RGBAImage> decodeImage(std::span<const std::uint8_t> data);
corvel::Result<RGBAImage> decodeImage(std::string_view data);

// Planar float data of the colour planes: channel c of pixel (x, y) at
// c*H*W + y*W + x, value (byte / 255 - mean[c]) / stdev[c] in float arithmetic.
// Alpha is ignored.
std::vector<float> chwNormalized(const RGBAImage& img, const std::array<float, 3>& mean, const std::array<float, 3>& stdev);
// The same, written into `out`, which must hold at least 3 * W * H values
// (one slot of a batch tensor). Returns false, writing nothing, when it is
// too small.
bool chwNormalizedInto(const RGBAImage& img, const std::array<float, 3>& mean, const std::array<float, 3>& stdev,
                       std::span<float> out);

// The image turned by 180 degrees: pixel (x, y) goes to (W-1-x, H-1-y).
RGBAImage rotate180(const RGBAImage& img);

}  // namespace ocr

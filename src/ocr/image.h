// RGBA rasters and the raster operations that every model input is made
// with: decoding an encoded page, turning it into planar float data and
// turning it upside down, and a pool that keeps a large model input buffer
// between pages. Scaling lives in ocr/resample.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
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
  std::uint8_t* at(int x, int y) {
    return pix.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
  }
  const std::uint8_t* at(int x, int y) const {
    return pix.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
  }
};

// Decoding refuses images larger than this before any pixel is allocated:
// a 600 dpi scan of a comic page fits. Every page it gives can be read,
// because page OCR scales its text-line maps down to their own budget
// (Config::MaxMapPixels).
inline constexpr std::int64_t kMaxImageSide = 32768;
inline constexpr std::int64_t kMaxImagePixels = 32'000'000;

// Decodes PNG or JPEG bytes, recognised by their content, into a
// premultiplied RGBA image. Other content fails with "image: unknown format";
// a damaged file fails with the decoder's message ("png: ..." or "jpeg: ...");
// an image above the pixel budget fails with a sentence starting "image: ".
// Grey, grey+alpha, paletted (with tRNS), 16-bit and interlaced PNGs and
// baseline, progressive, grey, RGB and CMYK/YCCK JPEGs are converted; 16-bit
// samples keep their high byte.
corvel::Result<RGBAImage> decodeImage(std::span<const std::uint8_t> data);
corvel::Result<RGBAImage> decodeImage(std::string_view data);

// Width and height from the header of a PNG or JPEG, without decoding its
// pixels (and without the size budget). Errors: "image: unknown format" for
// other content, "image: WxH has no pixels", else the decoder's message.
struct imageDims {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
corvel::Result<imageDims> readImageSize(std::string_view data);

// The value chwNormalized gives each byte of each colour plane:
// (byte / 255 - mean[c]) / stdev[c] in float arithmetic, worked out once for
// all 256 bytes so that every writer of planar data shares one formula.
struct normTable {
  std::array<std::array<float, 256>, 3> v;
};
normTable makeNormTable(const std::array<float, 3>& mean, const std::array<float, 3>& stdev);

// Planar float data of the colour planes: channel c of pixel (x, y) at
// c*H*W + y*W + x, value (byte / 255 - mean[c]) / stdev[c] in float arithmetic.
// Alpha is ignored.
std::vector<float> chwNormalized(const RGBAImage& img, const std::array<float, 3>& mean,
                                 const std::array<float, 3>& stdev);

// A model input buffer kept between uses, so that a large input (the
// text-line detector's scaled page runs to tens of megabytes) is not paged
// in afresh for every page. Safe to share between threads: the kept buffer
// goes to one caller at a time, the others get a fresh one, and at most one
// buffer of at most kMaxKeptFloats values is kept when they give theirs back.
class floatPool {
 public:
  // 64 MiB: a page of aspect ratio up to about 2.3 at the tuned pass.
  static constexpr std::size_t kMaxKeptFloats = std::size_t{16} << 20;

  // A buffer of at least `count` values, given back to its pool when it
  // goes. Its contents are unspecified.
  class lease {
   public:
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;
    ~lease();
    std::span<float> values() const { return {data_.get(), count_}; }

   private:
    friend class floatPool;
    lease(floatPool& pool, std::unique_ptr<float[]> data, std::size_t capacity, std::size_t count)
        : pool_(pool), data_(std::move(data)), capacity_(capacity), count_(count) {}
    floatPool& pool_;
    std::unique_ptr<float[]> data_;
    std::size_t capacity_;
    std::size_t count_;
  };

  // Throws std::bad_alloc like new when a fresh buffer cannot be had.
  lease take(std::size_t count);

 private:
  void give(std::unique_ptr<float[]> data, std::size_t capacity);

  std::mutex mu_;
  std::unique_ptr<float[]> kept_;
  std::size_t keptCapacity_ = 0;
};

// The image turned by 180 degrees: pixel (x, y) goes to (W-1-x, H-1-y).
RGBAImage rotate180(const RGBAImage& img);

}  // namespace ocr

/*
 * Decodes PNG or JPEG bytes into premultiplied RGBA and prepares rasters for the models. The first
 * bytes pick one of two codec tables, and which decoder library backs them is fixed at build time.
 * A decode runs one session through header, size budget, a single allocation and pixel read, then
 * premultiplies when the codec gives straight alpha. The rest turns a raster into normalised
 * planar floats through a 256-entry table per channel, keeps one large float buffer between leases
 * under a mutex, and turns images by 180 degrees.
 */
#include "ocr/image.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#if defined(CORVEL_IMAGE_STB)
#include "ocr/image_stb.h"
#else
#include "ocr/image_codec.h"
#endif

namespace ocr {

namespace {

constexpr std::uint8_t kPngMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::uint8_t kJpegMagic[] = {0xff, 0xd8};

// A span shorter than the magic never matches, so data of 0 or 1 bytes falls through to "unknown
// format".
bool startsWith(std::span<const std::uint8_t> data, std::span<const std::uint8_t> magic) {
  return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
}

corvel::Status checkBudget(std::uint32_t w, std::uint32_t h) {
  // Computed in 64 bits so that two sides of up to 32768 cannot overflow; the pixel limit binds on
  // its own, e.g. 6000 x 6000 = 36,000,000 is refused although each side is in range.
  const auto pixels = static_cast<std::int64_t>(w) * static_cast<std::int64_t>(h);
  if (w == 0 || h == 0) return corvel::fail(fmt::format("image: {}x{} has no pixels", w, h));
  if (w > kMaxImageSide || h > kMaxImageSide || pixels > kMaxImagePixels) {
    return corvel::fail(
        fmt::format("image: {}x{} is too large to decode (at most {} pixels a side and {} pixels in all)", w, h,
                    kMaxImageSide, kMaxImagePixels));
  }
  return corvel::ok();
}

corvel::Result<RGBAImage> allocate(std::uint32_t w, std::uint32_t h) {
  try {
    // The cast cannot overflow here, because callers pass only sides that checkBudget has
    // accepted.
    return RGBAImage::make(static_cast<int>(w), static_cast<int>(h));
  } catch (const std::bad_alloc&) {
    // Turns a failed vector allocation into an ordinary error result instead of letting the
    // exception leave decodeImage.
    return corvel::fail(fmt::format("image: out of memory for {}x{} pixels", w, h));
  }
}

// Straight alpha to premultiplied, as 16-bit products with the high byte
// kept: c * (a * 0x101) / 0xff >> 8 (an opaque pixel keeps its bytes).
void premultiply(RGBAImage& img) {
  for (int y = 0; y < img.height; ++y) {
    std::uint8_t* p = img.at(0, y);
    for (int x = 0; x < img.width; ++x, p += 4) {
      const std::uint32_t a = p[3];
      // Opaque pixels are skipped, and a = 0 gives a16 = 0 and zeroes every colour byte; e.g. c =
      // 200, a = 128: 200 * 32896 / 255 = 25800, >> 8 = 100.
      if (a == 255) continue;
      const std::uint32_t a16 = a * 0x101;
      p[0] = static_cast<std::uint8_t>((p[0] * a16 / 0xff) >> 8);
      p[1] = static_cast<std::uint8_t>((p[1] * a16 / 0xff) >> 8);
      p[2] = static_cast<std::uint8_t>((p[2] * a16 / 0xff) >> 8);
    }
  }
}

// One of the two decoders: its session operations (see image_codec.h).
template <class S>
struct Codec {
  S* (*open)(const std::uint8_t*, std::size_t);
  bool (*readHeader)(S*, std::uint32_t*, std::uint32_t*);
  bool (*readPixels)(S*, std::uint8_t*, std::size_t);
  const char* (*message)(const S*);
  void (*close)(S*);
  const char* outOfMemory;
  // False for JPEG in both builds, since its pixels are always opaque and would come through
  // premultiplying unchanged.
  bool straightAlpha;  // pixels come with straight (not premultiplied) alpha
};

#if defined(CORVEL_IMAGE_STB)
// stb_image reads both formats through one session.
constexpr Codec<codec::StbSession> kPng = {codec::stbOpen,
                                           codec::stbReadHeader,
                                           codec::stbReadPixels,
                                           codec::stbMessage,
                                           codec::stbClose,
                                           "png: out of memory",
                                           true};
constexpr Codec<codec::StbSession> kJpeg = {codec::stbOpen,
                                            codec::stbReadHeader,
                                            codec::stbReadPixels,
                                            codec::stbMessage,
                                            codec::stbClose,
                                            "jpeg: out of memory",
                                            false};
#else
constexpr Codec<codec::PngSession> kPng = {codec::pngOpen,
                                           codec::pngReadHeader,
                                           codec::pngReadPixels,
                                           codec::pngMessage,
                                           codec::pngClose,
                                           "png: out of memory",
                                           true};
constexpr Codec<codec::JpegSession> kJpeg = {codec::jpegOpen,
                                             codec::jpegReadHeader,
                                             codec::jpegReadPixels,
                                             codec::jpegMessage,
                                             codec::jpegClose,
                                             "jpeg: out of memory",
                                             false};
#endif

// A decoder session over the data, closed on every path; it lives outside
// the decoder's jump regions.
template <class S>
struct Session {
  const Codec<S>& c;
  S* s;
  // open may return nullptr; the destructor still calls close, and each close function returns at
  // once on a null session (free of null does nothing).
  Session(const Codec<S>& codec, std::span<const std::uint8_t> data) : c(codec), s(c.open(data.data(), data.size())) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { c.close(s); }
};

// Calls f with the codec that the data's first bytes name.
template <class R, class F>
corvel::Result<R> byFormat(std::span<const std::uint8_t> data, const F& f) {
  // PNG is tested first; the two magics differ in their first byte, so the order never changes the
  // result.
  if (startsWith(data, kPngMagic)) return f(kPng);
  if (startsWith(data, kJpegMagic)) return f(kJpeg);
  return corvel::fail("image: unknown format");
}

template <class S>
corvel::Result<imageDims> headerWith(const Codec<S>& c, std::span<const std::uint8_t> data) {
  Session<S> g(c, data);
  if (g.s == nullptr) return corvel::fail(c.outOfMemory);
  std::uint32_t w = 0, h = 0;
  // Only zero sides are refused here, so a header far above the pixel budget still reports its
  // size.
  if (!c.readHeader(g.s, &w, &h)) return corvel::fail(c.message(g.s));
  if (w == 0 || h == 0) return corvel::fail(fmt::format("image: {}x{} has no pixels", w, h));
  return imageDims{static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)};
}

// Header first, then the budget, then one allocation for the pixels.
template <class S>
corvel::Result<RGBAImage> decodeWith(const Codec<S>& c, std::span<const std::uint8_t> data) {
  Session<S> g(c, data);
  if (g.s == nullptr) return corvel::fail(c.outOfMemory);
  std::uint32_t w = 0, h = 0;
  if (!c.readHeader(g.s, &w, &h)) return corvel::fail(c.message(g.s));
  // The budget is checked before allocating, so a forged header cannot make this allocate a huge
  // raster.
  if (auto st = checkBudget(w, h); !st) return corvel::propagate(st);
  auto img = allocate(w, h);
  if (!img) return img;
  // The decoder writes rows of stride bytes straight into the image, which is why the image is
  // allocated before this call and not after.
  if (!c.readPixels(g.s, img->pix.data(), img->stride)) return corvel::fail(c.message(g.s));
  if (c.straightAlpha) premultiply(*img);
  return img;
}

}  // namespace

normTable makeNormTable(const std::array<float, 3>& mean, const std::array<float, 3>& stdev) {
  normTable t;
  for (std::size_t c = 0; c < 3; ++c) {
    for (int b = 0; b < 256; ++b) {
      const float v = static_cast<float>(b) / 255.0f;
      // E.g. mean 0.5 and stdev 0.5 map byte 0 to -1 and byte 255 to 1.
      t.v[c][static_cast<std::size_t>(b)] = (v - mean[c]) / stdev[c];
    }
  }
  return t;
}

RGBAImage RGBAImage::make(int w, int h) {
  RGBAImage img;
  // Negative sides are clamped to 0, so the stride and buffer size are never built from a negative
  // number.
  img.width = std::max(w, 0);
  img.height = std::max(h, 0);
  img.stride = static_cast<std::size_t>(img.width) * 4;
  // Every byte starts at 0, i.e. transparent black.
  img.pix.assign(img.stride * static_cast<std::size_t>(img.height), 0);
  return img;
}

corvel::Result<RGBAImage> decodeImage(std::span<const std::uint8_t> data) {
  return byFormat<RGBAImage>(data, [&](const auto& c) { return decodeWith(c, data); });
}

corvel::Result<imageDims> readImageSize(std::string_view data) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  return byFormat<imageDims>(bytes, [&](const auto& c) { return headerWith(c, bytes); });
}

corvel::Result<RGBAImage> decodeImage(std::string_view data) {
  return decodeImage(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::vector<float> chwNormalized(const RGBAImage& img, const std::array<float, 3>& mean,
                                 const std::array<float, 3>& stdev) {
  // An image with a zero side gives an empty vector rather than three empty planes.
  if (img.empty()) return {};
  const normTable table = makeNormTable(mean, stdev);
  const std::size_t plane = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height);
  std::vector<float> out(3 * plane);
  float* dst = out.data();
  for (std::size_t c = 0; c < 3; ++c) {
    const float* lut = table.v[c].data();
    for (int y = 0; y < img.height; ++y) {
      // Starting at byte c of the row and stepping 4 bytes reads only channel c, so alpha at
      // offset 3 is never touched.
      const std::uint8_t* p = img.at(0, y) + c;
      for (int x = 0; x < img.width; ++x, p += 4) *dst++ = lut[*p];
    }
  }
  return out;
}

floatPool::lease floatPool::take(std::size_t count) {
  {
    std::lock_guard lock(mu_);
    // The kept buffer is handed out only when it is big enough; its full capacity travels with the
    // lease, so give later keeps the whole buffer and not just count values.
    if (kept_ != nullptr && keptCapacity_ >= count) {
      return lease(*this, std::move(kept_), std::exchange(keptCapacity_, 0), count);
    }
  }
  // A fresh buffer is allocated outside the lock, so a slow allocation does not block other
  // callers.
  return lease(*this, std::unique_ptr<float[]>(new float[count]), count, count);
}

void floatPool::give(std::unique_ptr<float[]> data, std::size_t capacity) {
  // An oversized buffer is not kept; it is freed when data goes out of scope.
  if (data == nullptr || capacity > kMaxKeptFloats) return;
  // Declared before the lock guard, so it is destroyed after the guard releases the mutex.
  std::unique_ptr<float[]> dropped;  // freed outside the lock
  std::lock_guard lock(mu_);
  // The larger of the two is the more useful to keep.
  if (kept_ != nullptr && keptCapacity_ >= capacity) return;
  dropped = std::exchange(kept_, std::move(data));
  keptCapacity_ = capacity;
}

// Every lease returns its buffer, even one that was freshly allocated, and give decides whether it
// is kept.
floatPool::lease::~lease() { pool_.give(std::move(data_), capacity_); }

RGBAImage rotate180(const RGBAImage& img) {
  RGBAImage out = RGBAImage::make(img.width, img.height);
  if (out.empty()) return out;
  for (int y = 0; y < img.height; ++y) {
    const std::uint8_t* src = img.at(0, y);
    // dst starts at the last pixel of the mirrored row and walks backwards; e.g. with width 3,
    // source row 0 goes to row H - 1 with x = 0, 1, 2 landing at x = 2, 1, 0.
    std::uint8_t* dst = out.at(img.width - 1, img.height - 1 - y);
    for (int x = 0; x < img.width; ++x, src += 4, dst -= 4) std::memcpy(dst, src, 4);
  }
  return out;
}

}  // namespace ocr

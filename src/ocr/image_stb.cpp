// PNG and JPEG decoding with stb_image (see image_stb.h).
#include "ocr/image_stb.h"

#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ocr/image_codec.h"

namespace ocr::codec {
namespace {

// The largest single allocation stb_image may make for the image being
// decoded on this thread; 0 while no decode is under way.
thread_local std::size_t allocationCap = 0;

void* capMalloc(std::size_t n) { return n > allocationCap ? nullptr : std::malloc(n); }
void* capRealloc(void* p, std::size_t n) { return n > allocationCap ? nullptr : std::realloc(p, n); }

}  // namespace
}  // namespace ocr::codec

#define STBI_MALLOC(sz) ::ocr::codec::capMalloc(sz)
#define STBI_REALLOC(p, sz) ::ocr::codec::capRealloc(p, sz)
#define STBI_FREE(p) std::free(p)
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmisleading-indentation"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace ocr::codec {

struct StbSession {
  const std::uint8_t* data;
  std::size_t size;
  bool png;
  std::uint32_t width;  // from the header
  std::uint32_t height;
  char message[kMessageSize];
};

namespace {

constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool failWith(StbSession* s, const char* format, ...) {
  char text[kMessageSize - 8];  // room for the "jpeg: " before it
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::snprintf(s->message, sizeof s->message, "%s: %s", s->png ? "png" : "jpeg", text);
  return false;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Every chunk whole and with its CRC right, IHDR first, up to IEND.
bool checkPngStructure(StbSession* s) {
  const std::uint8_t* d = s->data;
  const std::size_t size = s->size;
  if (size < sizeof kPngSignature || std::memcmp(d, kPngSignature, sizeof kPngSignature) != 0) {
    return failWith(s, "Not a PNG file");
  }
  std::size_t at = sizeof kPngSignature;
  for (bool first = true;; first = false) {
    if (size - at < 12) return failWith(s, "unexpected EOF");
    const std::uint32_t length = be32(d + at);
    if (length > 0x7fffffffu) return failWith(s, "PNG unsigned integer out of range");
    if (size - at - 12 < length) return failWith(s, "unexpected EOF");
    const std::uint8_t* type = d + at + 4;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), type, static_cast<uInt>(length) + 4);
    if (crc != be32(type + 4 + length)) {
      return failWith(s, "%.4s: CRC error", reinterpret_cast<const char*>(type));
    }
    if (first) {
      if (std::memcmp(type, "IHDR", 4) != 0 || length != 13) return failWith(s, "IHDR: missing or damaged");
      s->width = be32(type + 4);
      s->height = be32(type + 8);
    }
    at += std::size_t{12} + length;
    if (std::memcmp(type, "IEND", 4) == 0) return true;
  }
}

// Every segment and entropy-coded scan whole, up to EOI; at most kMaxScans
// scans; a four-component image only with the Adobe marker that says how
// its colours are stored.
bool checkJpegStructure(StbSession* s) {
  const std::uint8_t* d = s->data;
  const std::size_t size = s->size;
  if (size < 2 || d[0] != 0xff || d[1] != 0xd8) return failWith(s, "Not a JPEG file");
  std::size_t at = 2;
  int scans = 0;
  int components = 0;
  bool adobe = false;
  for (;;) {
    // A marker follows each segment and scan at once (stb_image takes no
    // stray bytes before one), after any number of fill bytes.
    if (at >= size) return failWith(s, "Premature end of JPEG file");
    if (d[at] != 0xff) return failWith(s, "expected a marker");
    while (at < size && d[at] == 0xff) ++at;
    if (at >= size) return failWith(s, "Premature end of JPEG file");
    const std::uint8_t marker = d[at++];
    if (marker == 0x00) return failWith(s, "expected a marker");
    if (marker == 0xd9) break;                                           // EOI
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length
    if (size - at < 2) return failWith(s, "Premature end of JPEG file");
    const std::size_t length = (std::size_t{d[at]} << 8) | d[at + 1];
    if (length < 2) return failWith(s, "Bogus marker length");
    if (size - at < length) return failWith(s, "Premature end of JPEG file");
    const std::uint8_t* body = d + at + 2;
    const std::size_t bodyLength = length - 2;
    at += length;
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      if (bodyLength < 6) return failWith(s, "Bogus marker length");
      s->height = (std::uint32_t{body[1]} << 8) | body[2];
      s->width = (std::uint32_t{body[3]} << 8) | body[4];
      components = body[5];
    } else if (marker == 0xc4) {
      // stb_image writes a table's symbols into 256 places without counting
      // them first.
      std::size_t t = 0;
      while (t < bodyLength) {
        if (bodyLength - t < 17) return failWith(s, "Bogus marker length");
        std::size_t symbols = 0;
        for (std::size_t i = 1; i <= 16; ++i) symbols += body[t + i];
        if (symbols > 256) return failWith(s, "Bogus Huffman table definition");
        if (bodyLength - t - 17 < symbols) return failWith(s, "Bogus marker length");
        t += 17 + symbols;
      }
    } else if (marker == 0xee && bodyLength >= 5 && std::memcmp(body, "Adobe", 5) == 0) {
      adobe = true;
    } else if (marker == 0xda) {
      if (++scans > kMaxScans) return failWith(s, "more than %d scans", kMaxScans);
      // The entropy-coded data runs to the next marker other than a
      // restart. Inside it 0xff, after any fill bytes, is followed by 0x00
      // (a stuffed byte) or RSTn, exactly as stb_image reads it, so that both
      // see the same segments after it.
      for (;;) {
        while (at < size && d[at] != 0xff) ++at;
        std::size_t next = at;
        while (next < size && d[next] == 0xff) ++next;
        if (next >= size) return failWith(s, "Premature end of JPEG file");
        if (d[next] == 0x00 || (d[next] >= 0xd0 && d[next] <= 0xd7)) {
          at = next + 1;
          continue;
        }
        break;
      }
    }
  }
  if (components == 0) return failWith(s, "no image frame before the end");
  if (components == 4 && !adobe) return failWith(s, "four-component image without an Adobe marker");
  return true;
}

}  // namespace

StbSession* stbOpen(const std::uint8_t* data, std::size_t size) {
  auto* s = static_cast<StbSession*>(std::calloc(1, sizeof(StbSession)));
  if (s == nullptr) return nullptr;
  s->data = data;
  s->size = size;
  s->png = size >= sizeof kPngSignature && std::memcmp(data, kPngSignature, sizeof kPngSignature) == 0;
  return s;
}

bool stbReadHeader(StbSession* s, std::uint32_t* width, std::uint32_t* height) {
  if (s->size > static_cast<std::size_t>(INT32_MAX)) return failWith(s, "file too large");
  // The size comes from the header the structure check has read; the
  // caller holds it to the pixel budget before any pixel is decoded.
  if (!(s->png ? checkPngStructure(s) : checkJpegStructure(s))) return false;
  *width = s->width;
  *height = s->height;
  return true;
}

bool stbReadPixels(StbSession* s, std::uint8_t* out, std::size_t stride) {
  // No buffer of an honest file comes near this: the inflated rows of a
  // 16-bit RGBA PNG (8 bytes a pixel and a filter byte a row), the planes
  // and coefficients of a JPEG padded to whole blocks, or the file itself.
  const std::size_t w = static_cast<std::size_t>(s->width) + 64;
  const std::size_t h = static_cast<std::size_t>(s->height) + 64;
  allocationCap = std::max(s->size, w * h * 8) + (std::size_t{1} << 20);
  int w2 = 0, h2 = 0, components = 0;
  stbi_uc* pixels = stbi_load_from_memory(s->data, static_cast<int>(s->size), &w2, &h2, &components, 4);
  allocationCap = 0;
  if (pixels == nullptr) return failWith(s, "%s", stbi_failure_reason());
  bool ok = static_cast<std::uint32_t>(w2) == s->width && static_cast<std::uint32_t>(h2) == s->height;
  if (ok) {
    const std::size_t row = static_cast<std::size_t>(w2) * 4;
    for (int y = 0; y < h2; ++y) std::memcpy(out + static_cast<std::size_t>(y) * stride, pixels + y * row, row);
  }
  stbi_image_free(pixels);
  if (!ok) return failWith(s, "decoded size differs from the header");
  return true;
}

const char* stbMessage(const StbSession* s) { return s->message; }

void stbClose(StbSession* s) { std::free(s); }

}  // namespace ocr::codec

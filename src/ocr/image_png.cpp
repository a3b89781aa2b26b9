// PNG decoding with libpng, in plain C style (see image_codec.h).
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ocr/image_codec.h"

namespace ocr::codec {

struct PngSession {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
  png_structp png;
  png_infop info;
  std::uint32_t width;
  std::uint32_t height;
  char message[kMessageSize];
};

namespace {

void setMessage(PngSession* s, const char* text) { std::snprintf(s->message, sizeof s->message, "png: %s", text); }

// libpng calls this for every error; it must not return.
void onError(png_structp png, png_const_charp text) {
  auto* s = static_cast<PngSession*>(png_get_error_ptr(png));
  setMessage(s, text != nullptr ? text : "decoding failed");
  png_longjmp(png, 1);
}

// Warnings are not errors and are never printed.
void onWarning(png_structp, png_const_charp) {}

void readFromMemory(png_structp png, png_bytep out, std::size_t n) {
  auto* s = static_cast<PngSession*>(png_get_io_ptr(png));
  if (s->size - s->pos < n) png_error(png, "unexpected EOF");
  std::memcpy(out, s->data + s->pos, n);
  s->pos += n;
}

}  // namespace

PngSession* pngOpen(const std::uint8_t* data, std::size_t size) {
  auto* s = static_cast<PngSession*>(std::calloc(1, sizeof(PngSession)));
  if (s == nullptr) return nullptr;
  s->data = data;
  s->size = size;
  return s;
}

bool pngReadHeader(PngSession* s, std::uint32_t* width, std::uint32_t* height) {
  s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s, onError, onWarning);
  if (s->png == nullptr) {
    setMessage(s, "cannot create decoder");
    return false;
  }
  s->info = png_create_info_struct(s->png);
  if (s->info == nullptr) {
    setMessage(s, "cannot create decoder");
    return false;
  }
  if (setjmp(png_jmpbuf(s->png)) != 0) return false;
  png_set_read_fn(s->png, s, readFromMemory);
  png_read_info(s->png, s->info);
  s->width = png_get_image_width(s->png, s->info);
  s->height = png_get_image_height(s->png, s->info);
  *width = s->width;
  *height = s->height;
  return true;
}

bool pngReadPixels(PngSession* s, std::uint8_t* out, std::size_t stride) {
  if (setjmp(png_jmpbuf(s->png)) != 0) return false;
  png_structp png = s->png;
  png_infop info = s->info;
  const int colorType = png_get_color_type(png, info);
  // Palette to RGB, grey below 8 bits to 8 bits, tRNS to an alpha channel.
  png_set_expand(png);
  // 16-bit samples keep their high byte.
  if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
  if ((colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  // Opaque alpha for images that have none after the expansion above.
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != 4 ||
      png_get_rowbytes(png, info) != static_cast<std::size_t>(s->width) * 4) {
    png_error(png, "unsupported pixel layout");
  }
  // With interlacing, each pass fills in its own pixels of the rows.
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < s->height; ++y) png_read_row(png, out + y * stride, nullptr);
  }
  png_read_end(png, nullptr);
  return true;
}

const char* pngMessage(const PngSession* s) { return s->message; }

void pngClose(PngSession* s) {
  if (s == nullptr) return;
  if (s->png != nullptr) png_destroy_read_struct(&s->png, s->info != nullptr ? &s->info : nullptr, nullptr);
  std::free(s);
}

}  // namespace ocr::codec

// JPEG decoding with libjpeg-turbo, in plain C style (see image_codec.h).
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "ocr/image_codec.h"

namespace ocr::codec {

struct JpegSession {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  bool created;
  const std::uint8_t* data;
  std::size_t size;
  char message[kMessageSize];
};

namespace {

JpegSession* sessionOf(j_common_ptr cinfo) { return static_cast<JpegSession*>(cinfo->client_data); }

// libjpeg calls this for every error; it must not return.
void onErrorExit(j_common_ptr cinfo) {
  JpegSession* s = sessionOf(cinfo);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  std::snprintf(s->message, sizeof s->message, "jpeg: %s", text);
  std::longjmp(s->jump, 1);
}

// Nothing is printed. A file that ends early is an error, not a warning
// (the memory source would otherwise pad it with a fake end marker); other
// warnings about damaged data are tolerated.
void onEmitMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) onErrorExit(cinfo);
}

void onOutputMessage(j_common_ptr) {}

void onProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    JpegSession* s = sessionOf(cinfo);
    std::snprintf(s->message, sizeof s->message, "jpeg: more than %d scans", kMaxScans);
    std::longjmp(s->jump, 1);
  }
}

bool isCMYK(J_COLOR_SPACE cs) { return cs == JCS_CMYK || cs == JCS_YCCK; }

// CMYK to RGB as 16-bit products, high byte kept. Files with an Adobe
// marker store the inverted values (255 - C), as Photoshop writes them.
void cmykRowToRGBA(std::uint8_t* row, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint8_t* p = row + x * 4;
    std::uint32_t ic = p[0], im = p[1], iy = p[2], ik = p[3];
    if (!inverted) {
      ic = 255 - ic;
      im = 255 - im;
      iy = 255 - iy;
      ik = 255 - ik;
    }
    const std::uint32_t w = ik * 0x101;
    p[0] = static_cast<std::uint8_t>((ic * 0x101 * w / 0xffff) >> 8);
    p[1] = static_cast<std::uint8_t>((im * 0x101 * w / 0xffff) >> 8);
    p[2] = static_cast<std::uint8_t>((iy * 0x101 * w / 0xffff) >> 8);
    p[3] = 255;
  }
}

}  // namespace

JpegSession* jpegOpen(const std::uint8_t* data, std::size_t size) {
  auto* s = static_cast<JpegSession*>(std::calloc(1, sizeof(JpegSession)));
  if (s == nullptr) return nullptr;
  s->data = data;
  s->size = size;
  return s;
}

bool jpegReadHeader(JpegSession* s, std::uint32_t* width, std::uint32_t* height) {
  s->cinfo.err = jpeg_std_error(&s->err);
  s->err.error_exit = onErrorExit;
  s->err.emit_message = onEmitMessage;
  s->err.output_message = onOutputMessage;
  s->cinfo.client_data = s;
  if (setjmp(s->jump) != 0) return false;
  jpeg_create_decompress(&s->cinfo);
  s->created = true;
  s->cinfo.client_data = s;
  s->progress.progress_monitor = onProgress;
  s->cinfo.progress = &s->progress;
  jpeg_mem_src(&s->cinfo, s->data, static_cast<unsigned long>(s->size));
  jpeg_read_header(&s->cinfo, TRUE);
  *width = s->cinfo.image_width;
  *height = s->cinfo.image_height;
  return true;
}

bool jpegReadPixels(JpegSession* s, std::uint8_t* out, std::size_t stride) {
  if (setjmp(s->jump) != 0) return false;
  j_decompress_ptr cinfo = &s->cinfo;
  const bool cmyk = isCMYK(cinfo->jpeg_color_space);
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(cinfo);
  if (cinfo->output_components != 4 || cinfo->output_width != cinfo->image_width ||
      cinfo->output_height != cinfo->image_height) {
    std::snprintf(s->message, sizeof s->message, "jpeg: unsupported pixel layout");
    return false;
  }
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = out + static_cast<std::size_t>(cinfo->output_scanline) * stride;
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) {
      std::snprintf(s->message, sizeof s->message, "jpeg: no scanline decoded");
      return false;
    }
    if (cmyk) cmykRowToRGBA(row, cinfo->output_width, cinfo->saw_Adobe_marker != 0);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

const char* jpegMessage(const JpegSession* s) { return s->message; }

void jpegClose(JpegSession* s) {
  if (s == nullptr) return;
  if (s->created) jpeg_destroy_decompress(&s->cinfo);
  std::free(s);
}

}  // namespace ocr::codec

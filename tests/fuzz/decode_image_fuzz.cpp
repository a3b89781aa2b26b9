// libFuzzer harness for the PNG and JPEG decoder sessions behind
// ocr::decodeImage (the code that talks to libpng and libjpeg through
// longjmp). The CMake build only compiles it (target decode_image_fuzz),
// so it keeps up with the decoder; the fuzzer itself is linked by hand. It
// uses only ocr/image_codec.h because clang 14 cannot compile libstdc++ 12's
// std::expected, which the rest of the image code returns. With clang, from
// the repository root (one command):
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc
//     tests/fuzz/decode_image_fuzz.cpp src/ocr/image_png.cpp src/ocr/image_jpeg.cpp
//     -lpng -ljpeg -o decode_image_fuzz
//   mkdir -p corpus && ./decode_image_fuzz -max_len=4096 corpus/ tests/fixtures/images/
//
// It follows decodeImage's steps: signature, header, the same pixel budget,
// then the pixels into one buffer, and checks that every failure carries a
// message.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ocr/image_codec.h"

namespace {

constexpr std::uint64_t kMaxSide = 32768;
constexpr std::uint64_t kMaxPixels = 100'000'000;

bool withinBudget(std::uint32_t w, std::uint32_t h) {
  return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && std::uint64_t{w} * h <= kMaxPixels;
}

void checkMessage(const char* m, const char* prefix) {
  if (std::strncmp(m, prefix, std::strlen(prefix)) != 0 || std::strlen(m) <= std::strlen(prefix)) std::abort();
}

template <class S>
void run(S* s, bool (*header)(S*, std::uint32_t*, std::uint32_t*), bool (*pixels)(S*, std::uint8_t*, std::size_t),
         const char* (*message)(const S*), const char* prefix) {
  std::uint32_t w = 0, h = 0;
  if (!header(s, &w, &h)) return checkMessage(message(s), prefix);
  if (!withinBudget(w, h)) return;
  const std::size_t stride = std::size_t{w} * 4;
  auto* out = static_cast<std::uint8_t*>(std::calloc(stride, h));
  if (out == nullptr) return;
  if (!pixels(s, out, stride)) checkMessage(message(s), prefix);
  std::free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ocr::codec;
  static const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size >= 8 && std::memcmp(data, png, 8) == 0) {
    PngSession* s = pngOpen(data, size);
    run(s, pngReadHeader, pngReadPixels, pngMessage, "png: ");
    pngClose(s);
  } else if (size >= 2 && data[0] == 0xff && data[1] == 0xd8) {
    JpegSession* s = jpegOpen(data, size);
    run(s, jpegReadHeader, jpegReadPixels, jpegMessage, "jpeg: ");
    jpegClose(s);
  }
  return 0;
}

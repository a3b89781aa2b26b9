// The page image decoders (PNG through libpng, JPEG through libjpeg, both
// behind longjmp): a decoded image has the size it says and lies within the
// pixel budget; a failure carries the decoder's message. The header-only
// size reader agrees with the full decode.
#include <span>

#include "fuzz_target.h"
#include "ocr/image.h"

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto dims = ocr::readImageSize(fuzzText(data, size));
  auto img = ocr::decodeImage(bytes);
  if (!img) {
    const std::string& m = img.error().text();
    fuzzCheck(m.starts_with("image: ") || m.starts_with("png: ") || m.starts_with("jpeg: "), "decoder message");
    return 0;
  }
  fuzzCheck(img->width > 0 && img->height > 0, "a decoded image has pixels");
  fuzzCheck(img->width <= ocr::kMaxImageSide && img->height <= ocr::kMaxImageSide &&
                std::int64_t{img->width} * img->height <= ocr::kMaxImagePixels,
            "the pixel budget holds");
  fuzzCheck(img->stride >= std::size_t(img->width) * 4 && img->pix.size() >= img->stride * std::size_t(img->height),
            "the raster holds every row");
  fuzzCheck(dims.has_value() && dims->width == img->width && dims->height == img->height,
            "the header size is the decoded size");
  return 0;
}

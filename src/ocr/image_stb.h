// The stb_image decoder session behind ocr::decodeImage in builds without
// libpng and libjpeg (the Windows build).
//
// stb_image accepts some damage that libpng and libjpeg refuse: it never
// checks a PNG chunk's CRC, reads a JPEG that ends early as if the rest were
// zeros, and grows its inflate buffer for as long as the data lasts. So the
// session walks the file's structure first (every PNG chunk whole, its CRC
// right, up to IEND; every JPEG segment and scan whole, at most kMaxScans
// scans, Huffman tables of at most 256 symbols, which stb_image 2.27 writes
// past the end of its table, up to EOI) and holds every allocation of stb_image to a bound set by
// the image's size, so that a damaged or hostile file fails with a message
// instead of giving a partial page or taking the memory of a huge one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ocr::codec {

struct StbSession;

// Returns nullptr only when the session itself cannot be allocated.
StbSession* stbOpen(const std::uint8_t* data, std::size_t size);
// Checks the structure and reads the header. Returns false with a message
// ("png: ..." or "jpeg: ...") on failure.
bool stbReadHeader(StbSession* s, std::uint32_t* width, std::uint32_t* height);
// Decodes every pixel into `out` (height rows of `stride` bytes, at least
// 4 * width each) as straight (not premultiplied) 8-bit RGBA.
bool stbReadPixels(StbSession* s, std::uint8_t* out, std::size_t stride);
const char* stbMessage(const StbSession* s);
void stbClose(StbSession* s);

}  // namespace ocr::codec

// The PNG and JPEG decoder sessions behind ocr::decodeImage.
//
// libpng and libjpeg report errors by longjmp. Every function here that sets
// a jump point is plain C style: its frame holds no object with a destructor,
// and the state it shares with the error handlers lives in the session
// struct, never in locals. A session is opened with *ReadHeader (which reads
// only the image header, so the caller can refuse a huge image before any
// pixel is allocated), filled with *ReadPixels and always closed with *Close.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ocr::codec {

inline constexpr std::size_t kMessageSize = 256;

// A progressive JPEG may hold any number of scans, each a full pass over the
// coefficients; real files have about ten.
inline constexpr int kMaxScans = 500;

struct PngSession;
struct JpegSession;

// Both return nullptr only when the session itself cannot be allocated.
PngSession* pngOpen(const std::uint8_t* data, std::size_t size);
JpegSession* jpegOpen(const std::uint8_t* data, std::size_t size);

// Reads the header. Returns false with the decoder's message on failure.
bool pngReadHeader(PngSession* s, std::uint32_t* width, std::uint32_t* height);
// Decodes every pixel into `out` (height rows of `stride` bytes, at least
// 4 * width each) as straight (not premultiplied) 8-bit RGBA.
bool pngReadPixels(PngSession* s, std::uint8_t* out, std::size_t stride);
const char* pngMessage(const PngSession* s);
void pngClose(PngSession* s);

bool jpegReadHeader(JpegSession* s, std::uint32_t* width, std::uint32_t* height);
// Decodes every pixel into `out` as opaque 8-bit RGBA (CMYK converted).
bool jpegReadPixels(JpegSession* s, std::uint8_t* out, std::size_t stride);
const char* jpegMessage(const JpegSession* s);
void jpegClose(JpegSession* s);

}  // namespace ocr::codec

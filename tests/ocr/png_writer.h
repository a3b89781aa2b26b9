// A small PNG writer for tests: opaque RGB, data stored uncompressed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "ocr/image.h"

namespace ocrtest {

// Builds a PNG file in memory: encodePng turns each row into a filter byte and RGB bytes, wraps
// them in zlib stored blocks with an Adler-32 trailer, and frames IHDR, IDAT and IEND chunks whose
// checksums come from crc32, with put32 writing every length and field big-endian.
inline std::uint32_t crc32(const std::string& s) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : s) {
    c ^= ch;
    // The mask is all ones only when the low bit is set, so the polynomial is XORed in without a
    // branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// An opaque RGB PNG of the image, its data stored uncompressed.
inline std::string encodePng(const ocr::RGBAImage& img) {
  std::string raw;
  for (int y = 0; y < img.height; ++y) {
    raw.push_back(0);  // filter: none
    // Only three bytes per pixel are copied, so alpha is dropped.
    for (int x = 0; x < img.width; ++x) raw.append(reinterpret_cast<const char*>(img.at(x, y)), 3);
  }
  std::string z = {0x78, 0x01};
  for (std::size_t pos = 0; pos < raw.size(); pos += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    // Each stored block holds at most 65535 bytes, and only the last one sets the final flag.
    z.push_back(pos + n >= raw.size() ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    // The length and its complement are little-endian here, unlike the chunk fields.
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, pos, n);
  }
  std::uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  auto chunk = [&](const std::string& type, const std::string& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    png += type + data;
    // The CRC covers the type and the data but not the length.
    put32(png, crc32(type + data));
  };
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(img.width));
  put32(ihdr, static_cast<std::uint32_t>(img.height));
  ihdr += std::string{8, 2, 0, 0, 0};  // 8-bit RGB
  chunk("IHDR", ihdr);
  chunk("IDAT", z);
  chunk("IEND", "");
  return png;
}

}  // namespace ocrtest

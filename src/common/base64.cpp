/*
 * Encodes and strictly decodes base64 for two fixed encodings, each a compile-time table that
 * pairs an alphabet with its reverse lookup. decode walks the text one four-character quantum at a
 * time through decodeQuantum. decodeQuantum skips line breaks, checks padding and trailing bits,
 * and reports the offset of the first bad byte.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace corvel {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Marks bytes outside the alphabet. No index from 0 to 63 equals it, and '=', '\n' and '\r' map to
// it, so decodeQuantum handles them separately.
constexpr std::uint8_t kInvalid = 0xFF;

struct Encoding {
  std::string_view alphabet;
  bool padded;
  std::array<std::uint8_t, 256> decodeMap;
};

constexpr Encoding makeEncoding(std::string_view alphabet, bool padded) {
  Encoding e{alphabet, padded, {}};
  for (auto& v : e.decodeMap) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    e.decodeMap[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return e;
}

constexpr Encoding kStd = makeEncoding(kStdAlphabet, true);
constexpr Encoding kURLRaw = makeEncoding(kURLAlphabet, false);

std::string encode(const Encoding& enc, std::string_view data) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes become one 24-bit value, which is cut into four 6-bit indexes.
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += enc.alphabet[v >> 18 & 0x3F];
    out += enc.alphabet[v >> 12 & 0x3F];
    out += enc.alphabet[v >> 6 & 0x3F];
    out += enc.alphabet[v & 0x3F];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left over: "M" (0x4D) gives indexes 19 and 16, so it encodes as "TQ",
  // followed by "==" when padded.
  std::uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += enc.alphabet[v >> 18 & 0x3F];
  out += enc.alphabet[v >> 12 & 0x3F];
  if (rest == 2) {
    out += enc.alphabet[v >> 6 & 0x3F];
    if (enc.padded) out += '=';
  } else if (enc.padded) {
    out += "==";
  }
  return out;
}

Error corrupt(std::size_t offset) { return Error("illegal base64 data at input byte " + std::to_string(offset)); }

bool isNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes the quantum of up to four characters starting at `si`, appending
// its bytes to `out`. Offsets in errors are those Go's strict decoder reports
// for the same input. Returns false when the input is used up (nothing left
// to decode); `si` moves past what was read.
Result<bool> decodeQuantum(const Encoding& enc, std::string_view src, std::size_t& si, std::string& out) {
  std::uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  bool trailingGarbage = false;
  std::size_t garbageAt = 0;

  for (int j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) return false;
      // A single character cannot make a byte; padded data must be complete.
      if (j == 1 || enc.padded) return std::unexpected(corrupt(si - static_cast<std::size_t>(j)));
      // Unpadded input may end after two or three characters, which carry one or two bytes.
      dlen = j;
      break;
    }
    const char in = src[si++];
    const std::uint8_t v = enc.decodeMap[static_cast<unsigned char>(in)];
    if (v != kInvalid) {
      dbuf[j] = v;
      continue;
    }
    if (isNewline(in)) {
      // A line break takes no slot: j is stepped back, so the next byte fills the same slot.
      --j;
      continue;
    }
    if (!enc.padded || in != '=') return std::unexpected(corrupt(si - 1));

    // Padding: only after two or three characters, and "==" after two.
    if (j < 2) return std::unexpected(corrupt(si - 1));
    // After two characters a second '=' must follow, with line breaks allowed in between; "TQ="
    // alone fails at the end of the input.
    if (j == 2) {
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si == src.size()) return std::unexpected(corrupt(src.size()));
      if (src[si] != '=') return std::unexpected(corrupt(si - 1));
      ++si;
    }
    while (si < src.size() && isNewline(src[si])) ++si;
    // Anything but line breaks after the padding is an error. It is reported only after this
    // quantum's bytes have been appended.
    if (si < src.size()) {
      trailingGarbage = true;
      garbageAt = si;
    }
    dlen = j;
    break;
  }

  // Four 6-bit values rebuild the 24-bit group; with fewer characters the unused slots stay zero.
  const std::uint32_t val = std::uint32_t{dbuf[0]} << 18 | std::uint32_t{dbuf[1]} << 12 | std::uint32_t{dbuf[2]} << 6 |
                            std::uint32_t{dbuf[3]};
  const auto b0 = static_cast<char>(val >> 16 & 0xFF);
  const auto b1 = static_cast<char>(val >> 8 & 0xFF);
  const auto b2 = static_cast<char>(val & 0xFF);
  // Strict decoding: the bits below the last whole byte must be zero.
  switch (dlen) {
    case 4:
      out += b0;
      out += b1;
      out += b2;
      break;
    case 3:
      if (b2 != 0) return std::unexpected(corrupt(si - 1));
      out += b0;
      out += b1;
      break;
    case 2:
      // In "TR==" the second index, 17, leaves the bits 0001 below the first byte, so b1 is
      // non-zero and the data is refused.
      if (b1 != 0 || b2 != 0) return std::unexpected(corrupt(si - 2));
      out += b0;
      break;
    default: break;
  }
  if (trailingGarbage) return std::unexpected(corrupt(garbageAt));
  return true;
}

Result<std::string> decode(const Encoding& enc, std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::size_t si = 0;
  while (si < text.size()) {
    auto more = decodeQuantum(enc, text, si, out);
    // The first failing quantum ends decoding; its error is moved out rather than copied.
    if (!more) return propagate(std::move(more));
    if (!*more) break;
  }
  return out;
}

}  // namespace

std::string base64StdEncode(std::string_view data) { return encode(kStd, data); }
Result<std::string> base64StdDecode(std::string_view text) { return decode(kStd, text); }
std::string base64URLRawEncode(std::string_view data) { return encode(kURLRaw, data); }
Result<std::string> base64URLRawDecode(std::string_view text) { return decode(kURLRaw, text); }

}  // namespace corvel

/*
 * Turns raw digest bytes into lower-case hexadecimal, two digits for each byte with the high
 * nibble first, so n bytes give 2n characters.
 */
#include "platform/digest.h"

namespace platform {

std::string hexDigest(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace platform

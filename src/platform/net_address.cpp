/*
 * Classifies binary addresses as loopback and sees through the IPv4-mapped IPv6 form. Parsing is
 * strict, so text with blanks, a zone or a short IPv4 form is never treated as loopback.
 */
#include "platform/net_address.h"

#include <algorithm>

namespace platform {

std::optional<ipv4Bytes> mappedIPv4(const ipv6Bytes& a) {
  static constexpr std::array<std::uint8_t, 12> kPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kPrefix.begin(), kPrefix.end(), a.begin())) return std::nullopt;
  return ipv4Bytes{a[12], a[13], a[14], a[15]};
}

bool isLoopback(const ipv4Bytes& a) { return a[0] == 127; }

bool isLoopback(const ipv6Bytes& a) {
  static constexpr ipv6Bytes kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == kLoopback) return true;
  auto v4 = mappedIPv4(a);
  return v4 && isLoopback(*v4);
}

bool isLoopbackLiteral(const std::string& text) {
  if (auto v4 = parseIPv4(text)) return isLoopback(*v4);
  if (auto v6 = parseIPv6(text)) return isLoopback(*v6);
  return false;
}

}  // namespace platform

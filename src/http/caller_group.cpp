/*
 * Maps a peer address to its caller group: dotted IPv4 for IPv4 and IPv4-mapped IPv6, otherwise an
 * IPv6 /64 prefix.
 */
#include "http/caller_group.h"

#include <algorithm>

#include "platform/net_address.h"

namespace corvel::http {

std::string callerGroup(std::string_view address) {
  const std::string text(address);
  if (auto v4 = platform::parseIPv4(text)) return platform::formatIPv4(*v4);
  auto v6 = platform::parseIPv6(text);
  if (!v6) return text;
  if (auto mapped = platform::mappedIPv4(*v6)) return platform::formatIPv4(*mapped);
  platform::ipv6Bytes net{};
  // Only the first 8 bytes (the /64 prefix) are copied; the rest of net stays zero.
  std::copy_n(v6->begin(), 8, net.begin());
  return platform::formatIPv6(net) + "/64";
}

}  // namespace corvel::http

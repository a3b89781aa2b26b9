// IP address text and interface addresses (Linux).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/net_address.h"

namespace platform {

std::optional<ipv4Bytes> parseIPv4(const std::string& text) {
  ipv4Bytes out{};
  // inet_pton returns 1 only for well-formed text in the given family; any other result gives
  // nullopt.
  if (::inet_pton(AF_INET, text.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<ipv6Bytes> parseIPv6(const std::string& text) {
  ipv6Bytes out{};
  if (::inet_pton(AF_INET6, text.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::string formatIPv4(const ipv4Bytes& a) {
  // INET_ADDRSTRLEN holds the longest dotted form plus its terminator; the zeroed buffer makes a
  // failed inet_ntop yield an empty string.
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, a.data(), text, sizeof(text));
  return text;
}

std::string formatIPv6(const ipv6Bytes& a) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, a.data(), text, sizeof(text));
  return text;
}

// Each IPv4 and IPv6 entry adds one text address, in getifaddrs order, so an interface with
// several addresses appears several times; if getifaddrs fails, the list is empty.
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof(text));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof(text));
    } else {
      continue;  // link-layer entries are no network addresses
    }
    // An empty buffer means inet_ntop failed; such entries are left out.
    if (text[0] != '\0') out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

namespace {

std::string hostName() {
  char host[HOST_NAME_MAX + 1] = {};
  // One byte is held back and the buffer is zeroed, so the name stays terminated even when
  // gethostname truncates it without one.
  if (::gethostname(host, sizeof(host) - 1) != 0) return "";
  return host;
}

}  // namespace

std::vector<std::string> machineNamesAndAddresses() {
  std::vector<std::string> out;
  if (std::string host = hostName(); !host.empty()) {
    out.push_back(host);
    // The host name, its .local form, then each interface address, in that order and with no
    // duplicates removed.
    out.push_back(host + ".local");
  }
  for (std::string& a : interfaceAddresses()) out.push_back(std::move(a));
  return out;
}

std::optional<std::string> canonicalHostName() {
  const std::string host = hostName();
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::optional<std::string> out;
  // Only the first result's canonical name counts, and only when it differs from the plain host
  // name; otherwise the result is nullopt, as on a lookup failure.
  if (found != nullptr && found->ai_canonname != nullptr && found->ai_canonname[0] != '\0' &&
      host != found->ai_canonname) {
    out = found->ai_canonname;
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace platform

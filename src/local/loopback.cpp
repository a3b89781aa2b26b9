#include "local/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/http_server.h"

namespace local {
namespace {

// A strict IP literal (inet_pton: dotted IPv4 without short forms, or IPv6
// without a zone) that is a loopback address.
bool loopbackLiteral(const std::string& host, bool allowV4, bool allowV6) {
  if (allowV4) {
    in_addr a4{};
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
      return (ntohl(a4.s_addr) >> 24) == 127;
    }
  }
  if (allowV6) {
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
      return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
    }
  }
  return false;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool isLoopbackAddr(std::string_view address) {
  std::string host, port;
  if (!corvel::http::splitHostPort(address, host, port)) host = std::string(address);
  if (host.find('\0') != std::string::npos) return false;
  return loopbackLiteral(host, true, true);
}

std::string peerNetwork(std::string_view address) {
  const std::string text(address);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1 || IN6_IS_ADDR_V4MAPPED(&a6)) return text;
  std::fill(a6.s6_addr + 8, a6.s6_addr + 16, 0);
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a6, out, sizeof(out));
  return std::string(out) + "/64";
}

bool hostNamesThisComputer(std::string_view host) {
  std::string_view name = host;
  bool bracketed = false;
  if (!name.empty() && name.front() == '[') {
    std::size_t end = name.find(']');
    if (end == std::string_view::npos) return false;
    std::string_view rest = name.substr(end + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return false;
    name = name.substr(1, end - 1);
    bracketed = true;
  } else if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (!allDigits(name.substr(colon + 1))) return false;  // also refuses a second colon
    name = name.substr(0, colon);
  }
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (bracketed) return loopbackLiteral(std::string(name), false, true);
  if (equalsFold(name, "localhost")) return true;
  return loopbackLiteral(std::string(name), true, false);
}

}  // namespace local

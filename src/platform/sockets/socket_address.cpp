/*
 * Turns a listen address into socket addresses to bind, and a socket address back into text and a
 * port. resolveListen tries in turn an empty host, an IPv4 literal, an IPv6 literal, "localhost"
 * and a name lookup, and stops at the first that applies. Each candidate already carries the port
 * in network byte order. The file also defines the sentinel error that callers test with
 * Error::is.
 */
#include "platform/sockets/socket_address.h"

#include "platform/socket.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#endif

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace platform {

const corvel::Error errAddressInUse = corvel::Error::sentinel("address already in use");

}  // namespace platform

namespace platform::sockets {

// Only IPv4 and IPv6 fill `ip` and `port`; for any other family both stay untouched and the result
// is false.
bool addressOf(const sockaddr_storage& sa, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &s->sin_addr, text, sizeof(text));
    // ntohs turns the wire order into a number, so the bytes 0x23 0x28 give 9000.
    port = ntohs(s->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &s->sin6_addr, text, sizeof(text));
    port = ntohs(s->sin6_port);
  } else {
    return false;
  }
  ip = text;
  return true;
}

corvel::Result<std::vector<Candidate>> resolveListen(std::string_view addr, const std::string& host, int port) {
  std::vector<Candidate> out;
  auto add6 = [&](const in6_addr& a, bool wildcard) {
    Candidate c;
    auto* s = reinterpret_cast<sockaddr_in6*>(&c.sa);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(static_cast<std::uint16_t>(port));
    s->sin6_addr = a;
    c.len = sizeof(sockaddr_in6);
    c.wildcardV6 = wildcard;
    out.push_back(c);
  };
  auto add4 = [&](const in_addr& a) {
    Candidate c;
    auto* s = reinterpret_cast<sockaddr_in*>(&c.sa);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<std::uint16_t>(port));
    s->sin_addr = a;
    c.len = sizeof(sockaddr_in);
    out.push_back(c);
  };

  in_addr a4{};
  in6_addr a6{};
  if (host.empty()) {
    // For all interfaces the IPv6 wildcard comes first and is marked wildcardV6, then the IPv4
    // one.
    add6(in6addr_any, true);
    a4.s_addr = htonl(INADDR_ANY);
    add4(a4);
  } else if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    add4(a4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    // Only "::" counts as a wildcard; any other IPv6 literal is bound as written.
    add6(a6, IN6_IS_ADDR_UNSPECIFIED(&a6));
  } else if (host == "localhost") {
    // "localhost" is matched before any lookup, so it binds IPv4 loopback only, never ::1.
    a4.s_addr = htonl(INADDR_LOOPBACK);
    add4(a4);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
      return corvel::fail(fmt::format("listen tcp {}: lookup {}: no such host", addr, host));
    }
    // The first IPv4 address, else the first IPv6 one (Go prefers IPv4).
    const addrinfo* pick = nullptr;
    for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        pick = p;
        break;
      }
      if (p->ai_family == AF_INET6 && pick == nullptr) pick = p;
    }
    // The length check keeps the copy within sockaddr_storage.
    if (pick != nullptr && pick->ai_addrlen <= sizeof(sockaddr_storage)) {
      Candidate c;  // whole, so that an IPv6 zone survives
      std::memcpy(&c.sa, pick->ai_addr, pick->ai_addrlen);
      c.len = static_cast<socklen_t>(pick->ai_addrlen);
      const auto nport = htons(static_cast<std::uint16_t>(port));
      if (c.sa.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&c.sa)->sin_port = nport;
      } else {
        reinterpret_cast<sockaddr_in6*>(&c.sa)->sin6_port = nport;
      }
      out.push_back(c);
    }
    ::freeaddrinfo(res);
    // A lookup that returned neither IPv4 nor IPv6 addresses is reported like an unknown name.
    if (out.empty()) return corvel::fail(fmt::format("listen tcp {}: lookup {}: no such host", addr, host));
  }
  return out;
}

}  // namespace platform::sockets

#include "local/relay_origin.h"

#include <optional>

#include "common/gotext.h"

namespace local {
namespace {

// What an unescaped text is checked for: the host, an IPv6 zone, or one of the
// parts (user information, path, fragment) where only the escapes themselves
// must be well formed.
enum class part { host, zone, other };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether an ASCII byte would have to be escaped to stand in a host name.
bool mustEscapeInHost(unsigned char c) {
  if (isAlnum(c)) return false;
  switch (c) {
    // clang-format off
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '[': case ']': case '<': case '>': case '"': case '-': case '_': case '.':
    case '~':
      return false;
    default:
      return true;
      // clang-format on
  }
}

// Decodes %XX escapes. In a host, an escape may only stand for a non-ASCII
// byte (or be "%25"), and ASCII bytes that a host may not hold are refused.
std::optional<std::string> unescape(std::string_view s, part p) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = corvel::hexValue(s[i + 1]), lo = corvel::hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      const bool pct25 = s.substr(i, 3) == "%25";
      const auto v = static_cast<unsigned char>(hi << 4 | lo);
      if (p == part::host && hi < 8 && !pct25) return std::nullopt;
      if (p == part::zone && !pct25 && v != ' ' && mustEscapeInHost(v)) return std::nullopt;
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if (p != part::other && c < 0x80 && mustEscapeInHost(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    const auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), part::host);
      auto h2 = unescape(host.substr(zone, close - zone), part::zone);
      auto h3 = unescape(host.substr(close), part::host);
      if (!h1 || !h2 || !h3) return std::nullopt;
      return *h1 + *h2 + *h3;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, part::host);
}

bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    switch (c) {
      // clang-format off
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
        // clang-format on
    }
  }
  return true;
}

// The host of an authority ("user:pass@host:port"), or nullopt when either
// half is malformed.
std::optional<std::string> parseAuthority(std::string_view authority) {
  const auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host || at == std::string_view::npos) return host;
  const auto userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return std::nullopt;
  const auto colon = userinfo.find(':');
  if (!unescape(userinfo.substr(0, colon), part::other)) return std::nullopt;
  if (colon != std::string_view::npos && !unescape(userinfo.substr(colon + 1), part::other)) return std::nullopt;
  return host;
}

// The scheme of a URL reference: letters first, then letters, digits, "+",
// "-" or ".", up to a ":". Empty when there is none; nullopt for a text that
// starts with ":".
std::optional<std::string_view> schemeOf(std::string_view s, std::string_view& rest) {
  rest = s;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view{};
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      rest = s.substr(i + 1);
      return s.substr(0, i);
    }
    return std::string_view{};
  }
  return std::string_view{};
}

}  // namespace

std::string originOf(std::string_view address) {
  const std::string trimmed = corvel::trimSpace(address);
  std::string_view s = trimmed;
  if (s.empty()) return "";

  std::string_view fragment;
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return "";
  }

  std::string_view rest;
  const auto schemeView = schemeOf(s, rest);
  if (!schemeView || schemeView->empty()) return "";
  const std::string scheme = corvel::lowerASCII(*schemeView);

  // The query is dropped (it is not checked).
  if (const auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // A rootless rest ("mailto:x", "host:9000") is opaque and has no host; so
  // has a rest that starts with one "/" only.
  if (!rest.starts_with("//")) return "";

  std::string_view authority = rest.substr(2);
  std::string_view path;
  if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
    path = authority.substr(slash);
    authority = authority.substr(0, slash);
  }
  auto host = parseAuthority(authority);
  if (!host || host->empty()) return "";
  if (!unescape(path, part::other) || !unescape(fragment, part::other)) return "";
  return scheme + "://" + *host;
}

void relayOrigin::setRelayOrigin(std::string_view serverURL) {
  std::string origin = originOf(serverURL);
  std::lock_guard lock(mu_);
  origin_ = std::move(origin);
}

std::string relayOrigin::allowedRelayOrigin() const {
  std::lock_guard lock(mu_);
  return origin_;
}

}  // namespace local

#include "http/url.h"

#include <vector>

#include "common/gotext.h"
#include "platform/net_address.h"

namespace corvel::http {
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
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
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

// The scheme's end in `s`: the index of its ":", or npos when `s` does not
// start with a scheme.
std::size_t schemeEnd(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return i;
    return std::string_view::npos;
  }
  return std::string_view::npos;
}

// The user information before "@": allowed characters and well-formed
// escapes in both the name and the password.
bool parseUserinfo(std::string_view userinfo) {
  if (!validUserinfo(userinfo)) return false;
  const auto colon = userinfo.find(':');
  if (!unescape(userinfo.substr(0, colon), part::other)) return false;
  return colon == std::string_view::npos || unescape(userinfo.substr(colon + 1), part::other).has_value();
}

// The path without "." and ".." segments; a ".." at the root stays at the
// root.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool trailingSlash = false;
  std::size_t i = path.starts_with('/') ? 1 : 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(i, end - i);
    const bool last = end == path.size();
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      trailingSlash = last;
    } else {
      kept.push_back(seg);
      trailingSlash = false;
    }
    i = end + 1;
  }
  std::string out;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0 || path.starts_with('/')) out += '/';
    out += kept[k];
  }
  if (trailingSlash) out += '/';
  return out;
}

}  // namespace

std::optional<std::string> resolveReference(std::string_view base, std::string_view ref) {
  const auto b = parseUrl(base);
  if (!b) return std::nullopt;
  ref = ref.substr(0, ref.find('#'));
  if (schemeEnd(ref) != std::string_view::npos) return std::string(ref);
  if (ref.starts_with("//")) return b->scheme + ":" + std::string(ref);

  std::string_view refPath = ref;
  std::optional<std::string_view> refQuery;
  if (const auto q = ref.find('?'); q != std::string_view::npos) {
    refPath = ref.substr(0, q);
    refQuery = ref.substr(q + 1);
  }
  std::string path;
  std::string query = b->hasQuery ? "?" + b->query : "";
  if (refPath.empty()) {
    path = b->path;
    if (refQuery) query = "?" + std::string(*refQuery);
  } else {
    if (refPath.starts_with('/')) {
      path = removeDotSegments(refPath);
    } else {
      // Relative to the base path's folder ("/" when the base has no path).
      const std::size_t slash = b->path.rfind('/');
      const std::string dir = slash == std::string::npos ? "/" : b->path.substr(0, slash + 1);
      path = removeDotSegments(dir + std::string(refPath));
    }
    query = refQuery ? "?" + std::string(*refQuery) : "";
  }
  return b->scheme + "://" + b->authority + path + query;
}

bool Url::hostIsLoopbackIP() const { return platform::isLoopbackLiteral(host); }

std::string schemeOf(std::string_view text) {
  const std::size_t end = schemeEnd(text);
  return end == std::string_view::npos ? std::string() : lowerASCII(text.substr(0, end));
}

std::optional<Url> parseUrl(std::string_view text) {
  Url u;
  std::string_view s = text;
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  const std::size_t colon = schemeEnd(s);
  if (colon == std::string_view::npos) return std::nullopt;
  u.scheme = lowerASCII(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A rootless rest ("mailto:x", "host:9000") is opaque and has no host; so
  // has a rest that starts with one "/" only.
  if (!rest.starts_with("//")) return std::nullopt;
  std::string_view authority = rest.substr(2);
  if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
    u.path = std::string(authority.substr(slash));
    authority = authority.substr(0, slash);
  }
  u.authority = std::string(authority);
  std::string_view hostPort = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (!parseUserinfo(authority.substr(0, at))) return std::nullopt;
    u.hasUserInfo = true;
    hostPort = authority.substr(at + 1);
  }
  auto decoded = parseHost(hostPort);
  if (!decoded || decoded->empty()) return std::nullopt;
  if (!unescape(u.path, part::other) || !unescape(u.fragment, part::other)) return std::nullopt;
  u.hostPort = std::move(*decoded);
  // parseHost accepted the port: digits after the ":" that follows the
  // brackets of an IPv6 literal, or after the last ":" of any other host.
  std::string_view h = u.hostPort;
  std::size_t portColon = std::string_view::npos;
  if (h.starts_with('[')) {
    const std::size_t close = h.rfind(']');
    if (close + 1 < h.size()) portColon = close + 1;
  } else {
    portColon = h.rfind(':');
  }
  if (portColon != std::string_view::npos) {
    u.hasPort = true;
    u.port = std::string(h.substr(portColon + 1));
    h = h.substr(0, portColon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // A port alone (":8443", "user@:8443") or empty brackets name no host.
  if (h.empty()) return std::nullopt;
  u.host = std::string(h);
  return u;
}

}  // namespace corvel::http

#include "carrier/url.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/gotext.h"
#include "http/url.h"

namespace node {
namespace {

// Form decoding of one query name or value: "+" is a blank, "%XX" a byte;
// a malformed escape makes the pair unreadable.
std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = corvel::hexValue(s[i + 1]), lo = corvel::hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The query as name -> values in order of appearance. Pairs that cannot be
// decoded, or whose name holds a ";", are dropped, as form parsing does.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> q;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto name = formUnescape(pair.substr(0, eq));
    auto value = formUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!name || !value) continue;
    q[*name].push_back(std::move(*value));
  }
  return q;
}

std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& q) {
  std::string out;
  for (const auto& [name, values] : q) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += corvel::queryEscape(name) + "=" + corvel::queryEscape(v);
    }
  }
  return out;
}

}  // namespace

bool carrierAllowed(std::string_view address) {
  if (std::any_of(address.begin(), address.end(),
                  [](unsigned char c) { return c <= ' ' || c == '\\' || c == 0x7f; })) {
    return false;
  }
  const auto u = corvel::http::parseUrl(address);
  // The authority as written must say exactly the host: no user, no port,
  // no escapes; and the scheme must be written "https://".
  return u && u->scheme == "https" && corvel::lowerASCII(u->authority) == kComicVineHost &&
         corvel::equalFoldASCII(address.substr(0, std::min<std::size_t>(address.size(), 8)), "https://");
}

corvel::Result<std::string> carrierWithKey(std::string_view address, std::string_view key) {
  const auto u = corvel::http::parseUrl(address);
  if (!u) return corvel::fail("the request could not be read");
  auto q = parseQuery(u->query);
  if (auto it = q.find("api_key"); it != q.end() && !it->second.front().empty()) return std::string(address);
  if (key.empty()) return corvel::fail("this Corvel has no Comic Vine key saved, and the request carried none");
  q["api_key"] = {std::string(key)};
  // Only the query changes; the rest of the address stays as written.
  std::string out(address);
  std::size_t hash = out.find('#');
  std::size_t query = out.find('?');
  if (query == std::string::npos || query > hash) {
    out.insert(hash == std::string::npos ? out.size() : hash, "?" + encodeQuery(q));
  } else {
    out.replace(query + 1, (hash == std::string::npos ? out.size() : hash) - query - 1, encodeQuery(q));
  }
  return out;
}

}  // namespace node

#include "carrier/url.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/gotext.h"

namespace node {
namespace {

std::optional<std::string> urlPart(const CURLU* u, CURLUPart which) {
  char* v = nullptr;
  // curl_url_get takes a non-const handle but does not change it.
  if (curl_url_get(const_cast<CURLU*>(u), which, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
  std::string out(v);
  curl_free(v);
  return out;
}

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

// The raw authority of an address: what stands between "scheme://" and the
// next "/", "?" or "#"; nullopt when there is no "://".
std::optional<std::string_view> rawAuthority(std::string_view address) {
  std::size_t sep = address.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

curlUrl parseCarrierUrl(std::string_view address) {
  curlUrl u(curl_url());
  if (!u) return nullptr;
  std::string text(address);
  if (text.find('\0') != std::string::npos) return nullptr;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

bool carrierAllowed(std::string_view address, const CURLU* parsed) {
  if (parsed == nullptr) return false;
  auto scheme = urlPart(parsed, CURLUPART_SCHEME);
  if (!scheme || corvel::lowerASCII(*scheme) != "https") return false;
  if (urlPart(parsed, CURLUPART_USER) || urlPart(parsed, CURLUPART_PASSWORD) || urlPart(parsed, CURLUPART_OPTIONS)) {
    return false;
  }
  if (urlPart(parsed, CURLUPART_PORT)) return false;
  auto host = urlPart(parsed, CURLUPART_HOST);
  if (!host || corvel::lowerASCII(*host) != kComicVineHost) return false;
  // The parser forgives things (an empty ":", a third slash, escapes in
  // the host); the address as written must say exactly the host as well.
  if (!corvel::equalFoldASCII(address.substr(0, std::min<std::size_t>(address.size(), 8)), "https://")) return false;
  auto authority = rawAuthority(address);
  return authority && corvel::lowerASCII(*authority) == kComicVineHost;
}

bool carrierAllowed(std::string_view address) {
  curlUrl u = parseCarrierUrl(address);
  return carrierAllowed(address, u.get());
}

corvel::Result<std::string> carrierWithKey(std::string_view address, std::string_view key) {
  curlUrl u = parseCarrierUrl(address);
  if (!u) return corvel::fail("the request could not be read");
  std::string rawQuery = urlPart(u.get(), CURLUPART_QUERY).value_or("");
  auto q = parseQuery(rawQuery);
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

/*
 * Turns the raw bytes of a request head into a RequestHead, or a HeadRefusal carrying 400 or 414.
 * parseRequestHead checks the request line's length, then takes lines one at a time through
 * nextLine. The first line goes to parseRequestLine and the rest to parseFieldLine until the empty
 * line; bytes left after it are refused. Only then are the fields read as a whole: the Host count,
 * the Connection tokens and the body framing. The first helper that fails refuses the whole head.
 */
#include "http/request_head.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "common/gotext.h"

namespace corvel::http {

namespace {

// One refusal value, returned by every 400 path below.
constexpr HeadRefusal kBad{400, kBadRequestText};

// %XX decoding; '+' stays unless `plusIsSpace`. A '%' not followed by two hex
// digits stays as it is.
std::string decodeURL(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Needs two bytes after the '%': in "%41" i is 0 and 2 < 3, so it yields "A", while in "a%4"
    // the '%' is copied unchanged. A negative hexValue is taken as a non-hex byte.
    if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// "a=1&b=&c" -> a: "1", b: "", c: "" (names and values decoded, '+' as a
// space); empty parts and parts without a name are skipped.
void parseQuery(std::string_view q, QueryParams& params) {
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    // q moves on before the name check, so the continue for a nameless part still advances.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const std::size_t eq = part.find('=');
    const std::string_view name = part.substr(0, eq);
    // "=x" and the empty part in "a&&b" are skipped here.
    if (name.empty()) continue;
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    params.emplace(decodeURL(name, true), decodeURL(value, true));
  }
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// RFC 9110 tchar.
bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// A control byte (0x00-0x1f, 0x7f).
bool isControl(char c) {
  // Cast first, so bytes from 0x80 on, which are negative as plain char, are not taken for
  // controls.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && isSpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

// "METHOD SP target SP version", without its CRLF.
bool parseRequestLine(std::string_view line, RequestHead& head) {
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The version is everything after the second space, so a third space leaves it unequal to both
  // versions and the line is refused.
  const std::string_view version = line.substr(sp2 + 1);
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  if (target.empty() || std::any_of(target.begin(), target.end(), [](char c) { return c == ' ' || isControl(c); })) {
    return false;
  }
  ServerRequest& req = head.request;
  const std::size_t q = target.find('?');
  req.method.assign(method);
  req.target.assign(target);
  // The path keeps '+' while the query reads it as a space: "/a%20b+c?x=1+2" gives the path "/a
  // b+c" and x "1 2".
  req.path = decodeURL(target.substr(0, q), false);
  if (q != std::string_view::npos) parseQuery(target.substr(q + 1), req.params);
  head.http10 = version == "HTTP/1.0";
  return true;
}

// "name: value", without its CRLF.
bool parseFieldLine(std::string_view line, HeaderFields& headers) {
  // The 2 counts the CRLF that nextLine stripped, so the limit covers the whole line as sent.
  if (line.size() + 2 > kMaxFieldLine) return false;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  // A leading space or tab (a folded line) makes the name no token.
  const std::string_view name = line.substr(0, colon);
  // The name is not trimmed, so "Host : x" yields the name "Host " and is refused.
  if (!isToken(name)) return false;
  const std::string_view value = trimOWS(line.substr(colon + 1));
  if (std::any_of(value.begin(), value.end(), [](char c) { return c != '\t' && isControl(c); })) return false;
  headers.emplace(std::string(name), std::string(value));
  return true;
}

// The Connection field's tokens across all its fields: whether `close` and
// `keep-alive` are listed.
void readConnection(const HeaderFields& headers, bool& close, bool& keepAlive) {
  auto [from, to] = headers.equal_range("Connection");
  for (auto it = from; it != to; ++it) {
    std::string_view list = it->second;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view option = trimOWS(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      // The flags only turn on and are never cleared here, so the caller must start both false.
      if (equalFoldASCII(option, "close")) close = true;
      if (equalFoldASCII(option, "keep-alive")) keepAlive = true;
    }
  }
}

// A decimal Content-Length: digits only, at most 19 of them.
std::optional<std::uint64_t> parseLength(std::string_view v) {
  // At most nineteen digits keep n below 10^19, which fits a uint64_t, so the loop below cannot
  // overflow.
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

// The next line of `rest` without its CRLF, or nothing when `rest` holds no
// complete CRLF-ended line (a bare LF, or no LF at all).
std::optional<std::string_view> nextLine(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  // lf == 0 is an LF with nothing before it, so rest[lf - 1] is read only when that byte exists.
  if (lf == std::string_view::npos || lf == 0 || rest[lf - 1] != '\r') return std::nullopt;
  const std::string_view line = rest.substr(0, lf - 1);
  rest.remove_prefix(lf + 1);
  return line;
}

}  // namespace

bool headEndsAt(std::string_view line) { return line == "\r\n" || !line.ends_with("\r\n"); }

std::expected<RequestHead, HeadRefusal> parseRequestHead(std::string_view head) {
  RequestHead out;
  const std::size_t firstLF = head.find('\n');
  const std::size_t requestLine = firstLF == std::string_view::npos ? head.size() : firstLF + 1;
  // Runs before any parsing. requestLine counts up to and including the first LF, or the whole
  // head when there is none.
  if (requestLine > kMaxRequestLine) return std::unexpected(HeadRefusal{414, kUriTooLongText});

  std::string_view rest = head;
  const auto line = nextLine(rest);
  if (!line || !parseRequestLine(*line, out)) return std::unexpected(kBad);
  for (;;) {
    const auto field = nextLine(rest);
    if (!field) return std::unexpected(kBad);
    // The empty line ends the loop. A head that runs out before it gets nothing from nextLine and
    // is refused.
    if (field->empty()) break;
    if (!parseFieldLine(*field, out.request.headers)) return std::unexpected(kBad);
  }
  if (!rest.empty()) return std::unexpected(kBad);  // bytes after the head's end

  const HeaderFields& fields = out.request.headers;
  const std::size_t hosts = fields.count("Host");
  // Two Host fields are refused for either version; none is refused only for HTTP/1.1.
  if (hosts > 1 || (!out.http10 && hosts == 0)) return std::unexpected(kBad);

  bool close = false, keepAlive = false;
  readConnection(fields, close, keepAlive);
  // "close" always wins. HTTP/1.0 without "keep-alive" also closes, while HTTP/1.1 stays open by
  // default.
  out.close = close || (out.http10 && !keepAlive);

  const std::size_t lengths = fields.count("Content-Length");
  const std::size_t codings = fields.count("Transfer-Encoding");
  // Both headers together, or either one repeated, is refused before any value is read, so the
  // find calls below see exactly one field.
  if (codings > 1 || lengths > 1 || (codings == 1 && lengths == 1)) return std::unexpected(kBad);
  if (codings == 1) {
    // A list such as "gzip, chunked" does not equal "chunked" and is refused.
    if (!equalFoldASCII(fields.find("Transfer-Encoding")->second, "chunked")) return std::unexpected(kBad);
    out.chunked = true;
  }
  if (lengths == 1) {
    const auto n = parseLength(fields.find("Content-Length")->second);
    if (!n) return std::unexpected(kBad);
    out.contentLength = *n;
  }
  return out;
}

}  // namespace corvel::http

/*
 * Serves the embedded dashboard files over HTTP. serveDashboard looks the request path up in the
 * tree and redirects index.html addresses to their folder. It answers a matching If-None-Match
 * with 304 from a hash-based ETag and honours a single Range with 206 or 416. Any other path falls
 * back to index.html. contentType picks a type by extension, else by checking whether the bytes
 * read as UTF-8 text.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <functional>
#include <string_view>

#include "http/http_server.h"
#include "local/dashboard.h"

namespace local {
namespace {

// Linear search by exact path. When paths repeat, the first match wins; nullptr when there is
// none.
const embeddedFile* findFile(std::span<const embeddedFile> tree, std::string_view path) {
  auto it = std::find_if(tree.begin(), tree.end(), [&](const embeddedFile& f) { return f.path == path; });
  return it == tree.end() ? nullptr : &*it;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Whether the bytes read as text: valid UTF-8 without control characters
// other than white space.
bool looksLikeText(std::string_view b) {
  for (std::size_t i = 0; i < b.size();) {
    auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return false;
      if (c == 0x7f) return false;
      ++i;
      continue;
    }
    // The lead byte gives the count of continuation bytes: C2–DF one, E0–EF two, F0–F4 three.
    // Bytes 80–C1 (continuations and overlong two-byte leads) and F5 up are refused.
    int more = c >= 0xf5 ? -1 : c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc2 ? 1 : -1;
    if (more < 0 || i + static_cast<std::size_t>(more) >= b.size()) return false;
    for (int k = 1; k <= more; ++k) {
      if ((static_cast<unsigned char>(b[i + k]) & 0xc0) != 0x80) return false;
    }
    i += static_cast<std::size_t>(more) + 1;
  }
  return true;
}

std::string contentType(std::string_view path, std::string_view bytes) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (endsWith(path, ext)) return std::string(type);
  }
  return looksLikeText(bytes) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

// A quoted decimal of std::hash over the bytes. The same bytes give the same tag within one run of
// the program.
std::string etagOf(std::string_view bytes) {
  return "\"" + std::to_string(std::hash<std::string_view>{}(bytes)) + "\"";
}

bool etagMatches(const std::string& header, const std::string& etag) {
  // Entries are split on commas and trimmed of spaces, and a "W/" prefix is dropped, so a weak tag
  // matches the strong one.
  if (header == "*") return true;
  std::string_view rest = header;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == etag) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  // At most 18 digits, so v * 10 + digit cannot overflow 64 bits. A sign, a space or an empty
  // string is refused.
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

}  // namespace

std::optional<byteRange> parseRange(std::string_view header, std::uint64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = header.substr(6);
  // A range list is not served piecewise: "bytes=0-1,4-5" yields nothing, and the whole file goes
  // out with 200.
  if (spec.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: the whole file
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = spec.substr(0, dash);
  auto last = spec.substr(dash + 1);
  if (first.empty()) {  // the last n bytes
    auto n = decimal(last);
    if (!n) return std::nullopt;
    // Suffix form: "bytes=-500" over a 1200-byte file gives offset 700, length 500. A longer
    // suffix covers the whole file, and "-0" or an empty file is unsatisfiable.
    if (*n == 0 || size == 0) return byteRange{.satisfiable = false};
    std::uint64_t len = std::min(*n, size);
    return byteRange{size - len, len, true};
  }
  auto from = decimal(first);
  if (!from) return std::nullopt;
  // The end defaults to the last byte and clamps an explicit one. An end before the start makes
  // the header ignored rather than answered with 416.
  std::uint64_t to = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    auto l = decimal(last);
    if (!l || *l < *from) return std::nullopt;
    to = std::min(*l, to);
  }
  // "bytes=100-" over 1000 bytes gives offset 100, length 900. A start at or past the end,
  // including any start on an empty file, answers 416.
  if (*from >= size) return byteRange{.satisfiable = false};
  return byteRange{*from, to - *from + 1, true};
}

void serveDashboard(std::span<const embeddedFile> tree, const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
  // No other site may show the page in a frame (a decoy page could lay it
  // out nearly invisible under its own buttons); X-Frame-Options is for
  // browsers that do not read frame-ancestors.
  res.set_header("Content-Security-Policy", std::string(kDashboardFramePolicy));
  res.set_header("X-Frame-Options", "DENY");
  if (tree.empty()) return corvel::http::plainError(res, 500, kBundleMissingText);
  std::string_view path = req.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (const embeddedFile* f = path.empty() ? nullptr : findFile(tree, path)) {
    if (path == "index.html" || endsWith(path, "/index.html")) {
      // Cuts "index.html" from the path as sent, so "/docs/index.html" redirects to "/docs/".
      std::string folder(req.path.substr(0, req.path.size() - std::string_view("index.html").size()));
      res.status = 301;
      res.set_header("Location", folder);
      return;
    }
    const std::string etag = etagOf(f->bytes);
    res.set_header("ETag", etag);
    // This check comes before Range, so a matching tag answers 304 even when a range is asked for.
    if (req.has_header("If-None-Match") && etagMatches(req.get_header_value("If-None-Match"), etag)) {
      res.status = 304;
      return;
    }
    res.set_header("Accept-Ranges", "bytes");
    std::string_view body = f->bytes;
    const std::string size = std::to_string(body.size());
    res.status = 200;
    std::optional<byteRange> range;
    // If-Range must equal the ETag exactly. Any other value, a date included, drops the Range.
    if (req.has_header("Range") && (!req.has_header("If-Range") || req.get_header_value("If-Range") == etag)) {
      range = parseRange(req.get_header_value("Range"), body.size());
    }
    if (range && !range->satisfiable) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + size);
      return;
    }
    if (range) {
      body = body.substr(range->offset, range->length);
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(range->offset) + "-" +
                                          std::to_string(range->offset + range->length - 1) + "/" + size);
    }
    // The page's files live as long as the program; no copy is made.
    res.set_content_provider(body.size(), contentType(path, f->bytes),
                             [body](std::size_t offset, std::size_t length, corvel::http::DataSink& sink) {
                               // Writes at most what remains after offset, so it never reads past
                               // the slice.
                               return sink.write(body.data() + offset, std::min(length, body.size() - offset));
                             });
    return;
  }
  // A path not in the tree gets index.html with 200, without ETag or range handling.
  const embeddedFile* index = findFile(tree, "index.html");
  if (index == nullptr) return corvel::http::plainError(res, 500, kBundleMissingText);
  res.status = 200;
  res.set_content(index->bytes.data(), index->bytes.size(), "text/html; charset=utf-8");
}

corvel::http::Handler dashboardHandler(std::span<const embeddedFile> tree) {
  return [tree](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) { serveDashboard(tree, req, res); };
}

}  // namespace local

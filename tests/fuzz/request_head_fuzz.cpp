// The request head reader on its own. A head it takes must keep the promises
// the server relies on: a known method and version, no CR, LF, NUL or other
// control byte in any field it hands on (HTAB aside), one Host for
// HTTP/1.1, never both framings; written out again in its normal form it
// reads back the same. A head it refuses is answered 400 or 414.
#include <string>

#include "fuzz_target.h"
#include "http/request_head.h"

namespace {

bool clean(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

std::string written(const corvel::http::RequestHead& h) {
  std::string out = h.request.method + " " + h.request.target + (h.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (const auto& [name, value] : h.request.headers) out += name + ":" + value + "\r\n";
  return out + "\r\n";
}

}  // namespace

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  const auto parsed = corvel::http::parseRequestHead(fuzzText(data, size));
  if (!parsed) {
    fuzzCheck(parsed.error().status == 400 || parsed.error().status == 414, "a refusal is 400 or 414");
    return 0;
  }
  const auto& req = parsed->request;
  fuzzCheck(!req.method.empty() && !req.target.empty(), "a method and a target");
  fuzzCheck(clean(req.target) && req.target.find(' ') == std::string::npos, "a target without blanks or controls");
  for (const auto& [name, value] : req.headers) {
    fuzzCheck(!name.empty() && clean(name) && name.find_first_of(" \t:") == std::string::npos, "a field name");
    fuzzCheck(clean(value), "a field value without controls");
    fuzzCheck(value.empty() || (value.front() != ' ' && value.back() != ' '), "a value without outer blanks");
  }
  fuzzCheck(req.headers.count("Host") <= 1, "at most one Host");
  fuzzCheck(parsed->http10 || req.headers.count("Host") == 1, "HTTP/1.1 with its Host");
  fuzzCheck(!(parsed->chunked && req.has_header("Content-Length")), "never both framings");
  fuzzCheck(parsed->chunked || parsed->contentLength == 0 || req.has_header("Content-Length"), "a length read");
  fuzzCheck(!parsed->http10 || parsed->close || req.has_header("Connection"), "HTTP/1.0 closes by default");

  const auto again = corvel::http::parseRequestHead(written(*parsed));
  fuzzCheck(again.has_value(), "the normal form reads back");
  fuzzCheck(again->request.method == req.method && again->request.target == req.target &&
                again->request.path == req.path && again->request.params == req.params &&
                again->request.headers == req.headers,
            "the normal form reads back the same request");
  fuzzCheck(again->http10 == parsed->http10 && again->close == parsed->close && again->chunked == parsed->chunked &&
                again->contentLength == parsed->contentLength,
            "the normal form reads back the same framing");
  return 0;
}

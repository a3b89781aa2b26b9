// The head of one HTTP/1.x request (its request line and header fields, up
// to the empty line that ends them), read strictly: every line of the head is
// either taken or the whole request is refused, never skipped.
//
// - Every line ends in CRLF. A bare LF (an LF without the CR before it) and a
//   CR without the LF after it are refused (400), wherever they stand.
// - The request line is exactly "METHOD SP target SP version": a known
//   method, a target without white space or control bytes, HTTP/1.1 or
//   HTTP/1.0. Over kMaxRequestLine bytes it is answered 414.
// - A field line is "name: value": the name a token, the value without
//   control bytes except HTAB (bytes from 0x80 on are taken as they are), the
//   white space around the value dropped. A line that begins with white space
//   (a folded continuation), a line without a colon and a line over
//   kMaxFieldLine bytes are refused (400). Fields with an empty value are
//   kept.
// - An HTTP/1.1 request must carry exactly one Host field, an HTTP/1.0
//   request at most one.
// - Connection is a comma-separated list of tokens across all its fields,
//   compared without regard to case: "close" anywhere ends the connection
//   after the answer; an HTTP/1.0 request ends it unless "keep-alive" is
//   listed.
// - The body's framing: at most one Content-Length (decimal digits only, at
//   most 19), or one Transfer-Encoding that is exactly "chunked"; both
//   together, two of either, or any other coding are refused (400).
// Pure: no I/O, no allocation beyond the parsed request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "http/message.h"

namespace corvel::http {

inline constexpr std::size_t kMaxRequestLine = 8192;
inline constexpr std::size_t kMaxFieldLine = 8192;

struct RequestHead {
  // Method, target, decoded path and query, and the header fields; body and
  // addresses are left for the server to fill.
  ServerRequest request;
  bool http10 = false;
  // The client asked for the connection to end after this answer.
  bool close = false;
  bool chunked = false;
  std::uint64_t contentLength = 0;  // 0 also when there is no Content-Length
};

// Why a head was refused: the status and the plain-text sentence to answer.
struct HeadRefusal {
  int status = 400;
  std::string_view text;
};

inline constexpr std::string_view kBadRequestText = "400 Bad Request";
inline constexpr std::string_view kUriTooLongText = "414 Request URI Too Long";

// Parses `head`: the bytes from the request line's first byte through the
// CRLF of the empty line that ends the head. A head that stops before that
// empty line (the reader stopped at a line it could not end) is refused.
std::expected<RequestHead, HeadRefusal> parseRequestHead(std::string_view head);

// Whether the reader of a head has read its last line (`line` with its LF):
// the empty line, or a line that does not end in CRLF, which the parser
// refuses (the head's end cannot be told after it).
bool headEndsAt(std::string_view line);

}  // namespace corvel::http

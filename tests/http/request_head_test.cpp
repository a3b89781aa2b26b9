// The request head reader on its own: what it takes, how it reads the
// connection and framing fields, and every head it refuses.
#include "http/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace corvel::http {
namespace {

// The raw target is kept, the path is percent-decoded, and in the query "+" decodes to a space
// ("two words"). Values lose leading and trailing spaces and tabs but keep inner ones. An empty
// value still counts as a field, non-ASCII bytes pass through unchanged, and names differing only
// in case count as one repeated field.
TEST(RequestHead, ReadsTheLineAndTheFields) {
  const std::string head =
      "POST /a%20b?x=1&y=two+words HTTP/1.1\r\n"
      "Host: example:9000\r\n"
      "X-Spaced:   padded value\t \r\n"
      "X-Tab: a\tb\r\n"
      "X-Empty:\r\n"
      "X-Latin: caf\xc3\xa9\r\n"
      "x-twice: 1\r\n"
      "X-Twice: 2\r\n"
      "Content-Length: 46\r\n"
      "\r\n";
  // Returns the parsed head on success. On failure, error() carries an HTTP status and a text, and
  // the assertion message shows the status.
  auto parsed = parseRequestHead(head);
  ASSERT_TRUE(parsed) << parsed.error().status;
  const ServerRequest& req = parsed->request;
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/a%20b?x=1&y=two+words");
  EXPECT_EQ(req.path, "/a b");
  EXPECT_EQ(req.get_param_value("x"), "1");
  EXPECT_EQ(req.get_param_value("y"), "two words");
  EXPECT_EQ(req.get_header_value("host"), "example:9000");
  EXPECT_EQ(req.get_header_value("X-Spaced"), "padded value");
  EXPECT_EQ(req.get_header_value("X-Tab"), "a\tb");
  EXPECT_TRUE(req.has_header("X-Empty"));  // kept, not dropped
  EXPECT_EQ(req.get_header_value("X-Latin"), "caf\xc3\xa9");
  EXPECT_EQ(req.get_header_value_count("X-Twice"), 2u);
  // A 1.1 request with no Connection field stays open and is not chunked, and contentLength is the
  // declared 46.
  EXPECT_FALSE(parsed->http10);
  EXPECT_FALSE(parsed->close);
  EXPECT_FALSE(parsed->chunked);
  EXPECT_EQ(parsed->contentLength, 46u);
}

// A 1.1 request stays open unless some Connection field holds the whole token close, matched in
// any case and around spaces, tabs and commas; "closed" and "x-close" do not count. A 1.0 request
// closes unless it asks for keep-alive, and close wins when both appear. HTTP/1.0 needs no Host
// field.
TEST(RequestHead, ConnectionAndFraming) {
  struct Case {
    const char* what;
    std::string fields;  // after the request line
    const char* version;
    bool close, chunked;
    // Zero when the head has no Content-Length. The largest row, nineteen nines, still fits in 64
    // bits.
    std::uint64_t length;
  } cases[] = {
      {"1.1 keeps the connection", "Host: h\r\n", "HTTP/1.1", false, false, 0},
      {"1.1 close", "Host: h\r\nConnection: close\r\n", "HTTP/1.1", true, false, 0},
      {"close after keep-alive in one list", "Host: h\r\nConnection: keep-alive, close\r\n", "HTTP/1.1", true, false,
       0},
      {"close in any case, with white space", "Host: h\r\nConnection: Upgrade ,\tCLOSE ,\r\n", "HTTP/1.1", true, false,
       0},
      {"close in a second Connection field", "Host: h\r\nConnection: keep-alive\r\nConnection: close\r\n", "HTTP/1.1",
       true, false, 0},
      {"a token that only begins with close", "Host: h\r\nConnection: closed, x-close\r\n", "HTTP/1.1", false, false,
       0},
      {"1.0 closes, Host not needed", "", "HTTP/1.0", true, false, 0},
      {"1.0 asking to keep alive", "Connection: Keep-Alive\r\n", "HTTP/1.0", false, false, 0},
      {"1.0 keep-alive and close", "Connection: keep-alive, close\r\n", "HTTP/1.0", true, false, 0},
      {"chunked, any case", "Host: h\r\nTransfer-Encoding: Chunked\r\n", "HTTP/1.1", false, true, 0},
      {"largest length", "Host: h\r\nContent-Length: 9999999999999999999\r\n", "HTTP/1.1", false, false,
       9999999999999999999u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Builds a GET for "/" from the row's version and fields, then ends the head with the empty
    // line.
    auto parsed = parseRequestHead(std::string("GET / ") + c.version + "\r\n" + c.fields + "\r\n");
    ASSERT_TRUE(parsed) << parsed.error().status;
    EXPECT_EQ(parsed->close, c.close);
    EXPECT_EQ(parsed->chunked, c.chunked);
    EXPECT_EQ(parsed->contentLength, c.length);
  }
}

// Every row is refused with 400 except a request line over 8 KiB, which gets 414 even when it also
// ends in a bare LF. Refused framing includes any repeated Content-Length, even with equal values;
// a 20-digit length, even one equal to 1; a Transfer-Encoding other than a single chunked; and two
// Host fields under either version.
TEST(RequestHead, RefusesWhatItCannotReadWhole) {
  const std::string get = "GET / HTTP/1.1\r\n";
  const std::string host = "Host: h\r\n";
  struct Case {
    const char* what;
    std::string head;
    int status;
  } cases[] = {
      // Line ends.
      {"a field ended by a bare LF", "POST / HTTP/1.1\r\n" + host + "Content-Length: 46\n\r\n", 400},
      {"the request line ended by a bare LF", "GET / HTTP/1.1\n" + host + "\r\n", 400},
      {"the empty line as a bare LF", get + host + "\n", 400},
      {"a bare CR inside a value", get + host + "X-A: 1\r2\r\n\r\n", 400},
      {"a bare CR ending a field", get + host + "X-A: 1\r\r\n\r\n", 400},
      {"a head without its empty line", get + host, 400},
      {"bytes after the empty line", get + host + "\r\nGET", 400},
      {"nothing at all", "", 400},
      {"an empty request line", "\r\n", 400},
      // Field lines.
      {"a folded line", get + host + "X-A: 1\r\n 2\r\n\r\n", 400},
      {"a folded line with a tab", get + host + "X-A: 1\r\n\t2\r\n\r\n", 400},
      {"a first field folded", get + " Host: h\r\n\r\n", 400},
      {"a line without a colon", get + host + "X-A 1\r\n\r\n", 400},
      {"white space before the colon", get + host + "Content-Length : 5\r\n\r\n", 400},
      {"a field without a name", get + host + ": v\r\n\r\n", 400},
      {"a name that is no token", get + host + "X(a): v\r\n\r\n", 400},
      {"NUL in a value", get + host + std::string("X-A: a\0b\r\n\r\n", 12), 400},
      {"NUL in a name", get + host + std::string("X\0A: v\r\n\r\n", 10), 400},
      {"an escape byte in a value", get + host + "X-A: a\x1b[0m\r\n\r\n", 400},
      {"DEL in a value", get + host + "X-A: a\x7f\r\n\r\n", 400},
      {"a field line over 8 KiB", get + host + "X-Long: " + std::string(8200, 'a') + "\r\n\r\n", 400},
      // Host.
      {"HTTP/1.1 without Host", get + "\r\n", 400},
      {"two Host fields", get + host + host + "\r\n", 400},
      {"two Host fields in HTTP/1.0", "GET / HTTP/1.0\r\n" + host + host + "\r\n", 400},
      // Framing.
      {"two equal lengths", get + host + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", 400},
      {"two different lengths", get + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"a length list", get + host + "Content-Length: 5, 5\r\n\r\n", 400},
      {"a length with a sign", get + host + "Content-Length: +5\r\n\r\n", 400},
      {"an empty length", get + host + "Content-Length:\r\n\r\n", 400},
      {"a length of 20 digits", get + host + "Content-Length: 00000000000000000001\r\n\r\n", 400},
      {"length and chunked", get + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"two codings", get + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"a coding before chunked", get + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", 400},
      {"an unknown coding", get + host + "Transfer-Encoding: gzip\r\n\r\n", 400},
      // The request line.
      {"two spaces", "GET  / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a fourth word", "GET / HTTP/1.1 x\r\n" + host + "\r\n", 400},
      {"no version", "GET /\r\n" + host + "\r\n", 400},
      {"an unknown version", "GET / HTTP/2.0\r\n" + host + "\r\n", 400},
      {"an unknown method", "BREW / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a lower-case method", "get / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a tab in the target", "GET /a\tb HTTP/1.1\r\n" + host + "\r\n", 400},
      {"NUL in the target", std::string("GET /a\0 HTTP/1.1\r\n", 18) + host + "\r\n", 400},
      {"a request line over 8 KiB", "GET /" + std::string(8200, 'p') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"a long request line with a bare LF", "GET /" + std::string(8200, 'p') + " HTTP/1.1\n" + host + "\r\n", 414},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parseRequestHead(c.head);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, c.status);
    // The text follows the status: kUriTooLongText for 414, kBadRequestText for every other case.
    EXPECT_EQ(parsed.error().text, c.status == 414 ? kUriTooLongText : kBadRequestText);
  }
}

// headEndsAt is true for an empty line, with or without CR, and for any line ended by a bare LF.
// It is false for a non-empty line ended by CRLF. Stopping at a bare LF passes such a head to
// parseRequestHead, which refuses it with 400 as the bare-LF rows above show.
TEST(RequestHead, TheReaderStopsWhereTheParserDecides) {
  EXPECT_TRUE(headEndsAt("\r\n"));
  EXPECT_TRUE(headEndsAt("\n"));
  EXPECT_TRUE(headEndsAt("Content-Length: 46\n"));
  EXPECT_FALSE(headEndsAt("Content-Length: 46\r\n"));
  EXPECT_FALSE(headEndsAt("GET / HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace corvel::http

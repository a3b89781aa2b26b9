// The request a route handler receives and the answer it fills, as the HTTP
// server (http_server.h) hands them over. Handlers, guards and routers see
// only these; the library that reads and writes the wire is the server's own
// business and converts at its edge.
//
// The member names follow the vocabulary of the widespread C++ HTTP servers
// (get_header_value, set_content, ...), so that a handler reads the same
// whichever library serves it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace corvel::http {

// ASCII case-insensitive order for header names.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Header fields by name, looked up case-insensitively; repeated fields keep
// the order they arrived (or were added) in.
using HeaderFields = std::multimap<std::string, std::string, HeaderNameLess>;

// Query parameters, decoded, by name; repeated ones keep their order.
using QueryParams = std::multimap<std::string, std::string, std::less<>>;

// A request whose headers (and, by the time a route handler runs, whole
// body) have been read.
struct ServerRequest {
  std::string method;
  std::string target;  // as sent: the path and query, undecoded
  std::string path;    // decoded, without the query
  QueryParams params;
  // The client's own header fields, exactly as sent.
  HeaderFields headers;
  std::string body;
  // The peer and the local end of the connection. On a dual-stack listener
  // an IPv4 peer appears in its IPv4-mapped form ("::ffff:127.0.0.1").
  std::string remote_addr;
  int remote_port = -1;
  std::string local_addr;
  int local_port = -1;

  bool has_header(std::string_view name) const;
  // The first field of that name; "" when there is none.
  std::string get_header_value(std::string_view name) const;
  std::size_t get_header_value_count(std::string_view name) const;
  // Adds a field (earlier ones of the name stay). A name or value holding CR
  // or LF is dropped.
  void set_header(std::string_view name, std::string_view value);

  bool has_param(std::string_view name) const;
  // The first parameter of that name; "" when there is none.
  std::string get_param_value(std::string_view name) const;
};

// Where a streamed answer writes its bytes while the answer is sent.
struct DataSink {
  // False when the bytes could not be sent (the client is gone).
  std::function<bool(const char* data, std::size_t n)> write;
  // A chunked answer is complete.
  std::function<void()> done;
  std::function<bool()> is_writable;
};

// Called while the answer is written, for the bytes from `offset` on (at
// most `length` of them); false ends the answer (and the connection). Runs
// after the handler returned, so it must own (or share) what it reads, and
// must not throw.
using ContentProvider = std::function<bool(std::size_t offset, std::size_t length, DataSink& sink)>;
// The same for an answer of unknown length, sent in chunks: the provider
// calls sink.done() after its last bytes.
using ChunkedContentProvider = std::function<bool(std::size_t offset, DataSink& sink)>;

struct ServerResponse {
  // -1 until the handler sets it; an answer left at -1 is sent as 200.
  int status = -1;
  HeaderFields headers;
  std::string body;

  // A streamed body instead of `body`: set by the set_*content_provider
  // calls and read by the server.
  std::size_t content_length = 0;
  ContentProvider provider;
  ChunkedContentProvider chunked_provider;

  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name) const;
  std::size_t get_header_value_count(std::string_view name) const;
  // Adds a field (earlier ones of the name stay). A name or value holding CR
  // or LF is dropped.
  void set_header(std::string_view name, std::string_view value);

  // The body and its Content-Type (replacing an earlier Content-Type).
  void set_content(std::string body, std::string_view contentType);
  void set_content(const char* data, std::size_t n, std::string_view contentType);
  // A body of `length` bytes that `provider` writes when the answer is sent
  // (no body at all for length 0).
  void set_content_provider(std::size_t length, std::string_view contentType, ContentProvider provider);
  // A chunked body that `provider` writes when the answer is sent.
  void set_chunked_content_provider(std::string_view contentType, ChunkedContentProvider provider);
  // A redirect to `url`: its Location and `status` (302 unless a 3xx code is
  // given). Nothing when the URL holds CR or LF.
  void set_redirect(std::string_view url, int status = 302);

 private:
  void setContentType(std::string_view contentType);
};

}  // namespace corvel::http

// The part of the HTTP client that does not depend on the library that moves
// the bytes: the redirect loop with its checks, the reading of each answer's
// header block, the body cap and sink, and the error texts. Each build's
// client (curl_client.cpp, winhttp_client.cpp) supplies only the exchange of
// one hop. Internal to src/http.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/http_client.h"

namespace corvel::http::hops {

constexpr int kMaxRedirects = 10;
using Clock = std::chrono::steady_clock;

// Go's url.Error operation word: "Get", "Post", "Delete".
std::string opWord(std::string_view method);
// "<Op> \"<url>\": <cause>"
std::string urlError(std::string_view method, std::string_view url, std::string_view cause);
// The same text, with the cause kept as the wrapped error.
Error urlFailure(std::string_view method, std::string_view url, std::string_view cause);

// The origin of an address: lower-case scheme and host, and the port with
// the scheme's default filled in.
struct UrlParts {
  std::string scheme, host, port;
};

// The scheme check every hop passes before its address is parsed: http or
// https (https alone with httpsOnly), else Go's "unsupported protocol scheme".
Status checkScheme(std::string_view method, const std::string& url, bool httpsOnly);

bool isRedirectStatus(int status);
bool hasHeader(const Request& r, std::string_view name);
void dropHeader(Request& r, std::string_view name);
// Whether a request sends a body: a non-empty one, or POST, PUT, PATCH.
bool sendsBody(const Request& r);
// Spaces and tabs trimmed from both ends.
std::string trimOws(std::string_view s);

// The hosts no proxy is used for: this computer's names and loopback
// addresses always, then the no_proxy (or NO_PROXY) list; "*" alone when
// that list says no proxy at all.
std::string noProxyList();

// What one hop (one request/response exchange) gathers from the wire. The
// client feeds it the answer's header lines and body bytes as they come.
class Hop {
 public:
  explicit Hop(const Request& req) : req_(&req) {}

  // One header line without its line end: a status line ("HTTP/1.1 200
  // OK") starts a new block (1xx blocks come first), an empty line ends
  // one. At the end of the final block onResponse runs. False: stop the
  // transfer (the reason is in abort()).
  bool headerLine(std::string_view line);
  // Body bytes of this hop: kept, handed to onBody, or (a redirect's body)
  // dropped. False: stop the transfer (over the cap: abort(); refused by
  // onBody: abortedByCallback()).
  bool body(std::string_view chunk);

  // The final answer's body fell short of the Content-Length it announced
  // (the connection closed early).
  bool bodyCutOff() const;
  // The answer's final header block (not an interim 1xx one) has ended.
  bool headersDone() const { return headersDone_; }
  // This hop's answer is the one returned (not a redirect to follow).
  bool isFinal() const { return isFinal_; }
  int status() const { return status_; }
  const std::string& location() const { return location_; }
  // Why a callback or the cap stopped the transfer.
  const std::optional<Error>& abort() const { return abort_; }
  // onBody refused a chunk.
  bool abortedByCallback() const { return abortedByCallback_; }
  // A byte of the answer came (header or body), for the stall time-out.
  Clock::time_point lastByte() const { return lastByte_; }
  void touch() { lastByte_ = Clock::now(); }

  // When the client asked for gzip itself: the answer reaches the caller
  // decoded, without its encoding and encoded length.
  void setDecodesGzip() { decodesGzip_ = true; }

  Headers takeHeaders() { return std::move(headers_); }
  std::string takeBody() { return std::move(body_); }

 private:
  const Request* req_;
  bool decodesGzip_ = false;
  int status_ = 0;
  Headers headers_;
  bool headersDone_ = false;
  bool isFinal_ = false;
  std::string location_;
  std::string body_;
  std::size_t bodyBytes_ = 0;
  std::optional<Error> abort_;
  bool abortedByCallback_ = false;
  Clock::time_point lastByte_ = Clock::now();
};

enum class Outcome { done, canceled, timedOut, stalled, failed };

// How one hop's exchange ended.
struct Exchange {
  Outcome outcome = Outcome::failed;
  // For failed: the cause in Go's words where they are known
  // ("dial tcp 127.0.0.1:9: connect: connection refused").
  std::string cause;
  // For a redirect: the absolute URL its Location names, resolved against
  // the hop's URL; empty when it cannot be resolved.
  std::string redirectUrl;
};

// One build's way of sending a single hop.
class Transport {
 public:
  virtual ~Transport() = default;
  // Parses an address that passed checkScheme into its origin; errors read
  // as Go's client reports them.
  virtual Result<UrlParts> parse(std::string_view method, const std::string& url) = 0;
  // Sends `req` once (redirects not followed), feeding the answer to `hop`,
  // until it ends, the deadline passes, the stall time-out elapses or the
  // request's CancelToken is cancelled.
  virtual Exchange exchange(const Request& req, const UrlParts& parts, Hop& hop,
                            std::optional<Clock::time_point> deadline) = 0;
};

// Client::send on top of a transport: hop after hop, each checked.
Result<Response> sendHops(Request req, Transport& transport);

// A client whose every request has a transport T of its own.
template <class T>
class TransportClient final : public Client {
 public:
  Result<Response> send(Request req) override {
    T transport;
    return sendHops(std::move(req), transport);
  }
};

}  // namespace corvel::http::hops

// The HTTP client: an interface, with the build's implementation behind it
// (newPlatformClient: libcurl on Linux, WinHTTP on Windows; the rules both
// keep are client_hops'), safe to use from many threads at once.
//
// Every request has a whole-request time-out (all redirect hops, body
// included) and may carry a CancelToken that stops it at once from another
// thread. Only http and https are spoken. Redirects are followed here hop by
// hop so that each hop can be checked: headers named in sensitiveHeaders
// never follow the request to another origin. Proxies from the environment
// (http_proxy, https_proxy, all_proxy, no_proxy; on Windows, without them,
// the system's WinHTTP proxy setting) are honoured except for loopback.
// Response bodies are read through a cap. Header names must be tokens and
// values may not hold line breaks.
//
// Transport errors read as Go's client writes them:
//   Get "http://127.0.0.1:9/": dial tcp 127.0.0.1:9: connect: connection refused
// Cancellation and time-out carry the sentinels errCanceled / errTimeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace corvel::http {

// "context canceled": the request's CancelToken was cancelled.
extern const Error errCanceled;
// "context deadline exceeded": the request's time-out elapsed.
extern const Error errTimeout;

// Response header fields with lower-cased names, in name order; repeated
// fields keep their order.
using Headers = std::multimap<std::string, std::string>;

// Cancels the requests that carry it, from any thread. A request that is
// waiting (connecting, awaiting the answer, reading the body) wakes at once;
// one that starts after cancel() fails at once. A token is cancelled for
// good. To tie it to a std::stop_token:
//   std::stop_callback cb(st, [&] { token.cancel(); });
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void cancel();
  bool canceled() const;

  // For the client's waits: a callback run by cancel() (at once when
  // already cancelled). Returns an id for remove().
  std::uint64_t add(std::function<void()> wake) const;
  void remove(std::uint64_t id) const;

 private:
  mutable std::mutex mu_;
  bool canceled_ = false;
  mutable std::uint64_t nextId_ = 1;
  mutable std::map<std::uint64_t, std::function<void()>> waiters_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                                          // sent when non-empty or the method is POST, PUT or PATCH
  // The whole request, all hops and the body; 0 = none.
  std::chrono::milliseconds timeout{30000};
  // Setting up each hop's connection (TCP and TLS); 0 = the implementation's own.
  std::chrono::milliseconds connectTimeout{0};
  // No byte of the answer (header or body) for this long, counted from the
  // start of each hop, fails the request with
  // "<Op> \"<url>\": no data received for <duration>" (errTimeout); 0 = none.
  std::chrono::milliseconds stallTimeout{0};
  // Cap on the response body kept or streamed; over it the request fails
  // with "response body too large (over N bytes)".
  std::size_t maxBody = std::size_t{64} << 20;

  // Names of headers that must not reach another origin (scheme, host, port):
  // they are removed before any cross-origin hop, whether or not onRedirect
  // is set. Example: {"X-Node-Token"}.
  std::vector<std::string> sensitiveHeaders;
  bool followRedirects = true;  // at most 10 hops; more fails
  // Follow redirects only within the first request's origin: a hop to
  // another origin fails the request with
  // "<Op> \"<url>\": redirect to another origin (<origin>) refused".
  // For requests whose answer speaks for that origin (a 401 from the paired
  // server means something; one from wherever it redirected to does not).
  bool sameOriginOnly = false;
  // Called before each redirect hop is followed, with the next request
  // (already rewritten: new URL, method and body per the status, sensitive
  // headers dropped when the origin changes), the URL it comes from and the
  // hop number (1 for the first redirect). It may edit the request further;
  // an error refuses the hop and fails the request.
  std::function<Status(Request& next, const std::string& fromUrl, int hop)> onRedirect;

  // When set, body chunks of the final response go here instead of
  // Response::body; returning false aborts the request ("aborted by callback").
  std::function<bool(std::string_view chunk)> onBody;
  // Called once with the status and headers of the final response before any
  // body chunk; an error aborts the request and is returned as it is.
  std::function<Status(int status, const Headers& headers)> onResponse;

  const CancelToken* cancel = nullptr;

  // Speak https only, on every hop.
  bool httpsOnly = false;
  // For tests only, never set by the program itself: the one certificate
  // authority trusted instead of the system's, and a fixed route for one
  // host, "host:port:connect-to-host:connect-to-port". The Windows build
  // has neither: a request that sets one fails.
  std::string caFile;
  std::string connectTo;
};

struct Response {
  int status = 0;
  Headers headers;   // of the final hop
  std::string body;  // empty when Request::onBody took the body
  std::string finalUrl;
  // A redirect that was not followed: the absolute address its Location
  // names (resolved against finalUrl), empty otherwise.
  std::string redirectUrl;

  // The first value of a header (any case of `name`), empty when absent.
  std::string header(std::string_view name) const;
};

// Whether `url` is an https address, or an http address whose host is a
// loopback IP address (127.0.0.0/8, ::1; host names never count). Addresses
// with blanks, control characters or backslashes, which URL parsers may read
// in different ways, never are.
bool httpsOrLoopbackIP(std::string_view url);

// Whether the authority of `url` holds a user name or password ("@"), which
// would be shown wherever the address is logged.
bool hasUserInfo(std::string_view url);

// An address named by the environment variable `name` in place of a built-in
// one: `value` when it is not empty, holds no user name or password (it is
// then not shown) and passes `check`. What is used or ignored, and why, is
// told to `say` ("using <address> from <name>", "ignoring <name>: <why>").
std::optional<std::string> addressFromEnv(const char* name, std::string value,
                                          const std::function<Status(std::string_view)>& check,
                                          const std::function<void(const std::string&)>& say);

// Sends requests. Errors read "<Op> \"<url>\": <cause>", with the cause
// kept as the wrapped error.
class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and reads the whole answer. Any HTTP status is a
  // success here; errors are transport failures, time-out, cancellation,
  // refused redirects and callback refusals.
  virtual Result<Response> send(Request req) = 0;
};

// The client this build speaks with, made by its implementation's one
// source file.
std::shared_ptr<Client> newPlatformClient();

// The process's one client, made on first use.
std::shared_ptr<Client> processClient();

// processClient()->send(req).
Result<Response> send(Request req);

}  // namespace corvel::http

/*
 * Sends one request through its chain of redirects over a Transport and reads each answer as it
 * arrives. sendHops checks the scheme and headers, builds a Hop for each exchange, and lets the
 * transport feed that Hop header lines and body chunks. Hop::headerLine tracks the current header
 * block and decides whether the answer is final. Hop::body applies the size cap and either keeps
 * the bytes or hands them to onBody. When a hop is not final, sendHops builds the next Request
 * from the resolved redirect URL, checks its origin and runs onRedirect, then loops. Error texts
 * take the shape of Go's url.Error.
 */
#include "http/client_hops.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/gotext.h"
#include "http/url.h"
#include "platform/platform.h"

namespace corvel::http::hops {

// Lower-cases the method, then puts its first character back as it was given: "DELETE" becomes
// "Delete", while "post" stays "post". An empty method reads as "Get".
std::string opWord(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out = lowerASCII(method);
  out[0] = method[0];
  return out;
}

std::string urlError(std::string_view method, std::string_view url, std::string_view cause) {
  return fmt::format("{} {}: {}", opWord(method), goQuote(url), cause);
}

Error urlFailure(std::string_view method, std::string_view url, std::string_view cause) {
  // The prefix holds the operation word and the quoted URL, and the cause is kept as its own inner
  // Error instead of being folded into the text.
  return Error::wrap(fmt::format("{} {}", opWord(method), goQuote(url)), Error(std::string(cause)));
}

Status checkScheme(std::string_view method, const std::string& url, bool httpsOnly) {
  const std::string scheme = schemeOf(url);
  // https always passes, and http passes only when httpsOnly is false. Any other scheme, or an
  // empty one, fails with the quoted scheme in the message.
  if (scheme != "https" && (scheme != "http" || httpsOnly)) {
    return fail(urlFailure(method, url, fmt::format("unsupported protocol scheme {}", goQuote(scheme))));
  }
  return ok();
}

// 300 and 304 are not on this list, so headerLine treats such an answer as final even when it has
// a Location.
bool isRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

bool hasHeader(const Request& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& h) { return equalFoldASCII(h.first, name); });
}

void dropHeader(Request& r, std::string_view name) {
  // Header names are matched without regard to case, and every matching entry is removed, not just
  // the first.
  std::erase_if(r.headers, [&](const auto& h) { return equalFoldASCII(h.first, name); });
}

bool sendsBody(const Request& r) {
  // POST, PUT and PATCH count even with an empty body, so they still go out with a body of length
  // zero.
  return !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
}

std::string trimOws(std::string_view s) {
  // Only spaces and tabs are trimmed. A string made of nothing else comes back empty.
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::string noProxyList() {
  std::string env = platform::getenv("no_proxy");
  // The upper-case variable is read only when the lower-case one comes back empty.
  if (env.empty()) env = platform::getenv("NO_PROXY");
  const std::string extra = trimOws(env);
  // A lone "*" after trimming replaces the whole list, loopback entries included. A "*" mixed with
  // other entries is just appended like any other item.
  if (extra == "*") return "*";
  std::string list = "localhost,127.0.0.0/8,::1";
  if (!extra.empty()) list += "," + extra;
  return list;
}

bool Hop::headerLine(std::string_view line) {
  // Every line counts as activity for the stall time-out, whether it is a header or a status line.
  touch();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {  // a new header block (1xx blocks come first)
    // Everything from the previous block is discarded, so after "100 Continue" followed by "200
    // OK" only the 200's headers and status remain.
    headers_.clear();
    headersDone_ = false;
    location_.clear();
    status_ = 0;
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // The three characters after the first space form the code: "HTTP/1.1 200 OK" gives 200. A
      // code that does not parse fully leaves status_ at 0.
      const std::string_view code = line.substr(sp + 1, 3);
      int value = 0;
      const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
      if (ec == std::errc() && end == code.data() + code.size()) status_ = value;
    }
    return true;
  }
  if (headersDone_) return true;  // trailers
  if (line.empty()) {
    if (status_ >= 100 && status_ < 200) return true;  // an interim block
    headersDone_ = true;
    const Request& req = *req_;
    // A redirect that will be followed never becomes final. Its headers skip gzip handling and
    // onResponse, and body() drops its bytes. A 3xx without a Location, or with followRedirects
    // off, is the answer itself.
    if (req.followRedirects && isRedirectStatus(status_) && !location_.empty()) return true;
    isFinal_ = true;
    if (decodesGzip_) {
      auto enc = headers_.find("content-encoding");
      // The match ignores case, so "GZIP" counts, but a list such as "gzip, br" does not.
      if (enc != headers_.end() && equalFoldASCII(enc->second, "gzip")) {
        // The body is handed over decoded: its encoded length means nothing.
        headers_.erase("content-encoding");
        headers_.erase("content-length");
      }
    }
    if (req.onResponse) {
      // Runs once per request, only on the final block, with headers already lower-cased and
      // trimmed. A failing Status is kept in abort_, and returning false makes the transport stop.
      Status st = req.onResponse(status_, headers_);
      if (!st) {
        abort_ = st.error();
        return false;
      }
    }
    return true;
  }
  const std::size_t colon = line.find(':');
  // A line with no colon is ignored.
  if (colon == std::string_view::npos) return true;
  std::string name = lowerASCII(trimOws(line.substr(0, colon)));
  std::string value = trimOws(line.substr(colon + 1));
  // If Location appears more than once, the last one is kept in location_.
  if (name == "location") location_ = value;
  headers_.emplace(std::move(name), std::move(value));
  return true;
}

bool Hop::body(std::string_view chunk) {
  touch();
  if (!isFinal_) return true;  // a redirect's body
  const Request& req = *req_;
  // The room left is maxBody minus the bytes seen so far, clamped at zero so the unsigned
  // subtraction cannot wrap. With maxBody 100 and 90 bytes seen, a 10-byte chunk fits but an
  // 11-byte one aborts.
  if (chunk.size() > req.maxBody - std::min(bodyBytes_, req.maxBody)) {
    abort_ = Error(fmt::format("response body too large (over {} bytes)", req.maxBody));
    return false;
  }
  // Bytes handed to onBody are counted as well, so the cap also applies to streamed bodies.
  bodyBytes_ += chunk.size();
  if (req.onBody) {
    if (!req.onBody(chunk)) {
      // No Error is stored here; sendHops reports this case as "aborted by callback".
      abortedByCallback_ = true;
      return false;
    }
    return true;
  }
  body_.append(chunk);
  return true;
}

bool Hop::bodyCutOff() const {
  // Only a final answer with a fully numeric Content-Length is judged. A missing or malformed
  // value gives false, and so does a gzip-decoded answer, whose Content-Length headerLine erased.
  if (!isFinal_) return false;
  auto length = headers_.find("content-length");
  if (length == headers_.end()) return false;
  std::size_t want = 0;
  const std::string& v = length->second;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), want);
  if (ec != std::errc() || end != v.data() + v.size()) return false;
  // A Content-Length of 500 with 320 bytes received gives true.
  return bodyBytes_ < want;
}

namespace {

// A header name is an HTTP token.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A header value holds no line break or NUL, which would end the header
// (or the whole header block) early and let the rest pass as headers of
// their own.
bool validHeaderValue(std::string_view value) {
  // The view is built with an explicit length of 3 so that the NUL belongs to the set; the plain
  // literal would end at the NUL.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// This runs before every hop, so headers that onRedirect set on the next request are checked too.
// The first bad name or value ends the request.
Status checkHeaders(const Request& req) {
  for (const auto& [name, value] : req.headers) {
    if (!validHeaderName(name)) {
      return fail(urlFailure(req.method, req.url, fmt::format("net/http: invalid header field name {}", goQuote(name))));
    }
    if (!validHeaderValue(value)) {
      return fail(
          urlFailure(req.method, req.url, fmt::format("net/http: invalid header field value for {}", goQuote(name))));
    }
  }
  return ok();
}

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
  // Ports are compared as strings, as the transport's parse produced them.
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Checks the scheme, then has the transport parse the address.
Result<UrlParts> parseHop(Transport& transport, std::string_view op, const std::string& url, bool httpsOnly) {
  if (auto st = checkScheme(op, url, httpsOnly); !st) return propagate(st);
  return transport.parse(op, url);
}

}  // namespace

Result<Response> sendHops(Request req, Transport& transport) {
  const std::string op = req.method;
  std::optional<Clock::time_point> deadline;
  // One deadline covers every hop together. A zero or negative timeout means there is no deadline.
  if (req.timeout.count() > 0) deadline = Clock::now() + req.timeout;

  auto parts = parseHop(transport, op, req.url, req.httpsOnly);
  if (!parts) return propagate(parts);
  // The first URL's origin is kept for sameOriginOnly across every hop, while parts moves on with
  // each redirect.
  const UrlParts origin = *parts;
  auto refuseOrigin = [&](const std::string& url, const UrlParts& to) {
    std::string host = to.host.find(':') != std::string::npos && to.host.front() != '[' ? "[" + to.host + "]" : to.host;
    return fail(
        urlError(op, url, fmt::format("redirect to another origin ({}://{}:{}) refused", to.scheme, host, to.port)));
  };

  for (int hopNo = 0;; ++hopNo) {
    // Cancellation is checked before each hop is sent. The transport also watches it while a hop
    // is running.
    if (req.cancel != nullptr && req.cancel->canceled()) {
      return fail(Error::withCause(urlError(op, req.url, errCanceled.text()), errCanceled));
    }
    if (auto st = checkHeaders(req); !st) return propagate(st);
    Hop hop(req);
    Exchange ex = transport.exchange(req, *parts, hop, deadline);

    if (ex.outcome == Outcome::canceled) {
      return fail(Error::withCause(urlError(op, req.url, errCanceled.text()), errCanceled));
    }
    if (ex.outcome == Outcome::timedOut) {
      // The wording depends on whether the final header block had ended when time ran out.
      const char* where = hop.headersDone() ? "(Client.Timeout or context cancellation while reading body)"
                                            : "(Client.Timeout exceeded while awaiting headers)";
      return fail(Error::withCause(urlError(op, req.url, fmt::format("{} {}", errTimeout.text(), where)), errTimeout));
    }
    if (ex.outcome == Outcome::stalled) {
      return fail(Error::withCause(
          urlError(op, req.url, fmt::format("no data received for {}", goDuration(req.stallTimeout))), errTimeout));
    }
    // A transfer that was stopped may also end as failed, so the reasons recorded by Hop are
    // checked before the transport's generic cause.
    if (hop.abort()) return fail(*hop.abort());
    if (hop.abortedByCallback()) return fail(urlFailure(op, req.url, "aborted by callback"));
    if (ex.outcome != Outcome::done) return fail(urlFailure(op, req.url, ex.cause));

    if (!hop.isFinal()) {  // a redirect to follow
      // hopNumber counts the redirects followed so far, this one included. With kMaxRedirects at
      // 10, the eleventh redirect is refused.
      int hopNumber = hopNo + 1;
      std::string next = ex.redirectUrl;
      // An empty redirectUrl means the transport could not resolve the Location.
      if (next.empty()) {
        return fail(urlFailure(op, req.url, fmt::format("failed to parse Location header {}", goQuote(hop.location()))));
      }
      if (hopNumber > kMaxRedirects) {
        return fail(urlFailure(op, next, fmt::format("stopped after {} redirects", kMaxRedirects)));
      }
      // With onRedirect set, the hop is refused by it or checked once edited.
      auto nextParts = parseHop(transport, op, next, req.httpsOnly && !req.onRedirect);
      if (!nextParts) return propagate(nextParts);

      Request nextReq = req;
      nextReq.url = next;
      // 307 and 308 fall outside this branch, so they keep the method, the body and the content
      // headers.
      if (hop.status() == 301 || hop.status() == 302 || hop.status() == 303) {
        // These never carry the body on; any method but HEAD becomes GET.
        if (nextReq.method != "GET" && nextReq.method != "HEAD") nextReq.method = "GET";
        nextReq.body.clear();
        dropHeader(nextReq, "Content-Type");
        dropHeader(nextReq, "Content-Length");
      }
      auto guardOrigin = [&](const UrlParts& to) {
        // Compared against the previous hop, not the first origin, so sensitive headers are
        // dropped as soon as any hop crosses origins.
        if (!sameOrigin(to, *parts)) {
          for (const auto& name : req.sensitiveHeaders) dropHeader(nextReq, name);
        }
      };
      // sameOriginOnly is checked against the very first origin.
      if (req.sameOriginOnly && !sameOrigin(*nextParts, origin)) return refuseOrigin(next, *nextParts);
      guardOrigin(*nextParts);
      if (req.onRedirect) {
        Status st = req.onRedirect(nextReq, req.url, hopNumber);
        // The callback's error is wrapped under the next URL.
        if (!st) return fail(Error::wrap(fmt::format("{} {}", opWord(op), goQuote(next)), st.error()));
        // The edited URL is parsed again, this time with httpsOnly applied in full.
        auto edited = parseHop(transport, op, nextReq.url, req.httpsOnly);
        if (!edited) return propagate(edited);
        nextParts = std::move(edited);
        // The callback may have pointed it elsewhere.
        if (req.sameOriginOnly && !sameOrigin(*nextParts, origin)) return refuseOrigin(nextReq.url, *nextParts);
        guardOrigin(*nextParts);
      }
      // The next request is a copy of the current one, so settings such as sensitiveHeaders,
      // callbacks and limits carry forward.
      req = std::move(nextReq);
      parts = std::move(nextParts);
      continue;
    }

    Response res;
    res.status = hop.status();
    res.headers = hop.takeHeaders();
    res.body = hop.takeBody();
    res.finalUrl = req.url;
    // Set only when the final answer is itself a redirect with a resolvable Location, for example
    // when followRedirects is off.
    res.redirectUrl = std::move(ex.redirectUrl);
    return res;
  }
}

}  // namespace corvel::http::hops

// The HTTP client on libcurl: one easy and one multi handle per request, so
// that a cancel wakes a waiting request at once.
#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "http/url.h"
#include "platform/net_address.h"
#include "platform/platform.h"

namespace corvel::http {

namespace {

constexpr int kMaxRedirects = 10;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trimOws(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Go's url.Error operation word: "Get", "Post", "Delete".
std::string opWord(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out = lowerASCII(method);
  out[0] = method[0];
  return out;
}

// "<Op> \"<url>\": <cause>"
std::string urlError(std::string_view method, std::string_view url, std::string_view cause) {
  return fmt::format("{} {}: {}", opWord(method), goQuote(url), cause);
}

// The same text, with the cause kept as the wrapped error.
Error urlFailure(std::string_view method, std::string_view url, std::string_view cause) {
  return Error::wrap(fmt::format("{} {}", opWord(method), goQuote(url)), Error(std::string(cause)));
}

struct UrlParts {
  std::string scheme, host, port;
};

// Parses an http(s) URL; errors read as Go's client reports them.
Result<UrlParts> parseUrl(std::string_view method, const std::string& url, bool httpsOnly) {
  std::string scheme = schemeOf(url);
  if (scheme != "https" && (scheme != "http" || httpsOnly)) {
    return fail(urlFailure(method, url, fmt::format("unsupported protocol scheme {}", goQuote(scheme))));
  }
  CURLU* u = curl_url();
  if (u == nullptr) return fail(urlFailure(method, url, "out of memory"));
  UrlParts parts;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return fail(fmt::format("parse {}: {}", goQuote(url), curl_url_strerror(rc)));
  }
  auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
    char* v = nullptr;
    if (curl_url_get(u, which, &v, flags) == CURLUE_OK && v != nullptr) {
      out = v;
      curl_free(v);
    }
  };
  part(CURLUPART_SCHEME, 0, parts.scheme);
  part(CURLUPART_HOST, 0, parts.host);
  part(CURLUPART_PORT, CURLU_DEFAULT_PORT, parts.port);
  curl_url_cleanup(u);
  parts.scheme = lowerASCII(parts.scheme);
  parts.host = lowerASCII(parts.host);
  if (parts.host.empty()) return fail(urlFailure(method, url, "http: no Host in request URL"));
  return parts;
}

std::string noProxyList() {
  std::string env = platform::getenv("no_proxy");
  if (env.empty()) env = platform::getenv("NO_PROXY");
  const std::string extra = trimOws(env);
  if (extra == "*") return "*";
  std::string list = "localhost,127.0.0.0/8,::1";
  if (!extra.empty()) list += "," + extra;
  return list;
}

bool isRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

bool hasHeader(const Request& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& h) { return equalFoldASCII(h.first, name); });
}

void dropHeader(Request& r, std::string_view name) {
  std::erase_if(r.headers, [&](const auto& h) { return equalFoldASCII(h.first, name); });
}

using Clock = std::chrono::steady_clock;

// What one hop (one request/response exchange) gathers from libcurl.
struct Hop {
  const Request* req = nullptr;
  bool decodesGzip = false;  // we asked for gzip ourselves

  int status = 0;
  Headers headers;
  bool headersDone = false;  // the current header block has ended
  bool isFinal = false;      // this hop's response is the one returned
  std::string location;
  std::string body;
  std::size_t bodyBytes = 0;
  std::optional<Error> abort;  // why a callback stopped the transfer
  bool abortedByCallback = false;
  Clock::time_point lastByte = Clock::now();  // for Request::stallTimeout
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* hop = static_cast<Hop*>(ud);
  std::size_t len = size * n;
  hop->lastByte = Clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {  // a new header block (1xx blocks come first)
    hop->headers.clear();
    hop->headersDone = false;
    hop->location.clear();
    std::size_t sp = line.find(' ');
    hop->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (hop->headersDone) return len;  // trailers
  if (line.empty()) {
    if (hop->status >= 100 && hop->status < 200) return len;  // an interim block
    hop->headersDone = true;
    const Request& req = *hop->req;
    bool redirect = req.followRedirects && isRedirectStatus(hop->status) && !hop->location.empty();
    if (redirect) return len;
    hop->isFinal = true;
    if (hop->decodesGzip) {
      auto enc = hop->headers.find("content-encoding");
      if (enc != hop->headers.end() && equalFoldASCII(enc->second, "gzip")) {
        // The body is handed over decoded: its encoded length means nothing.
        hop->headers.erase("content-encoding");
        hop->headers.erase("content-length");
      }
    }
    if (req.onResponse) {
      Status st = req.onResponse(hop->status, hop->headers);
      if (!st) {
        hop->abort = st.error();
        return 0;
      }
    }
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = lowerASCII(trimOws(line.substr(0, colon)));
  std::string value = trimOws(line.substr(colon + 1));
  if (name == "location") hop->location = value;
  hop->headers.emplace(std::move(name), std::move(value));
  return len;
}

std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* hop = static_cast<Hop*>(ud);
  std::size_t len = size * n;
  hop->lastByte = Clock::now();
  if (!hop->isFinal) return len;  // a redirect's body
  const Request& req = *hop->req;
  if (len > req.maxBody - std::min(hop->bodyBytes, req.maxBody)) {
    hop->abort = Error(fmt::format("response body too large (over {} bytes)", req.maxBody));
    return 0;
  }
  hop->bodyBytes += len;
  if (req.onBody) {
    if (!req.onBody(std::string_view(data, len))) {
      hop->abortedByCallback = true;
      return 0;
    }
    return len;
  }
  hop->body.append(data, len);
  return len;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

enum class Outcome { done, canceled, timedOut, stalled, failed };

// One exchange on its own easy and multi handle; waits in curl_multi_poll so
// that a cancel wakes it.
struct Exchange {
  Outcome outcome = Outcome::failed;
  CURLcode code = CURLE_OK;
  std::string curlError;
  long osErrno = 0;
  std::string primaryIp;
  long primaryPort = 0;
  std::string redirectUrl;  // the absolute URL a Location names
};

Exchange runHop(const Request& req, Hop& hop, std::optional<Clock::time_point> deadline, const std::string& noProxy) {
  Exchange ex;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    ex.curlError = "cannot create a curl handle";
    return ex;
  }
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  const char* protocols = req.httpsOnly ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  if (req.connectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  }

  if (!req.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, req.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  std::unique_ptr<curl_slist, SlistDeleter> connectTo;
  if (!req.connectTo.empty()) {
    connectTo.reset(curl_slist_append(nullptr, req.connectTo.c_str()));
    if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.get());
  }

  bool sendBody = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!sendBody && req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (sendBody) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  curl_slist* raw = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(raw, line.c_str());
    if (next != nullptr) raw = next;
  };
  for (const auto& [name, value] : req.headers) {
    // "Name:" would make curl remove the header; "Name;" sends it empty.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!hasHeader(req, "Accept")) append("Accept:");
  if (!hasHeader(req, "Expect")) append("Expect:");
  if (sendBody && !hasHeader(req, "Content-Type")) append("Content-Type:");
  if (!hasHeader(req, "User-Agent")) append("User-Agent: Go-http-client/1.1");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (!hasHeader(req, "Accept-Encoding")) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    hop.decodesGzip = true;
  }

  CURLM* m = multi.get();
  curl_multi_add_handle(m, e);
  std::uint64_t waiter = 0;
  if (req.cancel != nullptr) waiter = req.cancel->add([m] { curl_multi_wakeup(m); });

  for (;;) {
    if (req.cancel != nullptr && req.cancel->canceled()) {
      ex.outcome = Outcome::canceled;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      ex.curlError = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) {
      int left = 0;
      ex.code = CURLE_COULDNT_CONNECT;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) ex.code = msg->data.result;
      }
      ex.outcome = ex.code == CURLE_OK ? Outcome::done : Outcome::failed;
      if (ex.code == CURLE_OPERATION_TIMEDOUT && deadline) ex.outcome = Outcome::timedOut;
      break;
    }
    int waitMs = 1000;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        ex.outcome = Outcome::timedOut;
        break;
      }
      waitMs = static_cast<int>(std::min<long long>(left, waitMs));
    }
    if (req.stallTimeout.count() > 0) {
      auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hop.lastByte);
      if (quiet >= req.stallTimeout) {
        ex.outcome = Outcome::stalled;
        break;
      }
      waitMs = static_cast<int>(std::min<long long>((req.stallTimeout - quiet).count() + 1, waitMs));
    }
    mc = curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
    if (mc != CURLM_OK) {
      ex.curlError = curl_multi_strerror(mc);
      break;
    }
  }

  if (req.cancel != nullptr) req.cancel->remove(waiter);
  if (ex.outcome == Outcome::done && isRedirectStatus(hop.status) && !hop.location.empty()) {
    // libcurl resolves the Location against the current URL even though it
    // does not follow it.
    char* target = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) ex.redirectUrl = target;
  }
  if (ex.outcome == Outcome::failed) {
    if (ex.curlError.empty()) ex.curlError = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(ex.code);
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &ex.osErrno);
    char* ip = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) ex.primaryIp = ip;
    curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &ex.primaryPort);
  }
  curl_multi_remove_handle(m, e);
  return ex;
}

// "127.0.0.1:9", "[::1]:9".
std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The cause of a failed exchange, in Go's words where they are known.
std::string transportCause(const Exchange& ex, const UrlParts& parts) {
  if (ex.code == CURLE_COULDNT_CONNECT && ex.osErrno != 0) {
    std::string host = parts.host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string addr =
        ex.primaryIp.empty()
            ? joinHostPort(host, parts.port)
            : joinHostPort(ex.primaryIp, ex.primaryPort > 0 ? std::to_string(ex.primaryPort) : parts.port);
    return fmt::format("dial tcp {}: connect: {}", addr, errnoText(static_cast<int>(ex.osErrno)));
  }
  if (ex.code == CURLE_COULDNT_RESOLVE_HOST) return fmt::format("dial tcp: lookup {}: no such host", parts.host);
  return ex.curlError;
}

}  // namespace

namespace {

class CurlClient final : public Client {
 public:
  CurlClient() { globalInit(); }
  Result<Response> send(Request req) override;
};

Result<Response> CurlClient::send(Request req) {
  const std::string op = req.method;
  std::optional<Clock::time_point> deadline;
  if (req.timeout.count() > 0) deadline = Clock::now() + req.timeout;
  const std::string noProxy = noProxyList();

  auto parts = parseUrl(op, req.url, req.httpsOnly);
  if (!parts) return std::unexpected(parts.error());
  const UrlParts origin = *parts;
  auto sameOrigin = [](const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
  };
  auto refuseOrigin = [&](const std::string& url, const UrlParts& to) {
    std::string host = to.host.find(':') != std::string::npos && to.host.front() != '[' ? "[" + to.host + "]" : to.host;
    return fail(
        urlError(op, url, fmt::format("redirect to another origin ({}://{}:{}) refused", to.scheme, host, to.port)));
  };

  for (int hopNo = 0;; ++hopNo) {
    if (req.cancel != nullptr && req.cancel->canceled()) {
      return fail(Error::withCause(urlError(op, req.url, errCanceled.text()), errCanceled));
    }
    Hop hop;
    hop.req = &req;
    Exchange ex = runHop(req, hop, deadline, noProxy);

    if (ex.outcome == Outcome::canceled) {
      return fail(Error::withCause(urlError(op, req.url, errCanceled.text()), errCanceled));
    }
    if (ex.outcome == Outcome::timedOut) {
      const char* where = hop.headersDone ? "(Client.Timeout or context cancellation while reading body)"
                                          : "(Client.Timeout exceeded while awaiting headers)";
      return fail(Error::withCause(urlError(op, req.url, fmt::format("{} {}", errTimeout.text(), where)), errTimeout));
    }
    if (ex.outcome == Outcome::stalled) {
      return fail(Error::withCause(
          urlError(op, req.url, fmt::format("no data received for {}", goDuration(req.stallTimeout))), errTimeout));
    }
    if (hop.abort) return fail(*hop.abort);
    if (hop.abortedByCallback) return fail(urlFailure(op, req.url, "aborted by callback"));
    if (ex.outcome != Outcome::done) return fail(urlFailure(op, req.url, transportCause(ex, *parts)));

    if (!hop.isFinal) {  // a redirect to follow
      int hopNumber = hopNo + 1;
      std::string next = ex.redirectUrl;
      if (next.empty()) {
        return fail(urlFailure(op, req.url, fmt::format("failed to parse Location header {}", goQuote(hop.location))));
      }
      if (hopNumber > kMaxRedirects) {
        return fail(urlFailure(op, next, fmt::format("stopped after {} redirects", kMaxRedirects)));
      }
      // With onRedirect set, the hop is refused by it or checked once edited.
      auto nextParts = parseUrl(op, next, req.httpsOnly && !req.onRedirect);
      if (!nextParts) return std::unexpected(nextParts.error());

      Request nextReq = req;
      nextReq.url = next;
      if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
        // These never carry the body on; any method but HEAD becomes GET.
        if (nextReq.method != "GET" && nextReq.method != "HEAD") nextReq.method = "GET";
        nextReq.body.clear();
        dropHeader(nextReq, "Content-Type");
        dropHeader(nextReq, "Content-Length");
      }
      auto guardOrigin = [&](const UrlParts& to) {
        if (!sameOrigin(to, *parts)) {
          for (const auto& name : req.sensitiveHeaders) dropHeader(nextReq, name);
        }
      };
      if (req.sameOriginOnly && !sameOrigin(*nextParts, origin)) return refuseOrigin(next, *nextParts);
      guardOrigin(*nextParts);
      if (req.onRedirect) {
        Status st = req.onRedirect(nextReq, req.url, hopNumber);
        if (!st) return fail(Error::wrap(fmt::format("{} {}", opWord(op), goQuote(next)), st.error()));
        auto edited = parseUrl(op, nextReq.url, req.httpsOnly);
        if (!edited) return std::unexpected(edited.error());
        nextParts = std::move(edited);
        // The callback may have pointed it elsewhere.
        if (req.sameOriginOnly && !sameOrigin(*nextParts, origin)) return refuseOrigin(nextReq.url, *nextParts);
        guardOrigin(*nextParts);
      }
      req = std::move(nextReq);
      parts = std::move(nextParts);
      continue;
    }

    Response res;
    res.status = hop.status;
    res.headers = std::move(hop.headers);
    res.body = std::move(hop.body);
    res.finalUrl = req.url;
    res.redirectUrl = std::move(ex.redirectUrl);
    return res;
  }
}

}  // namespace

std::shared_ptr<Client> newPlatformClient() { return std::make_shared<CurlClient>(); }

}  // namespace corvel::http

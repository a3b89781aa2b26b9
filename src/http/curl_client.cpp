// The HTTP client on libcurl: one easy and one multi handle per hop, so
// that a cancel wakes a waiting request at once. The redirect loop and the
// reading of the answer are client_hops'.
#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "http/client_hops.h"

namespace corvel::http {

namespace {

using hops::Clock;
using hops::Exchange;
using hops::Outcome;
using hops::UrlParts;

// libcurl's global setup runs once per process, on the first client created.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Parses an http(s) URL with libcurl's parser; errors read as Go's client
// reports them.
Result<UrlParts> parseUrl(std::string_view method, const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return fail(hops::urlFailure(method, url, "out of memory"));
  UrlParts parts;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    // A parser failure returns a plain "parse" error, not the method-and-URL form.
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
  // Lower-casing here keeps later scheme and host comparisons free of case.
  parts.scheme = lowerASCII(parts.scheme);
  parts.host = lowerASCII(parts.host);
  if (parts.host.empty()) return fail(hops::urlFailure(method, url, "http: no Host in request URL"));
  return parts;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* ud) {
  std::size_t len = size * n;
  // Returning any count other than len makes libcurl abort the transfer, which is how a false from
  // Hop stops it.
  return static_cast<hops::Hop*>(ud)->headerLine(std::string_view(data, len)) ? len : 0;
}

std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* ud) {
  std::size_t len = size * n;
  return static_cast<hops::Hop*>(ud)->body(std::string_view(data, len)) ? len : 0;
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

// What a failed exchange leaves for the error text.
struct Failure {
  CURLcode code = CURLE_OK;
  std::string curlError;
  long osErrno = 0;
  std::string primaryIp;
  long primaryPort = 0;
};

// "127.0.0.1:9", "[::1]:9".
std::string joinHostPort(const std::string& host, const std::string& port) {
  // A host containing a colon is bracketed: "::1" with "9" gives "[::1]:9".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The cause of a failed exchange, in Go's words where they are known.
std::string transportCause(const Failure& f, const UrlParts& parts) {
  // Only connect failures that carry an OS error number get Go's dial wording.
  if (f.code == CURLE_COULDNT_CONNECT && f.osErrno != 0) {
    std::string host = parts.host;
    // Brackets are stripped first so that joinHostPort does not add a second pair.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string addr =
        f.primaryIp.empty()
            ? joinHostPort(host, parts.port)
            : joinHostPort(f.primaryIp, f.primaryPort > 0 ? std::to_string(f.primaryPort) : parts.port);
    return fmt::format("dial tcp {}: connect: {}", addr, errnoText(static_cast<int>(f.osErrno)));
  }
  if (f.code == CURLE_COULDNT_RESOLVE_HOST) return fmt::format("dial tcp: lookup {}: no such host", parts.host);
  // Any other failure keeps libcurl's own text.
  return f.curlError;
}

// One exchange on its own easy and multi handle; waits in curl_multi_poll so
// that a cancel wakes it.
class CurlTransport final : public hops::Transport {
 public:
  Result<UrlParts> parse(std::string_view method, const std::string& url) override { return parseUrl(method, url); }
  Exchange exchange(const Request& req, const UrlParts& parts, hops::Hop& hop,
                    std::optional<Clock::time_point> deadline) override;

 private:
  // Computed when each transport is built, and TransportClient builds one per send, so the
  // environment is read on every request.
  const std::string noProxy_ = hops::noProxyList();
};

Exchange CurlTransport::exchange(const Request& req, const UrlParts& parts, hops::Hop& hop,
                                 std::optional<Clock::time_point> deadline) {
  Exchange ex;
  Failure failure;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    ex.cause = "cannot create a curl handle";
    return ex;
  }
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals, which matters when several threads send requests at once.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  const char* protocols = req.httpsOnly ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  // Limits libcurl to the same schemes checkScheme allows.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Redirects are left to sendHops, which applies its own checks.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy_.c_str());
  // Keeps a proxy's CONNECT reply out of Hop::headerLine, so only the server's blocks are read.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // At least 1 ms, because a value of 0 would turn libcurl's time-out off.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  if (req.connectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  }

  if (!req.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, req.caFile.c_str());
    // With CAPATH cleared, only certificates from caFile are used.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  std::unique_ptr<curl_slist, SlistDeleter> connectTo;
  if (!req.connectTo.empty()) {
    connectTo.reset(curl_slist_append(nullptr, req.connectTo.c_str()));
    if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.get());
  }

  const bool sendBody = hops::sendsBody(req);
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!sendBody && req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // POSTFIELDS implies POST, so every other method is named through CUSTOMREQUEST.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (sendBody) {
      // The size is given explicitly so that a body containing NUL bytes is sent in full.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  curl_slist* raw = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(raw, line.c_str());
    // If an append fails, the list built so far is kept and only that one line is lost.
    if (next != nullptr) raw = next;
  };
  for (const auto& [name, value] : req.headers) {
    // "Name:" would make curl remove the header; "Name;" sends it empty.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // A header written as "Name:" removes libcurl's own default, here for Accept, Expect and, when a
  // body is sent, Content-Type.
  if (!hops::hasHeader(req, "Accept")) append("Accept:");
  if (!hops::hasHeader(req, "Expect")) append("Expect:");
  if (sendBody && !hops::hasHeader(req, "Content-Type")) append("Content-Type:");
  if (!hops::hasHeader(req, "User-Agent")) append("User-Agent: Go-http-client/1.1");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (!hops::hasHeader(req, "Accept-Encoding")) {
    // libcurl then asks for gzip and decodes the body itself, and setDecodesGzip makes Hop drop
    // the encoding and length headers.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    hop.setDecodesGzip();
  }

  CURLM* m = multi.get();
  curl_multi_add_handle(m, e);
  std::uint64_t waiter = 0;
  // The cancel callback wakes curl_multi_poll at once, so the loop sees the cancellation without
  // waiting out waitMs.
  if (req.cancel != nullptr) waiter = req.cancel->add([m] { curl_multi_wakeup(m); });

  for (;;) {
    if (req.cancel != nullptr && req.cancel->canceled()) {
      ex.outcome = Outcome::canceled;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      failure.curlError = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) {
      int left = 0;
      // The code defaults to a connect failure in case no DONE message for this handle is read.
      failure.code = CURLE_COULDNT_CONNECT;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) failure.code = msg->data.result;
      }
      ex.outcome = failure.code == CURLE_OK ? Outcome::done : Outcome::failed;
      // A libcurl time-out counts as timedOut only when a deadline was set. Otherwise, as after
      // connectTimeout, it stays failed.
      if (failure.code == CURLE_OPERATION_TIMEDOUT && deadline) ex.outcome = Outcome::timedOut;
      break;
    }
    // The wait is capped by the time left before the deadline and by the stall time left plus 1
    // ms. With a 5000 ms stall time-out and 4200 ms quiet, the wait is 801 ms, just past the stall
    // point.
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
      auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hop.lastByte());
      if (quiet >= req.stallTimeout) {
        ex.outcome = Outcome::stalled;
        break;
      }
      waitMs = static_cast<int>(std::min<long long>((req.stallTimeout - quiet).count() + 1, waitMs));
    }
    mc = curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
    if (mc != CURLM_OK) {
      failure.curlError = curl_multi_strerror(mc);
      break;
    }
  }

  // The waiter is removed before the handles are freed, so a later cancel does not wake a multi
  // handle that is gone.
  if (req.cancel != nullptr) req.cancel->remove(waiter);
  if (ex.outcome == Outcome::done && hops::isRedirectStatus(hop.status()) && !hop.location().empty()) {
    // libcurl resolves the Location against the current URL even though it
    // does not follow it.
    char* target = nullptr;
    // CURLINFO_REDIRECT_URL comes back null when libcurl cannot resolve the Location, which leaves
    // redirectUrl empty.
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) ex.redirectUrl = target;
  }
  if (ex.outcome == Outcome::failed) {
    // A multi error is used first, then libcurl's error buffer, then the generic text for the
    // code.
    if (failure.curlError.empty()) failure.curlError = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(failure.code);
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &failure.osErrno);
    char* ip = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) failure.primaryIp = ip;
    curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &failure.primaryPort);
    ex.cause = transportCause(failure, parts);
  }
  curl_multi_remove_handle(m, e);
  return ex;
}

}  // namespace

std::shared_ptr<Client> newPlatformClient() {
  globalInit();
  // Each send builds a fresh CurlTransport, with its own handles and no-proxy list.
  return std::make_shared<hops::TransportClient<CurlTransport>>();
}

}  // namespace corvel::http

// The HTTP client on WinHTTP (the Windows build). Each hop has its own
// asynchronous session, connection and request handle, driven from the
// calling thread: WinHTTP's callback only records which step completed and
// wakes the caller, which waits with the deadline, the stall time-out and
// the CancelToken in view. On a cancel or a time-out the caller closes the
// handles and returns at once; what the callback still touches lives until
// WinHTTP says the request handle is closing. WinHTTP follows no redirect,
// keeps no cookie and answers no authentication challenge of its own: the
// redirect loop and the reading of the answer are client_hops'.
#include "http/http_client.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/windows_text.h"
#include "http/client_hops.h"
#include "http/url.h"
#include "platform/net_address.h"
#include "platform/platform.h"

namespace corvel::http {

namespace {

using hops::Clock;
using hops::Exchange;
using hops::Outcome;
using hops::UrlParts;
using ms = std::chrono::milliseconds;

constexpr DWORD kReadSize = 64 * 1024;
// Wine reports a time-out with Winsock's code rather than WinHTTP's.
constexpr DWORD kWsaTimedOut = 10060;
// Wine reports a refused certificate with this code rather than 12175.
constexpr DWORD kSecureChannelError = 12157;

struct HandleCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// What WinHTTP's callback hands the waiting thread. Owned by the waiting
// thread and, while the request handle is open, by the handle itself (self).
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool completed = false;  // the step started last has completed
  DWORD event = 0;         // the callback status that completed it
  DWORD bytes = 0;         // bytes come (a query) or read (a read)
  DWORD error = 0;         // for a failed step
  DWORD secureFailure = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused certificate
  bool canceled = false;
  std::shared_ptr<Pending> self;
  std::string upload;         // the request body while WinHTTP sends it
  std::vector<char> buffer;   // where WinHTTP reads the answer's body

  void complete(DWORD ev, DWORD n, DWORD err) {
    std::lock_guard lock(mu);
    completed = true;
    event = ev;
    bytes = n;
    error = err;
    cv.notify_all();
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* p = reinterpret_cast<Pending*>(context);
  if (p == nullptr) return;  // the session's and connection's own handles
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      p->complete(status, 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      p->complete(status, length, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      p->complete(status, info != nullptr && length >= sizeof(DWORD) ? *static_cast<const DWORD*>(info) : 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* r = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      p->complete(status, 0, r != nullptr ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && length >= sizeof(DWORD)) {
        std::lock_guard lock(p->mu);
        p->secureFailure = *static_cast<const DWORD*>(info);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      // The last call for this handle: the handle's share of Pending ends,
      // after the lock is let go.
      std::shared_ptr<Pending> last;
      {
        std::lock_guard lock(p->mu);
        last = std::move(p->self);
      }
      break;
    }
    default:
      break;
  }
}

// A time for WinHTTP's own limits, in milliseconds (0: none).
int clampMs(ms d) {
  return static_cast<int>(std::clamp<long long>(d.count(), 1, std::numeric_limits<int>::max()));
}

// "127.0.0.1:9", "[::1]:9".
std::string joinHostPort(const UrlParts& parts) {
  if (parts.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", parts.host, parts.port);
  return fmt::format("{}:{}", parts.host, parts.port);
}

// The path and query as they go on the request line: bytes outside
// printable ASCII are escaped, the rest is sent as written.
std::string requestTarget(const Url& u) {
  std::string raw = u.path.empty() ? "/" : u.path;
  if (u.hasQuery) raw += "?" + u.query;
  std::string out;
  for (unsigned char c : raw) {
    if (c <= ' ' || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The answer's header block as it came on the wire. WinHTTP widens each
// byte by the ANSI code page, so that code page gives the bytes back (a
// UTF-8 value stays UTF-8).
std::string headerBytes(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return win::narrow(wide);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The proxy for one hop. A host of this computer never goes through one.
struct ProxyChoice {
  DWORD access = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;  // the system's WinHTTP setting
  std::string proxy;                                // for WINHTTP_ACCESS_TYPE_NAMED_PROXY
  std::string refusal;                              // a proxy that cannot be used: the request fails
};

bool bypassesProxy(const std::string& host) {
  if (host == "localhost" || platform::isLoopbackLiteral(host)) return true;
  const std::string list = hops::noProxyList();
  if (list == "*") return true;
  std::size_t i = 0;
  while (i <= list.size()) {
    std::size_t end = list.find(',', i);
    if (end == std::string::npos) end = list.size();
    std::string entry = lowerASCII(hops::trimOws(std::string_view(list).substr(i, end - i)));
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (!entry.empty() && (host == entry || (host.size() > entry.size() && host.ends_with("." + entry)))) return true;
    i = end + 1;
  }
  return false;
}

ProxyChoice chooseProxy(const UrlParts& parts) {
  ProxyChoice c;
  if (bypassesProxy(parts.host)) {
    c.access = WINHTTP_ACCESS_TYPE_NO_PROXY;
    return c;
  }
  // As libcurl reads them: http_proxy in lower case only, the others in
  // either case.
  std::vector<const char*> names;
  if (parts.scheme == "https") names = {"https_proxy", "HTTPS_PROXY"};
  else names = {"http_proxy"};
  names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
  std::string value;
  for (const char* name : names) {
    value = hops::trimOws(platform::getenv(name));
    if (!value.empty()) break;
  }
  if (value.empty()) return c;
  const std::string scheme = schemeOf(value);
  std::string hostPort = value;
  if (!scheme.empty()) {
    if (scheme != "http") {
      c.refusal = fmt::format("proxyconnect: unsupported proxy scheme {}", goQuote(scheme));
      return c;
    }
    hostPort = value.substr(value.find(':') + 1);
    if (hostPort.starts_with("//")) hostPort.erase(0, 2);
  }
  hostPort = hostPort.substr(0, hostPort.find_first_of("/?#"));
  if (hostPort.find('@') != std::string::npos) {
    c.refusal = "proxyconnect: a proxy with a user name or password is not supported";
    return c;
  }
  if (hostPort.empty()) return c;
  c.access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  c.proxy = hostPort;
  return c;
}

// The cause of a failed step, in Go's words where they are known.
std::string failureCause(DWORD code, DWORD secureFailure, const UrlParts& parts, bool connecting) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return fmt::format("dial tcp: lookup {}: no such host", parts.host);
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return fmt::format("dial tcp {}: connectex: a connection with the server could not be established",
                         joinHostPort(parts));
    case ERROR_WINHTTP_TIMEOUT:
    case kWsaTimedOut:
      return connecting ? fmt::format("dial tcp {}: i/o timeout", joinHostPort(parts)) : "read tcp: i/o timeout";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection closed by the server before the answer was complete";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return "malformed HTTP response";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case kSecureChannelError:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return fmt::format("tls: the server's certificate was refused (WinHTTP error {}, flags {:#x})", code,
                         secureFailure);
    default:
      return fmt::format("WinHTTP error {}", code);
  }
}

class WinHttpTransport final : public hops::Transport {
 public:
  Result<UrlParts> parse(std::string_view method, const std::string& url) override;
  Exchange exchange(const Request& req, const UrlParts& parts, hops::Hop& hop,
                    std::optional<Clock::time_point> deadline) override;
};

Result<UrlParts> WinHttpTransport::parse(std::string_view method, const std::string& url) {
  const auto u = parseUrl(url);
  if (!u) return fail(fmt::format("parse {}: invalid URL", goQuote(url)));
  UrlParts parts{u->scheme, lowerASCII(u->host), u->port};
  if (parts.port.empty()) parts.port = u->scheme == "https" ? "443" : "80";
  unsigned long port = 0;
  for (char c : parts.port) port = std::min<unsigned long>(port * 10 + static_cast<unsigned long>(c - '0'), 100000);
  if (port == 0 || port > 65535) return fail(hops::urlFailure(method, url, fmt::format("invalid port {}", parts.port)));
  return parts;
}

// The exchange of one hop, step by step.
class Run {
 public:
  Run(const Request& req, const UrlParts& parts, hops::Hop& hop, std::optional<Clock::time_point> deadline)
      : req_(req), parts_(parts), hop_(hop), deadline_(deadline), p_(std::make_shared<Pending>()) {}
  ~Run() {
    if (waiter_ != 0) req_.cancel->remove(waiter_);
    // The request handle first: WinHTTP then ends whatever it still does
    // for it and says so through the callback.
    request_.reset();
    connection_.reset();
    session_.reset();
  }
  Exchange go();

 private:
  // Starts nothing; waits for the step started last. Nothing when it
  // completed (its result is in p_), else how the wait ended.
  std::optional<Outcome> wait();
  Exchange failed(std::string cause) {
    Exchange ex;
    ex.cause = std::move(cause);
    return ex;
  }
  Exchange failedStep(DWORD code, bool connecting);
  Exchange ended(Outcome o) {
    Exchange ex;
    ex.outcome = o;
    return ex;
  }
  bool setTimeouts();

  const Request& req_;
  const UrlParts& parts_;
  hops::Hop& hop_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<Pending> p_;
  std::uint64_t waiter_ = 0;
  Handle session_, connection_, request_;
};

std::optional<Outcome> Run::wait() {
  std::unique_lock lock(p_->mu);
  for (;;) {
    if (p_->canceled) return Outcome::canceled;
    if (p_->completed) {
      p_->completed = false;
      return std::nullopt;
    }
    const auto now = Clock::now();
    std::optional<Clock::time_point> wake = deadline_;
    if (deadline_ && now >= *deadline_) return Outcome::timedOut;
    if (req_.stallTimeout.count() > 0) {
      const auto stallAt = hop_.lastByte() + req_.stallTimeout;
      if (now >= stallAt) return Outcome::stalled;
      if (!wake || stallAt < *wake) wake = stallAt;
    }
    if (wake) {
      p_->cv.wait_until(lock, *wake);
    } else {
      p_->cv.wait(lock);
    }
  }
}

Exchange Run::failedStep(DWORD code, bool connecting) {
  // WinHTTP's own time limits stand just behind ours: its time-out is ours.
  if (code == ERROR_WINHTTP_TIMEOUT || code == kWsaTimedOut) {
    const auto now = Clock::now();
    if (deadline_ && now + ms(1500) >= *deadline_) return ended(Outcome::timedOut);
    if (req_.stallTimeout.count() > 0 && now + ms(1500) >= hop_.lastByte() + req_.stallTimeout) {
      return ended(Outcome::stalled);
    }
  }
  if (code == ERROR_WINHTTP_OPERATION_CANCELLED && req_.cancel != nullptr && req_.cancel->canceled()) {
    return ended(Outcome::canceled);
  }
  DWORD secure = 0;
  {
    std::lock_guard lock(p_->mu);
    secure = p_->secureFailure;
  }
  return failed(failureCause(code, secure, parts_, connecting));
}

// WinHTTP's limits (set on the request handle, the only place both Windows
// and Wine honour them) stand a little behind the request's own, which the
// waits enforce with the right words; they end the socket's wait after a
// cancel or a time-out has returned.
bool Run::setTimeouts() {
  std::optional<ms> limit;
  if (deadline_) limit = std::chrono::duration_cast<ms>(*deadline_ - Clock::now());
  if (req_.stallTimeout.count() > 0 && (!limit || req_.stallTimeout < *limit)) limit = req_.stallTimeout;
  const int io = limit ? clampMs(*limit + ms(2000)) : 0;
  int connect = io != 0 ? io : 60000;
  if (req_.connectTimeout.count() > 0) connect = clampMs(req_.connectTimeout);
  if (!WinHttpSetTimeouts(request_.get(), connect, connect, io, io)) return false;
  DWORD receive = static_cast<DWORD>(io);
  return WinHttpSetOption(request_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive, sizeof(receive));
}

Exchange Run::go() {
  if (!req_.caFile.empty() || !req_.connectTo.empty()) {
    return failed("a trusted certificate file or a fixed route is not supported by this build's client");
  }
  if (req_.body.size() > std::numeric_limits<DWORD>::max()) return failed("request body too large");
  const auto url = parseUrl(req_.url);
  if (!url) return failed("invalid URL");
  const auto proxy = chooseProxy(parts_);
  if (!proxy.refusal.empty()) return failed(proxy.refusal);

  const std::wstring proxyName = win::widen(proxy.proxy);
  session_.reset(WinHttpOpen(nullptr, proxy.access,
                             proxy.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxyName.c_str() : WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session_) return failedStep(GetLastError(), true);
  const DWORD notify =
      WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
  if (WinHttpSetStatusCallback(session_.get(), &onStatus, notify, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return failedStep(GetLastError(), true);
  }
  const auto port = static_cast<INTERNET_PORT>(std::stoul(parts_.port));
  // An IPv6 literal goes in its brackets, as in a URL.
  const std::string server = parts_.host.find(':') != std::string::npos ? "[" + parts_.host + "]" : parts_.host;
  connection_.reset(WinHttpConnect(session_.get(), win::widen(server).c_str(), port, 0));
  if (!connection_) return failedStep(GetLastError(), true);

  const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                      (parts_.scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
  request_.reset(WinHttpOpenRequest(connection_.get(), win::widen(req_.method).c_str(),
                                    win::widen(requestTarget(*url)).c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request_) return failedStep(GetLastError(), true);
  auto* context = p_.get();
  if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
    return failedStep(GetLastError(), true);
  }
  // From here on the handle holds Pending until it is closed.
  p_->self = p_;

  DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable))) {
    return failedStep(GetLastError(), true);
  }
  // Windows' own logon is never offered to a server.
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  (void)WinHttpSetOption(request_.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof(logon));
  if (!setTimeouts()) return failedStep(GetLastError(), true);
  if (!hops::hasHeader(req_, "Accept-Encoding")) {
    // gzip only: the answer then reaches the caller decoded, and the Hop
    // drops its encoding and encoded length. A WinHTTP without it asks for
    // no encoding at all.
    DWORD gzip = WINHTTP_DECOMPRESSION_FLAG_GZIP;
    if (WinHttpSetOption(request_.get(), WINHTTP_OPTION_DECOMPRESSION, &gzip, sizeof(gzip))) hop_.setDecodesGzip();
  }

  std::string headers;
  for (const auto& [name, value] : req_.headers) headers += name + ": " + value + "\r\n";
  if (!hops::hasHeader(req_, "User-Agent")) headers += "User-Agent: Go-http-client/1.1\r\n";
  const std::wstring wideHeaders = win::widen(headers);

  if (req_.cancel != nullptr) {
    waiter_ = req_.cancel->add([p = p_] {
      std::lock_guard lock(p->mu);
      p->canceled = true;
      p->cv.notify_all();
    });
  }

  // Send the request and its body (a POST, PUT or PATCH without one says
  // "Content-Length: 0").
  p_->upload = req_.body;
  const auto bodySize = static_cast<DWORD>(p_->upload.size());
  if (!WinHttpSendRequest(request_.get(), wideHeaders.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wideHeaders.c_str(),
                          static_cast<DWORD>(wideHeaders.size()),
                          bodySize > 0 ? p_->upload.data() : WINHTTP_NO_REQUEST_DATA, bodySize, bodySize,
                          reinterpret_cast<DWORD_PTR>(context))) {
    return failedStep(GetLastError(), true);
  }
  if (auto o = wait()) return ended(*o);
  if (p_->event == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return failedStep(p_->error, true);

  // The answer's header block.
  if (!WinHttpReceiveResponse(request_.get(), nullptr)) return failedStep(GetLastError(), false);
  if (auto o = wait()) return ended(*o);
  if (p_->event == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return failedStep(p_->error, false);

  DWORD size = 0;
  WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return failedStep(GetLastError(), false);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                           &size, WINHTTP_NO_HEADER_INDEX)) {
    return failedStep(GetLastError(), false);
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string block = headerBytes(raw);
  std::size_t at = 0;
  bool blockEnded = false;
  while (at < block.size() && !blockEnded) {
    std::size_t eol = block.find('\n', at);
    if (eol == std::string::npos) eol = block.size();
    std::string_view line = std::string_view(block).substr(at, eol - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!hop_.headerLine(line)) return failed("stopped while reading the answer's header");
    blockEnded = line.empty() && at > 0;
    at = eol + 1;
  }
  if (!blockEnded && !hop_.headerLine("")) return failed("stopped while reading the answer's header");

  Exchange ex;
  if (hops::isRedirectStatus(hop_.status()) && !hop_.location().empty()) {
    ex.redirectUrl = resolveReference(req_.url, hop_.location()).value_or("");
  }
  if (!hop_.isFinal() || req_.method == "HEAD") {
    ex.outcome = Outcome::done;
    return ex;
  }

  // The body: first how much has come (WinHTTP waits for it without
  // holding this thread), then that much read into Pending's buffer, which
  // completes at once. (Wine's WinHttpReadData, asked for more than has
  // come, waits for the rest in the calling thread.)
  p_->buffer.resize(kReadSize);
  for (;;) {
    if (!WinHttpQueryDataAvailable(request_.get(), nullptr)) return failedStep(GetLastError(), false);
    if (auto o = wait()) return ended(*o);
    if (p_->event == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return failedStep(p_->error, false);
    const DWORD available = std::min(p_->bytes, kReadSize);
    if (available == 0) break;
    if (!WinHttpReadData(request_.get(), p_->buffer.data(), available, nullptr)) {
      return failedStep(GetLastError(), false);
    }
    if (auto o = wait()) return ended(*o);
    if (p_->event == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return failedStep(p_->error, false);
    const DWORD n = std::min(p_->bytes, available);
    if (n == 0) break;
    if (!hop_.body(std::string_view(p_->buffer.data(), n))) return failed("stopped while reading the answer's body");
  }
  // WinHTTP ends the body quietly when the connection closes early.
  if (hop_.bodyCutOff()) return failed("unexpected EOF");
  ex.outcome = Outcome::done;
  return ex;
}

Exchange WinHttpTransport::exchange(const Request& req, const UrlParts& parts, hops::Hop& hop,
                                    std::optional<Clock::time_point> deadline) {
  Run run(req, parts, hop, deadline);
  return run.go();
}

}  // namespace

std::shared_ptr<Client> newPlatformClient() { return std::make_shared<hops::TransportClient<WinHttpTransport>>(); }

}  // namespace corvel::http

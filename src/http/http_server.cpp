#include "http/http_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/log.h"
#include "common/sleep.h"
#include "http/caller_group.h"
#include "http/conn_table.h"
#include "http/http_conn.h"
#include "http/request_head.h"
#include "platform/socket.h"

namespace corvel::http {

using Request = ServerRequest;
using Response = ServerResponse;

// ---------------------------------------------------------------------------
// Router, error forms, host:port

Router::Router() : table_(std::make_shared<Table>()) {}

void Router::handle(std::string path, Handler h) {
  std::unique_lock lock(table_->mu);
  table_->routes.insert_or_assign(std::move(path), std::move(h));
}

void Router::dispatch(const Table& t, const Request& req, Response& res) {
  Handler h;
  {
    std::shared_lock lock(t.mu);
    auto it = t.routes.find(req.path);
    if (it == t.routes.end()) it = t.routes.find(std::string_view("/"));
    if (it != t.routes.end()) h = it->second;
  }
  if (!h) {
    plainError(res, 404, "404 page not found");
    return;
  }
  h(req, res);
}

void Router::serve(const Request& req, Response& res) const { dispatch(*table_, req, res); }

Handler Router::handler() const {
  return [table = table_](const Request& req, Response& res) { dispatch(*table, req, res); };
}

void plainError(Response& res, int status, std::string_view msg) {
  // A fresh answer drops any body or content provider set earlier; the one
  // it replaces is destroyed here, which releases what its provider held.
  Response fresh;
  fresh.headers = std::move(res.headers);
  fresh.headers.erase("Content-Length");
  fresh.headers.erase("X-Content-Type-Options");  // set once below, also when answered twice
  std::swap(res, fresh);
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  std::string body(msg);
  body += '\n';
  res.set_content(body, "text/plain; charset=utf-8");
}

void writeJson(Response& res, int status, std::string body) {
  body += '\n';
  res.status = status;
  res.set_content(body, "application/json");
}

bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  std::size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;  // missing port
  std::string_view h;
  if (!hp.empty() && hp.front() == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;  // missing ']'
    if (end + 1 == hp.size()) return false;           // missing port
    if (end + 1 != colon) return false;               // junk after ']'
    h = hp.substr(1, end - 1);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    h = hp.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  }
  std::string_view p = hp.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  host.assign(h);
  port.assign(p);
  return true;
}

// ---------------------------------------------------------------------------
// Server

const char* statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Error";
  }
}

namespace {

// The connection this thread serves.
thread_local detail::ConnStream* tlConn = nullptr;

using detail::Conn;

// How often a connection waiting for its next request looks whether the
// server stopped or paused (or took it back). Seldom: with hundreds of idle
// connections each look is a system call on Windows (under Wine a round trip
// to its server), and frequent looks kept new connections waiting for
// seconds there.
constexpr std::chrono::milliseconds kIdleLook{500};

constexpr std::string_view kTooLarge = "http: request body too large";

// The answer to a request the stream refused while reading it.
std::pair<int, std::string_view> verdictAnswer(detail::Verdict why) {
  switch (why) {
    case detail::Verdict::headersTooLarge: return {431, "431 Request Header Fields Too Large"};
    case detail::Verdict::headerTimeout:
    case detail::Verdict::bodyTimeout: return {408, "408 Request Timeout"};
    case detail::Verdict::bodyTooLarge: return {413, kTooLarge};
    case detail::Verdict::evicted: return {503, "503 Service Unavailable"};
    case detail::Verdict::badChunk:
    case detail::Verdict::none: break;
  }
  return {400, kBadRequestText};
}

void removeField(HeaderFields& headers, std::string_view name) {
  auto [from, to] = headers.equal_range(name);
  headers.erase(from, to);
}

}  // namespace

std::function<bool()> clientGoneCheck() {
  if (tlConn == nullptr) return [] { return false; };
  return [sock = tlConn->socket()] { return platform::peerClosed(sock); };
}

bool clientGone() { return clientGoneCheck()(); }

onClientGone::onClientGone(std::function<void()> gone, std::chrono::milliseconds every)
    : watch_([check = clientGoneCheck(), gone = std::move(gone), every](std::stop_token st) {
        while (!st.stop_requested()) {
          if (check()) {
            gone();
            return;
          }
          corvel::sleepFor(every, st);
        }
      }) {}

onClientGone::~onClientGone() {
  watch_.request_stop();
  if (watch_.joinable()) watch_.join();
}

class Server::Impl {
 public:
  Impl(Handler handler, ServerSettings settings)
      : handler_(std::move(handler)),
        settings_(std::move(settings)),
        table_(detail::ConnBounds{settings_.maxConnections, settings_.loopbackReserve, settings_.maxPerCaller}) {
    if (!settings_.startThread) {
      settings_.startThread = [stack = settings_.connectionStack](std::function<void()> fn) {
        return platform::startThread(stack, std::move(fn));
      };
    }
    limits_.readTimeout = settings_.readTimeout;
    limits_.writeTimeout = settings_.writeTimeout;
    limits_.headerDeadline = settings_.headerDeadline;
    limits_.maxHeaderBytes = settings_.maxHeaderBytes;
    limits_.maxHeaderLines = settings_.maxHeaderLines;
    limits_.bodyDeadline = settings_.bodyDeadline;
    limits_.bodyGrace = settings_.bodyGrace;
    limits_.bodyRateWindow = settings_.bodyRateWindow;
    limits_.bodyMinRate = settings_.bodyMinRate;
    limits_.writeDeadline = settings_.writeDeadline;
    limits_.drainBytes = settings_.closeDrainBytes;
    limits_.drainTime = settings_.closeDrainTime;
    maxRequests_ = settings_.keepAlive ? std::max<std::size_t>(settings_.keepAliveMaxRequests, 1) : 1;
  }

  ~Impl() {
    stopListening();
    // Whoever is in serve() gets out before anything here goes away.
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !serving_; });
    listener_.reset();
  }

  Result<int> bindTo(std::string_view addr) {
    std::lock_guard lock(mu_);
    return bindLocked(addr);
  }

  Status serveLoop();

  void pauseListening() {
    std::unique_lock lock(mu_);
    if (stopped_ || paused_ || !listener_) return;
    paused_ = true;
    released_ = true;
    listener_->wake();
    if (listener_.get() == accepting_) {
      // The accept loop is on it: it lets go once out of accept(); the
      // address is free when this returns.
      retired_ = std::move(listener_);
      let_go_.wait(lock, [&] { return !retired_; });
    } else {
      listener_.reset();
    }
  }

  Status resumeListening() {
    std::lock_guard lock(mu_);
    if (stopped_) return fail("http: Server closed");
    if (!paused_) return ok();
    std::string host, portText;
    splitHostPort(addr_, host, portText);
    const std::string again = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port_.load())
                                                                  : fmt::format("{}:{}", host, port_.load());
    // The same address and port as before.
    auto bound = bindLocked(again);
    if (!bound) return propagate(bound);
    paused_ = false;
    released_ = false;
    resumed_.notify_all();
    return ok();
  }

  void stopListening() {
    cutting_ = true;
    table_.cutReading();
    std::lock_guard lock(mu_);
    stopped_ = true;
    released_ = true;
    resumed_.notify_all();
    if (!listener_) return;
    listener_->wake();
    // Not served: nobody is in accept(), so the socket goes now. Otherwise
    // the accept loop closes it once out.
    if (!serving_) listener_.reset();
  }

  int port() const { return port_.load(); }

 private:
  Result<int> bindLocked(std::string_view addr);

  // Runs the handler; a handler that throws gives 500.
  void run(const Request& req, Response& res) {
    try {
      handler_(req, res);
    } catch (const std::exception& e) {
      internalError(req, res, e.what());
    } catch (...) {
      internalError(req, res, "unknown exception");
    }
  }

  static void internalError(const Request& req, Response& res, std::string_view what) {
    log::logf("http: panic serving {}:{}: {} {}: {}", req.remote_addr, req.remote_port, req.method, req.path, what);
    res.headers.clear();
    plainError(res, 500, "Internal Server Error");
  }

  // On the accepting thread: takes the connection (within the bounds,
  // taking an idle one back when needed) and starts its thread, or answers
  // 503 and closes it.
  void accept(platform::Socket sock) {
    auto conn = std::make_shared<Conn>();
    conn->sock = sock;
    conn->loopback = platform::peerIsLoopback(sock);
    int peerPort = 0;
    platform::peerAddress(sock, conn->peer, peerPort);
    conn->group = callerGroup(conn->peer);
    if (!table_.admit(conn)) {
      refuse(sock);
      return;
    }
    reapThreads();
    auto done = std::make_shared<std::atomic<bool>>(false);
    Result<platform::sizedThread> t = settings_.startThread([this, conn, done] {
      serveAdmitted(*conn);
      done->store(true, std::memory_order_release);
    });
    if (!t) {
      log::logf("http: cannot start a connection thread ({}); connection from {} refused", t.error().text(),
                conn->peer);
      table_.release(*conn);
      refuse(sock);
      return;
    }
    std::lock_guard lock(threadMu_);
    threads_.push_back(ThreadEntry{std::move(*t), std::move(done)});
  }

  // Serves one taken connection on its own thread: TCP_NODELAY, then
  // requests until keep-alive ends, the client goes, an answer closes the
  // connection, the server stops or the connection is taken back.
  void serveAdmitted(Conn& conn) {
    platform::setNoDelay(conn.sock);
    try {
      serveConnection(conn);
    } catch (const std::exception& e) {
      log::logf("http: connection ended by an error: {}", e.what());
    } catch (...) {
      log::logf("http: connection ended by an unknown error");
    }
    tlConn = nullptr;
    // Out of the table first: from then on nobody else touches the socket.
    table_.release(conn);
    platform::shutdownBoth(conn.sock);
    platform::close(conn.sock);
  }

  static void refuse(platform::Socket sock) {
    static constexpr std::string_view answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
        "503 Service Unavailable\n";
    platform::sendNoWait(sock, answer);
    platform::shutdownBoth(sock);
    platform::close(sock);
  }

  // Joins the threads of connections that have ended.
  void reapThreads() {
    std::list<ThreadEntry> finished;
    {
      std::lock_guard lock(threadMu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        auto next = std::next(it);
        if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), threads_, it);
        it = next;
      }
    }
  }  // joined here, outside the lock

  void joinThreads() {
    std::list<ThreadEntry> all;
    {
      std::lock_guard lock(threadMu_);
      all.swap(threads_);
    }
  }

  void serveConnection(Conn& conn) {
    detail::ConnStream strm(conn.sock, limits_, &conn.evicted);
    tlConn = &strm;
    const auto stopping = [this, &conn] { return released_.load() || conn.evicted.load(); };
    for (std::size_t left = maxRequests_; left > 0; --left) {
      if (!strm.hasBuffered() && !detail::waitForRequest(conn.sock, settings_.keepAliveTimeout, kIdleLook, stopping)) {
        break;
      }
      if (conn.evicted.load()) break;
      const bool last = left == 1 || stopping();
      const bool more = serveRequest(strm, conn, last);
      int wasBusy = Conn::busy;
      conn.state.compare_exchange_strong(wasBusy, Conn::idle);
      if (!more) {
        // This side ends it: the answers written must still reach the client.
        strm.closeGently();
        break;
      }
    }
    tlConn = nullptr;
  }

  // Reads, runs and answers one request; false when the connection is to
  // end.
  bool serveRequest(detail::ConnStream& strm, Conn& conn, bool last) {
    strm.beginRequest();
    Request req;
    std::string line;
    // An answer from the request's head alone: the connection closes after
    // it, as the rest of the request may still be on the wire.
    auto refuseHead = [&](int status, std::string_view text) {
      Response res;
      plainError(res, status, text);
      writeAnswer(strm, req, res, true);
      return false;
    };
    auto refuseRead = [&](bool started) {
      // The stream refused (a limit, a deadline, taken back) or the read
      // failed; a client that went away before a request began hears nothing.
      if (strm.verdict() == detail::Verdict::none && !started) return false;
      const auto [status, text] = verdictAnswer(strm.verdict());
      return refuseHead(status, text);
    };

    // The head, line by line up to its end (bounded by the stream's header
    // limits), then parsed whole.
    std::string head;
    for (bool first = true;; first = false) {
      switch (strm.readLine(line)) {
        case detail::ConnStream::Line::ok: break;
        case detail::ConnStream::Line::closed:
          if (first) return false;
          return refuseRead(true);
        case detail::ConnStream::Line::failed: return refuseRead(!first || !line.empty());
      }
      head += line;
      if (headEndsAt(line)) break;
    }
    auto parsed = parseRequestHead(head);
    if (!parsed) {
      if (head.starts_with("HEAD ")) req.method = "HEAD";  // its refusal has no body either
      return refuseHead(parsed.error().status, parsed.error().text);
    }
    req = std::move(parsed->request);
    const bool chunked = parsed->chunked;
    const std::uint64_t declared = parsed->contentLength;
    const bool close = last || parsed->close;
    platform::peerAddress(conn.sock, req.remote_addr, req.remote_port);
    platform::localAddress(conn.sock, req.local_addr, req.local_port);

    // The request is in: the connection can no longer be taken back, unless
    // that happened just now. A stop cuts it while its body is read.
    int expected = Conn::idle;
    if (!conn.state.compare_exchange_strong(expected, Conn::reading)) return refuseHead(503, "503 Service Unavailable");
    if (cutting_.load()) {
      conn.state.store(Conn::cut);
      return refuseHead(503, settings_.stopText);
    }

    const std::size_t cap = settings_.bodyCap ? settings_.bodyCap(req) : settings_.maxRequestBody;
    // Who may ask comes before how much may be sent: a refused caller hears
    // why, not that its body is too large.
    std::shared_ptr<void> hold;  // kept until the answer is written
    if (settings_.beforeBody) {
      Response answer;
      if (!settings_.beforeBody(req, answer, hold)) {
        writeAnswer(strm, req, answer, true);
        return false;
      }
    }
    if (declared > cap) return refuseHead(413, kTooLarge);
    if (equalFoldASCII(req.get_header_value("Expect"), "100-continue") && (chunked || declared > 0)) {
      if (!strm.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }

    // Its body, whole, for every method.
    strm.endHeaders();
    // A declared length (already within the cap) is taken at once: growing
    // by doubling would hold up to twice a large body, and copy it.
    if (!chunked) req.body.reserve(static_cast<std::size_t>(declared));
    const bool bodyOk =
        chunked ? strm.readChunked(cap, req.body) : strm.readBody(static_cast<std::size_t>(declared), req.body);
    expected = Conn::reading;
    if (!conn.state.compare_exchange_strong(expected, Conn::busy)) return refuseHead(503, settings_.stopText);
    if (!bodyOk) {
      const auto [status, text] = verdictAnswer(strm.verdict());
      return refuseHead(status, text);
    }

    Response res;
    run(req, res);
    const bool closing = close || equalFoldASCII(res.get_header_value("Connection"), "close");
    return writeAnswer(strm, req, res, closing) && !closing;
  }

  // Writes the answer: its status line and headers (with the framing and
  // connection fields), then its body or what its provider gives. False when
  // the answer could not be written whole.
  bool writeAnswer(detail::ConnStream& strm, const Request& req, Response& res, bool close) {
    if (res.status < 0) res.status = 200;
    strm.beginAnswer();
    const bool head = req.method == "HEAD";
    removeField(res.headers, "Connection");
    removeField(res.headers, "Keep-Alive");
    if (close) {
      res.set_header("Connection", "close");
    } else {
      res.set_header("Keep-Alive", fmt::format("timeout={}, max={}", settings_.keepAliveTimeout.count(), maxRequests_));
    }
    const bool streamed = res.provider || res.chunked_provider;
    if (!res.has_header("Content-Type") && (!res.body.empty() || streamed))
      res.set_header("Content-Type", "text/plain");
    if (res.chunked_provider) {
      removeField(res.headers, "Content-Length");
      removeField(res.headers, "Transfer-Encoding");
      res.set_header("Transfer-Encoding", "chunked");
    } else if (res.provider) {
      removeField(res.headers, "Content-Length");
      res.set_header("Content-Length", std::to_string(res.content_length));
    } else if (!res.body.empty()) {
      removeField(res.headers, "Content-Length");
      res.set_header("Content-Length", std::to_string(res.body.size()));
    } else if (!res.has_header("Content-Length")) {
      res.set_header("Content-Length", "0");
    }
    if (head && !res.has_header("Accept-Ranges")) res.set_header("Accept-Ranges", "bytes");

    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, statusText(res.status));
    for (const auto& [name, value] : res.headers) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    out += "\r\n";
    if (head) return strm.writeAll(out);
    if (!streamed) {
      // One write for small answers: the head and body leave in one packet.
      if (res.body.size() <= 16 * 1024) {
        out += res.body;
        return strm.writeAll(out);
      }
      return strm.writeAll(out) && strm.writeAll(res.body);
    }
    if (!strm.writeAll(out)) return false;
    return res.chunked_provider ? writeChunked(strm, res.chunked_provider) : writeSized(strm, res);
  }

  static bool writeSized(detail::ConnStream& strm, const Response& res) {
    const std::size_t end = res.content_length;
    std::size_t offset = 0;
    bool ok = true;
    DataSink sink;
    sink.write = [&](const char* d, std::size_t n) {
      // Never past the announced length: the client would read the excess
      // as the start of the next answer.
      if (ok && (n > end - offset || !strm.writeAll(std::string_view(d, n)))) ok = false;
      if (ok) offset += n;
      return ok;
    };
    sink.done = [] {};
    sink.is_writable = [&] { return ok && strm.is_writable(); };
    while (offset < end) {
      if (!res.provider(offset, end - offset, sink) || !ok) return false;
    }
    return true;
  }

  static bool writeChunked(detail::ConnStream& strm, const ChunkedContentProvider& provider) {
    std::size_t offset = 0;
    bool more = true;
    bool ok = true;
    DataSink sink;
    sink.write = [&](const char* d, std::size_t n) {
      if (!ok || n == 0) return ok;
      std::string chunk = fmt::format("{:x}\r\n", n);
      chunk.reserve(chunk.size() + n + 2);
      chunk.append(d, n);
      chunk += "\r\n";
      ok = strm.writeAll(chunk);
      if (ok) offset += n;
      return ok;
    };
    sink.done = [&] {
      if (!ok || !more) return;
      more = false;
      ok = strm.writeAll("0\r\n\r\n");
    };
    sink.is_writable = [&] { return ok && strm.is_writable(); };
    while (more) {
      if (!provider(offset, sink) || !ok) return false;
    }
    return true;
  }

  Handler handler_;
  ServerSettings settings_;
  detail::ConnLimits limits_;
  std::size_t maxRequests_ = 1;

  detail::ConnTable table_;
  // Stopped: requests whose bodies are still to be read are answered
  // settings_.stopText instead.
  std::atomic<bool> cutting_{false};

  struct ThreadEntry {
    platform::sizedThread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threadMu_;
  std::list<ThreadEntry> threads_;  // connection threads not yet joined

  std::mutex mu_;                 // guards the fields below and the bind/serve/stop steps
  std::condition_variable idle_;  // serving_ became false
  bool stopped_ = false;
  bool serving_ = false;
  // The socket listening now; the one the accept loop is in (while it is
  // there); one paused while the accept loop was in it, until it is out.
  std::unique_ptr<platform::Listener> listener_;
  platform::Listener* accepting_ = nullptr;
  std::unique_ptr<platform::Listener> retired_;
  std::condition_variable let_go_;  // retired_ became empty
  bool paused_ = false;
  std::condition_variable resumed_;  // paused_ became false, or stopped_ true
  // No new requests on idle connections: stopped or paused.
  std::atomic<bool> released_{false};
  std::string addr_;
  std::atomic<int> port_{0};
};

Result<int> Server::Impl::bindLocked(std::string_view addr) {
  std::string host, portText;
  if (!splitHostPort(addr, host, portText)) {
    return fail(fmt::format("listen tcp {}: address {}: missing port in address", addr, addr));
  }
  int port = 0;
  const bool digits =
      !portText.empty() && portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string::npos;
  if (digits) port = std::stoi(portText);
  if (!digits || port > 65535) return fail(fmt::format("listen tcp: address {}: invalid port", portText));

  if (stopped_) return fail("http: Server closed");
  if (listener_) return fail(fmt::format("listen tcp {}: server already bound", addr));

  auto opened = platform::Listener::open(addr, host, port);
  if (!opened) return propagate(opened);
  listener_ = std::move(*opened);
  if (addr_.empty()) addr_ = std::string(addr);
  port_ = listener_->port();
  return listener_->port();
}

Status Server::Impl::serveLoop() {
  std::unique_lock lock(mu_);
  if (stopped_) return ok();
  if (!listener_ && !paused_) return fail("http: serve called before bind");
  if (serving_) return fail("http: already serving");
  serving_ = true;
  Status result = ok();
  for (;;) {
    // Paused: wait for the socket resumeListening binds (or the stop).
    resumed_.wait(lock, [&] { return stopped_ || !paused_; });
    if (stopped_) break;
    platform::Listener* l = listener_.get();
    accepting_ = l;
    lock.unlock();
    bool failed = false;
    const platform::Socket sock = l->accept(failed);
    if (sock != platform::kNoSocket) accept(sock);
    lock.lock();
    accepting_ = nullptr;
    if (retired_) {
      retired_.reset();
      let_go_.notify_all();
    }
    if (failed && !stopped_ && !paused_) {
      result = fail(fmt::format("accept tcp {}: the listening socket failed", addr_));
      break;
    }
  }
  stopped_ = true;
  released_ = true;
  listener_.reset();
  lock.unlock();
  // Connections being served finish their request; idle ones see the stop.
  joinThreads();
  lock.lock();
  serving_ = false;
  idle_.notify_all();
  return result;
}

Server::Server(Handler handler, ServerSettings settings)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(settings))) {}

Server::~Server() = default;

Status Server::listen(std::string_view addr) {
  auto port = impl_->bindTo(addr);
  if (!port) return propagate(port);
  return impl_->serveLoop();
}

Result<int> Server::bind(std::string_view addr) { return impl_->bindTo(addr); }

Status Server::serve() { return impl_->serveLoop(); }

void Server::stop() { impl_->stopListening(); }

void Server::pause() { impl_->pauseListening(); }

Status Server::resume() { return impl_->resumeListening(); }

int Server::port() const { return impl_->port(); }

}  // namespace corvel::http

#include "http/http_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <exception>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "http/http_conn.h"
#include "platform/socket.h"
#include "common/log.h"
#include "common/sleep.h"

namespace corvel::http {

// The library's own types, met only at this file's edge.
using LibRequest = httplib::Request;
using LibResponse = httplib::Response;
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

void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Set on a connection thread while one of our handlers ran for the current
// request, so the error hook can tell our answers from httplib's own.
thread_local bool tlHandlerRan = false;
// Set while the priming request (below) runs.
thread_local bool tlPriming = false;
// The connection this thread serves (null while priming).
thread_local detail::ConnStream* tlConn = nullptr;
// The current request's answer is to end its connection.
thread_local bool tlCloseAfter = false;
// The request being served, as httplib handed it over for checkHeaders
// (null before that).
thread_local LibRequest* tlRequest = nullptr;
// The current request is the connection's last.
thread_local bool tlLastRequest = false;
// The current request's body cap.
thread_local std::size_t tlBodyCap = 0;

// The fields httplib adds to a request's headers after the client's own.
const char* const kAddedFields[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

// The request as handlers see it: the client's own header fields only.
Request requestFromLibrary(const LibRequest& lib, std::string body) {
  Request req;
  req.method = lib.method;
  req.target = lib.target;
  req.path = lib.path;
  req.params.insert(lib.params.begin(), lib.params.end());
  req.headers.insert(lib.headers.begin(), lib.headers.end());
  for (const char* name : kAddedFields) {
    auto [from, to] = req.headers.equal_range(std::string_view(name));
    if (from != to) req.headers.erase(std::prev(to));
  }
  req.body = std::move(body);
  req.remote_addr = lib.remote_addr;
  req.remote_port = lib.remote_port;
  req.local_addr = lib.local_addr;
  req.local_port = lib.local_port;
  return req;
}

// Status, headers and body of an answer the library holds (not its content
// provider).
Response responseFromLibrary(const LibResponse& lib) {
  Response res;
  res.status = lib.status;
  res.headers.insert(lib.headers.begin(), lib.headers.end());
  res.body = lib.body;
  return res;
}

// Hands our answer to the library to write.
void toLibrary(Response&& res, LibResponse& lib) {
  lib.status = res.status;
  lib.headers.clear();
  lib.headers.insert(res.headers.begin(), res.headers.end());
  lib.body = std::move(res.body);
  const std::string type = res.get_header_value("Content-Type");
  if (res.chunked_provider || res.provider) {
    // Setting the provider below adds the Content-Type field again.
    auto [from, to] = lib.headers.equal_range("Content-Type");
    lib.headers.erase(from, to);
  }
  auto sinkOf = [](httplib::DataSink& s) {
    return DataSink{[&s](const char* d, std::size_t n) { return s.write(d, n); }, [&s] { s.done(); },
                    [&s] { return s.is_writable(); }};
  };
  if (res.chunked_provider) {
    lib.set_chunked_content_provider(type, [p = std::move(res.chunked_provider), sinkOf](std::size_t offset,
                                                                                          httplib::DataSink& s) {
      DataSink sink = sinkOf(s);
      return p(offset, sink);
    });
  } else if (res.provider) {
    lib.set_content_provider(res.content_length, type,
                             [p = std::move(res.provider), sinkOf](std::size_t offset, std::size_t length,
                                                                   httplib::DataSink& s) {
                               DataSink sink = sinkOf(s);
                               return p(offset, length, sink);
                             });
  }
}

// An answer given from the request's headers alone, before its body.
struct EarlyAnswer {
  int status = 0;
  std::string text;
  std::string contentType;  // empty: the plain-text error form of `text`
  HeaderFields headers;  // more headers of the answer (beforeBody's own)

  void writeTo(LibResponse& lib) const {
    Response res = responseFromLibrary(lib);
    for (auto it = headers.begin(); it != headers.end(); it = headers.upper_bound(it->first)) {
      auto [from, to] = res.headers.equal_range(it->first);
      res.headers.erase(from, to);
    }
    res.headers.insert(headers.begin(), headers.end());
    if (contentType.empty()) {
      plainError(res, status, text);
    } else {
      res.status = status;
      res.set_content(text, contentType);
    }
    toLibrary(std::move(res), lib);
  }
};
thread_local std::optional<EarlyAnswer> tlEarly;
// What ServerSettings::beforeBody keeps for the current request.
thread_local std::shared_ptr<void> tlHold;

// A decimal Content-Length: digits only, at most 19 of them.
std::optional<std::uint64_t> parseLength(const std::string& v) {
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(v);
}

// Marks the request's answer as the connection's last, while its headers
// are being checked: httplib answers "Connection: close" to such a request.
void closeAfter(LibRequest& req) {
  tlCloseAfter = true;
  req.headers.erase("Connection");
  req.set_header("Connection", "close");
}

// The same once the request is being answered. After its headers were
// checked this is the request checkHeaders was given to change; before that
// (its header phase was refused) the answer carries the header itself,
// unless httplib adds it anyway (the connection's last request, or the
// client asked to close).
void closeAfter(const LibRequest& req, LibResponse& res) {
  if (tlRequest == &req) return closeAfter(*tlRequest);
  tlCloseAfter = true;
  if (tlLastRequest || req.get_header_value("Connection") == "close" || res.has_header("Connection")) return;
  res.set_header("Connection", "close");
}

// A connection's stream as the library reads and writes it.
class LibStream : public httplib::Stream {
 public:
  explicit LibStream(detail::ConnStream& conn) : conn_(conn) {}
  bool is_readable() const override { return conn_.is_readable(); }
  bool is_writable() const override { return conn_.is_writable(); }
  ssize_t read(char* ptr, std::size_t size) override { return conn_.read(ptr, size); }
  ssize_t write(const char* ptr, std::size_t size) override { return conn_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { conn_.get_remote_ip_and_port(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { conn_.get_local_ip_and_port(ip, port); }
  socket_t socket() const override { return static_cast<socket_t>(conn_.socket()); }

 private:
  detail::ConnStream& conn_;
};

// An in-memory connection carrying one request; what is written is dropped.
//
// httplib builds some function-local statics (the table of request methods,
// the Range pattern) on first use. That is thread-safe, but the library is
// not instrumented, so ThreadSanitizer cannot see the guard and reports the
// first two connections that use them at once. One request through this
// stream, on the thread that creates the first Server and before any
// connection thread exists, builds them early.
class PrimingStream : public httplib::Stream {
 public:
  explicit PrimingStream(std::string in) : in_(std::move(in)) {}
  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, std::size_t size) override {
    std::size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, std::size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string in_;
  std::size_t pos_ = 0;
};

// httplib hands each accepted connection to a task queue. This one runs the
// task at once, on the accepting thread: the task only decides whether the
// connection is taken and starts its thread (Server::Impl::accept), so the
// accepting thread never waits on a client. shutdown() (the accept loop's
// end) waits for the connection threads.
class AcceptQueue : public httplib::TaskQueue {
 public:
  explicit AcceptQueue(std::function<void()> joinAll) : joinAll_(std::move(joinAll)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { joinAll_(); }

 private:
  std::function<void()> joinAll_;
};

// One accepted connection, as the accepting thread sees it.
struct Conn {
  enum State { idle, busy, takenBack };
  socket_t sock = INVALID_SOCKET;
  std::string peer;
  bool loopback = false;
  // idle: between requests or reading a request's headers; busy: a request
  // whose headers are in is being served; takenBack: taken back.
  std::atomic<int> state{idle};
  std::atomic<bool> evicted{false};  // the same, for the connection's stream
};
// The connection this thread serves.
thread_local Conn* tlConnState = nullptr;

// The path pattern that matches every path (new lines included).
const char* const kAnyPath = "[\\s\\S]*";

// The one place that reaches past cpp-httplib's public interface, for two
// things its public calls cannot do in the packaged version (0.11):
// - serve an accepted connection through a stream of our own. That stream is
//   where the header deadline (408), the header size and line limits (431),
//   the chunk-size checks and the connection cap with its reserve for this
//   computer (503) are kept; the accepted socket and the per-request loop
//   are reachable only by overriding process_and_close_socket and calling
//   process_request.
// - serve a listening socket bound here: bind_to_port reports a failure as a
//   bare false (no cause for "listen tcp ...: bind: address already in use")
//   and listens with a backlog of 5, far below the connections served at
//   once. The socket is handed over through svr_sock_.
// Everything else (handlers, time-outs, keep-alive, the payload cap, the
// task queue, listen_after_bind) goes through the public interface.
class LibraryServer : public httplib::Server {
 public:
  using ConnectionFn = std::function<bool(socket_t)>;
  explicit LibraryServer(ConnectionFn onConnection) : onConnection_(std::move(onConnection)) {}

  // listen_after_bind() serves `fd`, bound and listening.
  void adoptListener(socket_t fd) { svr_sock_ = fd; }
  // Takes the listener back (INVALID_SOCKET when none was held): the accept
  // loop then ends at its next failed accept as a clean stop.
  socket_t releaseListener() { return svr_sock_.exchange(INVALID_SOCKET); }
  bool listenerReleased() const { return svr_sock_.load() == INVALID_SOCKET; }

  // Reads and answers one request from `strm`; `setup` runs once its headers
  // are in.
  bool processRequest(httplib::Stream& strm, bool last, bool& closed, const std::function<void(LibRequest&)>& setup) {
    return process_request(strm, last, closed, setup);
  }

 private:
  bool process_and_close_socket(socket_t sock) override { return onConnection_(sock); }

  ConnectionFn onConnection_;
};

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
  using HandlerResponse = httplib::Server::HandlerResponse;
  using HandlerWithResponse = httplib::Server::HandlerWithResponse;

 public:
  Impl(Handler handler, ServerSettings settings)
      : handler_(std::move(handler)), settings_(settings), lib_([this](socket_t sock) { return accept(sock); }) {
    ignoreSigpipeOnce();
    lib_.new_task_queue = [this] { return new AcceptQueue([this] { joinThreads(); }); };
    if (!settings_.startThread) {
      settings_.startThread = [](std::function<void()> fn) { return std::jthread(std::move(fn)); };
    }
    lib_.set_read_timeout(settings_.readTimeout);
    lib_.set_write_timeout(settings_.writeTimeout);
    lib_.set_payload_max_length(settings_.maxRequestBody);
    lib_.set_keep_alive_max_count(settings_.keepAlive ? std::max<std::size_t>(settings_.keepAliveMaxRequests, 1) : 1);
    lib_.set_keep_alive_timeout(settings_.keepAliveTimeout.count());

    lib_.set_pre_routing_handler(HandlerWithResponse([](const LibRequest&, LibResponse& res) {
      tlHandlerRan = false;
      if (tlPriming) {
        res.status = 204;
        return HandlerResponse::Handled;
      }
      if (tlEarly) {
        tlEarly->writeTo(res);
        return HandlerResponse::Handled;
      }
      return HandlerResponse::Unhandled;
    }));
    lib_.set_expect_100_continue_handler([](const LibRequest&, LibResponse& res) {
      if (!tlEarly) return 100;
      tlEarly->writeTo(res);
      return tlEarly->status;
    });
    lib_.set_error_handler(HandlerWithResponse([](const LibRequest& req, LibResponse& res) {
      bool ours = tlHandlerRan;
      tlHandlerRan = false;
      if (tlConn != nullptr && tlConn->verdict() != detail::Verdict::none) {
        // The stream refused the request; httplib saw a failed read.
        closeAfter(req, res);
        switch (tlConn->verdict()) {
          case detail::Verdict::headersTooLarge: res.status = 431; break;
          case detail::Verdict::headerTimeout: res.status = 408; break;
          case detail::Verdict::bodyTooLarge: res.status = 413; break;
          case detail::Verdict::bodyTimeout: res.status = 408; break;
          case detail::Verdict::evicted: res.status = 503; break;
          default: res.status = 400; break;
        }
      } else if (tlEarly && tlEarly->contentType.empty()) {
        tlEarly->writeTo(res);
        return HandlerResponse::Handled;
      }
      // A handler's own answer (a body or a content provider) stays as it is.
      if (ours || !res.body.empty()) return HandlerResponse::Unhandled;
      Response answer = responseFromLibrary(res);
      plainError(answer, res.status, fmt::format("{} {}", res.status, statusText(res.status)));
      toLibrary(std::move(answer), res);
      return HandlerResponse::Handled;
    }));

    httplib::Server::Handler plain = [this](const LibRequest& req, LibResponse& res) { run(req, res, req.body); };
    httplib::Server::HandlerWithContentReader withBody = [this](const LibRequest& req, LibResponse& res,
                                                                const httplib::ContentReader& reader) {
      readAndRun(req, res, reader);
    };
    lib_.Get(kAnyPath, plain);  // also HEAD
    lib_.Options(kAnyPath, plain);
    lib_.Post(kAnyPath, plain);
    lib_.Post(kAnyPath, withBody);
    lib_.Put(kAnyPath, plain);
    lib_.Put(kAnyPath, withBody);
    lib_.Patch(kAnyPath, plain);
    lib_.Patch(kAnyPath, withBody);
    lib_.Delete(kAnyPath, plain);
    lib_.Delete(kAnyPath, withBody);

    static std::once_flag primed;
    std::call_once(primed, [this] { prime(); });
  }

  ~Impl() {
    stopListening();
    // Whoever is in serve() gets out before anything here goes away.
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !serving_; });
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closeRetired();
  }

  Result<int> bindTo(std::string_view addr) {
    std::lock_guard lock(mu_);
    return bindLocked(addr);
  }
  Status serveLoop();

  void pauseListening() {
    std::lock_guard lock(mu_);
    if (stopped_ || paused_ || fd_ < 0) return;
    paused_ = true;
    socket_t s = lib_.releaseListener();
    if (serving_ && !handover_) {
      // The accept loop may still be on the descriptor: shut down (no longer
      // listening, so the address can be bound again) and closed by
      // serveLoop once that loop is out.
      if (s != INVALID_SOCKET) ::shutdown(s, SHUT_RDWR);
      retired_ = fd_;
      handover_ = true;
    } else {
      // Not served, or bound by a resume that serveLoop has not taken yet.
      ::close(fd_);
    }
    fd_ = -1;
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
    auto bound = bindLocked(again, /*adopt=*/!handover_);
    if (!bound) return std::unexpected(bound.error());
    paused_ = false;
    resumed_.notify_all();
    return ok();
  }

  void stopListening() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    resumed_.notify_all();
    socket_t s = lib_.releaseListener();
    // Shut down but keep the descriptor open until serve() returns, so that
    // the accept loop never touches a number reused by another open.
    if (s != INVALID_SOCKET) ::shutdown(s, SHUT_RDWR);
  }

  int port() const { return port_.load(); }

 private:
  Result<int> bindLocked(std::string_view addr, bool adopt = true);
  void closeRetired() {
    if (retired_ >= 0) ::close(retired_);
    retired_ = -1;
  }

  // Runs the handler on the request with its whole body, and hands its
  // answer to the library.
  void run(const LibRequest& lib, LibResponse& libRes, std::string body) {
    tlHandlerRan = true;
    const Request req = requestFromLibrary(lib, std::move(body));
    Response res;
    try {
      handler_(req, res);
    } catch (const std::exception& e) {
      internalError(req, res, e.what());
    } catch (...) {
      internalError(req, res, "unknown exception");
    }
    toLibrary(std::move(res), libRes);
  }

  // On the accepting thread: takes the connection (within the bounds,
  // taking an idle one back when needed) and starts its thread, or answers
  // 503 and closes it.
  bool accept(socket_t sock) {
    auto conn = std::make_shared<Conn>();
    conn->sock = sock;
    conn->loopback = platform::peerIsLoopback(sock);
    int peerPort = 0;
    platform::peerAddress(sock, conn->peer, peerPort);
    if (!admit(conn)) {
      refuse(sock);
      return false;
    }
    reapThreads();
    try {
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::jthread t = settings_.startThread([this, conn, done] {
        serveAdmitted(*conn);
        done->store(true, std::memory_order_release);
      });
      std::lock_guard lock(threadMu_);
      threads_.push_back(ThreadEntry{std::move(t), std::move(done)});
    } catch (const std::exception& e) {
      log::logf("http: cannot start a connection thread ({}); connection from {} refused", e.what(), conn->peer);
      release(*conn);
      refuse(sock);
      return false;
    }
    return true;
  }

  // Serves one taken connection on its own thread: TCP_NODELAY, then
  // requests until keep-alive ends, the client goes, an answer closes the
  // connection, the server stops or the connection is taken back.
  void serveAdmitted(Conn& conn) {
    platform::setNoDelay(conn.sock);
    tlConnState = &conn;
    try {
      serveConnection(conn);
    } catch (const std::exception& e) {
      log::logf("http: connection ended by an error: {}", e.what());
    } catch (...) {
      log::logf("http: connection ended by an unknown error");
    }
    tlConnState = nullptr;
    // Out of the table first: from then on nobody else touches the socket.
    release(conn);
    ::shutdown(conn.sock, SHUT_RDWR);
    ::close(conn.sock);
  }

  // Counts a new connection in, under the bounds; false: refuse it.
  bool admit(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(connMu_);
    if (!conn->loopback) {
      auto it = perCaller_.find(conn->peer);
      if (it != perCaller_.end() && it->second >= settings_.maxPerCaller &&
          !evictOldest([&](const Conn& c) { return c.peer == conn->peer; })) {
        return false;
      }
    }
    const std::size_t reserve = std::min(settings_.loopbackReserve, settings_.maxConnections);
    const std::size_t limit = conn->loopback ? settings_.maxConnections : settings_.maxConnections - reserve;
    if (live_ >= limit && !evictOldest([&](const Conn& c) { return conn->loopback || !c.loopback; })) return false;
    conns_.push_back(conn);
    ++perCaller_[conn->peer];
    ++live_;
    return true;
  }

  // Takes back the oldest connection that holds no request and that `may`
  // allows; false when there is none. Under connMu_.
  template <class Pred>
  bool evictOldest(const Pred& may) {
    for (const auto& c : conns_) {
      if (!may(*c)) continue;
      int expected = Conn::idle;
      if (!c->state.compare_exchange_strong(expected, Conn::takenBack)) continue;
      c->evicted.store(true);
      platform::shutdownRead(c->sock);
      uncount(*c);
      return true;
    }
    return false;
  }

  // Under connMu_.
  void uncount(const Conn& c) {
    --live_;
    auto it = perCaller_.find(c.peer);
    if (it != perCaller_.end() && --it->second == 0) perCaller_.erase(it);
  }

  void release(Conn& conn) {
    std::lock_guard lock(connMu_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->get() != &conn) continue;
      if (conn.state.load() != Conn::takenBack) uncount(conn);
      conns_.erase(it);
      break;
    }
  }

  static void refuse(socket_t sock) {
    refuseConnection(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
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

  bool serveConnection(Conn& conn) {
    const socket_t sock = conn.sock;
    detail::ConnLimits limits;
    limits.readTimeout = settings_.readTimeout;
    limits.writeTimeout = settings_.writeTimeout;
    limits.headerDeadline = settings_.headerDeadline;
    limits.maxHeaderBytes = settings_.maxHeaderBytes;
    limits.maxHeaderLines = settings_.maxHeaderLines;
    limits.bodyDeadline = settings_.bodyDeadline;
    limits.bodyGrace = settings_.bodyGrace;
    limits.bodyMinRate = settings_.bodyMinRate;
    detail::ConnStream strm(sock, limits, &conn.evicted);
    LibStream libStream(strm);
    tlConn = &strm;
    std::size_t left = settings_.keepAlive ? std::max<std::size_t>(settings_.keepAliveMaxRequests, 1) : 1;
    const auto stopping = [this, &conn] { return lib_.listenerReleased() || conn.evicted.load(); };
    bool ret = false;
    while (left > 0) {
      if (!strm.hasBuffered() &&
          !detail::waitForRequest(sock, settings_.keepAliveTimeout, std::chrono::milliseconds(50), stopping)) {
        break;
      }
      if (conn.evicted.load()) break;
      const bool last = left == 1 || stopping();
      bool closed = false;
      tlCloseAfter = false;
      tlLastRequest = last;
      tlRequest = nullptr;
      tlEarly.reset();
      strm.beginRequest();
      ret = lib_.processRequest(libStream, last, closed, [this](LibRequest& req) { checkHeaders(req); });
      tlRequest = nullptr;
      tlEarly.reset();
      tlHold.reset();
      int wasBusy = Conn::busy;
      conn.state.compare_exchange_strong(wasBusy, Conn::idle);
      if (!ret || closed || tlCloseAfter) break;
      --left;
    }
    tlConn = nullptr;
    return ret;
  }

  // Runs once the request's headers are in, before anything of its body is
  // read (and before a 100 Continue): its body cap, and an early answer for
  // a body that cannot be taken.
  void checkHeaders(LibRequest& req) {
    tlRequest = &req;
    // The request is in: the connection can no longer be taken back, unless
    // that happened just now.
    bool takenBack = false;
    if (tlConnState != nullptr) {
      int expected = Conn::idle;
      takenBack = !tlConnState->state.compare_exchange_strong(expected, Conn::busy);
    }
    // Ranges are the handler's business; httplib would otherwise cut every
    // answer to the requested range.
    req.ranges.clear();
    const Request headersIn = requestFromLibrary(req, {});
    tlBodyCap = settings_.bodyCap ? settings_.bodyCap(headersIn) : settings_.maxRequestBody;
    const std::size_t lengths = req.get_header_value_count("Content-Length");
    const std::size_t codings = req.get_header_value_count("Transfer-Encoding");
    const bool chunked = codings == 1 && corvel::equalFoldASCII(req.get_header_value("Transfer-Encoding"), "chunked");
    if (tlConn != nullptr) tlConn->endHeaders(chunked, tlBodyCap);
    auto early = [&](int status, std::string text) {
      tlEarly = EarlyAnswer{status, std::move(text)};
      closeAfter(req);
    };
    if (takenBack) return early(503, "503 Service Unavailable");
    if (codings > 1 || (codings == 1 && !chunked) || (codings == 1 && lengths > 0) || lengths > 1) {
      return early(400, "400 Bad Request");
    }
    std::optional<std::uint64_t> declared;
    if (lengths == 1) {
      declared = parseLength(req.get_header_value("Content-Length"));
      if (!declared) return early(400, "400 Bad Request");
    } else if (codings == 0) {
      // A request with neither a length nor a coding has no body; httplib
      // would read a POST's body up to the end of the connection.
      req.set_header("Content-Length", "0");
    }
    // Who may ask comes before how much may be sent: a refused caller hears
    // why, not that its body is too large.
    if (settings_.beforeBody) {
      Response answer;
      if (!settings_.beforeBody(headersIn, answer, tlHold)) {
        HeaderFields more = answer.headers;
        for (std::string_view name : {"Content-Type", "Content-Length"}) {
          auto [from, to] = more.equal_range(name);
          more.erase(from, to);
        }
        tlEarly = EarlyAnswer{answer.status, answer.body, answer.get_header_value("Content-Type"), std::move(more)};
        closeAfter(req);
        return;
      }
    }
    if (declared && *declared > tlBodyCap) return early(413, "http: request body too large");
  }

  static void refuseConnection(socket_t sock) {
    static const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
        "503 Service Unavailable\n";
    ::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void prime() {
    tlPriming = true;
    PrimingStream stream("GET / HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-0\r\n\r\n");
    bool closed = false;
    lib_.processRequest(stream, true, closed, nullptr);
    tlPriming = false;
  }

  static void internalError(const Request& req, Response& res, std::string_view what) {
    log::logf("http: panic serving {}:{}: {} {}: {}", req.remote_addr, req.remote_port, req.method, req.path, what);
    res.headers.clear();
    plainError(res, 500, "Internal Server Error");
  }

  void readAndRun(const LibRequest& req, LibResponse& res, const httplib::ContentReader& reader) {
    tlHandlerRan = true;
    const std::size_t cap = tlBodyCap;
    std::string body;
    // A declared length (already checked against the cap) is taken at once:
    // growing by doubling would hold up to twice a large body, and copy it.
    // Pages not yet written to take no memory.
    if (auto n = parseLength(req.get_header_value("Content-Length")); n && *n <= cap) {
      body.reserve(static_cast<std::size_t>(*n));
    }
    bool tooLarge = false;
    bool ok = reader([&](const char* data, std::size_t n) {
      if (n > cap - body.size()) {
        tooLarge = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (!ok) {
      bool over =
          tooLarge || res.status == 413 || (tlConn != nullptr && tlConn->verdict() == detail::Verdict::bodyTooLarge);
      // The rest of the body is still on the wire: the answer ends the
      // connection.
      closeAfter(req, res);
      const detail::Verdict why = tlConn != nullptr ? tlConn->verdict() : detail::Verdict::none;
      Response answer = responseFromLibrary(res);
      if (over) {
        plainError(answer, 413, "http: request body too large");
      } else if (why == detail::Verdict::bodyTimeout) {
        plainError(answer, 408, "408 Request Timeout");
      } else if (why == detail::Verdict::evicted) {
        plainError(answer, 503, "503 Service Unavailable");
      } else {
        plainError(answer, 400, "400 Bad Request");
      }
      toLibrary(std::move(answer), res);
      return;
    }
    run(req, res, std::move(body));
  }

  Handler handler_;
  ServerSettings settings_;
  LibraryServer lib_;

  std::mutex connMu_;                          // guards the three below
  std::list<std::shared_ptr<Conn>> conns_;     // taken connections, oldest first
  std::map<std::string, std::size_t> perCaller_;  // by address, not counting those taken back
  std::size_t live_ = 0;                       // the same in total

  struct ThreadEntry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threadMu_;
  std::list<ThreadEntry> threads_;  // connection threads not yet joined

  std::mutex mu_;                 // guards the fields below and the bind/serve/stop steps
  std::condition_variable idle_;  // serving_ became false
  bool stopped_ = false;
  bool serving_ = false;
  int fd_ = -1;
  // pauseListening/resumeListening: paused_ while no socket listens;
  // handover_ while serveLoop's accept loop, ended by a pause, has not
  // taken the next socket yet; retired_ the paused socket it may still use.
  bool paused_ = false;
  bool handover_ = false;
  int retired_ = -1;
  std::condition_variable resumed_;  // paused_ became false, or stopped_ true
  std::string addr_;
  std::atomic<int> port_{0};
};

namespace {

struct Candidate {
  sockaddr_storage sa{};
  socklen_t len = 0;
  bool wildcardV6 = false;
};

Result<std::vector<Candidate>> resolveListen(std::string_view addr, const std::string& host, int port) {
  std::vector<Candidate> out;
  auto add6 = [&](const in6_addr& a, bool wildcard) {
    Candidate c;
    auto* s = reinterpret_cast<sockaddr_in6*>(&c.sa);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(static_cast<std::uint16_t>(port));
    s->sin6_addr = a;
    c.len = sizeof(sockaddr_in6);
    c.wildcardV6 = wildcard;
    out.push_back(c);
  };
  auto add4 = [&](const in_addr& a) {
    Candidate c;
    auto* s = reinterpret_cast<sockaddr_in*>(&c.sa);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<std::uint16_t>(port));
    s->sin_addr = a;
    c.len = sizeof(sockaddr_in);
    out.push_back(c);
  };

  in_addr a4{};
  in6_addr a6{};
  if (host.empty()) {
    add6(in6addr_any, true);
    a4.s_addr = htonl(INADDR_ANY);
    add4(a4);
  } else if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    add4(a4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    add6(a6, IN6_IS_ADDR_UNSPECIFIED(&a6));
  } else if (host == "localhost") {
    a4.s_addr = htonl(INADDR_LOOPBACK);
    add4(a4);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
      return fail(fmt::format("listen tcp {}: lookup {}: no such host", addr, host));
    }
    // The first IPv4 address, else the first IPv6 one (Go prefers IPv4).
    const addrinfo* pick = nullptr;
    for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        pick = p;
        break;
      }
      if (p->ai_family == AF_INET6 && pick == nullptr) pick = p;
    }
    if (pick != nullptr && pick->ai_addrlen <= sizeof(sockaddr_storage)) {
      Candidate c;  // whole, so that an IPv6 zone survives
      std::memcpy(&c.sa, pick->ai_addr, pick->ai_addrlen);
      c.len = static_cast<socklen_t>(pick->ai_addrlen);
      auto nport = htons(static_cast<std::uint16_t>(port));
      if (c.sa.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&c.sa)->sin_port = nport;
      } else {
        reinterpret_cast<sockaddr_in6*>(&c.sa)->sin6_port = nport;
      }
      out.push_back(c);
    }
    ::freeaddrinfo(res);
    if (out.empty()) return fail(fmt::format("listen tcp {}: lookup {}: no such host", addr, host));
  }
  return out;
}

}  // namespace

Result<int> Server::Impl::bindLocked(std::string_view addr, bool adopt) {
  std::string host, portText;
  if (!splitHostPort(addr, host, portText)) {
    return fail(fmt::format("listen tcp {}: address {}: missing port in address", addr, addr));
  }
  int port = 0;
  bool digits =
      !portText.empty() && portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string::npos;
  if (digits) port = std::stoi(portText);
  if (!digits || port > 65535) return fail(fmt::format("listen tcp: address {}: invalid port", portText));

  if (stopped_) return fail("http: Server closed");
  if (fd_ >= 0) return fail(fmt::format("listen tcp {}: server already bound", addr));

  auto candidates = resolveListen(addr, host, port);
  if (!candidates) return std::unexpected(candidates.error());

  std::string failure;
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    const Candidate& c = (*candidates)[i];
    bool last = i + 1 == candidates->size();
    int fd = ::socket(c.sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = fmt::format("listen tcp {}: socket: {}", addr, errnoText(errno));
      if (!last) continue;  // no IPv6 here: fall back to IPv4
      return fail(failure);
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (c.sa.ss_family == AF_INET6) {
      int v6only = c.wildcardV6 ? 0 : 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&c.sa), c.len) != 0) {
      int err = errno;
      ::close(fd);
      failure = fmt::format("listen tcp {}: bind: {}", addr, errnoText(err));
      if (!last && (err == EADDRNOTAVAIL || err == EAFNOSUPPORT)) continue;
      return fail(failure);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      int err = errno;
      ::close(fd);
      return fail(fmt::format("listen tcp {}: listen: {}", addr, errnoText(err)));
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      int err = errno;
      ::close(fd);
      return fail(fmt::format("listen tcp {}: getsockname: {}", addr, errnoText(err)));
    }
    int boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    fd_ = fd;
    if (addr_.empty()) addr_ = std::string(addr);
    port_ = boundPort;
    if (adopt) lib_.adoptListener(fd);
    return boundPort;
  }
  return fail(failure);
}

Status Server::Impl::serveLoop() {
  {
    std::unique_lock lock(mu_);
    if (stopped_) return ok();
    if (fd_ < 0 && !paused_) return fail("http: serve called before bind");
    if (serving_) return fail("http: already serving");
    serving_ = true;
    // Paused before serving: wait for the socket resumeListening binds.
    resumed_.wait(lock, [&] { return stopped_ || !paused_; });
    if (stopped_) {
      serving_ = false;
      idle_.notify_all();
      return ok();
    }
  }
  bool clean = lib_.listen_after_bind();
  std::unique_lock lock(mu_);
  while (handover_ && !stopped_) {
    // Paused: the accept loop is out, so its old socket can go; serving goes
    // on with the socket resumeListening binds (or ends with stop()).
    closeRetired();
    resumed_.wait(lock, [&] { return stopped_ || !paused_; });
    handover_ = false;
    if (stopped_) break;
    lib_.adoptListener(fd_);
    lock.unlock();
    clean = lib_.listen_after_bind();
    lock.lock();
  }
  handover_ = false;
  closeRetired();
  serving_ = false;
  idle_.notify_all();
  bool wasStopped = stopped_;
  stopped_ = true;
  lib_.releaseListener();
  if (!clean) {
    // httplib closed the descriptor itself: accept failed on a socket that
    // had not been stopped.
    fd_ = -1;
    if (!wasStopped) return fail(fmt::format("accept tcp {}: the listening socket failed", addr_));
    return ok();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return ok();
}

Server::Server(Handler handler, ServerSettings settings)
    : impl_(std::make_unique<Impl>(std::move(handler), settings)) {}

Server::~Server() = default;

Status Server::listen(std::string_view addr) {
  auto port = impl_->bindTo(addr);
  if (!port) return std::unexpected(port.error());
  return impl_->serveLoop();
}

Result<int> Server::bind(std::string_view addr) { return impl_->bindTo(addr); }

Status Server::serve() { return impl_->serveLoop(); }

void Server::stop() { impl_->stopListening(); }

void Server::pause() { impl_->pauseListening(); }

Status Server::resume() { return impl_->resumeListening(); }

int Server::port() const { return impl_->port(); }

}  // namespace corvel::http

// The HTTP server under the node's local interface and the tests' fake
// servers: an HTTP/1.1 reader and writer of our own over the platform's
// sockets (platform/socket.h), the same on every system, with one thread per
// connection, an exact-path router with a "/" fallback, and the plain-text
// error form of the local endpoints.
//
// Handlers receive the request and answer types of message.h. The request body has
// been read in full (up to the request's cap, ServerSettings::bodyCap)
// before the handler runs, for every method. req.remote_addr / req.remote_port name the peer; on a
// dual-stack listener ("::") an IPv4 peer appears in its IPv4-mapped form
// ("::ffff:127.0.0.1"), which callers that check for loopback must accept.
// req.headers holds the client's own fields only.
//
// A Range header is never applied to a handler's response behind its back:
// handlers that serve ranges read the header themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "http/message.h"
#include "platform/thread.h"

namespace corvel::http {

// A route handler (the client's Request and Response in http_client.h are
// other types).
using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

// Routes by exact path. The path "/" is the fallback for every path that no
// other route names; with no "/" route such paths get 404 "404 page not
// found". Every method reaches the route's handler; handlers check the method
// themselves. Routes may be added while serving.
class Router {
 public:
  Router();

  void handle(std::string path, Handler h);

  // Answers one request.
  void serve(const ServerRequest& req, ServerResponse& res) const;
  void operator()(const ServerRequest& req, ServerResponse& res) const { serve(req, res); }

  // The router as a handler, for wrapping (guards, logging). It shares the
  // routing table, so it stays valid after the Router is gone and sees routes
  // added later.
  Handler handler() const;

 private:
  struct Table {
    mutable std::shared_mutex mu;
    std::map<std::string, Handler, std::less<>> routes;
  };
  static void dispatch(const Table& t, const ServerRequest& req, ServerResponse& res);
  std::shared_ptr<Table> table_;
};

// The plain-text error answer: status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", body msg + "\n". The body and any
// Content-Length set earlier are replaced; other headers set earlier (for
// example Access-Control-*) stay.
void plainError(ServerResponse& res, int status, std::string_view msg);

// A JSON answer: status, "application/json", body + "\n".
void writeJson(ServerResponse& res, int status, std::string body);

// While a handler runs on a connection of a Server: true when the client has
// closed its side of the connection (or it failed), so nobody waits for the
// answer any more. False on any other thread. Does not read from the
// connection.
bool clientGone();
// The same test for the connection of the handler that calls this, as a
// function other threads may call while that handler runs (not after it
// returned). Always false off a connection thread.
std::function<bool()> clientGoneCheck();

// While it lives, calls `gone` once as soon as the client of the handler
// that made it goes away (looked at every `every`): for ending a request the
// handler makes on the client's behalf, e.g. [&] { cancel.cancel(); } with a
// CancelToken. Make it on the handler's thread.
class onClientGone {
 public:
  explicit onClientGone(std::function<void()> gone, std::chrono::milliseconds every = std::chrono::milliseconds(100));
  ~onClientGone();  // stops the watch and waits for it
  onClientGone(const onClientGone&) = delete;
  onClientGone& operator=(const onClientGone&) = delete;

 private:
  std::jthread watch_;
};

// The reason phrase of a status code ("Internal Server Error"); "Error" for
// codes it does not know.
const char* statusText(int status);

// Go's net.SplitHostPort: "[::1]:80" -> "::1", "80"; ":9000" -> "", "9000";
// "host:80" -> "host", "80". False for a missing port, too many colons
// without brackets, or misplaced brackets.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port);

struct ServerSettings {
  // How long one read may wait for the client's next bytes: a stalled
  // request ends after it. Generous, since relay uploads of page images are
  // large and may come over a slow link.
  std::chrono::seconds readTimeout{std::chrono::minutes(5)};
  // The same for writes to a client that stopped reading.
  std::chrono::seconds writeTimeout{std::chrono::minutes(5)};
  // How long in all one answer may wait for its client to take it (the
  // waits for room to write, added up): a client that does not read its
  // answer loses its connection after this, and its place is free again.
  std::chrono::seconds writeDeadline{30};
  // When the server ends a connection whose client may still be sending
  // (the last request a connection may make, a refused request, an answer
  // that closes), it shuts its sending side down after the answer and reads
  // and drops what still comes, at most this many bytes for this long, so
  // the client gets every answer written and then the end, not a reset.
  std::size_t closeDrainBytes = std::size_t{1} << 20;
  std::chrono::milliseconds closeDrainTime{2000};
  // A request's line and headers must all have arrived this long after its
  // first byte, else the connection is answered 408 and closed (a client
  // trickling its headers holds a connection no longer than this).
  std::chrono::seconds headerDeadline{20};
  // Request line and headers together: over either limit the answer is 431
  // and the connection closes.
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxHeaderLines = 100;
  // Request bodies over this answer 413, unless bodyCap says otherwise.
  std::size_t maxRequestBody = std::size_t{64} << 20;
  // The body cap of one request, asked once its headers are in (its path
  // and method are set); empty: maxRequestBody for every request. A
  // declared Content-Length over the cap answers 413 before any body byte
  // is read and the connection closes; a chunked body is cut at the cap.
  std::function<std::size_t(const ServerRequest&)> bodyCap;
  // Asked once the headers are in, before the body cap is applied and before
  // any body byte is read. It may answer the request itself: it fills `res`
  // (status, body, headers) and returns false; the body is never read, the
  // connection closes after the answer. Otherwise it returns true and may keep
  // something in `hold` (a place in a queue) until the answer is written.
  std::function<bool(const ServerRequest&, ServerResponse& res, std::shared_ptr<void>& hold)> beforeBody;
  // Connections open at once, in total, per caller (an IPv4 address, an
  // IPv6 /64: callerGroup) and the room kept for callers on this computer;
  // every connection counts against its caller, idle or not. A caller at a
  // bound first takes back the oldest idle connection it may take (its own
  // group's at its group's bound; at the total bound any for a caller on
  // this computer, another computer's for others): see http/conn_table.h.
  // With nothing to take back the connection gets 503 and is closed at
  // once, as when its thread cannot be started; a connection is never
  // served on the thread that accepts.
  std::size_t maxConnections = 512;
  std::size_t loopbackReserve = 64;
  std::size_t maxPerCaller = 64;
  // A request's body must have arrived in full this long after its headers,
  // and from bodyGrace on every bodyRateWindow must bring bodyMinRate bytes
  // a second (0: no minimum), so a burst followed by silence holds the
  // connection one window at most; a slower upload is answered 408 and its
  // connection closed.
  std::chrono::seconds bodyDeadline{std::chrono::minutes(5)};
  std::chrono::seconds bodyGrace{10};
  std::chrono::milliseconds bodyRateWindow{std::chrono::seconds(10)};
  std::size_t bodyMinRate = 16 * 1024;
  // The stack each connection's thread reserves. Handlers run on it and
  // must not need more (a relay page runs on the relay gate's own threads);
  // 512 connections then take 128 MiB of address space, not 4 GiB.
  std::size_t connectionStack = 256 * 1024;
  // Starts the thread of an accepted connection; empty: platform::startThread
  // with connectionStack (a test gives one that fails).
  std::function<Result<platform::sizedThread>(std::function<void()>)> startThread;
  // The 503 sentence of a request whose body was still to be read when
  // the server stopped.
  std::string stopText = "503 Service Unavailable";
  bool keepAlive = true;
  // How long an idle kept-alive connection waits for its next request.
  std::chrono::seconds keepAliveTimeout{5};
  std::size_t keepAliveMaxRequests = 100;
};

// One HTTP server on one listening socket. Each accepted connection gets its
// own thread (or a 503, see ServerSettings::maxConnections), with TCP_NODELAY set (small answers on a kept-alive
// connection do not wait on the client's delayed acknowledgement); serve() returns only after every connection thread
// has ended.
//
// A request head is read strictly (request_head.h): a head it refuses is
// answered 400 (a request line over 8 KiB 414), as is a malformed chunk
// size or a chunked body's extensions and trailer over maxHeaderBytes, and
// the connection closes. "Expect: 100-continue" is answered "100
// Continue" once the request's headers are accepted (beforeBody, the body
// cap) and before its body is read. Answers are not compressed.
// A handler that throws is caught: the error is logged and the client gets
// 500 "Internal Server Error". (Content providers a handler installs run
// later, while the answer is written, and must not throw.)
class Server {
 public:
  explicit Server(Handler handler, ServerSettings settings = {});
  ~Server();  // stops and waits
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until stop() or a failure. `addr` in Go form:
  // ":9000" (all interfaces, dual-stack when possible), "127.0.0.1:9000",
  // "[::1]:9000", "localhost:0" (port 0 = any free port).
  // Errors read "listen tcp 127.0.0.1:9000: bind: address already in use".
  Status listen(std::string_view addr);

  // The two halves of listen(): bind() returns the bound port, serve()
  // blocks until stop().
  Result<int> bind(std::string_view addr);
  Status serve();

  // Closes the listening socket and wakes serve(); safe from any thread, at
  // any time (also before serve() or after it returned). Requests whose
  // bodies are still being read (or not yet) are answered 503 with
  // ServerSettings::stopText at once; requests being answered finish; idle
  // connections close at once.
  void stop();

  // Lets go of the listening socket so that another process can bind the
  // address (a restarted copy of the program), while serve() keeps waiting:
  // connections being served finish, no new ones are taken. Nothing when not
  // bound or stopped.
  void pause();
  // Binds the same address and port again after pause() and goes on
  // accepting; the bind's failure otherwise. Nothing when not paused.
  Status resume();

  // The bound port, 0 before bind().
  int port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::http

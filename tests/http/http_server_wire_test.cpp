// The server's request reader and answer writer as a client meets them on
// the wire: malformed heads, pipelined requests, heads that arrive in
// pieces, streamed answers, keep-alive and its end. Raw bytes only, so the
// same tests run on Linux and (under Wine) on Windows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "platform/socket.h"
#include "support/eventually.h"
#include "support/raw_client.h"

namespace corvel::http {
namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;

// A server on a loopback port, serving on its own thread.
class Serving {
 public:
  explicit Serving(Handler h, ServerSettings settings = {}) : server_(std::move(h), std::move(settings)) {
    auto port = server_.bind("127.0.0.1:0");
    EXPECT_TRUE(port) << (port ? "" : port.error().text());
    port_ = port ? *port : 0;
    thread_ = std::jthread([this] {
      result_ = server_.serve();
      done_ = true;
    });
  }
  ~Serving() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  Server& server() { return server_; }
  bool done() const { return done_.load(); }
  const std::optional<Status>& result() const { return result_; }

 private:
  Server server_;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::optional<Status> result_;
  std::jthread thread_;
};

// Answers "<method> <path> [<query a>] <body>" as text.
void describe(const ServerRequest& req, ServerResponse& res) {
  std::string text = req.method + " " + req.path;
  if (req.has_param("a")) text += " a=" + req.get_param_value("a");
  if (req.has_header("X-Name")) text += " x=" + req.get_header_value("X-Name");
  text += " [" + req.body + "]";
  res.set_content(text, "text/plain");
}

// Sends `bytes` on a new connection and reads until the server closes it.
std::string exchange(int port, const std::string& bytes) {
  RawClient c(port);
  if (!c.ok()) return "connect failed";
  c.send(bytes);
  return c.readToEnd();
}

std::size_t count(const std::string& s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

TEST(ServerWire, MalformedHeadsAreRefusedAndTheConnectionCloses) {
  std::atomic<int> ran{0};
  ServerSettings settings;
  settings.maxRequestBody = 100;
  Serving srv(
      [&](const ServerRequest& req, ServerResponse& res) {
        ++ran;
        describe(req, res);
      },
      settings);
  const std::string host = "Host: x\r\n";
  struct Case {
    const char* what;
    std::string raw;
    std::string status;  // the status line
    std::string body;
  };
  const Case cases[] = {
      {"unknown method", "BREW / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"lower-case method", "get / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"CONNECT", "CONNECT x:443 HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"no version", "GET /\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"unknown version", "GET / HTTP/2.0\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"a fourth word", "GET / HTTP/1.1 extra\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"request line ended by a bare LF", "GET / HTTP/1.1\n" + host + "\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request\n"},
      {"space before a field's colon", "POST / HTTP/1.1\r\n" + host + "Content-Length : 5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"field without a name", "GET / HTTP/1.1\r\n" + host + ": value\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request\n"},
      {"header line over 8 KiB", "GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(8200, 'a') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"request line over 8 KiB", "GET /" + std::string(8200, 'p') + " HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 414 Request URI Too Long", "414 Request URI Too Long\n"},
      {"length with a sign", "POST / HTTP/1.1\r\n" + host + "Content-Length: +5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"two codings", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"declared length over the cap", "POST / HTTP/1.1\r\n" + host + "Content-Length: 101\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large", "http: request body too large\n"},
      {"a field ended by a bare LF (its body would be read as a request)",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 35\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"the empty line as a bare LF", "GET / HTTP/1.1\r\n" + host + "\nGET /next HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"a folded field", "GET / HTTP/1.1\r\n" + host + "X-Name: a\r\n b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request\n"},
      {"NUL in a field", "GET / HTTP/1.1\r\n" + host + std::string("X-Name: a\0b\r\n\r\n", 15),
       "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"a line without a colon", "GET / HTTP/1.1\r\n" + host + "X-Name a\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request\n"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"a chunk extension over the header limit",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1;x=" + std::string(70000, 'e') +
           "\r\nz\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"a trailer over the header limit",
       "POST / HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {"chunk data longer than its size",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Asking for keep-alive changes nothing: the connection closes.
    std::string raw = c.raw;
    raw.insert(raw.find("\r\n") + 2, "Connection: keep-alive\r\n");
    const std::string answer = exchange(srv.port(), raw);
    EXPECT_TRUE(answer.starts_with(c.status + "\r\n")) << answer.substr(0, 300);
    EXPECT_EQ(count(answer, "Connection: close\r\n"), 1u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer.substr(0, 300);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer.substr(0, 300);
    EXPECT_EQ(count(answer, "HTTP/1.1 "), 1u) << "one answer only: " << answer.substr(0, 300);
  }
  EXPECT_EQ(ran.load(), 0);
}

// Connections that come one after another, each as soon as the last one
// was answered (the first while the server is still starting), are each
// taken and answered: none is left waiting for a connection after it.
TEST(ServerWire, ConnectionsInTurnAreEachAnswered) {
  for (int round = 0; round < 40; ++round) {
    Serving srv(describe);
    for (int i = 0; i < 4; ++i) {
      RawClient c(srv.port());
      ASSERT_TRUE(c.ok()) << round << "/" << i;
      ASSERT_TRUE(c.send("GET /turn HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) << round << "/" << i;
      bool ended = false;
      const std::string answer = c.readToEnd(5s, &ended);
      ASSERT_TRUE(ended) << "connection " << round << "/" << i << " not answered: " << answer;
      ASSERT_TRUE(answer.ends_with("\r\n\r\nGET /turn []")) << round << "/" << i << ": " << answer;
    }
  }
}

// Requests sent back to back on one connection are answered in order, each
// with its own body, whatever framing each one uses.
TEST(ServerWire, PipelinedRequestsAreAnsweredInOrder) {
  Serving srv(describe);
  const std::string raw =
      "GET /one?a=1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "PUT /three HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nTrail: t\r\n\r\n"
      "HEAD /four HTTP/1.1\r\nHost: x\r\n\r\n"
      "DELETE /five HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string answer = exchange(srv.port(), raw);
  const std::string expected[] = {"GET /one a=1 []", "POST /two [hello]", "PUT /three [abcde]", "DELETE /five []"};
  std::size_t at = 0;
  for (const std::string& body : expected) {
    const std::size_t found = answer.find("\r\n\r\n" + body, at);
    ASSERT_NE(found, std::string::npos) << body << " after " << at << ": " << answer;
    at = found + body.size();
  }
  EXPECT_EQ(count(answer, "HTTP/1.1 200 OK\r\n"), 5u) << answer;
  // HEAD: the length of the answer GET would have, and no body.
  EXPECT_NE(answer.find("Content-Length: 13\r\n"), std::string::npos) << answer;  // "HEAD /four []"
  EXPECT_EQ(answer.find("HEAD /four []"), std::string::npos) << answer;
  EXPECT_EQ(count(answer, "Connection: close\r\n"), 1u) << answer;
  EXPECT_TRUE(answer.ends_with("DELETE /five []")) << answer;
}

// A head and body that arrive in small pieces (a field split inside its name,
// its value and its CRLF) read as when they arrive whole.
TEST(ServerWire, AHeadSplitAcrossReadsIsReadWhole) {
  Serving srv(describe);
  RawClient c(srv.port());
  ASSERT_TRUE(c.ok());
  const std::string pieces[] = {"PO",    "ST /sp", "lit?a=%41+b HTTP/1.1\r", "\nHo", "st: x\r\nX-Na", "me:  val",
                                "ue \r", "\nContent-Le", "ngth: 4\r\n", "\r", "\nab", "cd"};
  for (const std::string& p : pieces) {
    ASSERT_TRUE(c.send(p));
    std::this_thread::sleep_for(20ms);  // lets each piece arrive on its own
  }
  const std::string answer = c.readUntil("]");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nPOST /split a=A b x=value [abcd]")) << answer;
  // Still open for the next request.
  ASSERT_TRUE(c.send("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(c.readToEnd().ends_with("GET /next []"));
}

TEST(ServerWire, KeepAliveAnswersSayHowLongAndHTTP10Closes) {
  ServerSettings settings;
  settings.keepAliveTimeout = 7s;
  settings.keepAliveMaxRequests = 3;
  Serving srv(describe, settings);
  RawClient c(srv.port());
  ASSERT_TRUE(c.ok());
  // The third request is the connection's last: its answer says so.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send("GET /k HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string answer = c.readUntil("[]");
    if (i < 2) {
      EXPECT_NE(answer.find("Keep-Alive: timeout=7, max=3\r\n"), std::string::npos) << i << answer;
      EXPECT_EQ(answer.find("Connection:"), std::string::npos) << i << answer;
    } else {
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    }
  }
  EXPECT_TRUE(c.closedByServer());

  struct Case {
    const char* what;
    std::string head;
    bool closes;
  } cases[] = {
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", true},
      {"HTTP/1.0 asking to keep alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
      {"HTTP/1.1 asking to close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n", true},
      {"HTTP/1.1 listing close after keep-alive", "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, close\r\n\r\n",
       true},
      {"HTTP/1.1 listing other options", "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, TE\r\n\r\n", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RawClient one(srv.port());
    ASSERT_TRUE(one.ok());
    ASSERT_TRUE(one.send(k.head));
    const std::string answer = one.readUntil("[]");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_EQ(answer.find("Connection: close\r\n") != std::string::npos, k.closes) << answer;
    EXPECT_EQ(one.closedByServer(k.closes ? 20s : 300ms), k.closes);
  }
}

// More requests pipelined than one connection may make: every request up to
// the limit is answered, the last with "Connection: close", and then the
// client reads the end of the stream, not a reset that would throw away
// answers still on their way (large answers keep many of them in flight).
TEST(ServerWire, PipelinedPastTheKeepAliveLimitEveryAnswerArrives) {
  ServerSettings settings;
  settings.keepAliveMaxRequests = 100;
  std::atomic<int> ran{0};
  Serving srv(
      [&](const ServerRequest& req, ServerResponse& res) {
        res.set_content(req.path + std::string(2048, '.') + "|", "text/plain");
        ++ran;
      },
      settings);
  RawClient c(srv.port());
  ASSERT_TRUE(c.ok());
  std::string pipelined;
  const std::string pad = "X-Pad: " + std::string(200, 'p') + "\r\n";
  for (int i = 0; i < 150; ++i) pipelined += "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n" + pad + "\r\n";
  ASSERT_TRUE(c.send(pipelined));
  // The client reads nothing until the last answer is on its way, so that
  // the answers wait in the connection's buffers when the server ends it.
  ASSERT_TRUE(testsupport::eventually([&] { return ran.load() == 100; }));
  bool ended = false;
  const std::string answers = c.readToEnd(20s, &ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(count(answers, "HTTP/1.1 200 OK\r\n"), 100u);
  EXPECT_EQ(count(answers, "|"), 100u);
  EXPECT_EQ(count(answers, "Connection: close\r\n"), 1u);
  EXPECT_NE(answers.find("/r99...."), std::string::npos);
  EXPECT_EQ(answers.find("/r100"), std::string::npos);
  EXPECT_TRUE(answers.ends_with("|")) << answers.substr(answers.size() > 200 ? answers.size() - 200 : 0);
}

// A client that never reads its large answer keeps its connection, and its
// place, no longer than the write deadline, even with a long time-out for
// each single write.
TEST(ServerWire, AnAnswerNotTakenInTimeFreesItsPlace) {
  ServerSettings settings;
  settings.writeTimeout = std::chrono::minutes(5);
  settings.writeDeadline = 1s;
  settings.maxConnections = 1;
  settings.loopbackReserve = 0;
  std::atomic<bool> answered{false};
  Serving srv(
      [&](const ServerRequest& req, ServerResponse& res) {
        if (req.path == "/big") {
          res.set_content(std::string(std::size_t{64} << 20, 'z'), "application/octet-stream");
          answered = true;
        } else {
          res.set_content("small", "text/plain");
        }
      },
      settings);
  RawClient stuck(srv.port());
  ASSERT_TRUE(stuck.ok());
  ASSERT_TRUE(stuck.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testsupport::eventually([&] { return answered.load(); }));
  // While the answer is being written the one place is taken: newcomers hear
  // 503; once the deadline has passed, one is served.
  std::string last;
  const bool served = testsupport::eventually([&] {
    last = exchange(srv.port(), "GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return last.starts_with("HTTP/1.1 200 OK\r\n");
  });
  EXPECT_TRUE(served) << last.substr(0, 200);
  // The stuck client finds its connection closed after what it was sent.
  bool ended = false;
  const std::string got = stuck.readToEnd(5s, &ended);
  EXPECT_TRUE(ended);
  EXPECT_LT(got.size(), std::size_t{64} << 20);
}

// Expect: 100-continue gets the interim answer once the head is accepted,
// and the real one after the body.
TEST(ServerWire, ExpectContinueIsAnsweredBeforeTheBody) {
  Serving srv(describe);
  RawClient c(srv.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("abc"));
  EXPECT_TRUE(c.readUntil("]").ends_with("POST /up [abc]"));
}

TEST(ServerWire, StreamedAnswersAreFramedOnTheWire) {
  Serving srv([](const ServerRequest& req, ServerResponse& res) {
    if (req.path == "/chunked") {
      res.set_chunked_content_provider("text/event-stream", [](std::size_t offset, DataSink& sink) {
        if (offset == 0) return sink.write("hello", 5);
        if (offset == 5) return sink.write(std::string(300, 'x').data(), 300);
        sink.done();
        return true;
      });
    } else if (req.path == "/sized") {
      res.set_content_provider(10, "application/octet-stream", [](std::size_t offset, std::size_t, DataSink& sink) {
        return sink.write("0123456789" + offset, offset == 0 ? 4 : 10 - offset);
      });
    } else {
      // Says 4 bytes and tries to give 6: the answer is cut there.
      res.set_content_provider(4, "application/octet-stream",
                               [](std::size_t, std::size_t, DataSink& sink) { return sink.write("abcdef", 6); });
    }
  });
  std::string chunked = exchange(srv.port(), "GET /chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(chunked.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << chunked;
  EXPECT_EQ(count(chunked, "Content-Type:"), 1u) << chunked;
  EXPECT_EQ(chunked.find("Content-Length"), std::string::npos) << chunked;
  EXPECT_TRUE(chunked.ends_with("\r\n\r\n5\r\nhello\r\n12c\r\n" + std::string(300, 'x') + "\r\n0\r\n\r\n")) << chunked;

  std::string sized = exchange(srv.port(), "GET /sized HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(sized.find("Content-Length: 10\r\n"), std::string::npos) << sized;
  EXPECT_TRUE(sized.ends_with("\r\n\r\n0123456789")) << sized;

  // A provider that gives more than it said: the client gets the head and
  // the connection ends, never bytes past the length.
  RawClient c(srv.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("GET /over HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string over = c.readToEnd();
  EXPECT_NE(over.find("Content-Length: 4\r\n"), std::string::npos) << over;
  EXPECT_TRUE(over.ends_with("\r\n\r\n")) << over;
}

// The answers Windows has to give as Linux does: GET, a body, keep-alive, a
// body over the cap; then a stop while a client holds an idle connection
// ends serve() and closes that connection.
TEST(ServerWire, ServesThenStopsWithAnIdleConnection) {
  ServerSettings settings;
  settings.maxRequestBody = 1000;
  settings.keepAliveTimeout = 60s;
  auto srv = std::make_unique<Serving>(describe, settings);
  RawClient kept(srv->port());
  ASSERT_TRUE(kept.ok());
  ASSERT_TRUE(kept.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(kept.readUntil("]").ends_with("\r\n\r\nGET /a []"));
  const std::string body(900, 'b');
  ASSERT_TRUE(kept.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n" + body));
  EXPECT_TRUE(kept.readUntil("]").ends_with("\r\n\r\nPOST /b [" + body + "]"));

  const std::string tooLarge = exchange(srv->port(), "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n");
  EXPECT_TRUE(tooLarge.starts_with("HTTP/1.1 413 ")) << tooLarge;
  EXPECT_TRUE(tooLarge.ends_with("\r\n\r\nhttp: request body too large\n")) << tooLarge;

  // `kept` is idle now; stop does not wait for its keep-alive time.
  const auto start = std::chrono::steady_clock::now();
  srv->server().stop();
  EXPECT_TRUE(testsupport::eventually([&] { return srv->done(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_TRUE(srv->result().has_value());
  EXPECT_TRUE(srv->result()->has_value());
  EXPECT_TRUE(kept.closedByServer());
  const int port = srv->port();
  srv.reset();
  RawClient late(port);
  EXPECT_FALSE(late.ok() && late.send("GET / HTTP/1.1\r\n\r\n") && !late.closedByServer(2s));
}

// A client that stops reading a large answer holds its connection no longer
// than the write time-out: the server gives up on it, so stop() is not kept
// waiting for that connection.
TEST(ServerWire, AClientThatStopsReadingIsLetGoAfterTheWriteTimeout) {
  ServerSettings settings;
  settings.writeTimeout = 1s;
  std::atomic<bool> answered{false};
  auto srv = std::make_unique<Serving>(
      [&](const ServerRequest&, ServerResponse& res) {
        res.set_content(std::string(std::size_t{64} << 20, 'z'), "application/octet-stream");
        answered = true;
      },
      settings);
  RawClient c(srv->port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testsupport::eventually([&] { return answered.load(); }));
  srv->server().stop();
  EXPECT_TRUE(testsupport::eventually([&] { return srv->done(); }));
  if (!srv->done()) {
    // Let the stuck write go, or the server never ends.
    c.readToEnd(1s);
  }
}

// The listen errors read as on Linux whatever system gives them.
TEST(ServerWire, ListenErrorsReadTheSameOnEverySystem) {
  Serving first(describe);
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  struct Case {
    std::string addr, err;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"[::1]:70000", "listen tcp: address 70000: invalid port"},
  };
  for (const Case& c : cases) {
    Server s(describe);
    auto port = s.bind(c.addr);
    ASSERT_FALSE(port) << c.addr;
    EXPECT_EQ(port.error().text(), c.err);
    // Start-up tries a taken address again, and only that.
    EXPECT_EQ(port.error().is(platform::errAddressInUse), c.addr == taken) << c.addr;
  }
}

// A handler tells a client that left from one that waits, also when the one
// that waits has already sent its next request (bytes to read are not an
// end).
TEST(ServerWire, AHandlerSeesWhetherItsClientLeft) {
  std::atomic<int> sawGone{-1};
  std::atomic<bool> inside{false};
  Serving srv([&](const ServerRequest& req, ServerResponse& res) {
    if (req.path == "/next") {
      res.set_content("next", "text/plain");
      return;
    }
    const auto gone = clientGoneCheck();
    inside = true;
    // "/stay" looks for 300 ms; "/leave" until its client has gone.
    const auto until = std::chrono::steady_clock::now() + (req.path == "/stay" ? 300ms : 20s);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < until) {
      seen = gone();
      std::this_thread::sleep_for(10ms);
    }
    sawGone = seen ? 1 : 0;
    res.set_content("answered", "text/plain");
  });
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /stay HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The next request arrives while the handler looks.
    ASSERT_TRUE(testsupport::eventually([&] { return inside.load(); }));
    ASSERT_TRUE(c.send("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answers = c.readToEnd();
    EXPECT_NE(answers.find("\r\n\r\nanswered"), std::string::npos) << answers;
    EXPECT_TRUE(answers.ends_with("\r\n\r\nnext")) << answers;
    EXPECT_EQ(sawGone.load(), 0);
  }
  sawGone = -1;
  {
    RawClient c(srv.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /leave HTTP/1.1\r\nHost: x\r\n\r\n"));
  }  // closed without waiting for the answer
  EXPECT_TRUE(testsupport::eventually([&] { return sawGone.load() != -1; }));
  EXPECT_EQ(sawGone.load(), 1);
}

// The two waits each system ends its own way: a connection still sending its
// head is taken back for a newcomer at the cap (its waiting read wakes and it
// hears 503), and a paused server frees its address at once and serves the
// same port again after resume().
TEST(ServerWire, TakenBackWhileReadingAHeadAndPausedAndResumed) {
  ServerSettings settings;
  settings.maxConnections = 1;
  settings.loopbackReserve = 0;
  settings.headerDeadline = 60s;
  settings.keepAliveTimeout = 60s;
  Serving srv(describe, settings);
  RawClient partial(srv.port());
  ASSERT_TRUE(partial.ok());
  ASSERT_TRUE(partial.send("GET /partial HTTP/1.1\r\nHost: x\r\n"));
  // The newcomer takes its place (asked again should it come first).
  std::string fresh;
  EXPECT_TRUE(testsupport::eventually([&] {
    fresh = exchange(srv.port(), "GET /fresh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return fresh.ends_with("GET /fresh []");
  })) << fresh;
  // Its wait ended at once (not at its 60 s deadline); it hears 503 unless
  // it was taken back before its thread began to read the head.
  bool ended = false;
  const std::string taken = partial.readToEnd(20s, &ended);
  EXPECT_TRUE(ended);
  if (!taken.empty()) {
    EXPECT_TRUE(taken.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << taken;
    EXPECT_TRUE(taken.ends_with("\r\n\r\n503 Service Unavailable\n")) << taken;
  }

  srv.server().pause();
  {
    Server other(describe);
    auto port = other.bind("127.0.0.1:" + std::to_string(srv.port()));
    EXPECT_TRUE(port) << (port ? "" : port.error().text());
  }
  ASSERT_TRUE(srv.server().resume());
  EXPECT_TRUE(exchange(srv.port(), "GET /back HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").ends_with("GET /back []"));
  EXPECT_FALSE(srv.done());
}

}  // namespace
}  // namespace corvel::http

#include "http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http/http_conn.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/loopback_socket.h"
#include "support/running_server.h"

namespace corvel::http {
namespace {

using namespace std::chrono_literals;
using Request = ServerRequest;
using Response = ServerResponse;

using testsupport::Running;

// Sends raw bytes and reads one answer (headers and a Content-Length body),
// or whatever arrives before the peer closes or 20 s pass.
using testsupport::connectLoopback;

// Sends `bytes` on a connected socket and reads one answer.
std::string exchangeOn(int fd, const std::string& bytes) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    std::size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t cl = out.find("Content-Length: ");
      std::size_t want = cl == std::string::npos || cl > end ? 0 : std::stoul(out.substr(cl + 16));
      if (out.size() >= end + 4 + want) break;
    }
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string rawExchange(int port, const std::string& bytes) {
  int fd = connectLoopback(port);
  if (fd < 0) return "connect failed";
  std::string out = exchangeOn(fd, bytes);
  ::close(fd);
  return out;
}

Request makeRequest(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

// ---------------------------------------------------------------------------
// Router and response helpers (no sockets)

TEST(Router, ExactPathsThenSlashFallback) {
  Router router;
  router.handle("/status", [](const Request&, Response& res) { res.set_content("status", "text/plain"); });
  router.handle("/", [](const Request& req, Response& res) { res.set_content("root " + req.path, "text/plain"); });

  struct Case {
    std::string path, body;
  } cases[] = {
      {"/status", "status"},         {"/status/", "root /status/"},  // exact paths only
      {"/statusx", "root /statusx"}, {"/", "root /"},
      {"/a/b", "root /a/b"},
  };
  for (const auto& c : cases) {
    Response res;
    router.serve(makeRequest("GET", c.path), res);
    EXPECT_EQ(res.body, c.body) << c.path;
  }
}

TEST(Router, WithoutSlashRouteUnknownPathsAre404) {
  Router router;
  router.handle("/only", [](const Request&, Response& res) { res.set_content("only", "text/plain"); });
  Response res;
  router.serve(makeRequest("POST", "/other"), res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Router, HandlerSharesTableAndOutlivesRouter) {
  Handler h;
  {
    Router router;
    h = router.handler();
    router.handle("/late", [](const Request&, Response& res) { res.set_content("late", "text/plain"); });
  }
  Response res;
  h(makeRequest("GET", "/late"), res);
  EXPECT_EQ(res.body, "late");
}

TEST(PlainError, ReplacesBodyAndLengthKeepsOtherHeaders) {
  Response res;
  res.set_header("Access-Control-Allow-Origin", "http://localhost:5173");
  res.set_header("Content-Length", "999");
  res.set_content("{\"old\":true}", "application/json");
  plainError(res, 403, "forbidden");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "forbidden\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(res.has_header("Content-Length"));
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
}

TEST(WriteJson, StatusTypeAndLineFeed) {
  Response res;
  writeJson(res, 201, "{\"ok\":true}");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
}

TEST(SplitHostPort, GoCases) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"127.0.0.1:9000", true, "127.0.0.1", "9000"},
      {"[::1]:80", true, "::1", "80"},
      {":9000", true, "", "9000"},
      {"localhost:0", true, "localhost", "0"},
      {"[fe80::1%lo]:80", true, "fe80::1%lo", "80"},
      {"host:", true, "host", ""},
      {"a:b:c", false, "", ""},
      {"::1:80", false, "", ""},
      {"localhost", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"[::1:80", false, "", ""},
      {"a]:80", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host = "unchanged", port = "unchanged";
    EXPECT_EQ(splitHostPort(c.in, host, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

// ---------------------------------------------------------------------------
// Serving

TEST(Server, EveryMethodReachesHandlerWithBody) {
  std::mutex mu;
  std::vector<std::string> seen;
  Running srv([&](const Request& req, Response& res) {
    {
      std::lock_guard lock(mu);
      seen.push_back(req.method + " " + req.path + " " + req.body);
    }
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  ASSERT_EQ(srv.bindError(), "");
  auto cli = srv.client();

  struct Case {
    std::string method, body;
  } cases[] = {
      // clang-format off
      {"GET", ""}, {"HEAD", ""}, {"OPTIONS", ""}, {"POST", "post body"}, {"PUT", "put body"},
      {"PATCH", "patch body"}, {"DELETE", "delete body"}, {"POST", ""},
      // clang-format on
  };
  for (const auto& c : cases) {
    httplib::Request r;
    r.method = c.method;
    r.path = "/any/path";
    r.body = c.body;
    if (!c.body.empty()) r.set_header("Content-Type", "text/plain");
    auto res = cli.send(r);
    ASSERT_TRUE(res) << c.method << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << c.method;
    if (c.method != "HEAD") {
      EXPECT_EQ(res->body, c.method + ":" + c.body);
    }
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.method + " /any/path " + c.body);
  }
}

// Every path reaches the one handler, however long or odd once decoded.
TEST(Server, LongAndOddPathsReachHandler) {
  std::mutex mu;
  std::vector<std::string> paths;
  Running srv([&](const Request& req, Response& res) {
    std::lock_guard lock(mu);
    paths.push_back(req.path);
    res.set_content("seen", "text/plain");
  });
  ASSERT_EQ(srv.bindError(), "");
  auto cli = srv.client();
  std::string longPath = "/" + std::string(8000, 'p');
  for (const std::string& target : {longPath, std::string("/a%0Ab"), std::string("/%E2%9C%93")}) {
    auto res = cli.Get(target);
    ASSERT_TRUE(res) << target.substr(0, 20);
    EXPECT_EQ(res->status, 200) << target.substr(0, 20);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], longPath);
  EXPECT_EQ(paths[1], "/a\nb");
  EXPECT_EQ(paths[2], "/\u2713");
}

TEST(Server, RemoteAddressAndNoAutomaticRanges) {
  std::string remote;
  Running srv([&](const Request& req, Response& res) {
    remote = req.remote_addr;
    res.set_content("0123456789", "text/plain");
  });
  ASSERT_EQ(srv.bindError(), "");
  auto cli = srv.client();
  auto res = cli.Get("/", httplib::Headers{{"Range", "bytes=0-1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "0123456789");
  EXPECT_EQ(remote, "127.0.0.1");
}

TEST(Server, LargeUploadArrivesWhole) {
  std::string received;
  Running srv([&](const Request& req, Response& res) {
    received = req.body;
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  ASSERT_EQ(srv.bindError(), "");
  std::string big(6 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  auto cli = srv.client();
  auto res = cli.Post("/relay", big, "application/octet-stream");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, std::to_string(big.size()));
  EXPECT_TRUE(received == big);
}

TEST(Server, BodyOverCapIs413AndServerGoesOn) {
  std::atomic<int> calls{0};
  ServerSettings settings;
  settings.maxRequestBody = 1000;
  Running srv(
      [&](const Request& req, Response& res) {
        ++calls;
        res.set_content("got " + std::to_string(req.body.size()), "text/plain");
      },
      settings);
  ASSERT_EQ(srv.bindError(), "");
  auto cli = srv.client();

  // With a Content-Length.
  auto res = cli.Post("/up", std::string(5000, 'x'), "application/octet-stream");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "http: request body too large\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  // Chunked, without a length: the cap still holds, and the answer ends the
  // connection since the rest of the body was never read.
  std::string chunk(800, 'y');
  std::string raw =
      "POST /up HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
      "320\r\n" +
      chunk + "\r\n" + "320\r\n" + chunk + "\r\n" + "320\r\n" + chunk + "\r\n0\r\n\r\n";
  std::string answer = rawExchange(srv.port(), raw);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhttp: request body too large\n")) << answer;

  // At the cap is fine, and the server still answers.
  res = cli.Post("/up", std::string(1000, 'z'), "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "got 1000");
  EXPECT_EQ(calls.load(), 1);
}

// Requests whose body cannot be taken are answered from their headers alone,
// before any body byte (none is sent here), and the connection closes.
TEST(Server, BodiesRefusedFromTheirHeaders) {
  std::atomic<int> calls{0};
  ServerSettings settings;
  settings.bodyCap = [](const Request& req) -> std::size_t { return req.path == "/small" ? 10 : 1000; };
  // clang-format off
  Running srv([&](const Request&, Response& res) { ++calls; res.set_content("ran", "text/plain"); }, settings);
  // clang-format on
  ASSERT_EQ(srv.bindError(), "");
  struct Case {
    std::string what, head;
    std::string status;  // the status line's start
    std::string body;
  };
  const Case cases[] = {
      {"length -1", "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n", "HTTP/1.1 400", "400 Bad Request\n"},
      {"length garbage", "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 12ab\r\n", "HTTP/1.1 400",
       "400 Bad Request\n"},
      {"length huge", "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 184467440737095516160\r\n", "HTTP/1.1 400",
       "400 Bad Request\n"},
      {"19 digits, over the cap", "PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: 9999999999999999999\r\n",
       "HTTP/1.1 413", "http: request body too large\n"},
      {"two lengths", "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n", "HTTP/1.1 400",
       "400 Bad Request\n"},
      {"length and chunked", "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 400", "400 Bad Request\n"},
      {"unknown coding", "POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n", "HTTP/1.1 400",
       "400 Bad Request\n"},
      {"over this path's cap", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n", "HTTP/1.1 413",
       "http: request body too large\n"},
      {"GET with a body over the cap", "GET /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n", "HTTP/1.1 413",
       "http: request body too large\n"},
      {"over the cap, asking to continue",
       "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\nExpect: 100-continue\r\n", "HTTP/1.1 413",
       "http: request body too large\n"},
  };
  for (const auto& c : cases) {
    std::string answer = rawExchange(srv.port(), c.head + "Connection: keep-alive\r\n\r\n");
    EXPECT_TRUE(answer.starts_with(c.status)) << c.what << ": " << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.what << ": " << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << c.what << ": " << answer;
    const std::size_t nosniff = answer.find("X-Content-Type-Options: nosniff\r\n");
    EXPECT_NE(nosniff, std::string::npos) << c.what << ": " << answer;
    EXPECT_EQ(answer.find("X-Content-Type-Options", nosniff + 1), std::string::npos) << c.what << ": once";
  }
  EXPECT_EQ(calls.load(), 0);
  // At the cap is fine.
  auto res = srv.client().Post("/small", std::string(10, 'z'), "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// beforeBody runs before any body byte: it may answer (the body is never
// read and the connection closes) or hold something until the answer.
TEST(Server, BeforeBodyAnswersOrHoldsUntilTheAnswer) {
  std::atomic<int> held{0};
  std::atomic<bool> refuse{false};
  ServerSettings settings;
  settings.beforeBody = [&](const Request&, Response& res, std::shared_ptr<void>& hold) {
    if (refuse) {
      res.status = 200;
      res.set_content("{\"error\":\"busy\"}\n", "application/json");
      return false;
    }
    ++held;
    hold = std::shared_ptr<void>(new int(0), [&](void* p) {
      delete static_cast<int*>(p);
      --held;
    });
    return true;
  };
  // clang-format off
  Running srv([&](const Request& req, Response& res) { res.set_content("held " + std::to_string(held.load()) + " " + req.body, "text/plain"); },
              settings);
  // clang-format on
  ASSERT_EQ(srv.bindError(), "");
  auto r = srv.client().Post("/x", "abc", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "held 1 abc");
  for (int i = 0; i < 100 && held.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(held.load(), 0);

  refuse = true;
  // The declared body never comes: the answer must not wait for it.
  std::string answer = rawExchange(srv.port(), "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"error\":\"busy\"}\n")) << answer;
}

// A request with neither Content-Length nor Transfer-Encoding has an empty
// body: it is answered at once, and the connection goes on to the next one.
TEST(Server, ARequestWithoutLengthOrCodingHasNoBody) {
  Running srv(
      [](const Request& req, Response& res) { res.set_content(req.method + ":" + req.body + ";", "text/plain"); });
  ASSERT_EQ(srv.bindError(), "");
  std::string answer = rawExchange(srv.port(),
                                   "POST /x HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "PUT /y HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("POST:;"), std::string::npos) << answer;
}

TEST(Server, MalformedChunkSizesAre400AtOnce) {
  Running srv([&](const Request&, Response& res) { res.set_content("ran", "text/plain"); });
  ASSERT_EQ(srv.bindError(), "");
  const std::string head = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each is followed by nothing: the server must not wait for the chunk.
  for (std::string bad : {"-1\r\n", "+5\r\n", "zz\r\n", "1234567890abcdef0\r\n", "\r\n", "5\n"}) {
    std::string answer = rawExchange(srv.port(), head + bad);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << bad << ": " << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  }
  std::string good = rawExchange(srv.port(), head + "3;ext=1\r\nabc\r\n0\r\n\r\n");
  EXPECT_TRUE(good.starts_with("HTTP/1.1 200")) << good;
}

// An answer that ends its connection says so exactly once, however many
// checks refused the request on the way (a body over the cap is seen by the
// body reader and by the stream).
TEST(Server, ClosingAnswersNameTheCloseOnce) {
  ServerSettings settings;
  settings.maxRequestBody = 10;
  Running srv([&](const Request&, Response& res) { res.set_content("ran", "text/plain"); }, settings);
  ASSERT_EQ(srv.bindError(), "");
  const std::string chunked = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
  struct Case {
    std::string what, raw, status;
  };
  const Case cases[] = {
      {"chunks over the cap", chunked + "\r\n20\r\n" + std::string(32, 'a') + "\r\n0\r\n\r\n", "413"},
      {"chunks over the cap, keep-alive asked",
       chunked + "Connection: keep-alive\r\n\r\n20\r\n" + std::string(32, 'a') + "\r\n0\r\n\r\n", "413"},
      {"malformed chunk size", chunked + "\r\nzz\r\n", "400"},
      {"declared length over the cap", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 99\r\n\r\n", "413"},
      {"client asked to close", chunked + "Connection: close\r\n\r\nzz\r\n", "400"},
  };
  for (const Case& c : cases) {
    std::string answer = rawExchange(srv.port(), c.raw);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << c.what << ": " << answer;
    const std::size_t first = answer.find("Connection: close\r\n");
    EXPECT_NE(first, std::string::npos) << c.what << ": " << answer;
    EXPECT_EQ(answer.find("Connection:", first + 1), std::string::npos) << c.what << ": " << answer;
  }
}

TEST(Server, HeaderLimitsAnswer431AndClose) {
  std::atomic<int> calls{0};
  // clang-format off
  Running srv([&](const Request&, Response& res) { ++calls; res.set_content("ran", "text/plain"); });
  // clang-format on
  ASSERT_EQ(srv.bindError(), "");
  std::string manyLines = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 100; ++i) manyLines += "X-" + std::to_string(i) + ": y\r\n";
  std::string manyBytes = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 10; ++i) manyBytes += "X-" + std::to_string(i) + ": " + std::string(7000, 'b') + "\r\n";
  for (const auto& raw : {manyLines, manyBytes}) {
    std::string answer = rawExchange(srv.port(), raw + "\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("431 Request Header Fields Too Large\n")) << answer;
  }
  EXPECT_EQ(calls.load(), 0);
  // Just under both limits passes.
  std::string fine = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 90; ++i) fine += "X-" + std::to_string(i) + ": " + std::string(600, 'c') + "\r\n";
  EXPECT_TRUE(rawExchange(srv.port(), fine + "\r\n").starts_with("HTTP/1.1 200"));
}

TEST(Server, TricklingHeadersAreCutAtTheDeadline) {
  ServerSettings settings;
  settings.headerDeadline = 1s;
  Running srv([&](const Request&, Response& res) { res.set_content("ran", "text/plain"); }, settings);
  ASSERT_EQ(srv.bindError(), "");
  int fd = connectLoopback(srv.port());
  ASSERT_GE(fd, 0);
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\n";
  ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
  // One header line every 200 ms, each well inside the read time-out; the
  // server ends the request once the deadline has passed.
  std::string got;
  for (int i = 0; i < 50 && got.empty(); ++i) {
    std::string line = "X-" + std::to_string(i) + ": y\r\n";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(200ms);
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
}

// A handler that holds every request until released, counting those inside.
struct Holding {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  Handler handler() {
    return [this](const Request&, Response& res) {
      std::unique_lock lock(mu);
      ++inside;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      res.set_content("ran", "text/plain");
    };
  }
  void waitInside(int n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Connections with a request in progress hold their place: past the cap the
// next caller gets 503 (with the room kept for this computer as well: loopback
// callers are this test's only callers, so all room kept for this computer
// still serves them).
TEST(Server, ConnectionCapRefusesWhenEveryConnectionHoldsARequest) {
  for (std::size_t reserve : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(reserve);
    Holding hold;
    ServerSettings settings;
    settings.maxConnections = 2;
    settings.loopbackReserve = reserve;
    Running srv(hold.handler(), settings);
    ASSERT_EQ(srv.bindError(), "");
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::jthread> held;
    std::vector<std::string> heldAnswers(2);
    for (int i = 0; i < 2; ++i) held.emplace_back([&, i] { heldAnswers[i] = rawExchange(srv.port(), get); });
    hold.waitInside(2);
    std::string third = rawExchange(srv.port(), get);
    EXPECT_TRUE(third.starts_with("HTTP/1.1 503")) << third;
    EXPECT_TRUE(third.ends_with("503 Service Unavailable\n")) << third;
    hold.release();
    held.clear();
    for (const auto& a : heldAnswers) EXPECT_TRUE(a.starts_with("HTTP/1.1 200")) << a;
    // Room again once they are gone.
    std::string later;
    EXPECT_TRUE(testsupport::eventually([&] {
      later = rawExchange(srv.port(), get);
      return later.starts_with("HTTP/1.1 200");
    })) << later;
  }
}

// Idle connections (nothing sent yet, or between requests, or still
// trickling their headers) never keep a caller out: at the cap the oldest
// of them is taken back, and the new request is answered.
TEST(Server, IdleConnectionsAreTakenBackAtTheCap) {
  ServerSettings settings;
  settings.maxConnections = 3;
  settings.loopbackReserve = 0;
  settings.keepAliveTimeout = std::chrono::seconds(60);
  settings.headerDeadline = std::chrono::seconds(60);
  Running srv([](const Request&, Response& res) { res.set_content("ran", "text/plain"); }, settings);
  ASSERT_EQ(srv.bindError(), "");
  // Oldest first: silent, kept alive after one request, half a request line.
  int silent = connectLoopback(srv.port());
  ASSERT_GE(silent, 0);
  std::this_thread::sleep_for(100ms);  // accepted in this order
  int kept = connectLoopback(srv.port());
  ASSERT_GE(kept, 0);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(exchangeOn(kept, get).starts_with("HTTP/1.1 200"));
  char buf[1024];
  int partial = connectLoopback(srv.port());
  ASSERT_GE(partial, 0);
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  ::send(partial, head.data(), head.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(100ms);

  auto closedByServer = [&](int fd, std::string* got = nullptr) {
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string all;
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
    if (got != nullptr) *got = all;
    return true;
  };
  // Three newcomers, each answered and then kept open (idle).
  std::vector<int> newcomers;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int fd = connectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    newcomers.push_back(fd);
    std::string answer = exchangeOn(fd, get);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  }
  // Each new caller took back the oldest: all three are closed, the one
  // that had begun a request with a 503.
  std::string a, b, c;
  closedByServer(silent, &a);
  closedByServer(kept, &b);
  closedByServer(partial, &c);
  EXPECT_EQ(a, "");
  EXPECT_EQ(b, "");
  EXPECT_TRUE(c.starts_with("HTTP/1.1 503")) << c;
  for (int fd : newcomers) ::close(fd);
  ::close(silent);
  ::close(kept);
  ::close(partial);
}

// A connection whose thread cannot be started is answered 503 and closed on
// the accepting thread, which goes on accepting: a later connection whose
// thread starts is served.
TEST(Server, AConnectionWhoseThreadCannotStartIsRefused) {
  testsupport::LogCapture log;
  std::atomic<int> starts{0};
  ServerSettings settings;
  settings.startThread = [&](std::function<void()> fn) -> Result<platform::sizedThread> {
    if (starts.fetch_add(1) < 2) return fail("cannot start a thread: Resource temporarily unavailable");
    return platform::startThread(256 * 1024, std::move(fn));
  };
  std::atomic<int> ran{0};
  Running srv(
      [&](const Request&, Response& res) {
        ++ran;
        res.set_content("ran", "text/plain");
      },
      settings);
  ASSERT_EQ(srv.bindError(), "");
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // A client that sends nothing would hold an accepting thread that served
  // it; here it is refused at once.
  int silent = connectLoopback(srv.port());
  ASSERT_GE(silent, 0);
  timeval tv{20, 0};
  ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[512];
  ssize_t n = ::recv(silent, buf, sizeof(buf), 0);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 503")) << std::string(buf, n);
  ::close(silent);
  std::string second = rawExchange(srv.port(), get);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 503")) << second;
  EXPECT_EQ(ran.load(), 0);
  std::string third = rawExchange(srv.port(), get);
  EXPECT_TRUE(third.starts_with("HTTP/1.1 200")) << third;
  EXPECT_EQ(ran.load(), 1);
  EXPECT_NE(log.text().find("http: cannot start a connection thread ("), std::string::npos) << log.text();
}

// A body must keep up a minimum rate after a short grace and arrive whole
// before its deadline; slower ones are cut with 408 and never reach the
// handler. A body that keeps up is served.
TEST(Server, SlowBodiesAreCutWith408) {
  ServerSettings settings;
  settings.bodyGrace = std::chrono::seconds(1);
  settings.bodyMinRate = 1000;
  settings.bodyDeadline = std::chrono::seconds(3);
  std::atomic<int> ran{0};
  Running srv(
      [&](const Request& req, Response& res) {
        ++ran;
        res.set_content(std::to_string(req.body.size()), "text/plain");
      },
      settings);
  ASSERT_EQ(srv.bindError(), "");
  struct Case {
    const char* what;
    std::size_t total, perStep;  // bytes in all, bytes sent every 100 ms
    bool served;
  } cases[] = {
      {"trickle below the rate", 100000, 10, false},               // 100 B/s
      {"fast enough, but past the deadline", 100000, 250, false},  // 2.5 kB/s: 40 s
      {"keeps up", 2000, 250, true},                               // 0.8 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = ran.load();
    int fd = connectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.total) + "\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string got;
    std::size_t sent = 0;
    const std::string step(c.perStep, 'b');
    const auto start = std::chrono::steady_clock::now();
    while (got.empty() && std::chrono::steady_clock::now() - start < 30s) {
      if (sent < c.total) {
        const std::size_t n = std::min(c.perStep, c.total - sent);
        if (::send(fd, step.data(), n, MSG_NOSIGNAL) > 0) sent += n;
      }
      std::this_thread::sleep_for(100ms);
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
      if (n == 0) break;
    }
    ::close(fd);
    if (c.served) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
      EXPECT_EQ(ran.load(), before + 1);
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << got;
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
      EXPECT_LT(sent, c.total);
      EXPECT_EQ(ran.load(), before);
    }
  }
}

// An upload that sends a burst and then goes silent buys one window, not
// the time its bytes would buy at the minimum rate: it is cut soon after
// the window, long before the body's deadline.
TEST(Server, ABurstThenSilenceIsCutAfterOneWindow) {
  ServerSettings settings;
  settings.bodyGrace = std::chrono::seconds(1);
  settings.bodyRateWindow = std::chrono::seconds(1);
  settings.bodyMinRate = 1000;
  settings.bodyDeadline = std::chrono::seconds(60);
  std::atomic<int> ran{0};
  Running srv([&](const Request&, Response&) { ++ran; }, settings);
  ASSERT_EQ(srv.bindError(), "");
  int fd = connectLoopback(srv.port());
  ASSERT_GE(fd, 0);
  // 200 kB at once would buy 200 s at 1000 B/s on average.
  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
  const std::string burst = head + std::string(200000, 'b');
  std::string got = exchangeOn(fd, burst);  // waits up to 20 s for the answer
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << got;
  EXPECT_EQ(ran.load(), 0);
}

// A stop answers a request whose body is still arriving at once, with the
// server's stop sentence, instead of reading on; the handler never runs.
TEST(Server, AStopAnswersABodyStillBeingRead) {
  ServerSettings settings;
  settings.stopText = "the node is stopping";
  std::atomic<int> ran{0};
  Running srv([&](const Request&, Response&) { ++ran; }, settings);
  ASSERT_EQ(srv.bindError(), "");
  int fd = connectLoopback(srv.port());
  ASSERT_GE(fd, 0);
  const std::string part = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b');
  ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(200ms);  // the body's first bytes are read
  std::jthread stopper([&] { srv.server().stop(); });
  std::string got = exchangeOn(fd, "");
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nthe node is stopping\n")) << got;
  EXPECT_EQ(ran.load(), 0);
}

TEST(RateWindow, JudgesTheLastWindowOnly) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  {
    detail::RateWindow w(10s, 10s, 1000);  // 10000 bytes in every 10 s
    w.start(t0);
    EXPECT_EQ(w.limit(), t0 + 10s);  // nothing yet: short at the grace's end
    w.add(5'000'000, t0 + 100ms);
    EXPECT_EQ(w.limit(), t0 + 10100ms);  // a burst holds one window, no more
  }
  {
    // 1000 bytes a second, just the rate: the window ending at t holds the
    // arrivals after t - 10 s; silence after the last makes it short at
    // once when the oldest of the ten leaves it.
    detail::RateWindow w(10s, 10s, 1000);
    w.start(t0);
    for (int i = 0; i <= 30; ++i) {
      w.add(1000, t0 + std::chrono::seconds(i));
      if (i >= 10) {
        EXPECT_GT(w.limit(), t0 + std::chrono::seconds(i)) << i;  // keeping up
      }
    }
    EXPECT_EQ(w.limit(), t0 + 31s);
  }
  {
    // Below the rate: short from the grace on.
    detail::RateWindow w(10s, 10s, 1000);
    w.start(t0);
    for (int i = 0; i < 20; ++i) w.add(500, t0 + std::chrono::seconds(i));
    EXPECT_LE(w.limit(), t0 + 19s);
  }
  {
    detail::RateWindow none(10s, 10s, 0);
    none.start(t0);
    EXPECT_EQ(none.limit(), Clock::time_point::max());
  }
}

TEST(ChunkFraming, SizesAndCap) {
  struct Case {
    std::string bytes;
    std::size_t cap;
    bool ok, over;
    std::size_t extra = 64 * 1024;  // extension and trailer bytes allowed
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", 5, true, false},
      {"5\r\nhello\r\n1\r\nx\r\n0\r\n\r\n", 5, false, true},
      {"A;name=v\r\n0123456789\r\n0\r\n\r\n", 100, true, false},
      {"-1\r\n", 100, false, false},
      {"\r\n", 100, false, false},
      {"5\r\nhelloX", 100, false, false},
      {"fffffffffffffff\r\n", ~std::size_t{0}, true, false},
      {"ffffffffffffffff\r\n", ~std::size_t{0}, false, false},
      // Extensions and trailers: skipped, bounded together, CRLF-ended,
      // without control bytes.
      {"1;abcd\r\nx\r\n0;ef\r\nT: 1234\r\n\r\n", 100, true, false, 13},
      {"1;abcd\r\nx\r\n0;ef\r\nT: 12345\r\n\r\n", 100, false, false, 13},
      {"1;abcdefghijklmn\r\nx\r\n0\r\n\r\n", 100, false, false, 13},
      {"0\r\nT: 1\r\nU: 2\r\n\r\n", 100, true, false},
      {"0\r\nT: 1\nU: 2\r\n\r\n", 100, false, false},
      {"0\r\nT: 1\r\n\n", 100, false, false},
      {"1;a\nx\r\n0\r\n\r\n", 100, false, false},
      {std::string("1;a\0b\r\nx\r\n0\r\n\r\n", 15), 100, false, false},
      {"0\r\nT: a\x01\r\n\r\n", 100, false, false},
      {"0\r\nT: a\tb\r\n\r\n", 100, true, false},
  };
  for (const auto& c : cases) {
    detail::ChunkFraming f(c.cap, c.extra);
    // Byte by byte, as httplib reads the size lines.
    bool ok = true;
    for (char ch : c.bytes) ok = f.feed(&ch, 1) && ok;
    EXPECT_EQ(ok, c.ok) << c.bytes;
    EXPECT_EQ(f.overCap(), c.over) << c.bytes;
    detail::ChunkFraming whole(c.cap, c.extra);
    EXPECT_EQ(whole.feed(c.bytes.data(), c.bytes.size()), c.ok) << c.bytes;
  }
}

// Two requests each wait inside the handler until both are inside: only
// possible when each connection has its own thread.
TEST(Server, ConnectionsAreServedInParallel) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  Running srv([&](const Request&, Response& res) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    bool both = cv.wait_for(lock, 20s, [&] { return inside >= 2; });
    res.set_content(both ? "both" : "alone", "text/plain");
  });
  ASSERT_EQ(srv.bindError(), "");
  std::string a, b;
  std::jthread t1([&] { a = rawExchange(srv.port(), "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"); });
  std::jthread t2([&] { b = rawExchange(srv.port(), "GET /two HTTP/1.1\r\nHost: x\r\n\r\n"); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a.ends_with("\r\n\r\nboth")) << a;
  EXPECT_TRUE(b.ends_with("\r\n\r\nboth")) << b;
}

TEST(Server, ThrowingHandlerAnswers500AndServerGoesOn) {
  testsupport::LogCapture log;
  Running srv([](const Request& req, Response& res) {
    if (req.path == "/boom") {
      res.set_header("X-Partial", "yes");
      throw std::runtime_error("kaboom");
    }
    if (req.path == "/int") throw 42;
    res.set_content("fine", "text/plain");
  });
  ASSERT_EQ(srv.bindError(), "");
  auto cli = srv.client();
  for (const char* path : {"/boom", "/int"}) {
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "Internal Server Error\n");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(res->has_header("X-Partial"));
  }
  auto res = cli.Get("/ok");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "fine");
  EXPECT_TRUE(log.hasContaining("kaboom"));
}

TEST(Server, LibraryErrorsUsePlainTextForm) {
  Running srv([](const Request&, Response& res) { res.set_content("x", "text/plain"); });
  ASSERT_EQ(srv.bindError(), "");
  std::string answer = rawExchange(srv.port(), "NONSENSE\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_NE(answer.find("text/plain; charset=utf-8"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\n400 Bad Request\n"), std::string::npos) << answer;
}

TEST(Server, HandlerErrorStatusWithEmptyBodyIsKept) {
  Running srv([](const Request&, Response& res) { res.status = 404; });
  ASSERT_EQ(srv.bindError(), "");
  auto res = srv.client().Get("/x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "");
}

TEST(Server, ListenOnAddressInUseGivesGoError) {
  Running first([](const Request&, Response&) {});
  ASSERT_EQ(first.bindError(), "");
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  Server second([](const Request&, Response&) {});
  auto st = second.listen(addr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "listen tcp " + addr + ": bind: address already in use");
}

TEST(Server, BadAddresses) {
  struct Case {
    std::string addr, err;
  } cases[] = {
      {"9000", "listen tcp 9000: address 9000: missing port in address"},
      {":99999", "listen tcp: address 99999: invalid port"},
      {"a:b:c", "listen tcp a:b:c: address a:b:c: missing port in address"},
  };
  for (const auto& c : cases) {
    Server s([](const Request&, Response&) {});
    auto port = s.bind(c.addr);
    ASSERT_FALSE(port) << c.addr;
    EXPECT_EQ(port.error().text(), c.err);
  }
}

TEST(Server, AllInterfacesAcceptsIPv4AndIPv6Loopback) {
  std::mutex mu;
  std::vector<std::string> remotes;
  Running srv(
      [&](const Request& req, Response& res) {
        std::lock_guard lock(mu);
        remotes.push_back(req.remote_addr);
        res.set_content("hi", "text/plain");
      },
      {}, ":0");
  ASSERT_EQ(srv.bindError(), "");
  ASSERT_GT(srv.port(), 0);
  auto v4 = srv.client().Get("/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->body, "hi");

  httplib::Client c6("::1", srv.port());
  c6.set_connection_timeout(10s);
  auto v6 = c6.Get("/");
  if (v6) {  // a host without IPv6 loopback skips this half
    EXPECT_EQ(v6->body, "hi");
  }
  std::lock_guard lock(mu);
  ASSERT_FALSE(remotes.empty());
  // On a dual-stack socket an IPv4 peer shows in its mapped form.
  EXPECT_TRUE(remotes[0] == "::ffff:127.0.0.1" || remotes[0] == "127.0.0.1") << remotes[0];
}

TEST(Server, LocalhostBindsLoopback) {
  Running srv([](const Request&, Response& res) { res.set_content("lo", "text/plain"); }, {}, "localhost:0");
  ASSERT_EQ(srv.bindError(), "");
  auto res = srv.client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "lo");
}

TEST(Server, StopEndsServeAndClosesPort) {
  Server server([](const Request&, Response& res) { res.set_content("up", "text/plain"); });
  auto port = server.bind("127.0.0.1:0");
  ASSERT_TRUE(port);
  std::optional<Status> result;
  std::jthread t([&] { result = server.serve(); });

  httplib::Client cli("127.0.0.1", *port);
  cli.set_connection_timeout(10s);
  auto res = cli.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "up");

  server.stop();
  t.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_FALSE(cli.Get("/"));  // nothing listens any more

  // Stopping again, and serving after a stop, return at once.
  server.stop();
  EXPECT_TRUE(server.serve());
}

TEST(Server, StopBeforeServe) {
  Server server([](const Request&, Response&) {});
  ASSERT_TRUE(server.bind("127.0.0.1:0"));
  server.stop();
  EXPECT_TRUE(server.serve());
  EXPECT_FALSE(server.bind("127.0.0.1:0"));
}

TEST(Server, ServeWithoutBindFails) {
  Server server([](const Request&, Response&) {});
  EXPECT_FALSE(server.serve());
}

}  // namespace
}  // namespace corvel::http

namespace corvel::http {
namespace {

// Sends a request and closes the connection without waiting for the answer.
bool sendAndLeave(int port, const std::string& req) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  bool sent = ::send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size());
  std::this_thread::sleep_for(50ms);
  ::close(fd);
  return sent;
}

// A handler can tell, while it works, that its client has gone; a client
// that stays is not mistaken for one that left.
TEST(Server, HandlerSeesItsClientGo) {
  // "/stay" watches for 300 ms and answers; "/leave" waits for its client to go.
  std::atomic<int> sawGone{-1};
  Running srv([&](const Request& req, Response& res) {
    auto gone = clientGoneCheck();
    const int rounds = req.path == "/stay" ? 30 : 2000;
    bool seen = false;
    for (int i = 0; i < rounds && !seen; ++i) {
      std::this_thread::sleep_for(10ms);
      seen = gone();
    }
    sawGone = seen ? 1 : 0;
    res.set_content("answered", "text/plain");
  });
  ASSERT_EQ(srv.bindError(), "");
  bool offThread = true;
  std::thread([&] { offThread = clientGone(); }).join();
  EXPECT_FALSE(offThread);

  std::string stayed = rawExchange(srv.port(), "GET /stay HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(stayed.ends_with("answered")) << stayed;
  EXPECT_EQ(sawGone, 0);

  sawGone = -1;
  ASSERT_TRUE(sendAndLeave(srv.port(), "GET /leave HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 3000 && sawGone == -1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sawGone, 1);
}

// The watch calls back once its handler's client has gone, and never for a
// client that waits for its answer.
TEST(Server, OnClientGoneCallsBackWhenTheClientLeaves) {
  std::atomic<int> called{0};
  std::atomic<bool> done{false};
  Running srv([&](const Request& req, Response& res) {
    std::atomic<bool> gone{false};
    {
      onClientGone watch([&] { ++called, gone = true; }, 10ms);
      const int rounds = req.path == "/stay" ? 30 : 2000;
      for (int i = 0; i < rounds && !gone; ++i) std::this_thread::sleep_for(10ms);
    }
    done = true;
    res.set_content("answered", "text/plain");
  });
  ASSERT_EQ(srv.bindError(), "");
  std::string stayed = rawExchange(srv.port(), "GET /stay HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(stayed.ends_with("answered")) << stayed;
  EXPECT_EQ(called, 0);

  done = false;
  ASSERT_TRUE(sendAndLeave(srv.port(), "GET /leave HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(called, 1);
}

TEST(StatusText, ReasonPhrases) {
  EXPECT_STREQ(statusText(500), "Internal Server Error");
  EXPECT_STREQ(statusText(409), "Conflict");
  EXPECT_STREQ(statusText(502), "Bad Gateway");
  EXPECT_STREQ(statusText(307), "Temporary Redirect");
  EXPECT_STREQ(statusText(299), "Error");
}

}  // namespace
}  // namespace corvel::http

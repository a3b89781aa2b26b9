/*
 * Integration tests for the HTTP client's send(): each test fixture starts two loopback servers on
 * ports the OS picks, registers handlers on their routers, and checks the results send() returns.
 * Tests cover headers and bodies, error texts, time-outs, cancellation, redirect rules, streaming
 * callbacks, body caps, schemes, proxy variables, gzip and concurrent use. Handlers that must
 * stall block on a shared Gate, so a test can wait until a request is stuck inside a handler
 * before acting. The Gate is released in TearDown, so no handler is left blocked after a test.
 */
#include "http/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"

namespace corvel::http {
namespace {

using namespace std::chrono_literals;

// Holds handlers until released (or until `limit` passes), and tells the
// test when one is inside.
class Gate {
 public:
  // Counts the caller as inside and wakes any waitInside() caller, then blocks until release() or
  // `limit`. Because released_ is never reset, every hold() after release() returns at once.
  void hold(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait_for(lock, limit, [&] { return released_; });
  }
  // Returns false if fewer than n handlers have entered hold() within 20 s, so a test never waits
  // forever on a request that did not arrive.
  bool waitInside(int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return inside_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool released_ = false;
};

// A router served on 127.0.0.1 on a port of its own.
class TestServer {
 public:
  // Binding to port 0 lets the OS pick a free port. port_ stays 0 if binding fails, which the
  // fixture's SetUp asserts against. router_ is declared before server_, so it is built first and
  // can hand its handler to server_.
  TestServer() : server_(router_.handler()) {
    auto port = server_.bind("127.0.0.1:0");
    port_ = port ? *port : 0;
    thread_ = std::jthread([this] { (void)server_.serve(); });
  }
  // stop() comes before join(), since serve() runs on thread_ and the join would otherwise block.
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  Router& router() { return router_; }
  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  Router router_;
  Server server_;
  int port_ = 0;
  std::jthread thread_;
};

// Echoes what the request carried, one "key=value" per line.
void echo(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
  std::string out = "method=" + req.method + "\n";
  for (const char* h : {"X-Node-Token", "X-Other", "Content-Type", "User-Agent", "Accept"}) {
    out += std::string(h) + "=" + (req.has_header(h) ? req.get_header_value(h) : "<none>") + "\n";
  }
  out += "body=" + req.body + "\n";
  res.set_header("X-Reply", "yes");
  res.set_content(out, "text/plain");
}

// gate_ is declared before the servers, so it is destroyed after them and outlives the handlers
// that capture `this`.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(a_.port(), 0);
    ASSERT_GT(b_.port(), 0);
    a_.router().handle("/echo", echo);
    b_.router().handle("/echo", echo);
    // Blocks the response, so no status or headers are sent until the gate opens or 30 s pass.
    a_.router().handle("/hold", [this](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
      gate_.hold();
      res.set_content("late", "text/plain");
    });
    // Sends a first chunk, then holds the rest of the body.
    a_.router().handle("/trickle", [this](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
      // Not a text type, so the server does not gzip it (a compressor would
      // hold the first chunk back).
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, corvel::http::DataSink& sink) {
        // The first call (offset 0) sends the 5-byte "first" chunk. The next call blocks in the
        // gate before ending the body, so the client sees headers and one chunk, then silence.
        if (offset == 0) return sink.write("first", 5);
        gate_.hold();
        sink.done();
        return true;
      });
    });
  }
  // Frees any handler still inside hold(), so it returns instead of sitting out its 30 s limit.
  void TearDown() override { gate_.release(); }

  // The text of a request's error, or "ok".
  static std::string errorText(const Result<Response>& r) { return r ? "ok" : r.error().text(); }

  Gate gate_;  // released before the servers stop
  TestServer a_;
  TestServer b_;
};

TEST_F(HttpClient, RequestsCarryHeadersAndBody) {
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string method;
    HeaderList headers;
    std::string body, echoed;
  } cases[] = {
      {"GET",
       {{"X-Node-Token", "tok"}},
       "",
       "method=GET\nX-Node-Token=tok\nX-Other=<none>\nContent-Type=<none>\n"
       "User-Agent=Go-http-client/1.1\nAccept=<none>\nbody=\n"},
      {"POST",
       {{"Content-Type", "application/json"}, {"User-Agent", "corvel-test"}},
       R"({"a":1})",
       "method=POST\nX-Node-Token=<none>\nX-Other=<none>\nContent-Type=application/json\n"
       "User-Agent=corvel-test\nAccept=<none>\nbody={\"a\":1}\n"},
      // A body without a type goes without one (no form encoding made up).
      {"PUT",
       {{"X-Other", "o"}},
       "raw",
       "method=PUT\nX-Node-Token=<none>\nX-Other=o\nContent-Type=<none>\n"
       "User-Agent=Go-http-client/1.1\nAccept=<none>\nbody=raw\n"},
      {"DELETE",
       {},
       "",
       "method=DELETE\nX-Node-Token=<none>\nX-Other=<none>\nContent-Type=<none>\n"
       "User-Agent=Go-http-client/1.1\nAccept=<none>\nbody=\n"},
  };
  // The DELETE and PUT cases show a default User-Agent when none is given, and no Content-Type is
  // added to a body that has none.
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = a_.url("/echo");
    req.headers = c.headers;
    req.body = c.body;
    auto r = send(req);
    ASSERT_TRUE(r) << c.method << ": " << errorText(r);
    EXPECT_EQ(r->status, 200);
    // With no redirect, finalUrl is the requested URL unchanged.
    EXPECT_EQ(r->finalUrl, req.url);
    EXPECT_EQ(r->body, c.echoed);
    EXPECT_EQ(r->header("X-Reply"), "yes");
    // header() accepts "X-Reply" while the map stores "x-reply", so lookup through header() does
    // not depend on case.
    EXPECT_EQ(r->headers.count("x-reply"), 1u);  // names are lower-cased
  }
}

TEST_F(HttpClient, NonSuccessStatusIsAResponse) {
  Request req;
  req.url = a_.url("/missing");
  // A 404 still comes back as a successful Result carrying the status. The body and content type
  // are the router's answer for an unknown path.
  auto r = send(req);
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(HttpClient, TimeoutWhileAwaitingHeaders) {
  Request req;
  req.method = "POST";
  req.url = a_.url("/hold");
  req.timeout = 300ms;
  // The handler holds for 30 s, so the 300 ms limit fires before any header arrives. The error
  // counts as a timeout but not as a cancel, and its text begins with the method spelled "Post".
  auto r = send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout));
  EXPECT_FALSE(r.error().is(errCanceled));
  EXPECT_EQ(r.error().text(),
            "Post \"" + req.url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

TEST_F(HttpClient, TimeoutWhileReadingBody) {
  Request req;
  req.url = a_.url("/trickle");
  req.timeout = 500ms;
  // Headers and "first" arrive, then the rest is held, so the 500 ms limit fires during the body
  // read.
  auto r = send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errTimeout));
  EXPECT_NE(r.error().text().find("while reading body"), std::string::npos) << r.error().text();
}

// A server that stops sending ends the request after the stall time-out,
// long before the whole-request time-out; one that answers is not affected.
TEST_F(HttpClient, StallTimeoutEndsQuietTransfers) {
  struct Case {
    const char* path;
    bool fails;
  };
  // /hold never sends headers, /trickle stops after one chunk, and /echo answers at once. Only the
  // first two should hit the 300 ms stall limit.
  for (const Case& c : {Case{"/hold", true}, Case{"/trickle", true}, Case{"/echo", false}}) {
    SCOPED_TRACE(c.path);
    Request req;
    req.url = a_.url(c.path);
    req.timeout = 20s;
    req.stallTimeout = 300ms;
    req.connectTimeout = 2s;
    auto start = std::chrono::steady_clock::now();
    auto r = send(req);
    auto took = std::chrono::steady_clock::now() - start;
    if (!c.fails) {
      EXPECT_TRUE(r) << errorText(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errTimeout));
    EXPECT_EQ(r.error().text(), "Get \"" + req.url + "\": no data received for 300ms");
    // Far below the 20 s whole-request limit, so the stall timer, not the overall one, ended the
    // request.
    EXPECT_LT(took, 10s);
  }
}

TEST_F(HttpClient, CancelWakesRequestAwaitingHeaders) {
  CancelToken token;
  Request req;
  req.url = a_.url("/hold");
  req.timeout = 20s;  // the handler holds for 30 s: only the cancel ends this early
  req.cancel = &token;
  // Cancelling only after the handler is inside hold() makes the cancel land mid-request. If the
  // handler never arrives, no cancel is sent and the 20 s limit ends the request, failing the
  // errCanceled check.
  std::jthread canceller([&] {
    if (gate_.waitInside()) token.cancel();
  });
  auto r = send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled)) << r.error().text();
  EXPECT_FALSE(r.error().is(errTimeout));
  EXPECT_EQ(r.error().text(), "Get \"" + req.url + "\": context canceled");
}

TEST_F(HttpClient, CancelWakesRequestReadingBody) {
  CancelToken token;
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  Request req;
  req.url = a_.url("/trickle");
  req.timeout = 20s;  // the rest of the body is held for 30 s
  req.cancel = &token;
  // With onBody set, chunks go to the callback. The mutex guards `got` against the canceller
  // thread.
  req.onBody = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    got += chunk;
    cv.notify_all();
    return true;
  };
  std::jthread canceller([&] {
    std::unique_lock lock(mu);
    // Cancels only once the first chunk is delivered, so the cancel interrupts a body read in
    // progress.
    if (cv.wait_for(lock, 20s, [&] { return !got.empty(); })) token.cancel();
  });
  auto r = send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled)) << r.error().text();
  std::lock_guard lock(mu);
  // Nothing past the first chunk was delivered before the cancel ended the request.
  EXPECT_EQ(got, "first");
}

TEST_F(HttpClient, CancelledTokenFailsAtOnce) {
  CancelToken token;
  // A token already cancelled before send() must fail the request without reaching a handler.
  token.cancel();
  Request req;
  req.url = a_.url("/echo");
  req.cancel = &token;
  auto r = send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled));
}

TEST_F(HttpClient, RedirectKeepsSensitiveHeadersOnlyWithinOrigin) {
  a_.router().handle(
      "/to-same", [this](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) { res.set_redirect(a_.url("/echo"), 302); });
  a_.router().handle("/to-relative",
                     [](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) { res.set_redirect("/echo", 301); });
  a_.router().handle("/to-other-port", [this](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
    res.set_redirect(b_.url("/echo"), 307);
  });
  a_.router().handle("/to-other-host", [this](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
    res.set_redirect("http://localhost:" + std::to_string(a_.port()) + "/echo", 308);
  });
  struct Case {
    std::string path;
    bool tokenKept;
    std::string finalUrl;
  } cases[] = {
      {"/to-same", true, a_.url("/echo")},
      {"/to-relative", true, a_.url("/echo")},
      {"/to-other-port", false, b_.url("/echo")},
      {"/to-other-host", false, "http://localhost:" + std::to_string(a_.port()) + "/echo"},
  };
  // The token survives only when scheme, host and port all stay the same. X-Other, not listed as
  // sensitive, is kept on every hop.
  for (const auto& c : cases) {
    Request req;
    req.url = a_.url(c.path);
    req.headers = {{"X-Node-Token", "secret"}, {"X-Other", "plain"}};
    // Lower-case here against "X-Node-Token" in headers. Sensitive names are matched regardless of
    // case.
    req.sensitiveHeaders = {"x-node-token"};
    auto r = send(req);
    ASSERT_TRUE(r) << c.path << ": " << errorText(r);
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->finalUrl, c.finalUrl) << c.path;
    EXPECT_NE(r->body.find(c.tokenKept ? "X-Node-Token=secret\n" : "X-Node-Token=<none>\n"), std::string::npos)
        << c.path << "\n"
        << r->body;
    EXPECT_NE(r->body.find("X-Other=plain\n"), std::string::npos) << c.path;
  }
}

TEST_F(HttpClient, SameOriginOnlyRefusesEveryHopToAnotherOrigin) {
  a_.router().handle(
      "/to-same", [this](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) { res.set_redirect(a_.url("/echo"), 302); });
  a_.router().handle("/to-other-port", [this](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
    res.set_redirect(b_.url("/echo"), 307);
  });
  a_.router().handle("/to-https", [this](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
    res.set_redirect("https://127.0.0.1:" + std::to_string(a_.port()) + "/echo", 308);
  });
  const std::string port = std::to_string(a_.port());
  struct Case {
    std::string path;
    std::string want;  // "ok" or the error
  } cases[] = {
      {"/to-same", "ok"},
      {"/to-other-port", "Post \"" + b_.url("/echo") + "\": redirect to another origin (http://127.0.0.1:" +
                             std::to_string(b_.port()) + ") refused"},
      {"/to-https", "Post \"https://127.0.0.1:" + port +
                        "/echo\": redirect to another origin (https://127.0.0.1:" + port + ") refused"},
  };
  // With sameOriginOnly, a hop to another port or scheme fails instead of stripping the token. The
  // error names the refused target URL and its origin.
  for (const auto& c : cases) {
    Request req;
    req.method = "POST";
    req.url = a_.url(c.path);
    req.headers = {{"X-Node-Token", "secret"}};
    req.sensitiveHeaders = {"X-Node-Token"};
    req.sameOriginOnly = true;
    auto r = send(req);
    EXPECT_EQ(errorText(r), c.want) << c.path;
    // On the allowed same-origin hop, the sensitive header still reaches the server.
    if (r) {
      EXPECT_NE(r->body.find("X-Node-Token=secret\n"), std::string::npos) << r->body;
    }
  }
  // A hop the callback points elsewhere is refused as well.
  Request req;
  req.url = a_.url("/to-same");
  req.sameOriginOnly = true;
  // The callback rewrites the next URL to server b. The origin check still applies to the
  // rewritten URL, so the hop is refused.
  req.onRedirect = [this](Request& next, const std::string&, int) -> Status {
    next.url = b_.url("/echo");
    return ok();
  };
  EXPECT_EQ(errorText(send(req)), "Get \"" + b_.url("/echo") + "\": redirect to another origin (http://127.0.0.1:" +
                                      std::to_string(b_.port()) + ") refused");
}

TEST_F(HttpClient, RedirectStatusDecidesMethodAndBody) {
  for (int status : {301, 302, 303, 307, 308}) {
    a_.router().handle("/r" + std::to_string(status), [status](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
      res.set_redirect("/echo", status);
    });
  }
  struct Case {
    int status;
    std::string method, body;
  } cases[] = {
      {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "payload"}, {308, "POST", "payload"},
  };
  // A POST with a body becomes a bodiless GET on 301, 302 and 303, and Content-Type is dropped
  // with the body. On 307 and 308, the method, body and type are kept.
  for (const auto& c : cases) {
    Request req;
    req.method = "POST";
    req.url = a_.url("/r" + std::to_string(c.status));
    req.headers = {{"Content-Type", "application/json"}};
    req.body = "payload";
    auto r = send(req);
    ASSERT_TRUE(r) << c.status << ": " << errorText(r);
    EXPECT_NE(r->body.find("method=" + c.method + "\n"), std::string::npos) << c.status << "\n" << r->body;
    EXPECT_NE(r->body.find("body=" + c.body + "\n"), std::string::npos) << c.status << "\n" << r->body;
    EXPECT_NE(r->body.find(c.body.empty() ? "Content-Type=<none>" : "Content-Type=application/json"), std::string::npos)
        << c.status;
  }
}

TEST_F(HttpClient, OnRedirectSeesEachHopAndMayRefuse) {
  a_.router().handle("/hop1", [](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) { res.set_redirect("/hop2", 302); });
  a_.router().handle("/hop2", [](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) { res.set_redirect("/echo", 302); });

  std::vector<std::string> seen;
  Request req;
  req.url = a_.url("/hop1");
  // hop counts from 1, `from` is the URL just answered, and next.url is already absolute even
  // though the Location was relative. Headers added to `next` are sent on that hop.
  req.onRedirect = [&](Request& next, const std::string& from, int hop) -> Status {
    seen.push_back(std::to_string(hop) + " " + from + " -> " + next.url);
    next.headers.emplace_back("X-Other", "added");
    return ok();
  };
  auto r = send(req);
  ASSERT_TRUE(r) << errorText(r);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "1 " + a_.url("/hop1") + " -> " + a_.url("/hop2"));
  EXPECT_EQ(seen[1], "2 " + a_.url("/hop2") + " -> " + a_.url("/echo"));
  EXPECT_NE(r->body.find("X-Other=added\n"), std::string::npos);

  const Error refused = Error::sentinel("redirect refused");
  // Refusing the first hop fails the request with the sentinel. The error is prefixed by the URL
  // of the hop that was refused (/hop2).
  req.onRedirect = [&](Request&, const std::string&, int) -> Status { return fail(refused); };
  r = send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(refused));
  EXPECT_EQ(r.error().text(), "Get \"" + a_.url("/hop2") + "\": redirect refused");
}

TEST_F(HttpClient, RedirectLimit) {
  // /n/<k> redirects to /n/<k+1> while k < limit, then answers.
  std::atomic<int> limit{1000};
  for (int k = 0; k <= 12; ++k) {
    // limit is atomic because handlers run on the server's thread while the test changes it
    // between sends.
    a_.router().handle("/n/" + std::to_string(k), [k, &limit](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
      if (k < limit.load()) {
        res.set_redirect("/n/" + std::to_string(k + 1), 302);
      } else {
        res.set_content("end " + std::to_string(k), "text/plain");
      }
    });
  }
  Request req;
  req.url = a_.url("/n/0");

  // /n/0 through /n/9 each redirect, so /n/10 answers after exactly 10 redirects.
  limit = 10;  // ten redirects are followed
  auto r = send(req);
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->body, "end 10");

  // Now /n/10 also redirects, and the 11th hop to /n/11 exceeds the limit of 10.
  limit = 11;
  r = send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"" + a_.url("/n/11") + "\": stopped after 10 redirects");

  // Not following hands back the redirect itself.
  req.followRedirects = false;
  // With limit still 11, /n/0 answers 302 to "/n/1", returned as is.
  r = send(req);
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/n/1");
}

TEST_F(HttpClient, StreamingBodyGetsEveryByte) {
  // 3 MiB (3145728 bytes). Mixing i*7 with i/1021 makes bytes vary with position, so lost,
  // repeated or reordered chunks fail the comparison.
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 1021) & 0xff);
  a_.router().handle("/big", [&](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
    res.set_content(big, "application/octet-stream");
  });
  std::string streamed;
  int calls = 0;
  std::optional<int> statusSeen;
  Request req;
  req.url = a_.url("/big");
  // Must run once, before the first body chunk, with the server's Content-Length visible.
  req.onResponse = [&](int status, const Headers& h) -> Status {
    EXPECT_EQ(calls, 0);  // before any body chunk
    statusSeen = status;
    EXPECT_EQ(h.find("content-length")->second, std::to_string(big.size()));
    return ok();
  };
  req.onBody = [&](std::string_view chunk) {
    ++calls;
    streamed += chunk;
    return true;
  };
  auto r = send(req);
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(statusSeen, 200);
  // A streamed body goes only to onBody, leaving Response::body empty.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(streamed.size(), big.size());
  EXPECT_TRUE(streamed == big);

  req.onResponse = nullptr;
  // Returning false from onBody ends the transfer with an "aborted by callback" error.
  req.onBody = [](std::string_view) { return false; };
  r = send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"" + req.url + "\": aborted by callback");
}

TEST_F(HttpClient, BodyCap) {
  a_.router().handle("/ten-k", [](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
    res.set_content(std::string(10000, 'b'), "application/octet-stream");
  });
  struct Case {
    std::size_t cap;
    bool streaming;
    std::string want;
  } cases[] = {
      {1000, false, "response body too large (over 1000 bytes)"},
      {1000, true, "response body too large (over 1000 bytes)"},
      {9999, false, "response body too large (over 9999 bytes)"},
      {10000, false, "ok"},
      {10000, true, "ok"},
  };
  // The cap is inclusive: 10000 bytes pass a cap of 10000 but fail one of 9999. When streaming, no
  // bytes past the cap reach onBody.
  for (const auto& c : cases) {
    std::size_t streamed = 0;
    Request req;
    req.url = a_.url("/ten-k");
    req.maxBody = c.cap;
    if (c.streaming) {
      req.onBody = [&](std::string_view chunk) {
        streamed += chunk.size();
        return true;
      };
    }
    auto r = send(req);
    EXPECT_EQ(errorText(r), c.want) << c.cap;
    EXPECT_LE(streamed, c.cap);
    if (r && !c.streaming) {
      EXPECT_EQ(r->body.size(), 10000u);
    }
  }
}

TEST_F(HttpClient, OnResponseRefusesNon200) {
  const Error notOk = Error::sentinel("download answered 404");
  bool bodySeen = false;
  Request req;
  req.url = a_.url("/missing");
  // Refusing here stops the request before any body chunk. The test expects the sentinel's text
  // alone, with no method/URL prefix.
  req.onResponse = [&](int status, const Headers&) -> Status {
    if (status != 200) return fail(notOk);
    return ok();
  };
  req.onBody = [&](std::string_view) {
    bodySeen = true;
    return true;
  };
  auto r = send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(notOk));
  EXPECT_EQ(r.error().text(), "download answered 404");
  EXPECT_FALSE(bodySeen);
}

TEST_F(HttpClient, OnlyHttpAndHttps) {
  a_.router().handle("/to-ftp", [](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
    res.set_redirect("ftp://127.0.0.1/file", 302);
  });
  struct Case {
    std::string url, want;
  } cases[] = {
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"FILE:///etc/passwd", "Get \"FILE:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"127.0.0.1/x", "Get \"127.0.0.1/x\": unsupported protocol scheme \"\""},
      {a_.url("/to-ftp"), "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\""},
  };
  // The scheme in the error is lower-cased ("FILE" becomes "file") and empty when the URL has
  // none. A redirect to ftp is refused the same way, naming the redirect target.
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    EXPECT_EQ(errorText(send(req)), c.want);
  }
}

// A loopback port with nothing listening on it.
int closedPort() {
  // Binding to port 0 makes the OS assign a free loopback port. Closing the socket leaves nothing
  // listening on that port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

TEST_F(HttpClient, ConnectionRefusedReadsLikeGo) {
  int port = closedPort();
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/node/heartbeat";
  req.body = "{}";
  // The error text follows the "dial tcp host:port: connect: ..." shape and is not classed as a
  // timeout.
  auto r = send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Post \"" + req.url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_FALSE(r.error().is(errTimeout));
}

// Proxy variables never apply to loopback.
TEST_F(HttpClient, ProxyIsNotUsedForLoopback) {
  // A proxy on a closed port: if the client used it, both sends would fail with connection
  // refused.
  std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  // Saves the current values so the environment can be restored after the test.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("http_proxy", dead.c_str(), 1);
  ::setenv("all_proxy", dead.c_str(), 1);
  ::setenv("no_proxy", "example.invalid", 1);
  ::unsetenv("NO_PROXY");

  Request req;
  req.url = a_.url("/echo");
  auto r = send(req);
  req.url = "http://localhost:" + std::to_string(a_.port()) + "/echo";
  auto viaName = send(req);

  // Restored before any ASSERT, since a failing ASSERT returns early and would leave the variables
  // changed for later tests.
  for (const auto& s : saved) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(viaName) << errorText(viaName);
  EXPECT_EQ(viaName->status, 200);
}

TEST_F(HttpClient, GzipAnswersArriveDecoded) {
  std::string text(100000, 'a');
  // A text type, which the server may gzip, unlike the octet-stream handlers.
  a_.router().handle("/text",
                     [&](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) { res.set_content(text, "text/plain"); });
  Request req;
  req.url = a_.url("/text");
  bool encoded = false;
  req.onResponse = [&](int, const Headers& h) -> Status {
    encoded = h.contains("content-encoding");
    return ok();
  };
  auto r = send(req);
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->body.size(), text.size());
  EXPECT_TRUE(r->body == text);
  // The body arrives decoded, and the content-encoding header is not passed on to onResponse.
  EXPECT_FALSE(encoded);
}

TEST_F(HttpClient, ManyThreadsAtOnce) {
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // Odd threads use a_ and even threads use b_. Each body t*100+i is unique, so a reply
      // carrying another request's body would not count.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          Request req;
          req.method = "POST";
          req.url = (t % 2 ? a_ : b_).url("/echo");
          req.body = std::to_string(t * 100 + i);
          auto r = send(req);
          if (r && r->body.find("body=" + req.body + "\n") != std::string::npos) ++good;
        }
      });
    }
  }
  // 8 threads × 5 requests. The jthreads join when the inner block ends, so all 40 have finished
  // before this check.
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace corvel::http

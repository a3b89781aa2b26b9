// The client's behaviour against canned answers, built and run for both
// builds: libcurl's client on Linux, WinHTTP's under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "platform/platform.h"
#include "support/canned_http.h"

namespace corvel::http {
namespace {

using namespace std::chrono_literals;
using testsupport::cannedAnswer;
using testsupport::CannedReply;
using testsupport::CannedRequest;
using testsupport::CannedServer;

std::string errorText(const Result<Response>& r) { return r ? "ok" : r.error().text(); }

// Answers with what the request carried, one "key=value" per line.
void echo(const CannedRequest& req, CannedReply& reply) {
  std::string out = "method=" + req.method + "\ntarget=" + req.target + "\n";
  for (const char* h : {"X-Node-Token", "X-Other", "Content-Type", "User-Agent", "Accept", "Cookie"}) {
    out += std::string(h) + "=" + req.header(h).value_or("<none>") + "\n";
  }
  out += "body=" + req.body + "\n";
  reply.send(cannedAnswer(
      200, out, {{"X-Reply", "yes"}, {"X-Other-Echo", req.header("X-Other").value_or("")}, {"Content-Type", "text/plain"}}));
}

// The body in chunks of the given sizes, each chunk of one letter.
std::string chunked(const std::vector<std::size_t>& sizes) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  char letter = 'a';
  for (std::size_t n : sizes) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    out += hex + std::string(n, letter++) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

class CannedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(a_.port(), 0);
    ASSERT_GT(b_.port(), 0);
    a_.route("/echo", echo);
    b_.route("/echo", echo);
    // The header, then nothing until released.
    a_.route("/hold", [](const CannedRequest&, CannedReply& reply) { reply.hold(); });
    // The header and a first part of the body, then nothing until released.
    a_.route("/trickle", [](const CannedRequest&, CannedReply& reply) {
      reply.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nfirst");
      reply.hold();
    });
  }
  void TearDown() override {
    a_.release();
    b_.release();
  }

  CannedServer a_;
  CannedServer b_;
};

TEST_F(CannedClient, RequestsCarryMethodHeadersAndBody) {
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string method, path;
    HeaderList headers;
    std::string body, echoed;
  } cases[] = {
      {"GET",
       "/echo?q=1&r=a%20b",
       {{"X-Node-Token", "tok"}},
       "",
       "method=GET\ntarget=/echo?q=1&r=a%20b\nX-Node-Token=tok\nX-Other=<none>\nContent-Type=<none>\n"
       "User-Agent=Go-http-client/1.1\nAccept=<none>\nCookie=<none>\nbody=\n"},
      {"POST",
       "/echo",
       {{"Content-Type", "application/json"}, {"User-Agent", "corvel-test"}},
       R"({"a":"é"})",
       "method=POST\ntarget=/echo\nX-Node-Token=<none>\nX-Other=<none>\nContent-Type=application/json\n"
       "User-Agent=corvel-test\nAccept=<none>\nCookie=<none>\nbody={\"a\":\"é\"}\n"},
      {"PUT",
       "/echo",
       {{"X-Other", "Bücher é"}},
       "raw",
       "method=PUT\ntarget=/echo\nX-Node-Token=<none>\nX-Other=Bücher é\nContent-Type=<none>\n"
       "User-Agent=Go-http-client/1.1\nAccept=<none>\nCookie=<none>\nbody=raw\n"},
      {"DELETE",
       "/echo",
       {},
       "",
       "method=DELETE\ntarget=/echo\nX-Node-Token=<none>\nX-Other=<none>\nContent-Type=<none>\n"
       "User-Agent=Go-http-client/1.1\nAccept=<none>\nCookie=<none>\nbody=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Request req;
    req.method = c.method;
    req.url = a_.url(c.path);
    req.headers = c.headers;
    req.body = c.body;
    auto r = send(req);
    ASSERT_TRUE(r) << errorText(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->finalUrl, req.url);
    EXPECT_EQ(r->body, c.echoed);
    EXPECT_EQ(r->header("X-REPLY"), "yes");
    EXPECT_EQ(r->headers.count("x-reply"), 1u);  // names are lower-cased
    // Header values keep their UTF-8 both ways.
    EXPECT_EQ(r->header("x-other-echo"), c.headers.empty() || c.headers[0].first != "X-Other" ? "" : c.headers[0].second);
  }
  // A POST without a body still says its length.
  Request req;
  req.method = "POST";
  req.url = a_.url("/echo");
  ASSERT_TRUE(send(req));
  EXPECT_EQ(a_.requests().back().header("Content-Length").value_or("<none>"), "0");
}

// A header value that would end the header early never reaches the wire.
TEST_F(CannedClient, HeaderLineBreaksAreRefused) {
  struct Case {
    std::string name, value, want;
  } cases[] = {
      {"X-Other", "a\r\nX-Injected: 1", "net/http: invalid header field value for \"X-Other\""},
      {"X-Other", "a\nb", "net/http: invalid header field value for \"X-Other\""},
      {"X Other", "a", "net/http: invalid header field name \"X Other\""},
      {"", "a", "net/http: invalid header field name \"\""},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = a_.url("/echo");
    req.headers = {{c.name, c.value}};
    EXPECT_EQ(errorText(send(req)), "Get \"" + req.url + "\": " + c.want);
  }
  EXPECT_TRUE(a_.requests().empty());
}

TEST_F(CannedClient, ChunkedAnswersArriveWhole) {
  a_.route("/chunked", [](const CannedRequest&, CannedReply& reply) { reply.send(chunked({5, 70000, 1, 3000})); });
  const std::string want = std::string(5, 'a') + std::string(70000, 'b') + "c" + std::string(3000, 'd');

  Request req;
  req.url = a_.url("/chunked");
  auto r = send(req);
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == want) << r->body.size();

  // Streamed: the status and headers first, then every byte to the sink.
  std::string streamed;
  std::optional<int> seen;
  req.onResponse = [&](int status, const Headers& h) -> Status {
    EXPECT_TRUE(streamed.empty());
    seen = status;
    EXPECT_EQ(h.count("content-length"), 0u);
    return ok();
  };
  req.onBody = [&](std::string_view chunk) {
    streamed += chunk;
    return true;
  };
  r = send(req);
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(seen, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_TRUE(streamed == want) << streamed.size();

  req.onResponse = nullptr;
  req.onBody = [](std::string_view) { return false; };
  EXPECT_EQ(errorText(send(req)), "Get \"" + req.url + "\": aborted by callback");
}

TEST_F(CannedClient, BodyCapStopsTheRead) {
  a_.route("/ten-k", [](const CannedRequest&, CannedReply& reply) {
    reply.send(cannedAnswer(200, std::string(10000, 'x')));
  });
  a_.route("/ten-k-chunked", [](const CannedRequest&, CannedReply& reply) { reply.send(chunked({4000, 6000})); });
  struct Case {
    std::string path;
    std::size_t cap;
    bool streaming;
    std::string want;
  } cases[] = {
      {"/ten-k", 1000, false, "response body too large (over 1000 bytes)"},
      {"/ten-k", 9999, true, "response body too large (over 9999 bytes)"},
      {"/ten-k", 10000, false, "ok"},
      {"/ten-k-chunked", 3999, false, "response body too large (over 3999 bytes)"},
      {"/ten-k-chunked", 9999, true, "response body too large (over 9999 bytes)"},
      {"/ten-k-chunked", 10000, true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.cap));
    std::size_t streamed = 0;
    Request req;
    req.url = a_.url(c.path);
    req.maxBody = c.cap;
    if (c.streaming) {
      req.onBody = [&](std::string_view chunk) {
        streamed += chunk.size();
        return true;
      };
    }
    auto r = send(req);
    EXPECT_EQ(errorText(r), c.want);
    EXPECT_LE(streamed, c.cap);
    if (r) {
      EXPECT_EQ((c.streaming ? streamed : r->body.size()), 10000u);
    }
  }
}

TEST_F(CannedClient, CutOffAnswersFail) {
  // The connection closes before the body that the header promised is whole.
  a_.route("/cut", [](const CannedRequest&, CannedReply& reply) {
    reply.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nfirst");
  });
  a_.route("/cut-chunked", [](const CannedRequest&, CannedReply& reply) {
    std::string whole = chunked({5, 7});
    reply.send(whole.substr(0, whole.size() - 5));  // without the last chunk
  });
  std::vector<const char*> paths = {"/cut"};
#ifndef _WIN32
  // WinHTTP (under Wine) ends a chunked body cut before its last chunk
  // quietly, and nothing in its interface tells: only the Linux client is
  // held to it.
  paths.push_back("/cut-chunked");
#endif
  for (const char* path : paths) {
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(std::string(path) + (streaming ? " streamed" : ""));
      Request req;
      req.url = a_.url(path);
      if (streaming) req.onBody = [](std::string_view) { return true; };
      auto r = send(req);
      if (r) {
        ADD_FAILURE() << "a cut-off body of " << r->body.size() << " bytes was taken as whole";
        continue;
      }
      // libcurl's words on Linux ("transfer closed with ..."), Go's on Windows.
      EXPECT_TRUE(r.error().text().starts_with("Get \"" + req.url + "\": ")) << r.error().text();
    }
  }
}

TEST_F(CannedClient, RedirectsStayWithinTheOriginWhenAsked) {
  a_.route("/to-relative", [](const CannedRequest&, CannedReply& reply) {
    reply.send(cannedAnswer(302, "", {{"Location", "echo?from=relative"}}));
  });
  a_.route("/keep-body", [](const CannedRequest&, CannedReply& reply) {
    reply.send(cannedAnswer(307, "moved", {{"Location", "/echo"}}));
  });
  a_.route("/to-other", [this](const CannedRequest&, CannedReply& reply) {
    reply.send(cannedAnswer(308, "", {{"Location", b_.url("/echo")}}));
  });
  struct Case {
    std::string path;
    bool sameOriginOnly;
    std::string want;       // "ok" or the error
    std::string finalUrl;   // when ok
    std::string echoedPart; // when ok
  } cases[] = {
      // 302 turns a POST into a GET without the body; the token stays
      // within the origin.
      {"/to-relative", true, "ok", a_.url("/echo?from=relative"),
       "method=GET\ntarget=/echo?from=relative\nX-Node-Token=secret\n"},
      {"/keep-body", true, "ok", a_.url("/echo"), "method=POST\ntarget=/echo\nX-Node-Token=secret\n"},
      // Another origin: without the token, or not at all.
      {"/to-other", false, "ok", b_.url("/echo"), "method=POST\ntarget=/echo\nX-Node-Token=<none>\n"},
      {"/to-other", true,
       "Post \"" + b_.url("/echo") + "\": redirect to another origin (http://127.0.0.1:" + std::to_string(b_.port()) +
           ") refused",
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.sameOriginOnly ? " same origin only" : ""));
    const std::size_t bBefore = b_.requests().size();
    Request req;
    req.method = "POST";
    req.url = a_.url(c.path);
    req.headers = {{"X-Node-Token", "secret"}, {"Content-Type", "text/plain"}};
    req.body = "payload";
    req.sensitiveHeaders = {"x-node-token"};
    req.sameOriginOnly = c.sameOriginOnly;
    auto r = send(req);
    ASSERT_EQ(errorText(r), c.want);
    if (!r) {
      EXPECT_EQ(b_.requests().size(), bBefore);  // the other origin saw nothing
      continue;
    }
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->finalUrl, c.finalUrl);
    EXPECT_NE(r->body.find(c.echoedPart), std::string::npos) << r->body;
    const bool bodyKept = r->body.find("body=payload\n") != std::string::npos;
    EXPECT_EQ(bodyKept, c.path != "/to-relative") << r->body;
  }
}

TEST_F(CannedClient, RedirectNotFollowedIsTheAnswer) {
  a_.route("/moved", [](const CannedRequest&, CannedReply& reply) {
    reply.send(cannedAnswer(302, "", {{"Location", "../elsewhere/x"}}));
  });
  a_.route("/loop", [](const CannedRequest&, CannedReply& reply) {
    reply.send(cannedAnswer(302, "", {{"Location", "/loop"}}));
  });
  Request req;
  req.url = a_.url("/moved");
  req.followRedirects = false;
  auto r = send(req);
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->redirectUrl, a_.url("/elsewhere/x"));
  EXPECT_EQ(a_.requests().size(), 1u);

  req.url = a_.url("/loop");
  req.followRedirects = true;
  EXPECT_EQ(errorText(send(req)), "Get \"" + req.url + "\": stopped after 10 redirects");
}

// A server that stops sending ends the request after the stall time-out,
// long before the whole-request time-out.
TEST_F(CannedClient, StalledAnswersEndAtTheStallTimeout) {
  for (const char* path : {"/hold", "/trickle"}) {
    SCOPED_TRACE(path);
    Request req;
    req.url = a_.url(path);
    req.timeout = 30s;
    req.stallTimeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = send(req);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errTimeout));
    EXPECT_EQ(r.error().text(), "Get \"" + req.url + "\": no data received for 300ms");
    EXPECT_LT(took, 15s);
  }
}

TEST_F(CannedClient, WholeRequestTimeout) {
  struct Case {
    std::string method, path, want;
  } cases[] = {
      {"POST", "/hold", "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"GET", "/trickle", "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = a_.url(c.path);
    req.timeout = 400ms;
    auto r = send(req);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().is(errTimeout));
    EXPECT_FALSE(r.error().is(errCanceled));
    EXPECT_EQ(r.error().text(), (c.method == "POST" ? "Post \"" : "Get \"") + req.url + "\": " + c.want);
  }
}

TEST_F(CannedClient, CancelWakesAWaitingRequest) {
  for (const char* path : {"/hold", "/trickle"}) {
    SCOPED_TRACE(path);
    CannedServer server;  // a fresh one: its holding count starts at 0
    server.route(path, [path](const CannedRequest&, CannedReply& reply) {
      if (std::string_view(path) == "/trickle") {
        reply.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nfirst");
      }
      reply.hold();
    });
    CancelToken token;
    std::mutex mu;
    std::string got;
    Request req;
    req.url = server.url(path);
    req.timeout = 30s;  // the server holds for 30 s: only the cancel ends this early
    req.cancel = &token;
    req.onBody = [&](std::string_view chunk) {
      std::lock_guard lock(mu);
      got += chunk;
      return true;
    };
    std::jthread canceller([&] {
      if (server.waitHolding()) token.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = send(req);
    const auto took = std::chrono::steady_clock::now() - start;
    server.release();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errCanceled)) << r.error().text();
    EXPECT_FALSE(r.error().is(errTimeout));
    EXPECT_EQ(r.error().text(), "Get \"" + req.url + "\": context canceled");
    EXPECT_LT(took, 20s);
    std::lock_guard lock(mu);
    // The body's first part may or may not have been handed over before the
    // cancel; nothing else can have been.
    EXPECT_TRUE(got.empty() || got == "first") << got;
  }

  // A token cancelled before the request starts stops it before it is sent.
  CancelToken token;
  token.cancel();
  Request req;
  req.url = a_.url("/echo");
  req.cancel = &token;
  auto r = send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled));
  EXPECT_TRUE(a_.requests().empty());
}

TEST_F(CannedClient, RefusedConnectionIsADialError) {
  int port = 0;
  {
    CannedServer gone;
    port = gone.port();
  }  // closed: nothing listens there now
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/node/heartbeat";
  req.body = "{}";
  req.timeout = 10s;
  auto r = send(req);
  ASSERT_FALSE(r);
  const std::string prefix = "Post \"" + req.url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_EQ(r.error().text().rfind(prefix, 0), 0u) << r.error().text();
  EXPECT_FALSE(r.error().is(errTimeout));
  EXPECT_FALSE(r.error().is(errCanceled));
}

TEST_F(CannedClient, OnlyHttpAndHttps) {
  struct Case {
    std::string url;
    bool httpsOnly;
    std::string want;
  } cases[] = {
      {"ftp://127.0.0.1/x", false, "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"file:///c:/x", false, "Get \"file:///c:/x\": unsupported protocol scheme \"file\""},
      {a_.url("/echo"), true, "Get \"" + a_.url("/echo") + "\": unsupported protocol scheme \"http\""},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    req.httpsOnly = c.httpsOnly;
    EXPECT_EQ(errorText(send(req)), c.want);
  }
  EXPECT_TRUE(a_.requests().empty());
}

// An answer compressed because the request said it may be arrives decoded,
// unless the caller asked for an encoding itself: then it gets the bytes as
// they came. (Wine's WinHTTP cannot decode: there the client asks for no
// encoding, and the server's plain answer must arrive as it is.)
TEST_F(CannedClient, GzipAnswersArriveDecoded) {
  // 1000 times "a", gzip-compressed.
  static const char kGzipped[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x4c\x1c\x05\xa3\x60\x14\x0c\x77\x00\x00\x03\xda\x38\x9a"
      "\xe8\x03\x00\x00";
  const std::string gzipped(kGzipped, sizeof kGzipped - 1);
  const std::string plain(1000, 'a');
  a_.route("/text", [&](const CannedRequest& req, CannedReply& reply) {
    if (req.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos) {
      reply.send(cannedAnswer(200, gzipped, {{"Content-Encoding", "gzip"}}));
    } else {
      reply.send(cannedAnswer(200, plain));
    }
  });
  struct Case {
    std::optional<std::string> acceptEncoding;
    std::string body;
    std::string contentEncoding;  // as the caller sees it
  } cases[] = {
      {std::nullopt, plain, ""},
      {"gzip", gzipped, "gzip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptEncoding.value_or("(none)"));
    Request req;
    req.url = a_.url("/text");
    if (c.acceptEncoding) req.headers = {{"Accept-Encoding", *c.acceptEncoding}};
    auto r = send(req);
    ASSERT_TRUE(r) << errorText(r);
    EXPECT_TRUE(r->body == c.body) << r->body.size();
    EXPECT_EQ(r->header("content-encoding"), c.contentEncoding);
  }
}

// Requests from many threads at once each get their own answer.
TEST_F(CannedClient, ManyThreadsAtOnce) {
  std::mutex mu;
  std::vector<std::string> wrong;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          Request req;
          req.method = "POST";
          req.url = (t % 2 ? a_ : b_).url("/echo");
          req.body = std::to_string(t * 100 + i);
          auto r = send(req);
          if (!r || r->body.find("\nbody=" + req.body + "\n") == std::string::npos) {
            std::lock_guard lock(mu);
            wrong.push_back(req.body + ": " + (r ? r->body : r.error().text()));
          }
        }
      });
    }
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
  EXPECT_EQ(a_.requests().size() + b_.requests().size(), 40u);
}

// Sets environment variables for one test and puts them back after it.
class EnvScope {
 public:
  EnvScope(std::initializer_list<std::pair<const char*, std::string>> values) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      saved_.emplace_back(name, platform::getenv(name));
      platform::setenv(name, "");
    }
    for (const auto& [name, value] : values) platform::setenv(name, value);
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) platform::setenv(name, value);
  }

 private:
  std::vector<std::pair<const char*, std::string>> saved_;
};

// A proxy named by the environment carries requests to other hosts, never
// those to this computer.
TEST_F(CannedClient, ProxyFromTheEnvironmentButNotForLoopback) {
  CannedServer proxy;
  ASSERT_GT(proxy.port(), 0);
  // The absolute target a proxy gets, with or without the default port.
  for (const char* target : {"http://lumora.invalid/echo", "http://lumora.invalid:80/echo"}) {
    proxy.route(target, [](const CannedRequest&, CannedReply& reply) { reply.send(cannedAnswer(200, "via proxy")); });
  }
  EnvScope env{{"http_proxy", proxy.url("")}, {"all_proxy", proxy.url("")}, {"no_proxy", "example.invalid"}};

  Request req;
  req.url = a_.url("/echo");
  auto direct = send(req);
  ASSERT_TRUE(direct) << errorText(direct);
  EXPECT_EQ(direct->status, 200);
  req.url = "http://localhost:" + std::to_string(a_.port()) + "/echo";
  auto byName = send(req);
  ASSERT_TRUE(byName) << errorText(byName);
  EXPECT_EQ(byName->status, 200);
  EXPECT_EQ(a_.requests().size(), 2u);
  CannedServer v6(true);
  if (v6.port() > 0) {  // where this machine has IPv6 loopback
    v6.route("/echo", echo);
    req.url = v6.url("/echo");
    auto r = send(req);
    ASSERT_TRUE(r) << errorText(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(v6.requests().size(), 1u);
  }

  req.url = "http://lumora.invalid/echo";
  auto viaProxy = send(req);
  ASSERT_TRUE(viaProxy) << errorText(viaProxy);
  EXPECT_EQ(viaProxy->body, "via proxy");
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].target == "http://lumora.invalid/echo" || seen[0].target == "http://lumora.invalid:80/echo")
      << seen[0].target;
}

}  // namespace
}  // namespace corvel::http

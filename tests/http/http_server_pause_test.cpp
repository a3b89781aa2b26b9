// Letting go of the listening socket and taking it back, as a restart onto a
// new copy of the program does: while paused the address can be bound by
// someone else, serve() keeps waiting, and resume() serves on the same port.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;
using corvel::http::Server;

// A server on a loopback port, serving on its own thread; `served` says
// whether serve() is still running.
struct Serving {
  explicit Serving(corvel::http::Handler h) : server(std::move(h)) {
    auto p = server.bind("127.0.0.1:0");
    EXPECT_TRUE(p) << p.error().text();
    port = p ? *p : 0;
    thread = std::jthread([this] {
      result = server.serve();
      done = true;
    });
  }
  ~Serving() {
    server.stop();
    thread.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::optional<std::string> get(const std::string& path = "/") const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5s);
    c.set_read_timeout(30s);
    auto r = c.Get(path);
    if (!r) return std::nullopt;
    return r->body;
  }

  Server server;
  int port = 0;
  std::atomic<bool> done{false};
  std::optional<corvel::Status> result;
  std::jthread thread;
};

corvel::http::Handler answer(const std::string& text) {
  return [text](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) { res.set_content(text, "text/plain"); };
}

TEST(ServerPause, TheAddressIsFreeWhilePausedAndServedAgainAfterResume) {
  Serving s(answer("first"));
  ASSERT_EQ(s.get(), "first");

  s.server.pause();
  // Another server (a restarted copy) can take the address, and answers.
  {
    Server taker(answer("taker"));
    auto bound = taker.bind(s.addr());
    ASSERT_TRUE(bound) << bound.error().text();
    std::jthread t([&] { (void)taker.serve(); });
    EXPECT_EQ(s.get(), "taker");
    // While it holds the address, taking it back fails with the bind error.
    auto back = s.server.resume();
    ASSERT_FALSE(back);
    EXPECT_NE(back.error().text().find("bind: address already in use"), std::string::npos) << back.error().text();
    taker.stop();
  }
  EXPECT_FALSE(s.done) << "serve() returned while paused";

  // Taken back: the same port, the first server's handler.
  ASSERT_TRUE(s.server.resume());
  EXPECT_EQ(s.get(), "first");
  EXPECT_EQ(s.server.port(), s.port);
  EXPECT_FALSE(s.done);
}

TEST(ServerPause, ARequestInFlightFinishesAndDoesNotHoldTheAddress) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  Serving s([&](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
    entered = true;
    released.wait();
    res.set_content("slow", "text/plain");
  });
  auto slow = std::async(std::launch::async, [&] { return s.get("/slow"); });
  ASSERT_TRUE(testsupport::eventually([&] { return entered.load(); }));

  s.server.pause();
  Server taker(answer("taker"));
  auto bound = taker.bind(s.addr());
  EXPECT_TRUE(bound) << bound.error().text();
  taker.stop();

  release.set_value();
  EXPECT_EQ(slow.get(), "slow");
  ASSERT_TRUE(s.server.resume());
  EXPECT_EQ(s.get("/again"), "slow");
}

TEST(ServerPause, StopWhilePausedEndsServe) {
  Serving s(answer("x"));
  s.server.pause();
  s.server.stop();
  ASSERT_TRUE(testsupport::eventually([&] { return s.done.load(); }));
  ASSERT_TRUE(s.result.has_value());
  EXPECT_TRUE(*s.result);
  EXPECT_FALSE(s.server.resume());
}

// A pause before serve() has started (a restart early in start-up): serve()
// waits for the socket that resume() binds instead of failing.
TEST(ServerPause, PausedBeforeServingServesOnceResumed) {
  Server server(answer("late"));
  auto port = server.bind("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().text();
  server.pause();
  std::optional<corvel::Status> result;
  std::jthread t([&] { result = server.serve(); });
  ASSERT_TRUE(server.resume());
  httplib::Client c("127.0.0.1", *port);
  c.set_connection_timeout(5s);
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
  server.stop();
  t.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().text();
}

}  // namespace

// Whole-program tests of the local server under abuse: slow and oversized
// requests are cut, a rebound Host is refused on the relay, parallel pages
// are bounded, and the process start and stop.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/files.h"
#include "e2e/node_harness.h"
#include "support/eventually.h"
#include "support/loopback_socket.h"

namespace {

using e2e::Node;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kPages = CORVEL_TEST_PAGES;

// A raw connection to the node: bytes out, whatever comes back.
class Raw {
 public:
  explicit Raw(int port) : fd_(testsupport::connectLoopback(port)) {}
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // What arrives within `wait` (until the peer closes).
  std::string receive(std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whether the peer has closed: after what it sent, a read gives end of
  // file at once.
  bool closedByPeer() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

 private:
  int fd_;
};

TEST(HttpLimits, OversizedAndMalformedRequestsAreCutAtOnce) {
  Node n;
  n.start();
  struct Case {
    std::string what, head, status;
  } cases[] = {
      {"63 MiB declared to /health", "POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 66060288\r\n",
       "HTTP/1.1 413"},
      {"over the control cap", "POST /schedule/set HTTP/1.1\r\nHost: localhost\r\nContent-Length: 65537\r\n",
       "HTTP/1.1 413"},
      {"over the relay cap", "POST /ocr HTTP/1.1\r\nHost: localhost\r\nContent-Length: 67108865\r\n", "HTTP/1.1 413"},
      {"length -1", "POST /pair HTTP/1.1\r\nHost: localhost\r\nContent-Length: -1\r\n", "HTTP/1.1 400"},
      {"huge length", "POST /pair HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99999999999999999999999\r\n",
       "HTTP/1.1 400"},
      {"negative chunk", "POST /ocr HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    Raw r(n.port);
    ASSERT_TRUE(r.connected());
    r.send(c.head + (c.head.ends_with("\r\n\r\n") || c.head.find("chunked") != std::string::npos ? "" : "\r\n"));
    // No body follows: the answer comes from the headers alone, and the
    // connection is closed after it.
    std::string got = r.receive(30s);
    EXPECT_TRUE(got.starts_with(c.status)) << c.what << ": " << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.what << ": " << got;
  }
  // A flood of header lines is refused.
  std::string many = "GET /health HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 500; ++i) many += "X-Pad-" + std::to_string(i) + ": " + std::string(200, 'p') + "\r\n";
  Raw flood(n.port);
  flood.send(many + "\r\n");
  EXPECT_TRUE(flood.receive(30s).starts_with("HTTP/1.1 431"));
  EXPECT_EQ(n.call("GET", "/health").body, "ok");
}

// A client that trickles its headers (slowloris) holds its connection only
// until the header deadline; the node answers others meanwhile.
TEST(HttpLimits, TricklingClientsAreCutAtTheHeaderDeadline) {
  Node n;
  n.start();
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<Raw>(n.port));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("GET /health HTTP/1.1\r\nHost: localhost\r\n");
  }
  const auto start = std::chrono::steady_clock::now();
  bool allCut = false;
  while (!allCut && std::chrono::steady_clock::now() - start < 90s) {
    // Each sends one more header line every two seconds, well inside any
    // single read's time-out.
    for (auto& s : slow) s->send("X-Slow: 1\r\n");
    EXPECT_EQ(n.call("GET", "/health").body, "ok");
    std::this_thread::sleep_for(2s);
    allCut = true;
    for (auto& s : slow) {
      if (!s->closedByPeer()) allCut = false;
    }
  }
  EXPECT_TRUE(allCut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15s);  // the deadline is tens of seconds, not a read time-out
}

TEST(HttpLimits, ARebindingHostIsRefusedOnTheRelay) {
  Node n;
  n.start();
  const std::string port = std::to_string(n.port);
  const std::string page = R"({"image_base64":""})";
  auto refused =
      n.call("POST", "/ocr", page, {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "requests to this node must address this computer by its own name\n");
  auto noOrigin = n.call("POST", "/detect", page, {{"Host", "evil.example:" + port}});
  EXPECT_EQ(noOrigin.status, 403);
  // Addressed to this computer, the relay answers in its own form.
  auto ours = n.call("POST", "/ocr", page);
  EXPECT_EQ(ours.status, 200);
  EXPECT_TRUE(corvel::json::parse(ours.body)) << ours.body;
}

// Sixteen large pages at once: each is read (its JSON and base64 decoded,
// its header looked at) or turned away as busy; none is left without an
// answer. (No default engine can be built here, so each answer is the
// relay's error form: "OCR engine not ready on this node" or busy.)
TEST(HttpLimits, SixteenParallelPagesAllGetAnAnswerOrBusy) {
  Node n;
  n.start();
  auto png = corvel::readFile(kPages / "p4_lone.png");
  ASSERT_TRUE(png);
  std::string big = *png;
  big.resize(6u << 20, '\0');  // the page's header, then padding: 8 MiB of base64
  const std::string body = R"({"image_base64":")" + corvel::base64StdEncode(big) + R"("})";

  std::atomic<int> read{0}, busy{0};
  std::vector<std::string> odd(16);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 16; ++i) {
      callers.emplace_back([&, i] {
        auto r = n.call("POST", "/detect", body);
        auto doc = corvel::json::parse(r.body);
        const std::string error = doc && doc->is_object() ? doc->value("error", "") : "";
        if (r.status == 200 && error.starts_with("OCR engine not ready on this node")) {
          ++read;
        } else if (r.status == 200 && error.starts_with("busy")) {
          ++busy;
        } else {
          odd[i] = std::to_string(r.status) + " " + r.body.substr(0, 200);
        }
      });
    }
  }
  EXPECT_EQ(read + busy, 16);
  EXPECT_GT(read.load(), 0);
  for (const auto& o : odd) EXPECT_EQ(o, "");
}

// Uploads that trickle in (100 bytes a second) are cut with 408 once they
// fall behind the minimum rate, and while they trickle they hold no page's
// place: the relay reads other pages meanwhile. (No default engine here:
// /detect takes a page's place and then answers "not ready", never busy.)
TEST(HttpLimits, TricklingUploadsAreCutAndHoldNoPlace) {
  Node n;
  n.start();
  const std::string port = std::to_string(n.port);
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Raw>(n.port));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("POST /ocr HTTP/1.1\r\nHost: localhost:" + port +
                      "\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n\r\n{\"image_base64\":\"");
  }
  auto png = corvel::readFile(kPages / "p4_lone.png");
  ASSERT_TRUE(png);
  const std::string page = R"({"image_base64":")" + corvel::base64StdEncode(*png) + R"("})";
  std::vector<std::string> got(slow.size());
  const auto start = std::chrono::steady_clock::now();
  int served = 0;
  auto allAnswered = [&] {
    for (const auto& g : got) {
      if (g.empty()) return false;
    }
    return true;
  };
  while (!allAnswered() && std::chrono::steady_clock::now() - start < 120s) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (!got[i].empty()) continue;
      slow[i]->send(std::string(100, 'A'));
      got[i] = slow[i]->receive(1ms);
    }
    auto r = n.call("POST", "/detect", page);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"width":0,"height":0,"regions":null,"error":"OCR engine not ready on this node"})"
                      "\n");
    ++served;
    std::this_thread::sleep_for(1s);  // the trickle's pace
  }
  for (const auto& g : got) {
    EXPECT_TRUE(g.starts_with("HTTP/1.1 408")) << g;
    EXPECT_NE(g.find("Connection: close\r\n"), std::string::npos) << g;
  }
  EXPECT_GT(served, 0);
  for (auto& s : slow) EXPECT_TRUE(s->closedByPeer());
}

// A connection to the node from `source` (an address of this namespace's
// loopback interface), or -1.
int connectFrom(const char* source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One caller on another computer holds at most its share of connections;
// programs on this computer holding hundreds of idle connections (more than
// the node serves at once) never keep /health from being answered.
TEST(HttpLimits, ConnectionsAreBoundedPerCallerAndHealthStaysAnswered) {
  // A second address, not a loopback one, for "another computer".
  ASSERT_EQ(std::system("ip addr add 192.0.2.7/32 dev lo"), 0);
  Node n;
  n.start();
  // The other computer: 64 requests whose bodies are still to come.
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    int fd = connectFrom("192.0.2.7", n.port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    // The node's "100 Continue" says it has the request's headers: from
    // then on the connection holds a request.
    const std::string head =
        "POST /pair HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[512];
    ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
    ASSERT_TRUE(std::string(buf, got > 0 ? static_cast<std::size_t>(got) : 0).starts_with("HTTP/1.1 100")) << i;
  }
  // Its next one is refused; this computer is still served.
  int fd = connectFrom("192.0.2.7", n.port);
  ASSERT_GE(fd, 0);
  const std::string get = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[512];
  ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
  const std::string refused(buf, got > 0 ? static_cast<std::size_t>(got) : 0);
  ::close(fd);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_EQ(n.call("GET", "/health").body, "ok");
  for (int fd : held) ::close(fd);

  // Programs on this computer: 600 idle connections, more than the node's
  // 512, with requests answered in between.
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<Raw>(n.port));
    ASSERT_TRUE(idle.back()->connected());
    if (i % 100 == 99) {
      auto health = n.call("GET", "/health");
      EXPECT_EQ(health.status, 200) << i;
      EXPECT_EQ(health.body, "ok") << i;
      auto status = n.call("GET", "/status");
      EXPECT_EQ(status.status, 200) << i;
    }
  }
  // The oldest were taken back to make room.
  EXPECT_TRUE(testsupport::eventually([&] { return idle.front()->closedByPeer(); }));
}

TEST(HttpLimits, SigtermStopsWithExitZeroAndALastLine) {
  // As a service, and with the tray (headless: no display here).
  for (bool service : {true, false}) {
    SCOPED_TRACE(service ? "service" : "tray");
    Node n;
    n.service = service;
    // A first run without --service opens the dashboard: a fake opener.
    testsupport::TempDir bin;
    testsupport::writeAll(bin.path() / "xdg-open", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    n.start({}, {{"PATH", bin.str() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}});
    n.waitConn("pairing");
    ASSERT_EQ(::kill(n.proc->pid(), SIGTERM), 0);
    auto status = n.proc->wait(30s);
    ASSERT_TRUE(status.has_value()) << n.proc->err();
    EXPECT_EQ(*status, 0);
    const std::string err = n.proc->err();
    EXPECT_NE(err.find("SIGTERM received: no new requests or work; waiting up to 5s for work in flight\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(err.ends_with(" Lumora Corvel stopped\n")) << err;
    auto logged = corvel::readFile(n.cfg.path() / "corvel.log");
    ASSERT_TRUE(logged);
    EXPECT_TRUE(logged->ends_with(" Lumora Corvel stopped\n")) << *logged;
  }
}

// A stop answers a page upload still arriving instead of closing on it:
// 503 with "the node is stopping", and the process still ends with 0.
TEST(HttpLimits, AStopAnswersAPageStillBeingSent) {
  Node n;
  n.start();
  n.waitConn("pairing");
  Raw upload(n.port);
  ASSERT_TRUE(upload.connected());
  ASSERT_TRUE(
      upload.send("POST /ocr HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                  "Content-Length: 1000000\r\n\r\n"));
  // The node has the request's headers: its body is being read (what
  // arrives within 5 s, the connection staying open).
  ASSERT_TRUE(upload.receive(5s).starts_with("HTTP/1.1 100")) << n.proc->err();
  ASSERT_TRUE(upload.send("{\"image_base64\":\"" + std::string(1000, 'A')));
  ASSERT_EQ(::kill(n.proc->pid(), SIGTERM), 0);
  const std::string got = upload.receive(10s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nthe node is stopping\n")) << got;
  auto status = n.proc->wait(30s);
  ASSERT_TRUE(status.has_value()) << n.proc->err();
  EXPECT_EQ(*status, 0);
}

TEST(HttpLimits, ASecondCopyOnABusyPortLogsNoCode) {
  Node first;
  first.start();
  auto shown = first.waitConn("pairing");
  ASSERT_TRUE(shown.contains("code")) << shown.dump();

  testsupport::TempDir cfg;
  testsupport::ChildProcess second(
      {e2e::kBinary, "--service", "--addr", first.addr(), "--config", cfg.str("node.config")},
      {{"HOME", first.home.str()}, {"XDG_DATA_HOME", std::nullopt}});
  ASSERT_EQ(second.wait(60s).value_or(-1), 1) << second.err();
  const std::string err = second.err();
  EXPECT_NE(err.find("listen: listen tcp " + first.addr() + ": bind: address already in use\n"), std::string::npos)
      << err;
  for (const char* absent : {"confirmation code", "PAIRING MODE", "listening on", "dashboard at", "agent:"}) {
    EXPECT_EQ(err.find(absent), std::string::npos) << absent << " in: " << err;
  }
}

}  // namespace

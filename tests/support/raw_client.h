// A raw TCP client of a server on this machine's loopback, for tests that
// speak HTTP byte by byte: the same on Linux and on Windows (Winsock).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

class RawClient {
 public:
  // Connects to 127.0.0.1:port; ok() says whether that worked.
  explicit RawClient(int port) {
#ifdef _WIN32
    static const bool started = [] {
      WSADATA data{};
      return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
#endif
    sock_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock_ == kNone) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      closeNow();
      return;
    }
    // Each send leaves at once, so that pieces sent apart arrive apart.
    int one = 1;
    ::setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  }
  ~RawClient() { closeNow(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return sock_ != kNone; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const int n = ::send(sock_, data.data(), static_cast<int>(data.size()), kNoSignal);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the server closes the connection (or fails it), or until
  // `timeout` passes without a byte; `ended` says which.
  std::string readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(20), bool* ended = nullptr) {
    std::string out;
    int n = 0;
    while ((n = readSome(out, timeout)) > 0) {
    }
    if (ended != nullptr) *ended = n != kTimedOut;
    return out;
  }

  // Reads until what has arrived holds `marker` `count` times, the server
  // closes, or `timeout` passes without a byte.
  std::string readUntil(std::string_view marker, int count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string out;
    for (;;) {
      int seen = 0;
      for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + marker.size())) ++seen;
      if (seen >= count || readSome(out, timeout) <= 0) return out;
    }
  }

  // Whether the server has closed the connection: a read that sees its end
  // (or a failure) within `timeout`; bytes read on the way are dropped.
  bool closedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string ignored;
    for (;;) {
      const int n = readSome(ignored, timeout);
      if (n == 0 || n == kFailed) return true;
      if (n == kTimedOut) return false;
    }
  }

 private:
#ifdef _WIN32
  using Handle = SOCKET;
  static constexpr Handle kNone = INVALID_SOCKET;
  static constexpr int kNoSignal = 0;
#else
  using Handle = int;
  static constexpr Handle kNone = -1;
  static constexpr int kNoSignal = MSG_NOSIGNAL;
#endif
  static constexpr int kTimedOut = -2;
  static constexpr int kFailed = -1;

  // Bytes appended to `out`; 0 at the end, kTimedOut, or kFailed.
  int readSome(std::string& out, std::chrono::milliseconds timeout) {
#ifdef _WIN32
    WSAPOLLFD p{};
    p.fd = sock_;
    p.events = POLLRDNORM;
    const int r = ::WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
#else
    pollfd p{sock_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
#endif
    if (r == 0) return kTimedOut;
    if (r < 0) return kFailed;
    char buf[8192];
    const int n = ::recv(sock_, buf, sizeof(buf), 0);
    if (n < 0) return kFailed;
    out.append(buf, static_cast<std::size_t>(n));
    return n;
  }

  void closeNow() {
    if (sock_ == kNone) return;
#ifdef _WIN32
    ::closesocket(sock_);
#else
    ::close(sock_);
#endif
    sock_ = kNone;
  }

  Handle sock_ = kNone;
};

}  // namespace testsupport

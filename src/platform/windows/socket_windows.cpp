// TCP sockets for the HTTP server (Windows, Winsock 2).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/socket.h"
#include "platform/sockets/socket_address.h"

namespace platform {

using sockets::addressOf;
using sockets::Candidate;
using sockets::resolveListen;

using Clock = std::chrono::steady_clock;

namespace {

void startWinsockOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SOCKET handleOf(Socket s) { return static_cast<SOCKET>(s); }

// How long accept() waits on the connection event before it looks again.
constexpr DWORD kAcceptRecheckMs = 100;

// The Linux texts of the errors a listen meets, so that the messages read
// the same on every system.
std::string errorText(int err) {
  switch (err) {
    case WSAEADDRINUSE: return "address already in use";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    case WSAEACCES: return "permission denied";
    case WSAEAFNOSUPPORT: return "address family not supported by protocol";
    case WSAEMFILE: return "too many open files";
    case WSAENOBUFS: return "no buffer space available";
    case WSAEINVAL: return "invalid argument";
    default: return fmt::format("winsock error {}", err);
  }
}

// WSAPoll on one socket for at most `timeout`; its revents, 0 on time-out,
// -1 on failure.
int pollOne(SOCKET s, short events, Clock::time_point limit) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left < 0) left = 0;
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    const int n = ::WSAPoll(&p, 1, static_cast<INT>(std::min<long long>(left, 1000LL * 60 * 60)));
    if (n < 0) return -1;
    if (n == 0) {
      if (Clock::now() < limit) continue;
      return 0;
    }
    return p.revents;
  }
}

}  // namespace

struct Listener::State {
  SOCKET sock = INVALID_SOCKET;
  int port = 0;
  WSAEVENT accepting = WSA_INVALID_EVENT;  // the socket has a connection to take
  HANDLE wake = nullptr;                   // wake() was called
  std::atomic<bool> woken{false};
};

Listener::Listener(std::unique_ptr<State> s) : s_(std::move(s)) {}

Listener::~Listener() {
  if (s_->sock != INVALID_SOCKET) ::closesocket(s_->sock);
  if (s_->accepting != WSA_INVALID_EVENT) ::WSACloseEvent(s_->accepting);
  if (s_->wake != nullptr) ::CloseHandle(s_->wake);
}

corvel::Result<std::unique_ptr<Listener>> Listener::open(std::string_view addr, const std::string& host, int port) {
  startWinsockOnce();
  auto candidates = resolveListen(addr, host, port);
  if (!candidates) return corvel::propagate(candidates);

  std::string failure;
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    const Candidate& c = (*candidates)[i];
    const bool last = i + 1 == candidates->size();
    SOCKET s = ::WSASocketW(c.sa.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      failure = fmt::format("listen tcp {}: socket: {}", addr, errorText(::WSAGetLastError()));
      if (!last) continue;  // no IPv6 here: fall back to IPv4
      return corvel::fail(failure);
    }
    // No SO_REUSEADDR: on Windows it would let another socket take the port
    // over while this one listens.
    if (c.sa.ss_family == AF_INET6) {
      DWORD v6only = c.wildcardV6 ? 0 : 1;
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof(v6only));
    }
    if (::bind(s, reinterpret_cast<const sockaddr*>(&c.sa), c.len) != 0) {
      const int err = ::WSAGetLastError();
      ::closesocket(s);
      failure = fmt::format("listen tcp {}: bind: {}", addr, errorText(err));
      if (!last && (err == WSAEADDRNOTAVAIL || err == WSAEAFNOSUPPORT)) continue;
      if (err == WSAEADDRINUSE) return corvel::fail(corvel::Error::withCause(failure, errAddressInUse));
      return corvel::fail(failure);
    }
    if (::listen(s, SOMAXCONN) != 0) {
      const int err = ::WSAGetLastError();
      ::closesocket(s);
      return corvel::fail(fmt::format("listen tcp {}: listen: {}", addr, errorText(err)));
    }
    sockaddr_storage bound{};
    int len = sizeof(bound);
    std::string ip;
    int boundPort = 0;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0 || !addressOf(bound, ip, boundPort)) {
      const int err = ::WSAGetLastError();
      ::closesocket(s);
      return corvel::fail(fmt::format("listen tcp {}: getsockname: {}", addr, errorText(err)));
    }
    auto state = std::make_unique<State>();
    state->sock = s;
    state->port = boundPort;
    state->accepting = ::WSACreateEvent();
    state->wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::unique_ptr<Listener> l(new Listener(std::move(state)));  // owns the socket from here on
    // Accepting waits on the socket's event and the wake event together; the
    // socket becomes non-blocking with this.
    if (l->s_->accepting == WSA_INVALID_EVENT || l->s_->wake == nullptr ||
        ::WSAEventSelect(s, l->s_->accepting, FD_ACCEPT) != 0) {
      return corvel::fail(fmt::format("listen tcp {}: listen: {}", addr, errorText(::WSAGetLastError())));
    }
    return l;
  }
  return corvel::fail(failure);
}

int Listener::port() const { return s_->port; }

Socket Listener::accept(bool& failed) {
  failed = false;
  for (;;) {
    if (s_->woken.load()) return kNoSocket;
    SOCKET c = ::accept(s_->sock, nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      if (s_->woken.load()) {
        ::closesocket(c);
        return kNoSocket;
      }
      // Never handed to a program the node starts, whatever the listening
      // socket passed on to it.
      ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
      // An accepted socket inherits the event selection and the
      // non-blocking mode: it is served with plain blocking calls after a
      // bounded wait.
      ::WSAEventSelect(c, nullptr, 0);
      u_long blocking = 0;
      ::ioctlsocket(c, FIONBIO, &blocking);
      return static_cast<Socket>(c);
    }
    const int err = ::WSAGetLastError();
    if (s_->woken.load()) return kNoSocket;
    switch (err) {
      case WSAEWOULDBLOCK: {
        // The connection event can be lost: Wine, after the event was reset
        // for a connection already taken, at times never signals the next
        // one. So the wait is bounded and accept() (which sees a waiting
        // connection whatever the event did) is tried again after it.
        HANDLE both[2] = {s_->accepting, s_->wake};
        const DWORD r = ::WaitForMultipleObjects(2, both, FALSE, kAcceptRecheckMs);
        if (r == WAIT_OBJECT_0) {
          WSANETWORKEVENTS ne{};
          ::WSAEnumNetworkEvents(s_->sock, s_->accepting, &ne);  // resets the event
        } else if (r != WAIT_OBJECT_0 + 1 && r != WAIT_TIMEOUT) {
          failed = true;
          return kNoSocket;
        }
        continue;
      }
      case WSAEINTR:
      case WSAECONNRESET: continue;
      case WSAEMFILE:
      case WSAENOBUFS: std::this_thread::sleep_for(std::chrono::milliseconds(1)); continue;
      default: failed = true; return kNoSocket;
    }
  }
}

void Listener::wake() {
  s_->woken.store(true);
  ::SetEvent(s_->wake);
}

Wait waitReadable(Socket s, std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
  // Whether shutting the reading side down ends a waiting WSAPoll differs
  // between Windows versions (and Wine): with a cancel flag the wait looks
  // at it every 500 ms (more often costs every idle connection a system
  // call each time; under Wine a round trip to its server).
  const Clock::time_point end = Clock::now() + timeout;
  for (;;) {
    if (cancel != nullptr && cancel->load()) return Wait::failed;
    const Clock::time_point now = Clock::now();
    const Clock::time_point limit = cancel == nullptr ? end : std::min(end, now + std::chrono::milliseconds(500));
    const int r = pollOne(handleOf(s), POLLRDNORM, limit);
    if (r < 0) return Wait::failed;
    if (r > 0) return Wait::ready;  // data, or the peer's end (the read says which)
    if (limit >= end) return Wait::timeout;
  }
}

Wait waitWritable(Socket s, std::chrono::milliseconds timeout) {
  const int r = pollOne(handleOf(s), POLLWRNORM, Clock::now() + timeout);
  if (r < 0 || (r & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Wait::failed;
  if (r == 0) return Wait::timeout;
  return Wait::ready;
}

std::ptrdiff_t receive(Socket s, char* buf, std::size_t n) {
  for (;;) {
    const int got = ::recv(handleOf(s), buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
    if (got == SOCKET_ERROR) {
      const int err = ::WSAGetLastError();
      if (err == WSAEINTR) continue;
      if (err == WSAESHUTDOWN) return 0;  // the reading side was shut down
      return -1;
    }
    return got;
  }
}

std::ptrdiff_t send(Socket s, const char* data, std::size_t n) {
  // Takes only what fits now, so that a client that stopped reading holds
  // no send for longer than the caller's wait.
  u_long on = 1, off = 0;
  ::ioctlsocket(handleOf(s), FIONBIO, &on);
  const int sent = ::send(handleOf(s), data, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
  const int err = sent == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  ::ioctlsocket(handleOf(s), FIONBIO, &off);
  if (sent == SOCKET_ERROR) return err == WSAEWOULDBLOCK || err == WSAEINTR ? 0 : -1;
  return sent;
}

void sendNoWait(Socket s, std::string_view data) { (void)send(s, data.data(), data.size()); }

void setNoDelay(Socket s) {
  BOOL one = TRUE;
  ::setsockopt(handleOf(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

void shutdownRead(Socket s) { ::shutdown(handleOf(s), SD_RECEIVE); }

void shutdownWrite(Socket s) { ::shutdown(handleOf(s), SD_SEND); }

void shutdownBoth(Socket s) { ::shutdown(handleOf(s), SD_BOTH); }

void close(Socket s) {
  if (s != kNoSocket) ::closesocket(handleOf(s));
}

bool peerAddress(Socket s, std::string& ip, int& port) {
  sockaddr_storage sa{};
  int len = sizeof(sa);
  return ::getpeername(handleOf(s), reinterpret_cast<sockaddr*>(&sa), &len) == 0 && addressOf(sa, ip, port);
}

bool localAddress(Socket s, std::string& ip, int& port) {
  sockaddr_storage sa{};
  int len = sizeof(sa);
  return ::getsockname(handleOf(s), reinterpret_cast<sockaddr*>(&sa), &len) == 0 && addressOf(sa, ip, port);
}

bool peerIsLoopback(Socket s) {
  sockaddr_storage sa{};
  int len = sizeof(sa);
  if (::getpeername(handleOf(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  if (sa.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

bool peerClosed(Socket s) {
  const int r = pollOne(handleOf(s), POLLRDNORM, Clock::now());
  if (r < 0) return true;
  if ((r & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  if ((r & POLLRDNORM) == 0) return false;
  // Readable: either bytes (the client is still there) or its end.
  char c = 0;
  u_long on = 1, off = 0;
  ::ioctlsocket(handleOf(s), FIONBIO, &on);
  const int n = ::recv(handleOf(s), &c, 1, MSG_PEEK);
  const int err = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  ::ioctlsocket(handleOf(s), FIONBIO, &off);
  if (n == 0) return true;
  return n == SOCKET_ERROR && err != WSAEWOULDBLOCK;
}

}  // namespace platform

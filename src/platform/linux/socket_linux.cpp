/*
 * TCP listening and connection I/O on POSIX sockets, where a Socket is the descriptor number
 * itself. Listener::open tries each resolved candidate address in turn until one binds and
 * listens, and records the port actually bound. accept() loops until a connection arrives, wake()
 * is called, or an error persists; wake() sets a flag and shuts the socket down so a blocked
 * accept returns. The free functions wait with poll, send without blocking and without SIGPIPE,
 * and read back addresses.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "platform/sockets/socket_address.h"

namespace platform {

using sockets::addressOf;
using sockets::Candidate;
using sockets::resolveListen;

using Clock = std::chrono::steady_clock;

namespace {

// A peer that closed while an answer is written must not end the program;
// sends pass MSG_NOSIGNAL, and this covers any other write to a socket.
void ignoreBrokenPipeOnce() {
  static std::once_flag once;
  // call_once means repeated Listener::open calls set the handler only once.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// A Socket is the descriptor number, so this is only a conversion.
int fdOf(Socket s) { return static_cast<int>(s); }

// poll() on one socket until `limit`; its revents, 0 on time-out, -1 on
// failure.
int pollOne(int fd, short events, Clock::time_point limit) {
  for (;;) {
    // ceil rounds up, so 0.3 ms left becomes 1 ms instead of 0, which would return at once; the
    // one-hour cap keeps the value within poll's int.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000LL * 60 * 60)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    return p.revents;
  }
}

}  // namespace

struct Listener::State {
  int fd = -1;
  int port = 0;
  std::atomic<bool> woken{false};
};

Listener::Listener(std::unique_ptr<State> s) : s_(std::move(s)) {}

Listener::~Listener() {
  if (s_->fd >= 0) ::close(s_->fd);
}

corvel::Result<std::unique_ptr<Listener>> Listener::open(std::string_view addr, const std::string& host, int port) {
  ignoreBrokenPipeOnce();
  auto candidates = resolveListen(addr, host, port);
  if (!candidates) return corvel::propagate(candidates);

  std::string failure;
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    const Candidate& c = (*candidates)[i];
    const bool last = i + 1 == candidates->size();
    const int fd = ::socket(c.sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = fmt::format("listen tcp {}: socket: {}", addr, corvel::errnoText(errno));
      if (!last) continue;  // no IPv6 here: fall back to IPv4
      return corvel::fail(failure);
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (c.sa.ss_family == AF_INET6) {
      // A wildcard IPv6 candidate also accepts IPv4 connections (v6only 0); a specific IPv6
      // address accepts IPv6 only.
      int v6only = c.wildcardV6 ? 0 : 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&c.sa), c.len) != 0) {
      const int err = errno;
      ::close(fd);
      failure = fmt::format("listen tcp {}: bind: {}", addr, corvel::errnoText(err));
      // An unavailable address or unsupported family moves on to the next candidate, and the last
      // candidate's error is returned. EADDRINUSE carries errAddressInUse as its cause so that it
      // can be told apart from other failures.
      if (!last && (err == EADDRNOTAVAIL || err == EAFNOSUPPORT)) continue;
      if (err == EADDRINUSE) return corvel::fail(corvel::Error::withCause(failure, errAddressInUse));
      return corvel::fail(failure);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      const int err = errno;
      ::close(fd);
      return corvel::fail(fmt::format("listen tcp {}: listen: {}", addr, corvel::errnoText(err)));
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    std::string ip;
    int boundPort = 0;
    // Reading back the bound address gives the real port when port 0 let the system choose, for
    // example 0 turning into 43817.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0 || !addressOf(bound, ip, boundPort)) {
      const int err = errno;
      ::close(fd);
      return corvel::fail(fmt::format("listen tcp {}: getsockname: {}", addr, corvel::errnoText(err)));
    }
    auto state = std::make_unique<State>();
    state->fd = fd;
    state->port = boundPort;
    return std::unique_ptr<Listener>(new Listener(std::move(state)));
  }
  // Every path through the last candidate returns, so this is reached only with an empty candidate
  // list.
  return corvel::fail(failure);
}

int Listener::port() const { return s_->port; }

Socket Listener::accept(bool& failed) {
  failed = false;
  for (;;) {
    // woken is checked before and after each accept, so a connection that arrives around wake() is
    // closed rather than handed out.
    if (s_->woken.load()) return kNoSocket;
    const int fd = ::accept4(s_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (s_->woken.load()) {
        ::close(fd);
        return kNoSocket;
      }
      return fd;
    }
    const int err = errno;
    if (s_->woken.load()) return kNoSocket;
    switch (err) {
      // These concern one aborted connection or an interrupted call, not the listener, so
      // accepting goes on.
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory for a moment: connections that end
        // give them back.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      // Any other error ends accepting with failed set; a shutdown caused by wake() is caught by
      // the woken check above first.
      default:
        failed = true;
        return kNoSocket;
    }
  }
}

void Listener::wake() {
  s_->woken.store(true);
  // No longer listening, and a waiting accept() returns; the descriptor stays
  // open until the object goes, so that nothing reuses its number meanwhile.
  ::shutdown(s_->fd, SHUT_RDWR);
}

// The flag parameter is not used here.
Wait waitReadable(Socket s, std::chrono::milliseconds timeout, const std::atomic<bool>*) {
  // Taking a connection back shuts its reading side down, which ends this
  // wait by itself.
  const int r = pollOne(fdOf(s), POLLIN, Clock::now() + timeout);
  if (r < 0) return Wait::failed;
  if (r == 0) return Wait::timeout;
  // Hang-up and error events also count as ready, so the following receive reports the end or the
  // failure.
  return Wait::ready;
}

Wait waitWritable(Socket s, std::chrono::milliseconds timeout) {
  const int r = pollOne(fdOf(s), POLLOUT, Clock::now() + timeout);
  // An error, hang-up or invalid descriptor counts as failure even when POLLOUT is set as well.
  if (r < 0 || (r & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Wait::failed;
  if (r == 0) return Wait::timeout;
  return Wait::ready;
}

std::ptrdiff_t receive(Socket s, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::recv(fdOf(s), buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? -1 : got;
  }
}

std::ptrdiff_t send(Socket s, const char* data, std::size_t n) {
  for (;;) {
    const ssize_t sent = ::send(fdOf(s), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    // MSG_DONTWAIT turns a full send buffer into 0 instead of blocking; MSG_NOSIGNAL turns a
    // closed peer into -1 instead of SIGPIPE.
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return sent;
  }
}

// Best effort: a partial or failed send is ignored.
void sendNoWait(Socket s, std::string_view data) {
  (void)::send(fdOf(s), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void setNoDelay(Socket s) {
  int one = 1;
  ::setsockopt(fdOf(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void shutdownRead(Socket s) { ::shutdown(fdOf(s), SHUT_RD); }

void shutdownWrite(Socket s) { ::shutdown(fdOf(s), SHUT_WR); }

void shutdownBoth(Socket s) { ::shutdown(fdOf(s), SHUT_RDWR); }

void close(Socket s) {
  // kNoSocket is skipped, so closing an absent socket does nothing.
  if (s != kNoSocket) ::close(fdOf(s));
}

bool peerAddress(Socket s, std::string& ip, int& port) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  return ::getpeername(fdOf(s), reinterpret_cast<sockaddr*>(&sa), &len) == 0 && addressOf(sa, ip, port);
}

bool localAddress(Socket s, std::string& ip, int& port) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  return ::getsockname(fdOf(s), reinterpret_cast<sockaddr*>(&sa), &len) == 0 && addressOf(sa, ip, port);
}

bool peerIsLoopback(Socket s) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (::getpeername(fdOf(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  if (sa.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr;
    // An IPv4 peer on a dual-stack socket appears as ::ffff:a.b.c.d, and byte 12 is the first byte
    // of that IPv4 address.
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

bool peerClosed(Socket s) {
  // A zero time-out makes this a check without waiting; POLLRDHUP is reported once the peer has
  // shut down its writing side.
  pollfd p{fdOf(s), POLLRDHUP, 0};
  // Hang-up, error or an invalid descriptor also count as closed; a poll failure counts as not
  // closed.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace platform

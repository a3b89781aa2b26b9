#include "http/http_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/gotext.h"

namespace corvel::http::detail {

using Clock = std::chrono::steady_clock;

namespace {

int pollOne(int sock, short events, Clock::time_point limit) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{sock, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000LL * 60 * 60)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    return p.revents;
  }
}

void addressOf(const sockaddr_storage& sa, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &s->sin_addr, text, sizeof(text));
    port = ntohs(s->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &s->sin6_addr, text, sizeof(text));
    port = ntohs(s->sin6_port);
  }
  ip = text;
}

}  // namespace

bool ChunkFraming::feed(const char* data, std::size_t n) {
  for (std::size_t i = 0; i < n && !bad_; ++i) {
    const char c = data[i];
    switch (state_) {
      case State::sizeStart:
      case State::size: {
        const int v = hexValue(c);
        if (v >= 0) {
          if (++digits_ > 15) bad_ = true;
          size_ = size_ * 16 + static_cast<std::uint64_t>(v);
          state_ = State::size;
        } else if (state_ == State::size && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::extension;
        } else if (state_ == State::size && c == '\r') {
          state_ = State::sizeLF;
        } else {
          bad_ = true;  // a sign, an empty size, any other byte
        }
        break;
      }
      case State::extension:
        if (c == '\r')
          state_ = State::sizeLF;
        else if (c == '\n')
          bad_ = true;
        break;
      case State::sizeLF:
        if (c != '\n') {
          bad_ = true;
          break;
        }
        total_ += size_;
        if (total_ > cap_) {
          bad_ = over_ = true;
          break;
        }
        state_ = size_ == 0 ? State::trailer : State::data;
        lineEmpty_ = true;
        digits_ = 0;
        break;
      case State::data: {
        // Skip the rest of this chunk's data at once.
        const std::uint64_t take = std::min<std::uint64_t>(size_, n - i);
        size_ -= take;
        i += static_cast<std::size_t>(take) - 1;
        if (size_ == 0) state_ = State::dataCR;
        break;
      }
      case State::dataCR:
        if (c == '\r')
          state_ = State::dataLF;
        else
          bad_ = true;
        break;
      case State::dataLF:
        if (c == '\n')
          state_ = State::sizeStart;
        else
          bad_ = true;
        break;
      case State::trailer:
        if (c == '\r')
          state_ = State::trailerLF;
        else
          lineEmpty_ = false;
        break;
      case State::trailerLF:
        if (c != '\n') {
          bad_ = true;
        } else if (lineEmpty_) {
          state_ = State::done;
        } else {
          lineEmpty_ = true;
          state_ = State::trailer;
        }
        break;
      case State::done: break;  // bytes of the next request
    }
    if (state_ == State::done) break;
  }
  return !bad_;
}

ConnStream::ConnStream(int sock, ConnLimits limits, const std::atomic<bool>* evicted)
    : sock_(sock), limits_(limits), evicted_(evicted) {}

void ConnStream::beginRequest() {
  inHeaders_ = true;
  inBody_ = false;
  deadline_ = Clock::now() + limits_.headerDeadline;
  headerBytes_ = 0;
  headerLines_ = 0;
  checkChunks_ = false;
  verdict_ = Verdict::none;
}

void ConnStream::endHeaders(bool chunked, std::size_t chunkCap) {
  inHeaders_ = false;
  checkChunks_ = chunked;
  chunks_ = ChunkFraming(chunkCap);
  inBody_ = true;
  bodyStart_ = Clock::now();
  bodyBytes_ = 0;
}

Clock::time_point ConnStream::bodyLimit() const {
  Clock::time_point limit = bodyStart_ + limits_.bodyDeadline;
  if (limits_.bodyMinRate > 0) {
    // Each byte received buys 1/bodyMinRate of a second beyond the grace.
    const auto bought = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bodyBytes_) / static_cast<double>(limits_.bodyMinRate)));
    limit = std::min(limit, bodyStart_ + limits_.bodyGrace + bought);
  }
  return limit;
}

bool ConnStream::waitReadable(Clock::time_point limit) const {
  const int r = pollOne(sock_, POLLIN, limit);
  return r > 0;
}

bool ConnStream::is_readable() const {
  if (pos_ < len_) return true;
  return waitReadable(Clock::now() + limits_.readTimeout);
}

bool ConnStream::is_writable() const {
  const int r = pollOne(sock_, POLLOUT, Clock::now() + limits_.writeTimeout);
  return r > 0 && (r & (POLLERR | POLLHUP)) == 0;
}

std::ptrdiff_t ConnStream::fill() {
  Clock::time_point limit = Clock::now() + limits_.readTimeout;
  const Clock::time_point phaseLimit = inHeaders_ ? deadline_ : inBody_ ? bodyLimit() : Clock::time_point::max();
  if (phaseLimit < limit) limit = phaseLimit;
  if (!waitReadable(limit)) {
    if (limit == phaseLimit) verdict_ = inHeaders_ ? Verdict::headerTimeout : Verdict::bodyTimeout;
    return -1;
  }
  for (;;) {
    const ssize_t n = ::recv(sock_, buf_, sizeof(buf_), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 && evicted_ != nullptr && evicted_->load()) {
      verdict_ = Verdict::evicted;
      return -1;
    }
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    return n;
  }
}

std::ptrdiff_t ConnStream::read(char* ptr, std::size_t size) {
  if (verdict_ != Verdict::none) return -1;
  if (pos_ >= len_) {
    const ssize_t n = fill();
    if (n <= 0) return n;
  }
  std::size_t n = std::min(size, len_ - pos_);
  if (inHeaders_) {
    // Headers are read a byte at a time, so what is handed out here is
    // exactly the request line and the headers.
    for (std::size_t i = 0; i < n; ++i) {
      if (buf_[pos_ + i] == '\n') ++headerLines_;
    }
    headerBytes_ += n;
    if (headerBytes_ > limits_.maxHeaderBytes || headerLines_ > limits_.maxHeaderLines) {
      verdict_ = Verdict::headersTooLarge;
      return -1;
    }
  } else if (checkChunks_ && !chunks_.feed(buf_ + pos_, n)) {
    verdict_ = chunks_.overCap() ? Verdict::bodyTooLarge : Verdict::badChunk;
    return -1;
  }
  if (inBody_) bodyBytes_ += n;
  std::memcpy(ptr, buf_ + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

std::ptrdiff_t ConnStream::write(const char* ptr, std::size_t size) {
  if (!is_writable()) return -1;
  for (;;) {
    const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) addressOf(sa, ip, port);
}

void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) addressOf(sa, ip, port);
}

void evict(int sock) { ::shutdown(sock, SHUT_RD); }

std::string peerAddress(int sock) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  std::string ip;
  int port = 0;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&sa), &len) == 0) addressOf(sa, ip, port);
  return ip;
}

bool peerIsLoopback(int sock) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  if (sa.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

bool waitForRequest(int sock, std::chrono::milliseconds timeout, std::chrono::milliseconds slice,
                    const std::function<bool()>& stop) {
  const Clock::time_point end = Clock::now() + timeout;
  for (;;) {
    if (stop()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= end) return false;
    const int r = pollOne(sock, POLLIN, std::min(end, now + slice));
    if (r < 0) return false;
    if (r > 0) return (r & POLLIN) != 0;
  }
}

}  // namespace corvel::http::detail

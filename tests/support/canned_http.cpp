#include "canned_http.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <set>

namespace testsupport {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
void closeSocket(Socket s) { closesocket(s); }
void shutdownSocket(Socket s) { shutdown(s, SD_BOTH); }
int sendSome(Socket s, const char* p, std::size_t n) {
  return ::send(s, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)), 0);
}
void startSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
using Socket = int;
const Socket kNoSocket = -1;
void closeSocket(Socket s) { ::close(s); }
void shutdownSocket(Socket s) { ::shutdown(s, SHUT_RDWR); }
int sendSome(Socket s, const char* p, std::size_t n) { return static_cast<int>(::send(s, p, n, MSG_NOSIGNAL)); }
void startSockets() {}
#endif

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> CannedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

std::string cannedAnswer(int status, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

struct CannedServer::Impl {
  Socket listener = kNoSocket;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Route> routes;
  std::vector<CannedRequest> received;
  std::set<Socket> open;  // connections being served
  int holding = 0;
  bool released = false;
  std::vector<std::jthread> connections;
  std::jthread acceptor;

  class Reply final : public CannedReply {
   public:
    Reply(Impl& impl, Socket s) : impl_(impl), s_(s) {}
    bool send(std::string_view bytes) override {
      while (!bytes.empty()) {
        const int n = sendSome(s_, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    void hold() override {
      std::unique_lock lock(impl_.mu);
      ++impl_.holding;
      impl_.cv.notify_all();
      impl_.cv.wait_for(lock, std::chrono::seconds(30), [&] { return impl_.released || impl_.stopping.load(); });
    }

   private:
    Impl& impl_;
    Socket s_;
  };

  // Reads one request: the head (at most 64 KiB), then a body by
  // Content-Length (at most 16 MiB). Nothing when the client went away.
  std::optional<CannedRequest> readRequest(Socket s) {
    std::string data;
    std::size_t headEnd = std::string::npos;
    char buf[16384];
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > (64u << 10)) return std::nullopt;
      const int n = static_cast<int>(::recv(s, buf, sizeof(buf), 0));
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
    CannedRequest req;
    std::string_view head(data.data(), headEnd);
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    while (eol != std::string_view::npos) {
      const std::size_t start = eol + 2;
      eol = head.find("\r\n", start);
      const std::string_view h = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
      const auto colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(h.substr(0, colon)), trim(h.substr(colon + 1)));
    }
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
    if (length > (16u << 20)) return std::nullopt;
    req.body = data.substr(headEnd + 4);
    while (req.body.size() < length) {
      const int n = static_cast<int>(::recv(s, buf, sizeof(buf), 0));
      if (n <= 0) return std::nullopt;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    req.body.resize(length);
    return req;
  }

  void serve(Socket s) {
    if (auto req = readRequest(s)) {
      Route r;
      {
        std::lock_guard lock(mu);
        received.push_back(*req);
        auto it = routes.find(req->target.substr(0, req->target.find('?')));
        if (it != routes.end()) r = it->second;
      }
      Reply reply(*this, s);
      if (r) {
        r(*req, reply);
      } else {
        reply.send(cannedAnswer(404, "not found\n"));
      }
    }
    {
      std::lock_guard lock(mu);
      open.erase(s);
    }
    closeSocket(s);
  }

  void acceptLoop() {
    while (!stopping) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(listener, &readable);
      timeval tv{0, 50000};
      if (select(static_cast<int>(listener) + 1, &readable, nullptr, nullptr, &tv) <= 0) continue;
      const Socket s = ::accept(listener, nullptr, nullptr);
      if (s == kNoSocket) continue;
      std::lock_guard lock(mu);
      if (stopping) {
        closeSocket(s);
        break;
      }
      open.insert(s);
      connections.emplace_back([this, s] { serve(s); });
    }
  }
};

CannedServer::CannedServer(bool ipv6) : impl_(std::make_unique<Impl>()), ipv6_(ipv6) {
  startSockets();
  Impl& im = *impl_;
  im.listener = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (im.listener == kNoSocket) return;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ipv6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  auto* addr = reinterpret_cast<sockaddr*>(&ss);
  if (::bind(im.listener, addr, len) != 0 || ::listen(im.listener, 64) != 0 ||
      ::getsockname(im.listener, addr, &len) != 0) {
    closeSocket(im.listener);
    im.listener = kNoSocket;
    return;
  }
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  im.acceptor = std::jthread([&im] { im.acceptLoop(); });
}

CannedServer::~CannedServer() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    im.stopping = true;
    im.cv.notify_all();
    // Wakes connections still waiting for a request.
    for (Socket s : im.open) shutdownSocket(s);
  }
  if (im.acceptor.joinable()) im.acceptor.join();
  for (auto& t : im.connections) t.join();
  if (im.listener != kNoSocket) closeSocket(im.listener);
}

std::string CannedServer::url(std::string_view path) const {
  return std::string(ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

void CannedServer::route(const std::string& target, Route r) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[target] = std::move(r);
}

std::vector<CannedRequest> CannedServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

bool CannedServer::waitHolding(int n) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return impl_->holding >= n; });
}

void CannedServer::release() {
  std::lock_guard lock(impl_->mu);
  impl_->released = true;
  impl_->cv.notify_all();
}

}  // namespace testsupport

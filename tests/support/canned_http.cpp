/*
 * Serves one-request HTTP connections on loopback for tests. An acceptor thread takes each
 * connection, records it in the open set and starts a jthread running serve(). serve() reads one
 * request, records it, finds its route by target up to '?', and lets the route write bytes through
 * a Reply, or sends a 404. It then closes the socket. routes, received, open, holding and released
 * are shared under mu. hold(), waitHolding() and release() meet on cv. The destructor stops
 * everything in order and joins all threads.
 */
#include "canned_http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <set>

#include "platform/socket.h"

namespace testsupport {

namespace {

using platform::Socket;
using namespace std::chrono_literals;

bool equalFold(std::string_view a, std::string_view b) {
  // tolower gets unsigned char values, since a negative char passed to it is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

// Any status not listed gets the reason "Status".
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
    // Headers are searched in arrival order, so a repeated header gives its first value.
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

std::string cannedAnswer(int status, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  // Content-Length and Connection: close always follow the caller's headers. For example,
  // cannedAnswer(404, "not found\n") ends its head with "Content-Length: 10\r\nConnection:
  // close\r\n\r\n".
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

struct CannedServer::Impl {
  std::unique_ptr<platform::Listener> listener;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Route> routes;
  std::vector<CannedRequest> received;
  // Sockets are added by acceptLoop and removed by serve. The destructor shuts down any that are
  // still here.
  std::set<Socket> open;  // connections being served
  // holding counts entries into hold() and is never lowered. released never goes back to false.
  int holding = 0;
  bool released = false;
  std::vector<std::jthread> connections;
  std::jthread acceptor;

  class Reply final : public CannedReply {
   public:
    Reply(Impl& impl, Socket s) : impl_(impl), s_(s) {}
    bool send(std::string_view bytes) override {
      // A partial send drops the bytes already sent and loops. A return of 0 waits up to 10 s for
      // room, and a negative return or timeout fails.
      while (!bytes.empty()) {
        const auto n = platform::send(s_, bytes.data(), bytes.size());
        if (n < 0) return false;
        if (n == 0 && platform::waitWritable(s_, 10s) != platform::Wait::ready) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    void hold() override {
      std::unique_lock lock(impl_.mu);
      ++impl_.holding;
      // This wakes waitHolding, which waits on the same cv for holding to reach its count.
      impl_.cv.notify_all();
      impl_.cv.wait_for(lock, 30s, [&] { return impl_.released || impl_.stopping.load(); });
    }

   private:
    Impl& impl_;
    Socket s_;
  };

  // Some bytes of the request; false when the client went away, the server
  // stops, or nothing came for 20 s.
  bool receiveSome(Socket s, std::string& into) {
    if (platform::waitReadable(s, 20s, &stopping) != platform::Wait::ready) return false;
    char buf[16384];
    const auto n = platform::receive(s, buf, sizeof(buf));
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Reads one request: the head (at most 64 KiB), then a body by
  // Content-Length (at most 16 MiB). Nothing when the client went away.
  std::optional<CannedRequest> readRequest(Socket s) {
    std::string data;
    std::size_t headEnd = std::string::npos;
    // The 64 KiB check comes before each receive, so the head may pass it by at most one 16 KiB
    // read.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > (64u << 10) || !receiveSome(s, data)) return std::nullopt;
    }
    CannedRequest req;
    std::string_view head(data.data(), headEnd);
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    const auto sp1 = line.find(' ');
    // The target lies between the first and last spaces. A line with fewer than two spaces is
    // rejected.
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    while (eol != std::string_view::npos) {
      const std::size_t start = eol + 2;
      eol = head.find("\r\n", start);
      const std::string_view h = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
      const auto colon = h.find(':');
      // Header lines without a colon are skipped. Values are trimmed of spaces and tabs.
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(h.substr(0, colon)), trim(h.substr(colon + 1)));
    }
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
    if (length > (16u << 20)) return std::nullopt;
    req.body = data.substr(headEnd + 4);
    while (req.body.size() < length) {
      if (!receiveSome(s, req.body)) return std::nullopt;
    }
    // Bytes beyond Content-Length are dropped.
    req.body.resize(length);
    return req;
  }

  void serve(Socket s) {
    if (auto req = readRequest(s)) {
      Route r;
      {
        std::lock_guard lock(mu);
        received.push_back(*req);
        // The route is copied under the lock and called after it is released, so a route inside
        // hold() does not block other connections.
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
      // Every connection leaves open and is closed, even when no request could be read.
      open.erase(s);
    }
    platform::close(s);
  }

  void acceptLoop() {
    for (;;) {
      bool failed = false;
      const Socket s = listener->accept(failed);
      if (s == platform::kNoSocket) break;
      std::lock_guard lock(mu);
      // stopping is checked under the lock the destructor takes to set it. A socket accepted after
      // that is closed, not served, and connections stops growing before the destructor joins
      // them.
      if (stopping) {
        platform::close(s);
        break;
      }
      open.insert(s);
      connections.emplace_back([this, s] { serve(s); });
    }
  }
};

CannedServer::CannedServer(bool ipv6) : impl_(std::make_unique<Impl>()), ipv6_(ipv6) {
  // Port 0 lets the system pick a port. If listening fails, port_ stays 0 and no acceptor starts.
  auto listener = ipv6 ? platform::Listener::open("[::1]:0", "::1", 0)
                       : platform::Listener::open("127.0.0.1:0", "127.0.0.1", 0);
  if (!listener) return;
  impl_->listener = std::move(*listener);
  port_ = impl_->listener->port();
  impl_->acceptor = std::jthread([im = impl_.get()] { im->acceptLoop(); });
}

CannedServer::~CannedServer() {
  Impl& im = *impl_;
  {
    // Under the lock, holds wake through cv and stopping, and blocked reads wake through the
    // shutdown.
    std::lock_guard lock(im.mu);
    im.stopping = true;
    im.cv.notify_all();
    // Wakes connections still waiting for a request.
    for (Socket s : im.open) platform::shutdownBoth(s);
  }
  if (im.listener) im.listener->wake();
  // The acceptor is joined before connections, so the vector is no longer changed while it is
  // walked.
  if (im.acceptor.joinable()) im.acceptor.join();
  for (auto& t : im.connections) t.join();
}

std::string CannedServer::url(std::string_view path) const {
  return std::string(ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

void CannedServer::route(const std::string& target, Route r) {
  std::lock_guard lock(impl_->mu);
  // A second route for the same target replaces the first.
  impl_->routes[target] = std::move(r);
}

std::vector<CannedRequest> CannedServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

bool CannedServer::waitHolding(int n) {
  std::unique_lock lock(impl_->mu);
  // This returns false if fewer than n holds are reached within 20 s.
  return impl_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return impl_->holding >= n; });
}

void CannedServer::release() {
  std::lock_guard lock(impl_->mu);
  impl_->released = true;
  impl_->cv.notify_all();
}

}  // namespace testsupport

// A small HTTP server with canned answers on 127.0.0.1 (or ::1), over the
// platform layer's sockets, for the client's tests in both builds. Each
// connection carries one request and is closed after the answer. A route
// writes its answer's bytes itself, so a test can send exactly what it
// needs: a chunked body, half an answer, a redirect, nothing at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct CannedRequest {
  std::string method;
  std::string target;  // as on the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // by Content-Length

  // The first value of a header (any case), nothing when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// One connection's answer.
class CannedReply {
 public:
  virtual ~CannedReply() = default;
  // Writes the bytes as they are; false once the client has gone.
  virtual bool send(std::string_view bytes) = 0;
  // Waits until the server is released or stopped (at most 30 s).
  virtual void hold() = 0;
};

// "HTTP/1.1 <status> <reason>" with the headers, Content-Length and the body.
std::string cannedAnswer(int status, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

class CannedServer {
 public:
  using Route = std::function<void(const CannedRequest&, CannedReply&)>;

  // Listens on 127.0.0.1, or on [::1] when ipv6.
  explicit CannedServer(bool ipv6 = false);
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  // 0 when the server could not listen.
  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" ("http://[::1]:..." for IPv6).
  std::string url(std::string_view path) const;

  // Answers requests whose target (up to any "?") is `target`; others get a
  // 404. Set routes before requests arrive.
  void route(const std::string& target, Route r);

  // The requests received so far, in order.
  std::vector<CannedRequest> requests() const;
  // Waits (at most 20 s) until `n` routes are inside hold().
  bool waitHolding(int n = 1);
  // Lets every hold() return, now and later.
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool ipv6_ = false;
};

}  // namespace testsupport

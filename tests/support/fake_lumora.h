// An in-process fake Lumora server for tests: it listens on 127.0.0.1 on a
// port of its own, records every request, checks what the node sends
// against the node protocol, and answers from scripted queues. It also
// serves plain files and redirects, so downloads (models, runtimes, update
// manifests, Comic Vine pages) can be pointed at it.
//
//   testsupport::FakeLumora fake({.prefix = "/lumora"});
//   fake.enqueue("/api/node/heartbeat", FakeAnswer::json(R"({"nodes":[]})"));
//   ... node::sendHeartbeat(client, fake.baseUrl(), fake.token(), report) ...
//   EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
//
// Paths given to the fake (scripts, files, redirects, waits) are relative to
// its prefix: "/api/node/heartbeat" answers requests for
// "<prefix>/api/node/heartbeat". Everything is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/http_server.h"

namespace testsupport {

// Holds answers until released (the fake releases every latch when it
// closes, so a test that forgets one still ends).
class FakeLatch {
 public:
  void release();
  bool released() const;
  // How many requests this latch holds right now.
  int waiting() const;
  // Waits until at least `n` requests are held at once; false on time-out.
  bool waitWaiting(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Blocks the calling answer until released.
  void hold();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
  int waiting_ = 0;
};

// One scripted answer.
struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";  // empty: no Content-Type
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits before answering (cut short when the fake closes).
  std::chrono::milliseconds delay{0};
  // Holds the answer until the latch is released (after `delay`).
  std::shared_ptr<FakeLatch> hold;
  // Sends the body chunked, without Content-Length.
  bool omitContentLength = false;
  // When set: sends the body chunked, again and again, until the client stops
  // reading or the fake closes (a download that never ends), counting the
  // bytes sent here.
  std::shared_ptr<std::atomic<std::size_t>> endless;

  static FakeAnswer json(std::string body, int status = 200);
  static FakeAnswer text(int status, std::string body);
  static FakeAnswer noContent();
  static FakeAnswer redirect(int status, std::string location);
  static FakeAnswer bytes(std::string body, std::string contentType = "application/octet-stream");
};

// What the fake saw of one request.
struct FakeRequest {
  std::string method;
  std::string path;                                 // as requested (decoded), prefix included
  std::string apiPath;                              // without the prefix; what the fake's scripts use
  std::string target;                               // the raw request target, query included
  std::string query;                                // the raw query after "?", empty when none
  std::multimap<std::string, std::string> params;   // the decoded query
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string remoteAddr;
  std::chrono::steady_clock::time_point at;

  // The first value of a header (any case of `name`), "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The first value of a query parameter, "" when absent.
  std::string param(std::string_view name) const;
};

// What to do with a request whose X-Node-Token is not the expected one.
enum class FakeTokenPolicy {
  reject,         // answer 401 and record a violation (the default)
  rejectQuietly,  // answer 401, no violation (a test of token rejection)
  ignore,         // do not look at the token
};

struct FakeLumoraOptions {
  std::string prefix;  // e.g. "/lumora"; "" for none
  std::string token = "node-token-for-tests";
  FakeTokenPolicy tokenPolicy = FakeTokenPolicy::reject;
  // How long an unscripted claim (work or Comic Vine) is held before its 204.
  std::chrono::milliseconds claimHold{200};
};

class FakeLumora {
 public:
  using Responder = std::function<FakeAnswer(const FakeRequest&)>;
  // Adds violations for one request; used for paths the fake has no built-in
  // check for.
  using Validator = std::function<void(const FakeRequest&, std::vector<std::string>& violations)>;

  explicit FakeLumora(FakeLumoraOptions options = {});
  ~FakeLumora();  // releases every hold, stops, waits for the server thread
  FakeLumora(const FakeLumora&) = delete;
  FakeLumora& operator=(const FakeLumora&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string origin() const;
  // origin + prefix: what the node's server_url is set to.
  std::string baseUrl() const;
  // baseUrl + path.
  std::string url(std::string_view path) const;

  std::string token() const;
  void setToken(std::string token);
  void setTokenPolicy(FakeTokenPolicy policy);
  void setClaimHold(std::chrono::milliseconds hold);

  // Answers for `path`, used once each in order before anything else.
  void enqueue(std::string path, FakeAnswer answer);
  // The answer for `path` whenever its queue is empty (replaces a built-in
  // default).
  void setDefault(std::string path, FakeAnswer answer);
  // Computes the answer for `path` when its queue is empty; before files,
  // redirects and defaults.
  void respond(std::string path, Responder responder);
  // A plain file: any method gets 200 with these bytes.
  void serveFile(std::string path, std::string bytes, bool omitContentLength = false,
                 std::string contentType = "application/octet-stream");
  // A redirect: `status` with Location `location`.
  void redirect(std::string path, int status, std::string location);
  // An extra check for requests to `path`.
  void validate(std::string path, Validator v);
  // A file that never ends: any method gets 200 and `chunk` repeated for as
  // long as the client reads. bytesSent(path) says how much went out;
  // streamsCut(path), how many of its answers ended because the client
  // stopped taking them (a write failed): after that nothing more is counted
  // for that answer.
  void serveEndless(std::string path, std::string chunk = std::string(64 * 1024, 'e'));
  std::size_t bytesSent(std::string_view path) const;
  std::size_t streamsCut(std::string_view path) const;

  // Every request so far, in arrival order; or those for one path.
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(std::string_view path) const;
  std::size_t count(std::string_view path) const;
  // Waits until at least `n` requests for `path` have arrived (they are
  // recorded on arrival, before their answer); false on time-out.
  bool waitFor(std::string_view path, std::size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Protocol and token violations seen so far, one sentence each.
  std::vector<std::string> violations() const;
  // The same joined by line feeds, for test messages.
  std::string violationText() const;
  void clearViolations();

  // The answer a heartbeat gets when nothing is scripted: a minimal valid
  // heartbeatResponse.
  static std::string minimalHeartbeatAnswer();
  // A heartbeat answer that lists one CPU node serving "ocr" and "embed",
  // with catalog rows for the four OCR model files (no address, no digest:
  // the files are in the models folder already).
  static std::string ocrHeartbeatAnswer();

 private:
  void handle(const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res);
  FakeAnswer choose(const FakeRequest& r);
  void send(FakeAnswer a, corvel::http::ServerResponse& res);
  void addViolation(std::string v);
  bool waitClosing(std::chrono::milliseconds d);

  FakeLumoraOptions opts_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::map<std::string, std::deque<FakeAnswer>> queues_;
  std::map<std::string, FakeAnswer> defaults_;
  std::map<std::string, Responder> responders_;
  std::map<std::string, FakeAnswer> standing_;  // files and redirects
  std::map<std::string, std::vector<Validator>> validators_;
  std::vector<FakeRequest> requests_;
  std::vector<std::string> violations_;
  std::vector<std::shared_ptr<FakeLatch>> latches_;

  // Closing (guarded by mu_): wakes delays and holds so the server can stop.
  std::condition_variable closeCv_;
  bool closing_ = false;

  std::map<std::string, std::shared_ptr<std::atomic<std::size_t>>, std::less<>> endlessSent_;
  // Endless answers cut by the client, by their byte count.
  std::map<const std::atomic<std::size_t>*, std::size_t> endlessCut_;

  std::unique_ptr<corvel::http::Server> server_;
  int port_ = 0;
  std::jthread thread_;
};

// Protocol checks, also usable on their own: each returns the violations of
// one body (empty when it is well formed).
std::vector<std::string> checkHeartbeatReport(std::string_view body);
std::vector<std::string> checkResultBody(std::string_view body);
std::vector<std::string> checkCarrierResultBody(std::string_view body);
std::vector<std::string> checkKeyShareBody(std::string_view body);

}  // namespace testsupport

#include "node/protocol.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/log.h"
#include "common/sleep.h"
#include "platform/net_address.h"

namespace node {

using corvel::Error;
namespace http = corvel::http;

const Error errNodeUnrecognized = Error::sentinel("node not recognized by Lumora (401)");

namespace {

constexpr std::size_t kErrorBodyBytes = 512;

// An answer as the calls need it: the status, and the body (whole for the
// status the call decodes, else only its first 512 bytes).
struct answer {
  int status = 0;
  std::string body;
};

// Ends a request once the answer's head is in, without reading its body.
const Error kHeadSeen = Error::sentinel("answer not read");

http::Request nodeRequest(const serverClient& client, std::string method, std::string url, std::string_view token) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.emplace_back("X-Node-Token", std::string(token));
  req.sensitiveHeaders = {"X-Node-Token"};
  req.sameOriginOnly = true;
  req.timeout = client.timeout;
  req.cancel = client.cancel;
  req.maxBody = client.maxBody;
  return req;
}

void setJsonBody(http::Request& req, std::string body) {
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
}

// Sends `req` and reads the body whole when the status is `wanted`;
// otherwise only its first 512 bytes are kept and the rest is not waited for.
corvel::Result<answer> exchange(http::Request req, int wanted) {
  answer a;
  bool cutShort = false;
  req.onResponse = [&](int status, const http::Headers&) -> corvel::Status {
    a.status = status;
    return corvel::ok();
  };
  req.onBody = [&](std::string_view chunk) {
    if (a.status == wanted) {
      a.body.append(chunk);
      return true;
    }
    a.body.append(chunk.substr(0, kErrorBodyBytes - a.body.size()));
    if (a.body.size() < kErrorBodyBytes) return true;
    cutShort = true;
    return false;
  };
  auto res = http::send(std::move(req));
  if (!res && !cutShort) return corvel::propagate(res);
  return a;
}

Error statusError(const answer& a) {
  std::string_view head(a.body);
  head = head.substr(0, kErrorBodyBytes);
  return Error(fmt::format("status {}: {}", a.status, corvel::trimSpaceView(head)));
}

}  // namespace

std::string baseAddress(std::string_view serverURL) {
  while (!serverURL.empty() && serverURL.back() == '/') serverURL.remove_suffix(1);
  return std::string(serverURL);
}

pairedServer pairedServerOf(const agentConfig& cfg) { return pairedServer{baseAddress(cfg.ServerURL), cfg.Token}; }

corvel::Result<heartbeatResponse> sendHeartbeat(const serverClient& client, std::string_view base,
                                                std::string_view token, const heartbeatReport& report) {
  http::Request req = nodeRequest(client, "POST", std::string(base) + "/api/node/heartbeat", token);
  setJsonBody(req, encodeHeartbeatReport(report));
  auto a = exchange(std::move(req), 200);
  if (!a) return corvel::propagate(a);
  if (a->status == 401) return corvel::fail(errNodeUnrecognized);
  if (a->status != 200) return corvel::fail(statusError(*a));
  auto hr = decodeHeartbeatResponse(a->body);
  if (!hr) return corvel::fail(Error::wrap("decoding heartbeat", hr.error()));
  return hr;
}

corvel::Result<std::optional<claimResponse>> claimWork(const serverClient& client, std::string_view base,
                                                       std::string_view token, std::string_view nodeID) {
  std::string url = std::string(base) + "/api/node/claim?node_id=" + corvel::queryEscape(nodeID);
  auto a = exchange(nodeRequest(client, "GET", std::move(url), token), 200);
  if (!a) return corvel::propagate(a);
  if (a->status == 204) return std::optional<claimResponse>();
  if (a->status != 200) return corvel::fail(statusError(*a));
  auto unit = decodeClaimResponse(a->body);
  if (!unit) return corvel::propagate(unit);
  // A unit is answered by its work id: one without it cannot be answered.
  if (unit->WorkID.empty()) return corvel::fail("claim answer without a work id");
  return std::optional<claimResponse>(std::move(*unit));
}

bool resultRetryable(const resultAttempt& attempt) {
  if (!attempt) return !attempt.error().is(http::errCanceled);
  return (*attempt >= 500 && *attempt <= 599) || *attempt == 408 || *attempt == 429;
}

std::optional<std::chrono::milliseconds> resultRetryPause(const resultRetrySettings& settings, int retry,
                                                          std::chrono::milliseconds spent) {
  if (retry < 1) return std::nullopt;
  const std::chrono::milliseconds left = settings.budget - spent;
  if (left <= settings.lastAttemptRoom || left.count() <= 0) return std::nullopt;
  std::chrono::milliseconds pause = settings.firstPause;
  for (int i = 1; i < retry && pause < settings.budget; ++i) pause *= std::max(settings.growth, 1);
  return std::min(pause, left - settings.lastAttemptRoom);
}

namespace {

// One attempt of a result post: the answer's status, with the first 512
// bytes of its body for an error text when it is no 2xx.
resultAttempt postOnce(http::Request req, std::string& errorHead) {
  int status = 0;
  errorHead.clear();
  req.onResponse = [&](int st, const http::Headers&) -> corvel::Status {
    status = st;
    if (st >= 200 && st <= 299) return corvel::fail(kHeadSeen);  // taken: nothing more to read
    return corvel::ok();
  };
  req.onBody = [&](std::string_view chunk) {
    errorHead.append(chunk.substr(0, kErrorBodyBytes - errorHead.size()));
    return errorHead.size() < kErrorBodyBytes;
  };
  auto res = http::send(std::move(req));
  // Once a head came the status is the answer, whatever became of its body.
  if (status != 0) return status;
  return std::unexpected(res ? Error("no answer") : res.error());
}

bool taken(const resultAttempt& attempt) { return attempt && *attempt >= 200 && *attempt <= 299; }

std::string attemptText(const resultAttempt& attempt, const std::string& errorHead) {
  return attempt ? statusError(answer{*attempt, errorHead}).text() : attempt.error().text();
}

}  // namespace

resultAttempt postResultOnce(const serverClient& client, std::string_view base, std::string_view token,
                             std::string_view encodedBody, std::string* why) {
  http::Request req = nodeRequest(client, "POST", std::string(base) + "/api/node/result", token);
  setJsonBody(req, std::string(encodedBody));
  std::string errorHead;
  resultAttempt attempt = postOnce(std::move(req), errorHead);
  if (why != nullptr) *why = taken(attempt) ? std::string() : attemptText(attempt, errorHead);
  return attempt;
}

resultFate postResult(const serverClient& client, std::string_view base, std::string_view token, const resultBody& body,
                      std::stop_token stop, const resultRetrySettings& retry) {
  auto encoded = encodeResultBody(body);
  if (!encoded) {
    corvel::log::logf("agent: result post failed for {}: {}", corvel::goQuote(body.WorkID), encoded.error().text());
    return resultFate::refused;
  }
  // Cancelled by the caller's token or by `stop`, whichever comes first.
  http::CancelToken cancel;
  std::uint64_t callerWake = 0;
  if (client.cancel != nullptr) callerWake = client.cancel->add([&cancel] { cancel.cancel(); });
  std::stop_callback onStop(stop, [&cancel] { cancel.cancel(); });

  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const std::string url = std::string(base) + "/api/node/result";
  resultAttempt attempt = 0;
  std::string errorHead;
  int tries = 0;
  for (;;) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
    serverClient once = client;
    once.cancel = &cancel;
    // Each attempt has a time-out of its own, and none runs past the budget.
    const auto left = std::max(retry.budget - spent, std::chrono::milliseconds(1));
    const auto own = std::min(retry.attemptTimeout.count() > 0 ? retry.attemptTimeout : left, left);
    if (once.timeout.count() == 0 || once.timeout > own) once.timeout = own;
    http::Request req = nodeRequest(once, "POST", url, token);
    setJsonBody(req, *encoded);
    attempt = postOnce(std::move(req), errorHead);
    ++tries;
    if (!resultRetryable(attempt) || cancel.canceled()) break;
    const auto pause =
        resultRetryPause(retry, tries, std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start));
    if (!pause || !corvel::sleepFor(*pause, stop) || cancel.canceled()) break;
  }
  if (client.cancel != nullptr) client.cancel->remove(callerWake);

  if (taken(attempt)) return resultFate::taken;
  const std::string count = tries > 1 ? fmt::format(" ({} tries)", tries) : "";
  corvel::log::logf("agent: result post failed for {}: {}{}", corvel::goQuote(body.WorkID),
                    attemptText(attempt, errorHead), count);
  // A final status is the server's word; anything else leaves the result unsent.
  if (attempt && !resultRetryable(attempt)) return resultFate::refused;
  return resultFate::unsent;
}

corvel::Status sendUnread(http::Request req) {
  req.onResponse = [](int, const http::Headers&) -> corvel::Status { return corvel::fail(kHeadSeen); };
  auto res = http::send(std::move(req));
  if (!res && !res.error().is(kHeadSeen)) return corvel::propagate(res);
  return corvel::ok();
}

std::string pickLocalIP(const std::vector<std::string>& interfaceAddrs) {
  std::string other;
  for (const std::string& text : interfaceAddrs) {
    auto v4 = platform::parseIPv4(text);
    if (!v4) {
      auto v6 = platform::parseIPv6(text);
      if (v6) v4 = platform::mappedIPv4(*v6);
      if (!v4) continue;
    }
    if (platform::isLoopback(*v4)) continue;
    const auto& b = *v4;
    const bool isPrivate = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    if (isPrivate) return platform::formatIPv4(*v4);
    if (other.empty()) other = platform::formatIPv4(*v4);
  }
  return other;
}

std::string localIP() { return pickLocalIP(platform::interfaceAddresses()); }

}  // namespace node

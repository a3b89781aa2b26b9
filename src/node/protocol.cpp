#include "node/protocol.h"

#include <utility>

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/log.h"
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
  if (!res && !cutShort) return std::unexpected(res.error());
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

corvel::Result<heartbeatResponse> sendHeartbeat(const serverClient& client, std::string_view base,
                                                std::string_view token, const heartbeatReport& report) {
  http::Request req = nodeRequest(client, "POST", std::string(base) + "/api/node/heartbeat", token);
  setJsonBody(req, encodeHeartbeatReport(report));
  auto a = exchange(std::move(req), 200);
  if (!a) return std::unexpected(a.error());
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
  if (!a) return std::unexpected(a.error());
  if (a->status == 204) return std::optional<claimResponse>();
  if (a->status != 200) return corvel::fail(statusError(*a));
  auto unit = decodeClaimResponse(a->body);
  if (!unit) return std::unexpected(unit.error());
  return std::optional<claimResponse>(std::move(*unit));
}

void postResult(const serverClient& client, std::string_view base, std::string_view token, const resultBody& body) {
  auto encoded = encodeResultBody(body);
  if (!encoded) {
    corvel::log::logf("agent: result post failed for {}: {}", corvel::goQuote(body.WorkID), encoded.error().text());
    return;
  }
  http::Request req = nodeRequest(client, "POST", std::string(base) + "/api/node/result", token);
  setJsonBody(req, std::move(*encoded));
  if (auto sent = sendUnread(std::move(req)); !sent) {
    corvel::log::logf("agent: result post failed for {}: {}", corvel::goQuote(body.WorkID), sent.error().text());
  }
}

corvel::Status sendUnread(http::Request req) {
  req.onResponse = [](int, const http::Headers&) -> corvel::Status { return corvel::fail(kHeadSeen); };
  auto res = http::send(std::move(req));
  if (!res && !res.error().is(kHeadSeen)) return std::unexpected(res.error());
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

// The three calls of the paired Lumora server's node interface that the
// agent loop and the claim loops make: the heartbeat, the work claim and the
// result post. Each takes its client settings from its caller (time-out,
// cancellation), so the same calls serve the heartbeat client (15 s) and a
// claim loop's client (60 s).
//
// Every request carries the node token in X-Node-Token. Redirects are
// followed only within the configured server's origin (scheme, host, port):
// a hop to another origin fails the call as a transport error, so every
// answer read here (a 401 above all) comes from the paired server to a
// request that carried the token. The header is also marked sensitive, so it
// could never follow a request elsewhere. Only http and https are spoken.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/http_client.h"
#include "node/config.h"
#include "node/protocol_records.h"

namespace node {

// "node not recognized by Lumora (401)": the server rejected the node token.
// Compare with err.is(errNodeUnrecognized), which also sees it when wrapped.
extern const corvel::Error errNodeUnrecognized;

// What a call takes from its caller's client.
struct serverClient {
  // The whole request, redirects and body included; 0 = none.
  std::chrono::milliseconds timeout{15000};
  // Cancels a request in flight from another thread; may be null.
  const corvel::http::CancelToken* cancel = nullptr;
  // Cap on an answer body that is read (a claimed page image travels in
  // base64, so it is generous).
  std::size_t maxBody = std::size_t{64} << 20;
};

// The configured server address with every trailing "/" removed. A path
// prefix stays: "https://h/lumora//" -> "https://h/lumora".
std::string baseAddress(std::string_view serverURL);

// The paired server a run talks to, worked out once where the run starts:
// the base address of the configuration's server_url and the node token.
struct pairedServer {
  std::string base;
  std::string token;
  bool operator==(const pairedServer&) const = default;
};
pairedServer pairedServerOf(const agentConfig& cfg);

// POST base + "/api/node/heartbeat" with the report.
//   401                 -> errNodeUnrecognized
//   200                 -> the decoded answer, or "decoding heartbeat: <cause>"
//   any other status    -> "status <code>: <first 512 bytes of the body, trimmed>"
//   transport failure   -> the client's error (time-out, cancel, bad address)
corvel::Result<heartbeatResponse> sendHeartbeat(const serverClient& client, std::string_view base,
                                                std::string_view token, const heartbeatReport& report);

// GET base + "/api/node/claim?node_id=<escaped id>".
//   204 -> no unit (std::nullopt); 200 -> the unit, or the decoder's error as
//   it is, or "claim answer without a work id" for a unit without one (it
//   could never be answered); other statuses and transport failures as for
//   the heartbeat.
corvel::Result<std::optional<claimResponse>> claimWork(const serverClient& client, std::string_view base,
                                                       std::string_view token, std::string_view nodeID);

// How a result post that the server cannot have taken is tried again.
struct resultRetrySettings {
  // The pause before the first retry; each later pause is `growth` times
  // the one before, cut so that the next attempt still starts within the
  // budget.
  std::chrono::milliseconds firstPause{2000};
  int growth = 2;
  // No attempt runs past this long after the first attempt began: each
  // attempt's time-out is cut to what is left of it.
  std::chrono::milliseconds budget{60000};
  // One attempt's own time-out (also bounded by the client's), so that a
  // server that takes a post and never answers it is tried again.
  std::chrono::milliseconds attemptTimeout{20000};
  // No attempt starts with less than this left of the budget.
  std::chrono::milliseconds lastAttemptRoom{1000};
};

// What one attempt of a result post came to: the answer's status, or the
// error when no answer head came.
using resultAttempt = corvel::Result<int>;

// Whether the server cannot have taken a result that got this answer, so
// that it is posted again: no answer head (no connection, a connection
// dropped before the answer, a time-out), a 5xx status, 408 (request
// time-out) or 429 (too many requests). A 2xx (taken) or any other status
// (refused for good) is final; so is a post cancelled by its caller.
bool resultRetryable(const resultAttempt& attempt);

// The pause before retry number `retry` (1 for the first), or none when
// no more than lastAttemptRoom of the budget is left (`spent` is the time since
// the first attempt began). The pause is cut so that the retry starts with
// at least lastAttemptRoom left.
std::optional<std::chrono::milliseconds> resultRetryPause(const resultRetrySettings& settings, int retry,
                                                          std::chrono::milliseconds spent);

// What became of a result post.
enum class resultFate {
  taken,    // the server answered 2xx
  refused,  // a final answer other than 2xx, or a body that cannot be encoded
  unsent,   // the server cannot have taken it: the retries were used up, or
            // the post was stopped or cancelled
};

// POST base + "/api/node/result" with the body. The answer's body is not
// read for a 2xx, and only its first 512 bytes otherwise. A post that got
// no answer head, a 5xx, 408 or 429 is tried again after the pauses above
// until the budget is spent; each attempt's time-out is the client's, cut to
// attemptTimeout and to what is left of the budget. `stop` ends the pauses
// and the attempt in flight at once. A post that finally fails (body that
// cannot be encoded, a final status other than 2xx, the retries used up,
// stopped) is logged "agent: result post failed for <work_id>: <error>",
// with " (<n> tries)" after the error when it was tried more than once.
resultFate postResult(const serverClient& client, std::string_view base, std::string_view token, const resultBody& body,
                      std::stop_token stop = {}, const resultRetrySettings& retry = {});

// One attempt of a result post with an encoded body, nothing logged: the
// answer's status or the transport error. `why` (may be null) gets the
// failure's text: "status <code>: <first 512 bytes of the body, trimmed>"
// for a status other than 2xx, else the transport error.
resultAttempt postResultOnce(const serverClient& client, std::string_view base, std::string_view token,
                             std::string_view encodedBody, std::string* why = nullptr);

// Sends `req` and ends it as soon as the answer's head is in, without reading
// the answer; fails only when no answer came.
corvel::Status sendUnread(corvel::http::Request req);

// The machine's LAN address for the heartbeat's "ip": the first private IPv4
// address (10/8, 172.16/12, 192.168/16) of the network interfaces in the
// order the system lists them, else the first other IPv4 address, else "".
// Loopback and IPv6 addresses are skipped (IPv4-mapped ones count as IPv4).
// Never fails: "" when the interfaces cannot be listed.
std::string localIP();

// The choice localIP makes, over interface addresses in textual form
// ("192.168.1.5", "::1", "::ffff:10.0.0.2"); texts that are no IP address
// are skipped.
std::string pickLocalIP(const std::vector<std::string>& interfaceAddrs);

}  // namespace node

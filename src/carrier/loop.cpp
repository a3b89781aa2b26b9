/*
 * Relays Comic Vine fetches for the paired server. carrierLoop repeatedly claims a job with
 * carrierClaim, checks it, fetches it through the fetcher, and reports the outcome with
 * carrierResult, whose body carrierResultJson builds. The shared carrierState supplies the switch
 * and the key, records each fetch through begin and end, and holds a drop function that lets a
 * switch-off cancel a waiting claim. carrierRunner owns the thread: start stops any earlier loop
 * before it launches a new one. Any failure text bound for the server or the log has the key
 * replaced first.
 */
#include "carrier/loop.h"

#include <utility>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/json.h"
#include "common/log.h"
#include "common/sleep.h"
#include "carrier/url.h"
#include "node/protocol.h"

namespace node {
namespace {

namespace http = corvel::http;
using clock = std::chrono::steady_clock;

// The key must never leave in a text the server or the log sees.
std::string withoutKey(std::string text, const std::string& key) {
  // An empty key would match at every position without ever advancing, so the text is returned
  // untouched.
  if (key.empty()) return text;
  // Each occurrence is replaced, e.g. "...?api_key=K&x=1" becomes "...?api_key=[key]&x=1".
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "[key]");
  }
  return text;
}

}  // namespace

// Returns an empty optional for 204 (no job) and the decoded job for 200; a transport or decoding
// failure is propagated.
corvel::Result<std::optional<carrierWork>> carrierClaim(const http::CancelToken& cancel,
                                                        const carrierLoopSettings& settings, const std::string& base,
                                                        const std::string& token, const std::string& keyID) {
  http::Request req;
  req.url = base + "/api/node/fetch/claim";
  req.headers.emplace_back("X-Node-Token", token);
  if (!keyID.empty()) req.headers.emplace_back("X-Carrier-Key-Id", keyID);
  req.sensitiveHeaders = {"X-Node-Token", "X-Carrier-Key-Id"};
  req.sameOriginOnly = true;
  req.timeout = settings.claimTimeout;
  req.maxBody = settings.maxClaimBytes;
  // Switching off or stopping cancels this token, ending a claim that is still waiting on the
  // server.
  req.cancel = &cancel;
  auto res = http::send(std::move(req));
  if (!res) return corvel::propagate(res);
  if (res->status == 204) return std::optional<carrierWork>{};
  if (res->status != 200) return corvel::fail(fmt::format("status {}", res->status));
  auto doc = corvel::json::parseFirst(res->body);
  if (!doc) return corvel::propagate(doc);
  if (!doc->is_object()) return corvel::fail("decoding the Comic Vine job: not a JSON object");
  carrierWork w;
  // Every read runs while the list is built; the loop then returns the first failure in the order
  // work_id, url, label, as_sent.
  for (auto st :
       {corvel::json::readString(*doc, "work_id", w.workID), corvel::json::readString(*doc, "url", w.url),
        corvel::json::readString(*doc, "label", w.label), corvel::json::readBool(*doc, "as_sent", w.asSent)}) {
    if (!st) return corvel::propagate(st);
  }
  return std::optional<carrierWork>(std::move(w));
}

std::string carrierResultJson(const std::string& workID, int status, const std::string& body,
                              const std::optional<std::string>& error) {
  corvel::json::Writer w;
  w.beginObject();
  // A failure sends its text and no body; a success sends the raw body base64-encoded so that any
  // bytes survive JSON. Status and work_id are always sent.
  if (error) {
    w.field("error", *error);
  } else {
    w.field("body_base64", corvel::base64StdEncode(body));
  }
  w.field("status", status);
  w.field("work_id", workID);
  w.endObject();
  return std::move(w).finish().value_or("");
}

void carrierResult(const carrierLoopSettings& settings, const std::string& base, const std::string& token,
                   const std::string& workID, int status, const std::string& body,
                   const std::optional<std::string>& error) {
  http::Request req;
  req.method = "POST";
  req.url = base + "/api/node/fetch/result";
  req.headers = {{"X-Node-Token", token}, {"Content-Type", "application/json"}};
  req.sensitiveHeaders = {"X-Node-Token"};
  req.sameOriginOnly = true;
  req.body = carrierResultJson(workID, status, body, error);
  req.timeout = settings.claimTimeout;
  // A failed post is only logged; the job is not sent again.
  if (auto sent = sendUnread(std::move(req)); !sent) {
    corvel::log::logf("carrier: could not hand a reply back to Lumora: {}", sent.error().text());
  }
}

void carrierLoop(const std::string& base, const std::string& token, std::stop_token stop, const carrierLoopDeps& deps,
                 const carrierLoopSettings& settings) {
  carrierState& carrier = *deps.carrier;
  std::optional<clock::time_point> lastEnd;
  // Only the error text is scrubbed of the key; the body goes back unchanged.
  auto post = [&](const std::string& id, int status, const std::string& body, std::optional<std::string> error) {
    if (error) error = withoutKey(std::move(*error), carrier.getKey());
    carrierResult(settings, base, token, id, status, body, error);
  };

  while (!stop.stop_requested()) {
    // When off or paused, the loop sleeps for the idle time and looks again; sleepFor returning
    // false means the stop came.
    if (!carrier.isOn() || (deps.pause && deps.pause->servingPaused())) {
      if (!corvel::sleepFor(settings.idle, stop)) return;
      continue;
    }
    // A fresh token for each claim, so cancelling one never affects the next.
    auto cancel = std::make_shared<http::CancelToken>();
    // setOn(false) runs this stored function and so cancels the claim that is under way.
    carrier.setDrop([cancel] { cancel->cancel(); });
    // The claim is also given up when the run ends.
    std::stop_callback onStop(stop, [cancel] { cancel->cancel(); });
    // Switched off between the look above and storing the drop function.
    if (!carrier.isOn()) cancel->cancel();
    // The key id is sent in place of the key itself, and is empty when no key is held.
    auto claimed = carrierClaim(*cancel, settings, base, token, carrierKeyID(carrier.getKey()));
    carrier.setDrop(nullptr);
    cancel->cancel();

    // After a failed claim, a switch-off loops back at once to the idle wait; otherwise the loop
    // waits for the retry time.
    if (!claimed) {
      if (!carrier.isOn()) continue;
      if (!corvel::sleepFor(settings.retry, stop)) return;
      continue;
    }
    // No job (204): the loop claims again straight away.
    if (!claimed->has_value()) continue;
    const carrierWork& job = **claimed;
    // A job claimed just as the switch went off is answered with a refusal rather than dropped.
    if (!carrier.isOn()) {
      post(job.workID, 0, "", "this computer's owner switched Comic Vine updates off");
      continue;
    }
    if (!carrierAllowed(job.url)) {
      corvel::log::line("carrier: refused a request that was not for Comic Vine");
      post(job.workID, 0, "", "this Corvel only calls Comic Vine");
      continue;
    }
    // With a 1100 ms gap and 400 ms since the last fetch ended, the loop sleeps 701 ms; the extra
    // millisecond covers the truncation to milliseconds.
    if (lastEnd) {
      auto since = clock::now() - *lastEnd;
      if (since < settings.gap &&
          !corvel::sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(settings.gap - since) +
                                std::chrono::milliseconds(1),
                            stop)) {
        return;
      }
    }
    std::string label = job.label.empty() ? "Comic Vine" : job.label;
    std::string address = job.url;
    // A job marked as_sent goes out exactly as given; other jobs get the owner's key added unless
    // they already carry a non-empty api_key.
    if (!job.asSent) {
      auto withKey = carrierWithKey(job.url, carrier.getKey());
      if (!withKey) {
        post(job.workID, 0, "", withKey.error().text());
        continue;
      }
      address = std::move(*withKey);
    }
    carrier.begin(label);
    carrierFetchResult got = deps.fetcher->fetch(address);
    // Taken after the fetch, so the gap is measured from its end.
    lastEnd = clock::now();
    // Scrubbed before it reaches the state that the dashboard shows.
    if (got.error) got.error = withoutKey(std::move(*got.error), carrier.getKey());
    carrier.end(got.error);
    post(job.workID, got.status, got.body, got.error);
  }
}

carrierRunner::carrierRunner(carrierLoopDeps deps, carrierLoopSettings settings)
    : deps_(std::move(deps)), settings_(settings) {}

carrierRunner::~carrierRunner() { stop(); }

void carrierRunner::start(const std::string& base, const std::string& token) {
  // Stopping any earlier loop first keeps one relay thread at most.
  stop();
  // base and token are copied into the thread, so the caller's strings may go away.
  thread_ = std::jthread([this, base, token](std::stop_token st) {
    try {
      carrierLoop(base, token, st, deps_, settings_);
    } catch (const std::exception& e) {
      corvel::log::logf("carrier: the relay loop stopped: {}", e.what());
    }
  });
}

void carrierRunner::stop() {
  // A second call, or the destructor after stop, finds nothing joinable and does nothing.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace node

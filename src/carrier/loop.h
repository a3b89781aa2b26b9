// The Comic Vine relay loop: while the owner has switched the carrier on and
// serving is not paused, it claims Comic Vine fetch jobs from the paired
// server, fetches each from this computer with the owner's key, and hands
// the answer back. At least 1.1 s separate the end of one fetch and the
// start of the next.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/error.h"
#include "http/http_client.h"
#include "local/pause_switch.h"
#include "carrier/fetch.h"
#include "carrier/state.h"
#include "node/config.h"

namespace node {

struct carrierLoopSettings {
  std::chrono::milliseconds idle{5000};              // between looks while off or paused
  std::chrono::milliseconds retry{10000};            // after a failed claim while on
  std::chrono::milliseconds gap{1100};               // end of one fetch to start of the next
  std::chrono::milliseconds claimTimeout{60000};     // each claim and each result post
  std::size_t maxClaimBytes = std::size_t{1} << 20;  // a job's JSON
};

// One job, as the server hands it out.
struct carrierWork {
  std::string workID;
  std::string url;
  std::string label;
  bool asSent = false;
};

struct carrierLoopDeps {
  std::shared_ptr<carrierState> carrier;
  std::shared_ptr<const local::pauseSwitch> pause;  // null: never paused
  std::shared_ptr<const carrierFetcher> fetcher;
};

// GET base + "/api/node/fetch/claim" (X-Carrier-Key-Id when keyID is set).
// 204: no job; 200: the job (an answer over maxClaimBytes or not one JSON
// object fails); any other status: "status N".
corvel::Result<std::optional<carrierWork>> carrierClaim(const corvel::http::CancelToken& cancel,
                                                        const carrierLoopSettings& settings, const std::string& base,
                                                        const std::string& token, const std::string& keyID);

// The result object: body_base64 or error, status, work_id.
std::string carrierResultJson(const std::string& workID, int status, const std::string& body,
                              const std::optional<std::string>& error);

// POST base + "/api/node/fetch/result"; a failure is logged
// "carrier: could not hand a reply back to Lumora: %v" and the job dropped.
void carrierResult(const carrierLoopSettings& settings, const std::string& base, const std::string& token,
                   const std::string& workID, int status, const std::string& body,
                   const std::optional<std::string>& error);

// Runs until `stop`. A claim that waits when `stop` comes is given up.
void carrierLoop(const std::string& base, const std::string& token, std::stop_token stop, const carrierLoopDeps& deps,
                 const carrierLoopSettings& settings = {});

// The relay loop of one agent run: started when the run starts, stopped and
// joined when it ends (a fetch under way finishes first).
class carrierRunner {
 public:
  carrierRunner(carrierLoopDeps deps, carrierLoopSettings settings = {});
  ~carrierRunner();

  void start(const std::string& base, const std::string& token);
  void stop();

 private:
  carrierLoopDeps deps_;
  carrierLoopSettings settings_;
  std::jthread thread_;
};

}  // namespace node

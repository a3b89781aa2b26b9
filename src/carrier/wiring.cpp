/*
 * Connects the Comic Vine carrier's shared state and relay runner to start-up, to the agent's
 * heartbeat steps and to its run listeners. Each callback holds its own shared_ptr copies, so the
 * state and the runner live as long as any registered callback does.
 */
#include "carrier/wiring.h"

#include <mutex>
#include <utility>

namespace node {

void loadCarrier(carrierState& carrier, const agentConfig& cfg) {
  carrier.setOn(cfg.CarryComicVine);
  carrier.setKey(cfg.ComicVineKey);
}

void wireCarrier(agentDeps& deps, std::shared_ptr<carrierState> carrier, std::shared_ptr<carrierRunner> runner) {
  deps.sources.carrier = [carrier] { return currentCarrierReport(*carrier); };
  deps.steps[answerStep::comicVineKey] = [carrier](const heartbeatResponse& a, passContext& ctx) {
    adoptKey(*carrier, ctx.config, a.ComicVineKey);
  };
  deps.steps[answerStep::canShare] = [carrier](const heartbeatResponse& a, passContext&) {
    carrier->setCanShare(a.TakesComicVineKey);
  };
  deps.run.onStart("carrier", [config = deps.config, carrier, runner](const pairedServer& server) {
    // The switch stays off when no configuration is loaded, and it is read under the
    // configuration's own lock.
    bool on = false;
    {
      std::lock_guard lock(config->mu());
      if (const agentConfig* c = config->cfgLocked()) on = c->CarryComicVine;
    }
    carrier->setOn(on);
    carrier->setServer(server);
    runner->start(server.base, server.token);
  });
  deps.run.onEnd("carrier", [carrier, runner] {
    runner->stop();
    carrier->setServer(std::nullopt);
  });
}

}  // namespace node

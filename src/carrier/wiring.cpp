#include "carrier/wiring.h"

#include <mutex>
#include <string>
#include <utility>

#include "node/protocol.h"

namespace node {

void loadCarrier(carrierState& carrier, const agentConfig& cfg) {
  carrier.setOn(cfg.CarryComicVine);
  carrier.setKey(cfg.ComicVineKey);
}

void wireCarrier(agentDeps& deps, std::shared_ptr<carrierState> carrier, std::shared_ptr<carrierRunner> runner,
                 std::shared_ptr<localControl> lc) {
  deps.sources.carrier = [carrier] { return currentCarrierReport(*carrier); };
  deps.steps[answerStep::comicVineKey] = [carrier, lc](const heartbeatResponse& a, passContext& ctx) {
    adoptKey(*carrier, ctx.live, *lc, a.ComicVineKey);
  };
  deps.steps[answerStep::canShare] = [carrier](const heartbeatResponse& a, passContext&) {
    carrier->setCanShare(a.TakesComicVineKey);
  };
  deps.onStart = [prev = std::move(deps.onStart), carrier, runner](liveConfig& live, const std::string& path) {
    if (prev) prev(live, path);
    agentConfig cfg;
    {
      std::lock_guard lock(live.mu());
      if (const agentConfig* c = live.cfgLocked()) cfg = *c;
    }
    carrier->setOn(cfg.CarryComicVine);
    runner->start(baseAddress(cfg.ServerURL), cfg.Token);
  };
  deps.onEnd = [prev = std::move(deps.onEnd), runner] {
    runner->stop();
    if (prev) prev();
  };
}

}  // namespace node

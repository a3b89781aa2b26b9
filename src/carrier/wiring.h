// Where the Comic Vine carrier meets start-up and the agent loop.
#pragma once

#include <memory>

#include "node/agent.h"
#include "carrier/loop.h"
#include "carrier/state.h"
#include "node/config.h"

namespace node {

// Start-up: the switch and the key as the configuration file has them.
void loadCarrier(carrierState& carrier, const agentConfig& cfg);

// The agent loop's part: the heartbeat's carrier block, the key and the
// share flag from each good answer, and the relay loop started with each run
// (after the switch is set from the run's configuration) and stopped when
// the run ends. Chains onto onStart / onEnd already set.
void wireCarrier(agentDeps& deps, std::shared_ptr<carrierState> carrier, std::shared_ptr<carrierRunner> runner,
                 std::shared_ptr<localControl> lc);

}  // namespace node

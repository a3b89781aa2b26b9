// Where the Comic Vine carrier meets start-up and the agent loop.
#pragma once

#include <memory>

#include "carrier/loop.h"
#include "carrier/state.h"
#include "node/agent.h"
#include "node/config.h"

namespace node {

// Start-up: the switch and the key as the configuration file has them.
void loadCarrier(carrierState& carrier, const agentConfig& cfg);

// The agent loop's part: the heartbeat's carrier block, the key and the
// share flag from each good answer, and the run listener "carrier": when a
// run starts, the switch is set from the run's configuration, the run's
// paired server is held for sharing the key and the relay loop starts with
// it; when the run ends, the loop stops and the server is forgotten.
void wireCarrier(agentDeps& deps, std::shared_ptr<carrierState> carrier, std::shared_ptr<carrierRunner> runner);

}  // namespace node

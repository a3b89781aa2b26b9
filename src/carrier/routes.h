// The owner's Comic Vine endpoints: /carrier (the state; switch the relay,
// save or remove the key) and /carrier/share (send the saved key to the
// owner's account on the paired server). The route table answers callers
// that are not on this computer and wrong methods.
#pragma once

#include <chrono>
#include <memory>

#include "http/http_server.h"
#include "carrier/state.h"
#include "node/config.h"

namespace node {

// The largest /carrier body read; a larger one is "bad request".
inline constexpr std::size_t kCarrierBodyLimit = 4096;

corvel::http::Handler handleCarrier(std::shared_ptr<carrierState> carrier, std::shared_ptr<configStore> config);

struct carrierShareSettings {
  std::chrono::milliseconds timeout{20000};  // the whole request to the server
};

// Sends the key to the paired server of the run now on (carrierState::server;
// none: 409, not paired). The key is only ever sent over TLS or to a server
// on this computer: a server paired by a plain-http address elsewhere is
// refused with 409.
corvel::http::Handler handleCarrierShare(std::shared_ptr<carrierState> carrier, carrierShareSettings settings = {});

}  // namespace node

// Pairing from the command line: a pairing code, or a server address with a
// token.
#pragma once

#include <string>

#include "common/error.h"
#include "node/config.h"

namespace node {

// A pairing code is the URL-safe base64 (no padding) of a configuration
// object holding at least server_url and token; every key it holds is taken.
corvel::Result<agentConfig> decodePairCode(const std::string& code);

// Saves the pairing given on the command line as a new configuration file.
// Does nothing when neither a code nor a server is given.
corvel::Status applyPairing(configStore& store, const std::string& code, const std::string& server,
                            const std::string& token);

// A token fit to travel in a request header, and a server address the node
// may talk to (http or https with a host).
corvel::Status checkPairingValues(const std::string& serverURL, const std::string& token);

}  // namespace node

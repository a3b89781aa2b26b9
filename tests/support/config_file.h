// node.config as a test reads it back: a file that is missing or cannot be
// read counts as an empty configuration.
#pragma once

#include <string>

#include "node/config.h"

namespace testsupport {

inline node::agentConfig loadAgentConfig(const std::string& path) {
  return node::readAgentConfig(path).value_or(node::agentConfig{});
}

}  // namespace testsupport

// The runner interface of the claim loops, under the node namespace. The
// interface itself lives with the engine hosting that implements it
// (hosting/runner.h).
#pragma once

#include "hosting/runner.h"

namespace node {

using polygonPoint = hosting::polygonPoint;
using ocrRunner = hosting::ocrRunner;
using runnerFactory = hosting::runnerFactory;
using noEngineRunner = hosting::noEngineRunner;
using hosting::kNoEngineText;
using hosting::noEngineRunnerFor;

}  // namespace node

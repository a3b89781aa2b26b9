// The program's start-up: options, log, pairing, routes and serving.
#pragma once

namespace node {

// Runs the node; returns the process exit status (or ends the process).
int runMain(int argc, char** argv);

}  // namespace node

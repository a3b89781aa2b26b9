// The GPU runtime as the rest of the node sees it: the background installer
// fed by the heartbeat answers, and the restart onto a new runtime.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hosting/gpu_install.h"
#include "node/claim_loops.h"
#include "node/node_state.h"
#include "platform/restart.h"

namespace node {

// The arguments a restarted copy gets: this process's own without --pair,
// --server and --token (in every form, with their values). Those would make
// the new copy pair again and write node.config over with the pairing alone.
std::vector<std::string> restartArguments(const std::vector<std::string>& args);

// Starts a new copy of the program with restartArguments of this process's
// arguments, handing it the listening address through `listener`, and ends
// this one once the copy listens; returns only when that failed (logged
// "restart: <error>", the address taken back).
void restartNode(const platform::listenerHandover& listener);

// The installer of this process: progress into `status`, restarting with
// `restart` once the runtime is in place.
std::shared_ptr<hosting::gpuInstaller> newGpuInstaller(const std::filesystem::path& modelsDir,
                                                       hosting::commandRunner run, std::shared_ptr<nodeState> status,
                                                       std::function<void()> restart);

// claimDeps::maybeInstallGPU: installs when any node of the answer has
// device_kind "gpu" and may serve.
gpuInstallHook gpuInstallHookFor(std::shared_ptr<hosting::gpuInstaller> installer);

}  // namespace node

/*
 * Connects the hosting GPU installer to the node. The installer's progress goes into nodeState,
 * its settings come from the environment, and its restart action is whatever the caller passes,
 * typically restartNode. gpuInstallHookFor turns each heartbeat answer's node list into one
 * maybeInstallGPU call. restartNode relaunches this program with its own arguments, with the
 * pairing options removed.
 */
#include "node/gpu_runtime.h"

#include <algorithm>

#include "common/log.h"
#include "platform/platform.h"
#include "platform/restart.h"

namespace node {

std::vector<std::string> restartArguments(const std::vector<std::string>& args) {
  // The command line's switches (options without a separate value).
  return platform::restartArgs(args, {"pair", "server", "token"}, {"service", "open", "version"});
}

void restartNode(const platform::listenerHandover& listener) {
  auto args = platform::currentArgs();
  // When this process's own arguments cannot be read, no copy is started and this process keeps
  // running.
  if (!args) {
    corvel::log::logf("restart: {}", args.error().text());
    return;
  }
  platform::restartSelf(restartArguments(*args), listener);
}

std::shared_ptr<hosting::gpuInstaller> newGpuInstaller(const std::filesystem::path& modelsDir,
                                                       hosting::commandRunner run, std::shared_ptr<nodeState> status,
                                                       std::function<void()> restart) {
  hosting::gpuInstaller::deps d;
  d.modelsDir = modelsDir;
  d.run = std::move(run);
  // The lambda shares ownership of the status, so the status outlives every progress report the
  // installer makes.
  d.progress = [status](bool installing, int step, int total, const std::string& label) {
    status->setGPUInstall(installing, step, total, label);
  };
  d.restart = std::move(restart);
  // The install settings are read from the environment once, when the installer is built.
  d.settings = hosting::gpuInstallSettingsFromEnv([](const char* name) { return platform::getenv(name); });
  return std::make_shared<hosting::gpuInstaller>(std::move(d));
}

gpuInstallHook gpuInstallHookFor(std::shared_ptr<hosting::gpuInstaller> installer) {
  return [installer](const std::string& preferredVariant, const std::vector<nodeDirective>& nodes) {
    // An empty node list gives false, and maybeInstallGPU is still called for every answer.
    bool gpuMayServe = std::any_of(nodes.begin(), nodes.end(),
                                   [](const nodeDirective& n) { return n.DeviceKind == "gpu" && n.MayServe; });
    installer->maybeInstallGPU(preferredVariant, gpuMayServe);
  };
}

}  // namespace node

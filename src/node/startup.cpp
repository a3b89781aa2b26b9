#include "node/startup.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/http_server.h"
#include "common/log.h"
#include "hosting/default_engine.h"
#include "hosting/devices.h"
#include "hosting/factory.h"
#include "hosting/ort_lib.h"
#include "ocr/assets.h"
#include "common/json.h"
#include "local/dashboard.h"
#include "local/guards.h"
#include "local/pause_switch.h"
#include "local/relay.h"
#include "local/relay_origin.h"
#include "node/agent.h"
#include "node/catalog_sink.h"
#include "node/claim_loops.h"
#include "node/gpu_runtime.h"
#include "node/config.h"
#include "node/node_state.h"
#include "node/options.h"
#include "node/pairer.h"
#include "node/pairing.h"
#include "node/paths.h"
#include "node/schedule_guard.h"
#include "node/status_routes.h"
#include "node/task_guard.h"
#include "node/version.h"
#include "platform/platform.h"

namespace node {
namespace {

void writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// True when the configuration file is there; any failure to look it up
// counts as a first run.
bool configPresent(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

}  // namespace

int runMain(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto env = [](const char* name) { return platform::getenv(name); };
  ParsedOptions parsed = parseOptions(args, env, defaultModelsDir(), defaultConfigPath());
  if (parsed.exitCode >= 0) {
    writeAll(STDERR_FILENO, parsed.stderrText);
    return parsed.exitCode;
  }
  const Options& o = parsed.opts;

  if (o.version) {
    writeAll(STDOUT_FILENO, versionString() + "\n");
    return 0;
  }

  corvel::log::setupFileLogging(o.config);
  banner(o.ep);
  ocr::RemoveStaleDownloads(o.models, ocr::programLog());

  // The one owner of node.config: leftovers of interrupted saves go first,
  // a damaged file is set aside before anything new is written.
  removeStaleConfigTemps(o.config);
  auto config = std::make_shared<configStore>(o.config);
  if (auto st = applyPairing(*config, o.pair, o.server, o.token); !st) {
    corvel::log::logf("pairing: {}", st.error().text());
    platform::flushAndExit(1);
  }

  // Long-lived objects shared by the routes and the background loops.
  auto status = std::make_shared<nodeState>();
  auto lc = std::make_shared<localControl>();
  lc->cfgPath = o.config;
  lc->modelsDir = o.models;
  lc->config = config;
  status->setLocalControl(lc);

  // The runtime library: the one named on the command line, else an
  // installed GPU runtime; its folder goes in front of the search path.
  agentConfig cfg = *config->snapshot();
  hosting::commandRunner run = hosting::systemCommandRunner();
  std::string lib = o.lib.empty() ? hosting::processGPULib(o.models, cfg.PreferredVariant, run) : o.lib;
  hosting::addGPULibPath(lib);
  status->setVariant(hosting::variantFromLibPath(lib));

  // The default engine of the relay endpoints, built in the background.
  auto libs = std::make_shared<hosting::ortLibResolver>();
  auto engineSlot = std::make_shared<hosting::defaultEngine>();
  std::jthread engineBuild = hosting::startInitEngine(
      engineSlot, o.models, lib, o.ep,
      hosting::programDefaultEngineDeps(
          libs,
          [status](bool ready, std::string runtime, std::string err) {
            status->setEngine(ready, std::move(runtime), std::move(err));
          },
          [status](int done, int total, const std::string& name) { status->setModelDL(done, total, name); }));

  // The compute devices, detected once.
  auto devices = std::make_shared<const std::vector<models::AIMachineDevice>>(
      hosting::detectDevices(o.models, hosting::deviceProbe{run}));
  status->setDevices(devices);
  status->setFileTask(catalogFileTask());

  // One engine per device, loaded on first use and unloaded when idle.
  hosting::factoryDeps fd;
  fd.loader = hosting::ocrEngineLoader(
      libs, [status](int done, int total, const std::string& name) { status->setModelDL(done, total, name); });
  fd.disabledTasks = [config] { return config->snapshot()->DisabledTasks; };
  auto factory = hosting::newEngineFactory(o.models, lib, *devices, std::move(fd));
  ocr::SetAssetProgress([status](int done, int total, const std::string& name) { status->setModelDL(done, total, name); });
  ocr::SetAssetBytesProgress(
      [status](const std::string& name, std::int64_t done, std::int64_t total) { status->setModelDLBytes(name, done, total); });
  status->setProvider(statusSection::engines, [factory](const statusInputs&) -> std::optional<std::string> {
    corvel::json::Writer w;
    w.beginObject();
    for (const auto& [key, state] : factory->states()) w.field(key, state);
    w.endObject();
    return std::move(w).finish().value_or("");
  });
  status->setProvider(statusSection::capabilities, [factory](const statusInputs& in) -> std::optional<std::string> {
    corvel::json::Writer w;
    w.beginArray();
    std::vector<std::string> disabled = in.config != nullptr ? in.config->DisabledTasks : std::vector<std::string>{};
    for (const auto& t : hosting::withoutLocallyDisabled(factory->offeredTasks(), disabled)) w.string(t);
    w.endArray();
    return std::move(w).finish().value_or("");
  });
  status->setProvider(statusSection::models, modelsStatusProvider(o.models, [factory] {
                        hosting::residentSetFlags f = factory->residentSets();
                        return residentModelSets{f.ocr, f.outline, f.embed, f.embedText};
                      }));
  auto live = std::make_shared<liveConfig>();
  auto origin = std::make_shared<local::relayOrigin>();

  // The owner's serving hours and task lists, both on the live
  // configuration's lock.
  auto sched = std::make_shared<schedGuard>(live);
  auto tasks = std::make_shared<taskGuard>(live);
  status->setProvider(statusSection::schedules, scheduleStatusProvider(sched));
  status->setProvider(statusSection::tasks, taskStatusProvider(tasks));

  corvel::http::Router router;
  local::addRelayRoutes(router, local::defaultEngineSource(engineSlot), origin);
  registerStatusRoutes(router, status);
  registerScheduleRoutes(router, sched);
  registerTaskRoutes(router, tasks);

  auto pr = newPairer(config, [status](const std::string& conn, const std::string& code, const std::string& server,
                                         const std::string& reason) { status->setConn(conn, code, server, reason); });
  router.handle("/pair", [pr](const httplib::Request& req, httplib::Response& res) { pr->handlePair(req, res); });

  agentDeps deps;
  deps.status = status;
  deps.live = live;
  deps.store = config;
  deps.devices = devices;
  deps.catalog = std::make_shared<ocrCatalogSink>(o.models, [factory] { return factory->filesInUse(); });
  deps.sources.capabilities = [factory] { return factory->capabilities(); };
  deps.sources.resident = [factory] { return factory->resident(); };
  deps.sources.availableVariants = [run] { return hosting::gpuVariantsToTry(hosting::driverCUDAMajor(run)); };
  deps.sources.taskReport = taskReportSource(tasks);
  deps.sources.outbox = taskOutboxSource(tasks);
  deps.steps[answerStep::ackOutbox] = taskAckStep(tasks);
  deps.steps[answerStep::schedules] = scheduleApplyStep(sched);
  // One claim loop per node the server lists; units run on the node's device
  // engine.
  auto pause = std::make_shared<local::pauseSwitch>();
  claimDeps cd;
  cd.status = status;
  cd.tasks = tasks;
  cd.sched = sched;
  cd.pause = pause;
  cd.runnerFor = [factory](const std::string& kind, std::int64_t index) { return factory->runnerFor(kind, index); };
  cd.maybeInstallGPU = gpuInstallHookFor(newGpuInstaller(o.models, run, status));
  deps.steps[answerStep::gpuVariant] = gpuVariantStep(restartNode);
  auto loops = std::make_shared<claimLoops>(cd);
  deps.steps[answerStep::claimLoops] = claimLoopsStep(loops);
  deps.onStart = [sched, tasks](liveConfig&, const std::string&) {
    sched->bind();
    tasks->bind();
  };
  deps.onEnd = [sched, tasks] {
    sched->release();
    tasks->release();
  };
  // The supervisor pairs when needed and runs the agent loop for the life of
  // the process.
  std::jthread supervisor([pr, origin, &deps](std::stop_token stop) {
    supervise(
        *pr, *origin,
        [&deps](const std::string& path, const agentConfig& cfg, std::stop_token st) { runAgent(path, cfg, deps, st); },
        stop);
  });

  corvel::log::logf("dashboard at {}", local::dashboardURL(o.addr));
  corvel::log::logf("{} listening on {} (models={} ep={})", kProductName, o.addr, o.models,
                    o.ep.empty() ? "cpu" : o.ep);

  corvel::http::Server server(local::guardOrigin(router.handler(), origin));
  if (o.service) {
    auto st = server.listen(o.addr);
    corvel::log::logf("listen: {}", st ? std::string("server closed") : st.error().text());
    platform::flushAndExit(1);
  }

  std::jthread opener;
  if (o.open || !configPresent(o.config)) {
    opener = std::jthread([addr = o.addr] { local::openDashboard(addr); });
  }
  // Without a tray the main thread keeps the process alive while the server
  // runs in the background; a server that cannot listen ends the process.
  std::jthread serving([&server, addr = o.addr] {
    auto st = server.listen(addr);
    corvel::log::logf("listen: {}", st ? std::string("server closed") : st.error().text());
    platform::flushAndExit(1);
  });
  serving.join();
  return 0;
}

}  // namespace node

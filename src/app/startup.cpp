#include "app/startup.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "carrier/routes.h"
#include "carrier/wiring.h"
#include "common/files.h"
#include "common/gotext.h"
#include "common/json.h"
#include "common/log.h"
#include "common/sleep.h"
#include "hosting/devices.h"
#include "hosting/ort_lib.h"
#include "hosting/prefetch.h"
#include "local/dashboard.h"
#include "local/install_routes.h"
#include "local/local_routes.h"
#include "local/relay.h"
#include "node/catalog_sink.h"
#include "node/desktop_routes.h"
#include "node/gpu_runtime.h"
#include "node/node_tray.h"
#include "node/pairing.h"
#include "node/paths.h"
#include "node/status_routes.h"
#include "node/task_switch.h"
#include "node/version.h"
#include "modelfiles/assets.h"
#include "ocr/embed_image.h"
#include "ocr/embed_text.h"
#include "ocr/outline.h"
#include "platform/autostart.h"
#include "platform/platform.h"
#include "platform/restart.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "platform/thread_priority.h"

namespace node {
namespace {

// True when the configuration file is there; any failure to look it up
// counts as a first run.
bool configPresent(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(corvel::pathFromUtf8(path), ec);
  return !ec && std::filesystem::exists(st);
}

// Where this copy runs, as the platform tells.
local::installEnv thisInstallEnv() {
  return local::installEnv{
      .exePath = platform::executablePath(),
      .dataDir = userDataDir(),
      .version = kAgentVersion,
      .platform = platform::osName(),
      .autostartFile = platform::autostartFile(),
  };
}

}  // namespace

Node::Node(const Options& opts, std::shared_ptr<configStore> config, nodeSettings settings)
    : opts_(opts),
      config_(std::move(config)),
      settings_(std::move(settings)),
      server_([this](const corvel::http::ServerRequest& req,
                     corvel::http::ServerResponse& res) { routes_->serve(req, res); },
              [&] {
                corvel::http::ServerSettings s = settings_.server;
                s.stopText = std::string(local::kNodeStopping);
                s.bodyCap = [this](const corvel::http::ServerRequest& req) { return routes_->bodyCap()(req); };
                s.beforeBody = [this](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res,
                                      std::shared_ptr<void>& hold) { return routes_->beforeBody()(req, res, hold); };
                return s;
              }()) {
  // A second copy on a busy address stops here, before it has shown a
  // confirmation code or anything else of a running node. An address in use
  // is tried again for a while: the copy that started this one may still be
  // letting go, and a program that a killed copy started may hold its socket.
  auto port = server_.bind(opts_.addr);
  if (!port && port.error().is(platform::errAddressInUse) && settings_.bindRetry.count() > 0) {
    corvel::log::logf("listen: {} \xE2\x80\x94 trying again for up to {}", port.error().text(),
                      corvel::goDuration(settings_.bindRetry));
    const auto until = std::chrono::steady_clock::now() + settings_.bindRetry;
    while (!port && port.error().is(platform::errAddressInUse) && std::chrono::steady_clock::now() < until) {
      corvel::sleepFor(std::chrono::milliseconds(100), {});
      port = server_.bind(opts_.addr);
    }
  }
  if (!port) {
    bound_ = std::unexpected(port.error());
    return;
  }
  build();
}

Node::~Node() {
  server_.stop();
  supervisor_.request_stop();
}

void Node::onModelProgress(int done, int total, const std::string& name) { status_->setModelDL(done, total, name); }

void Node::build() {
  const Options& o = opts_;
  cleanUpLeftovers();
  chooseRuntime();
  buildEngines();
  buildGuards();
  buildPairing();
  wireAgent();
  wireClaims();
  wireCarrier();
  routes_ = std::make_shared<const local::routeTable>(routes(), origin_);

  corvel::log::logf("dashboard at {}", local::dashboardURL(o.addr));
  corvel::log::logf("{} listening on {} (models={} ep={})", kProductName, o.addr, o.models,
                    o.ep.empty() ? "cpu" : o.ep);
  startSupervisor();
}

void Node::cleanUpLeftovers() {
  // Leftovers of an earlier run that was killed: only once the address is
  // ours, so a second copy never touches a running node's files.
  corvel::removeInterruptedSaves(corvel::pathFromUtf8(opts_.config), "config");
  ocr::RemoveStaleDownloads(models_, ocr::programLog());
  status_->setConfig(config_);
  theme_ = desktopParts(opts_.config, *status_, deps_);
  corvel::removeInterruptedSaves(corvel::pathFromUtf8(theme_->path()), "theme");
}

void Node::chooseRuntime() {
  // The runtime library: the one named on the command line, else an
  // installed GPU runtime; its folder goes in front of the search path.
  run_ = hosting::systemCommandRunner();
  lib_ = opts_.lib.empty() ? hosting::processGPULib(models_, config_->snapshot()->PreferredVariant, run_) : opts_.lib;
  hosting::addGPULibPath(lib_);
  status_->setVariant(hosting::variantFromLibPath(lib_));
  // Model runs a CPU engine executes at once; claim loops and the relay take
  // as many pages at once, and one more being prepared beside them.
  runs_ =
      settings_.concurrentRuns.value_or(static_cast<int>(hosting::defaultConcurrentRuns(platform::usableProcessors())));
  textMapMemoryMB_ = settings_.textMapMemoryMB.value_or(ocr::kDefaultTextMapMemoryMB);
}

void Node::buildEngines() {
  // Every road that fetches model files (the engines' loads, the default
  // engine, the prefetch) reports into the node state's model download.
  auto downloads = std::make_shared<const ocr::downloadReports>(ocr::downloadReports{
      .steps = [this](int done, int total, const std::string& name) { onModelProgress(done, total, name); },
      .bytes = [status = status_](const std::string& name, std::int64_t done,
                                  std::int64_t total) { status->setModelDLBytes(name, done, total); },
  });
  // The default engine of the relay endpoints, built in the background and
  // again after a failure, at once when the bundle's files turn up through
  // another road (a device engine's load, the prefetch).
  engineBuild_ = std::make_shared<hosting::defaultEngineBuilder>(
      engineSlot_, models_, lib_, opts_.ep,
      hosting::programDefaultEngineDeps(
          libs_,
          [status = status_](bool ready, std::string runtime, std::string err) {
            status->setEngine(ready, std::move(runtime), std::move(err));
          },
          downloads, runs_, textMapMemoryMB_),
      settings_.defaultEngine);
  ocrFilesPresent_ = [build = std::weak_ptr<hosting::defaultEngineBuilder>(engineBuild_)] {
    if (auto b = build.lock()) b->filesPresent();
  };

  // The compute devices, detected once; one engine per device, loaded on
  // first use and unloaded when idle.
  devices_ = std::make_shared<const std::vector<models::AIMachineDevice>>(
      hosting::detectDevices(models_, hosting::deviceProbe{run_}));
  status_->setDevices(devices_);
  status_->setFileTask(catalogFileTask());
  hosting::factoryDeps fd;
  fd.loader = hosting::ocrEngineLoader(libs_, downloads);
  fd.loader.ensureAssets = [ensure = std::move(fd.loader.ensureAssets),
                            present = ocrFilesPresent_](const std::filesystem::path& modelsDir) {
    corvel::Status st = ensure(modelsDir);
    // A file without a download location is skipped, not fetched: only
    // files really there count.
    if (st && ocr::AssetsPresent(modelsDir)) present();
    return st;
  };
  fd.disabledTasks = [config = config_] { return config->snapshot()->DisabledTasks; };
  fd.present = hosting::taskAssetsPresent;
  // Claimed work runs below the owner's programs; the relay's engine keeps
  // the normal priority.
  hosting::factorySettings fs;
  fs.workPriority = settings_.workPriority;
  fs.concurrentRuns = runs_;
  fs.textMapMemoryMB = textMapMemoryMB_;
  fs.downloads = downloads;
  factory_ = hosting::newEngineFactory(models_, lib_, *devices_, std::move(fd), fs);
  status_->setProvider(statusSection::engines, [factory = factory_](const statusInputs&) -> std::optional<std::string> {
    corvel::json::Writer w;
    w.beginObject();
    for (const auto& [key, state] : factory->states()) w.field(key, state);
    w.endObject();
    return std::move(w).finish().value_or("");
  });
  status_->setProvider(statusSection::capabilities,
                       [factory = factory_](const statusInputs& in) -> std::optional<std::string> {
                         corvel::json::Writer w;
                         w.beginArray();
                         std::vector<std::string> disabled =
                             in.config != nullptr ? in.config->DisabledTasks : std::vector<std::string>{};
                         for (const auto& t : hosting::withoutLocallyDisabled(factory->offeredTasks(), disabled)) {
                           w.string(t);
                         }
                         w.endArray();
                         return std::move(w).finish().value_or("");
                       });
  status_->setProvider(statusSection::models,
                       modelsStatusProvider(models_, [factory = factory_] { return factory->residentTasks(); }));
  prefetch_ = newModelPrefetch(
      config_,
      [present = ocrFilesPresent_](const std::string& task) {
        if (task == "ocr") present();
      },
      downloads);
}

void Node::buildGuards() {
  // The owner's serving hours and task lists, both on the configuration
  // store's lock.
  sched_ = std::make_shared<schedGuard>(config_);
  tasks_ = std::make_shared<taskGuard>(config_);
  status_->setProvider(statusSection::schedules, scheduleStatusProvider(sched_));
  status_->setProvider(statusSection::tasks, taskStatusProvider(tasks_));
}

void Node::buildPairing() {
  // The relay takes as many pages at once as the default engine runs, and
  // one more being decoded beside them.
  local::relayGateSettings gate = settings_.relayGate;
  if (gate.pagesAtOnce == 0) {
    ocr::Config relayEngine;
    relayEngine.ExecutionProvider = opts_.ep;
    relayEngine.ConcurrentRuns = runs_;
    gate.pagesAtOnce = static_cast<std::size_t>(ocr::runsAtOnce(relayEngine)) + 1;
  }
  relayGate_ = std::make_shared<local::relayGate>(gate);
  pairTries_ = std::make_shared<local::pairLimiter>(settings_.pairTries);
  pairerHooks hooks;
  hooks.admitTry = [tries = pairTries_](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    return tries->admit(req, res);
  };
  pairer_ = std::make_shared<pairer>(
      config_,
      [status = status_](const std::string& conn, const std::string& code, const std::string& server,
                         const std::string& reason) { status->setConn(conn, code, server, reason); },
      pairerSettings{}, std::move(hooks));
}

void Node::wireAgent() {
  deps_.status = status_;
  deps_.config = config_;
  deps_.devices = devices_;
  deps_.catalog = std::make_shared<ocrCatalogSink>(models_, [factory = factory_] { return factory->filesInUse(); });
  deps_.sources.capabilities = [factory = factory_] { return factory->capabilities(); };
  deps_.sources.resident = [factory = factory_] { return factory->resident(); };
  deps_.sources.availableVariants = [run = run_] { return hosting::gpuVariantsToTry(hosting::driverCUDAMajor(run)); };
  deps_.sources.taskReport = taskReportSource(tasks_);
  deps_.sources.outbox = taskOutboxSource(tasks_);
  deps_.steps[answerStep::ackOutbox] = taskAckStep(tasks_);
  deps_.steps[answerStep::schedules] = scheduleApplyStep(sched_);
  deps_.steps[answerStep::prefetch] = prefetchStep(prefetch_, models_);
  deps_.steps[answerStep::gpuVariant] = gpuVariantStep([this] { restartAfterWork(); });
  // The owner switches the tasks of the nodes this answer lists once their
  // server lists are in.
  deps_.steps[answerStep::connState] = taskNodesStep(tasks_);
  deps_.run.onStart("guards", [sched = sched_, tasks = tasks_](const pairedServer&) {
    sched->bind();
    tasks->bind();
  });
  deps_.run.onEnd("guards", [sched = sched_, tasks = tasks_] {
    sched->release();
    tasks->release();
  });
}

void Node::wireClaims() {
  // One claim loop per node the server lists; units run on the node's device
  // engine.
  // Results the server did not take, kept beside node.config until it does.
  outbox_ = std::make_shared<resultOutbox>(
      opts_.config.empty() ? std::filesystem::path() : outboxFileBeside(corvel::pathFromUtf8(opts_.config)),
      outboxSettings{},
      [status = status_](std::int64_t count, std::int64_t bytes, std::chrono::steady_clock::time_point oldest) {
        status->setResultOutbox(count, bytes, oldest);
      });
  claimDeps cd;
  cd.status = status_;
  cd.outbox = outbox_;
  cd.tasks = tasks_;
  cd.sched = sched_;
  cd.pause = pause_;
  cd.runnerFor = [factory = factory_](const std::string& kind, std::int64_t index) {
    return factory->runnerFor(kind, index);
  };
  cd.settings.unitsInFlight = static_cast<std::size_t>(runs_) + 1;
  cd.maybeInstallGPU = gpuInstallHookFor(newGpuInstaller(models_, run_, status_, [this] { restartAfterWork(); }));
  loops_ = std::make_shared<claimLoops>(cd);
  deps_.steps[answerStep::claimLoops] = claimLoopsStep(loops_);
}

void Node::wireCarrier() {
  loadCarrier(*carrier_, *config_->snapshot());
  carrierRunner_ =
      std::make_shared<carrierRunner>(carrierLoopDeps{carrier_, pause_, std::make_shared<carrierFetcher>()});
  node::wireCarrier(deps_, carrier_, carrierRunner_);
}

std::vector<local::Route> Node::routes() {
  local::routeHandlers h;
  local::relayHandlers relay = local::relayRouteHandlers(local::defaultEngineSource(engineSlot_), {.gate = relayGate_});
  h.ocr = std::move(relay.ocr);
  h.detect = std::move(relay.detect);
  h.outline = std::move(relay.outline);
  statusRouteHandlers(h, status_);
  scheduleRouteHandlers(h, sched_);
  taskRouteHandlers(h, tasks_);
  h.taskDisable = taskDisableHandler({config_, opts_.models, prefetch_, {}});
  h.pair = [p = pairer_](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    p->handlePair(req, res);
  };
  h.carrier = handleCarrier(carrier_, config_);
  h.carrierShare = handleCarrierShare(carrier_);
  h.relayPlace = [gate = relayGate_](const corvel::http::ServerRequest& req) { return gate->place(req.remote_addr); };
  h.dashboard = local::dashboardHandler();
  desktopRouteHandlers(h, desktopWiring{status_, config_, origin_, theme_});
  local::installRouteHandlers(h, thisInstallEnv(), opts_.models, opts_.config);
  local::updateRouteHandlers(h, kAgentVersion);
  return local::localRoutes(h);
}

void Node::startSupervisor() {
  // The supervisor pairs when needed and runs the agent loop until the
  // process stops.
  supervisor_ = std::jthread([this](std::stop_token stop) {
    supervise(
        *pairer_, *origin_,
        // A run talks to the pairing it was started with.
        [this](const std::string&, const agentConfig& cfg, std::stop_token st) {
          runAgent(pairedServerOf(cfg), deps_, st, settings_.agent);
        },
        stop);
    std::lock_guard lock(doneMu_);
    ++ended_;
    doneCv_.notify_all();
  });
}

bool Node::stopWithin(std::chrono::steady_clock::time_point unitsDeadline,
                      std::optional<std::chrono::steady_clock::time_point> postsEnd,
                      std::chrono::steady_clock::time_point end) {
  // Relay pages waiting are answered at once, those running by the
  // deadline; bodies still being read are answered by the server.
  if (relayGate_) relayGate_->stop(unitsDeadline);
  server_.stop();
  supervisor_.request_stop();
  // The claimed units, answered by the deadline (or just after it, with the
  // stop's error).
  const std::vector<std::string> left = loops_ ? loops_->settle(unitsDeadline, postsEnd) : std::vector<std::string>{};
  // The results kept from earlier get what is left of the grace period.
  if (outbox_) outbox_->drain(postsEnd ? *postsEnd : unitsDeadline);
  // Every relay request answered: those cut at the deadline have their
  // answers written just after it (within the stop's own bound at the end
  // of the session).
  const bool relayAnswered =
      !relayGate_ || relayGate_->waitAnswered(postsEnd ? *postsEnd : unitsDeadline + settings_.stopAnswers);
  std::unique_lock lock(doneMu_);
  // The serving thread and the supervisor.
  return doneCv_.wait_until(lock, end, [&] { return ended_ >= 2; }) && left.empty() && relayAnswered;
}

void Node::restartAfterWork() {
  if (loops_) {
    const std::vector<std::string> left = loops_->settle(std::chrono::steady_clock::now() + settings_.stopGrace);
    if (!left.empty()) {
      corvel::log::logf("work still in flight after {}: restarting without it",
                        corvel::goDuration(settings_.stopGrace));
    }
  }
  // The new copy takes the kept results from the file.
  if (outbox_) outbox_->drain(std::chrono::steady_clock::now());
  // The new copy is handed the listening address and this copy takes it back
  // when that copy does not come to listen.
  restartNode(platform::listenerHandover{.release = [this] { server_.pause(); },
                                         .retake =
                                             [this] {
                                               if (auto st = server_.resume(); !st) {
                                                 corvel::log::logf("listen: {}", st.error().text());
                                                 platform::flushAndExit(1);
                                               }
                                             }});
  // Back here only when the new copy could not be started: this copy goes on.
  if (outbox_) outbox_->resume();
  if (loops_) loops_->resume();
}

int Node::run() {
  if (!opts_.service && (opts_.open || !configPresent(opts_.config))) {
    opener_ = std::jthread([addr = opts_.addr](std::stop_token stop) {
      local::openDashboard(addr, std::chrono::milliseconds(400), stop);
    });
  }
  // Connections wait in the listening queue until the supervisor has entered
  // pairing mode or found the pairing, so that the first answers already
  // tell which. Bounded: a supervisor that does not settle does not keep the
  // node from serving.
  if (!pairer_->waitSettled(settings_.settleWait)) {
    corvel::log::logf("pairing: not settled after {} \xE2\x80\x94 serving all the same",
                      corvel::goDuration(settings_.settleWait));
  }
  std::jthread serving([this] {
    auto st = server_.serve();
    if (!stopping_) {
      corvel::log::logf("listen: {}", st ? std::string("server closed") : st.error().text());
      platform::flushAndExit(1);
    }
    std::lock_guard lock(doneMu_);
    ++ended_;
    doneCv_.notify_all();
  });
  if (!opts_.service) tray_ = startNodeTray(settings_.tray(), opts_.addr, status_, pause_);
  const std::string sig = platform::waitForStopSignal();
  // Windows ends the process soon after the end of the session: the units
  // in flight are answered at once, while there is time to send it.
  const bool sessionEnd = platform::sessionEnding();
  const auto stopAt = std::chrono::steady_clock::now();
  stopping_ = true;
  if (sessionEnd) {
    corvel::log::logf("{} received: no new requests or work; answering work in flight at once", sig);
  } else {
    corvel::log::logf("{} received: no new requests or work; waiting up to {} for work in flight", sig,
                      corvel::goDuration(settings_.stopGrace));
  }
  tray_.reset();  // the icon goes at once
  // A dashboard not yet opened is not opened now.
  if (opener_.joinable()) {
    opener_.request_stop();
    opener_.join();
  }
  if (sessionEnd) {
    if (!stopWithin(stopAt, stopAt + settings_.sessionStop, stopAt + settings_.sessionStop)) {
      corvel::log::logf("work still in flight at the {}: stopping without it", sig);
    }
  } else if (!stopWithin(stopAt + settings_.stopGrace, std::nullopt, stopAt + settings_.stopGrace)) {
    corvel::log::logf("work still in flight after {}: stopping without it", corvel::goDuration(settings_.stopGrace));
  }
  corvel::log::logf("{} stopped", kProductName);
  // Threads still waiting on the network or a model run end with the process
  // (let go of here, so none counts as left behind).
  for (std::jthread* t : {&serving, &supervisor_, &opener_}) {
    if (t->joinable()) t->detach();
  }
  if (engineBuild_) engineBuild_->detach();
  platform::flushAndExit(0);
}

std::optional<std::chrono::milliseconds> heartbeatIntervalFrom(std::string_view value) {
  return corvel::millisecondsIn(value, std::chrono::seconds(1), std::chrono::seconds(30));
}

int runMain(const std::vector<std::string>& args) {
  // Before any thread exists, so every thread inherits it: only Node::run
  // takes SIGINT and SIGTERM.
  platform::blockStopSignals();
  platform::returnLargeBlocksAtOnce();
  // A few allocator heaps for the whole process rather than one per busy
  // thread: each reserves 64 MiB of address space, and a node that reads
  // pages for hours under a limit on it must not run out.
  platform::boundAllocatorArenas(kAllocatorArenas);
  // A copy started by a restart tells the old copy when it listens.
  platform::restartReport restarted = platform::restartReport::take();
  auto env = [](const char* name) { return platform::getenv(name); };
  ParsedOptions parsed = parseOptions(args, env, defaultModelsDir(), defaultConfigPath());
  if (parsed.exitCode >= 0) {
    platform::writeStderr(parsed.stderrText);
    return parsed.exitCode;
  }
  const Options& o = parsed.opts;

  if (o.version) {
    platform::writeStdout(versionString() + "\n");
    return 0;
  }

  corvel::log::setupFileLogging(o.config);
  banner(o.ep);

  // The one owner of node.config: a damaged file is set aside before
  // anything new is written.
  auto config = std::make_shared<configStore>(o.config);
  if (auto st = applyPairing(*config, o.pair, o.server, o.token); !st) {
    corvel::log::logf("pairing: {}", st.error().text());
    platform::flushAndExit(1);
  }

  nodeSettings settings;
  if (restarted.restarted()) settings.bindRetry = std::chrono::seconds(10);
  if (const std::string every = platform::getenv(kHeartbeatIntervalEnv); !every.empty()) {
    if (auto interval = heartbeatIntervalFrom(every)) {
      settings.agent.interval = *interval;
      corvel::log::logf("agent: heartbeat every {} ({})", corvel::goDuration(*interval), kHeartbeatIntervalEnv);
    } else {
      corvel::log::logf("agent: ignoring {}={}: not 1000 to 30000 milliseconds", kHeartbeatIntervalEnv,
                        corvel::goQuote(every));
    }
  }
  if (const std::string word = platform::getenv(kWorkPriorityEnv); !word.empty()) {
    if (auto p = platform::priorityFromWord(word)) {
      settings.workPriority = *p;
      corvel::log::logf("work: claimed work runs at {} priority ({})", word, kWorkPriorityEnv);
    } else {
      corvel::log::logf("work: ignoring {}={}: want low, idle or normal", kWorkPriorityEnv, corvel::goQuote(word));
    }
  }
  if (const std::string word = platform::getenv(kConcurrentRunsEnv); !word.empty()) {
    if (auto n = concurrentRunsFrom(word, 0)) {
      if (*n > 0) settings.concurrentRuns = *n;
      corvel::log::logf("work: {} model runs at once on the CPU ({})", word, kConcurrentRunsEnv);
    } else {
      corvel::log::logf("work: ignoring {}={}: want auto or a number from 1 to {}", kConcurrentRunsEnv,
                        corvel::goQuote(word), kMaxConcurrentRuns);
    }
  }
  if (const std::string word = platform::getenv(kTextMapMemoryEnv); !word.empty()) {
    if (auto mb = textMapMemoryFrom(word)) {
      settings.textMapMemoryMB = *mb;
      corvel::log::logf("work: text-line detector runs at once within {} MiB ({})", *mb, kTextMapMemoryEnv);
    } else {
      corvel::log::logf("work: ignoring {}={}: want a number of MiB from {} to {}", kTextMapMemoryEnv,
                        corvel::goQuote(word), kMinTextMapMemoryMB, kMaxTextMapMemoryMB);
    }
  }
  Node node(o, config, std::move(settings));
  if (!node.bound()) {
    corvel::log::logf("listen: {}", node.bound().error().text());
    if (node.bound().error().is(platform::errAddressInUse)) {
      corvel::log::logf(
          "listen: the address {} is in use by another program \xE2\x80\x94 perhaps another Corvel is running (its "
          "dashboard would be at {}); quit that one, or start this one on a free address with --addr, for example "
          "--addr :9001",
          corvel::goQuote(o.addr), local::dashboardURL(o.addr));
    }
    platform::flushAndExit(1);
  }
  restarted.listening();
  return node.run();
}

}  // namespace node

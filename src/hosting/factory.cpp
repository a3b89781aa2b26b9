#include "hosting/factory.h"

#include <fmt/format.h>

#include <algorithm>

#include <exception>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/gotext.h"
#include "common/log.h"
#include "common/sleep.h"
#include "ocr/engine.h"
#include "ocr/task_table.h"

namespace hosting {

namespace {

// A load's duration as the log shows it: rounded to the millisecond.
std::string loadTime(std::chrono::nanoseconds d) {
  constexpr std::int64_t kMs = 1'000'000;
  const std::int64_t n = d.count() < 0 ? 0 : d.count();
  return corvel::goDuration(std::chrono::milliseconds((n + kMs / 2) / kMs));
}

std::string faultText(std::string_view what) {
  try {
    throw;
  } catch (const std::exception& e) {
    return fmt::format("{} stopped by a fault: {}", what, e.what());
  } catch (...) {
    return fmt::format("{} stopped by a fault", what);
  }
}

}  // namespace

std::int64_t defaultConcurrentRuns(int processors) { return std::max(1, processors / 4); }

std::string_view stateWord(engineState s) {
  switch (s) {
    case engineState::cold: return "cold";
    case engineState::loading: return "loading";
    case engineState::ready: return "ready";
    case engineState::failed: return "failed";
  }
  return "cold";
}

corvel::Status ensureOcrAssets(const std::filesystem::path& modelsDir,
                               const std::shared_ptr<const ocr::downloadReports>& downloads) {
  ocr::downloadClient client;
  client.reports = downloads;
  return ocr::EnsureAssetsProgress(modelsDir, ocr::programLog(), downloads ? downloads->steps : nullptr, client);
}

engineLoader ocrEngineLoader(std::shared_ptr<ortLibResolver> libs,
                             std::shared_ptr<const ocr::downloadReports> downloads) {
  engineLoader l;
  l.ensureAssets = [downloads = std::move(downloads)](const std::filesystem::path& modelsDir) {
    return ensureOcrAssets(modelsDir, downloads);
  };
  if (libs) {
    l.resolveLib = [libs = std::move(libs)](const std::filesystem::path& modelsDir) {
      return libs->resolve(modelsDir);
    };
  }
  l.build = buildOcrEngine;
  return l;
}

std::vector<std::string> withoutLocallyDisabled(const std::vector<std::string>& tasks,
                                                const std::vector<std::string>& disabled) {
  if (disabled.empty()) return tasks;
  std::vector<std::string> out;
  for (const auto& t : tasks) {
    bool off = false;
    for (const auto& d : disabled) off = off || d == t;
    if (!off) out.push_back(t);
  }
  return out;
}

// ---- engineLease ------------------------------------------------------------

engineLease& engineLease::operator=(engineLease&& other) noexcept {
  if (this != &other) {
    release();
    de_ = std::move(other.de_);
    eng_ = std::move(other.eng_);
  }
  return *this;
}

void engineLease::release() {
  eng_.reset();
  if (auto de = std::move(de_)) de->release();
}

// ---- engineContext ----------------------------------------------------------

factorySettings::clock::time_point engineContext::now() const {
  return settings.now ? settings.now() : factorySettings::clock::now();
}

void engineContext::logLine(const std::string& line) const { logTo(log, line); }

// ---- deviceEngine -----------------------------------------------------------

deviceEngine::deviceEngine(std::string key, std::string ep, std::int64_t devID,
                           std::shared_ptr<const engineContext> ctx)
    : key_(std::move(key)), ep_(std::move(ep)), devID_(devID), ctx_(std::move(ctx)) {}

corvel::Result<engineLease> deviceEngine::acquire(const std::filesystem::path& modelsDir, const std::string& libPath) {
  const auto& s = ctx_->settings;
  const auto deadline = ctx_->now() + s.warmLimit;
  std::unique_lock lk(mu_);
  for (;;) {
    switch (state_) {
      case engineState::cold:
        state_ = engineState::loading;
        try {
          // The previous load has published its outcome (the state left
          // "loading"), so this join does not wait for mu_.
          if (loader_.joinable()) loader_.join();
          loader_ = std::jthread([this, modelsDir, libPath] { load(modelsDir, libPath); });
        } catch (...) {
          state_ = engineState::failed;
          err_ = faultText("engine load");
          errAt_ = ctx_->now();
          const std::string line = fmt::format("engine {} — init failed ({})", key_, err_);
          lk.unlock();
          ctx_->logLine(line);
          lk.lock();
        }
        continue;
      case engineState::ready:
        ++inFlight_;
        lastUsed_ = ctx_->now();
        return engineLease(shared_from_this(), eng_);
      case engineState::failed:
        if (ctx_->now() - errAt_ < s.failedHold) {
          return corvel::fail(
              corvel::Error::withCause(fmt::format("engine {} unavailable: {}", key_, err_), errValue_));
        }
        state_ = engineState::cold;
        continue;
      case engineState::loading: break;
    }
    if (ctx_->now() > deadline) {
      return corvel::fail(fmt::format("engine {} still warming after {}", key_, corvel::goDuration(s.warmLimit)));
    }
    settled_.wait_for(lk, s.pollEvery);
  }
}

void deviceEngine::release() {
  std::lock_guard lk(mu_);
  --inFlight_;
  lastUsed_ = ctx_->now();
}

engineState deviceEngine::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::int64_t deviceEngine::inFlight() const {
  std::lock_guard lk(mu_);
  return inFlight_;
}

std::string deviceEngine::lastError() const {
  std::lock_guard lk(mu_);
  return err_;
}

corvel::Result<std::unique_ptr<engineOps>> deviceEngine::buildEngine(const std::filesystem::path& modelsDir,
                                                                     const std::string& libPath) {
  const engineLoader& l = ctx_->loader;
  if (l.ensureAssets) {
    if (auto st = l.ensureAssets(modelsDir); !st) {
      return std::unexpected(corvel::Error::wrap("model bootstrap", st.error()));
    }
  }
  std::string lib = libPath;
  if (lib.empty()) {
    if (!l.resolveLib) {
      return std::unexpected(
          corvel::Error::wrap("onnxruntime runtime", corvel::Error("no way to find the CPU runtime library")));
    }
    auto resolved = l.resolveLib(modelsDir);
    if (!resolved) return std::unexpected(corvel::Error::wrap("onnxruntime runtime", resolved.error()));
    lib = std::move(*resolved);
  }
  if (!l.build) return corvel::fail("no engine builder");

  ocr::Config cfg;
  cfg.ModelsDir = corvel::utf8Path(modelsDir);
  cfg.SharedLibPath = lib;
  cfg.ExecutionProvider = ep_;
  cfg.GPUDeviceID = devID_;
  cfg.ConcurrentRuns = ctx_->settings.concurrentRuns;
  cfg.textMapMemoryMB = ctx_->settings.textMapMemoryMB;
  cfg.RunPriority = ctx_->settings.workPriority;
  cfg.downloads = ctx_->settings.downloads;
  auto built = l.build(cfg);
  if (!built && ep_ == "cuda") {
    ctx_->logLine(fmt::format("engine {} — GPU unavailable ({}); running on CPU", key_, built.error().text()));
    cfg.ExecutionProvider = "cpu";
    cfg.GPUDeviceID = 0;
    built = l.build(cfg);
  }
  if (built && !*built) return corvel::fail("the engine builder gave no engine");
  return built;
}

void deviceEngine::fail(const corvel::Error& e) {
  ctx_->logLine(fmt::format("engine {} — init failed ({})", key_, e.text()));
  {
    std::lock_guard lk(mu_);
    state_ = engineState::failed;
    err_ = e.text();
    errValue_ = e;
    errAt_ = ctx_->now();
  }
  settled_.notify_all();
}

void deviceEngine::load(const std::filesystem::path& modelsDir, const std::string& libPath) {
  try {
    const auto start = ctx_->now();
    corvel::Result<std::unique_ptr<engineOps>> built = corvel::fail("");
    try {
      built = buildEngine(modelsDir, libPath);
    } catch (...) {
      built = corvel::fail(faultText("engine load"));
    }
    if (!built) {
      fail(built.error());
      return;
    }
    std::chrono::nanoseconds took{};
    {
      std::lock_guard lk(mu_);
      eng_ = std::move(*built);
      state_ = engineState::ready;
      err_.clear();
      lastUsed_ = ctx_->now();
      took = lastUsed_ - start;
    }
    settled_.notify_all();
    ctx_->logLine(fmt::format("engine {} — warmed in {} (unloads after {} idle)", key_, loadTime(took),
                              corvel::goDuration(ctx_->settings.idleLimit)));
  } catch (...) {
    // Only logging can get here; the outcome is published already.
    corvel::log::line(faultText(fmt::format("engine {}: load", key_)));
  }
}

bool deviceEngine::unloadIfIdle() {
  std::shared_ptr<engineOps> closed;
  {
    std::lock_guard lk(mu_);
    if (state_ != engineState::ready || inFlight_ != 0) return false;
    if (!(ctx_->now() - lastUsed_ > ctx_->settings.idleLimit)) return false;
    eng_->Close();
    closed = std::move(eng_);
    state_ = engineState::cold;
  }
  ctx_->logLine(
      fmt::format("engine {} — idle {}, unloaded (memory freed)", key_, corvel::goDuration(ctx_->settings.idleLimit)));
  return true;
}

std::optional<ocr::loadedSets> deviceEngine::readySets() const {
  std::lock_guard lk(mu_);
  if (state_ != engineState::ready || !eng_) return std::nullopt;
  return eng_->LoadedSets();
}

std::vector<std::filesystem::path> deviceEngine::readyFiles() const {
  std::lock_guard lk(mu_);
  if (state_ != engineState::ready || !eng_) return {};
  return eng_->ModelFiles();
}

// ---- engineFactory ----------------------------------------------------------

engineFactory::engineFactory(std::filesystem::path modelsDir, std::string lib,
                             std::vector<models::AIMachineDevice> devs, factoryDeps deps, factorySettings settings)
    : modelsDir_(std::move(modelsDir)),
      lib_(std::move(lib)),
      devs_(std::move(devs)),
      disabledTasks_(std::move(deps.disabledTasks)),
      present_(std::move(deps.present)),
      ctx_(std::make_shared<const engineContext>(
          engineContext{std::move(deps.loader), std::move(deps.log), std::move(settings)})) {}

engineFactory::~engineFactory() { stopSweep(); }

std::shared_ptr<deviceEngine> engineFactory::device(std::string_view kind, std::int64_t index) {
  std::string key = fmt::format("{}:{}", kind, index);
  std::lock_guard lk(mu_);
  if (auto it = engines_.find(key); it != engines_.end()) return it->second;
  std::string ep = "cpu";
  std::int64_t devID = 0;
  if (kind == "gpu") {
    for (const auto& d : devs_) {
      if (d.Kind == "gpu" && d.Index == index) {
        ep = d.Provider;
        devID = index;
        break;
      }
    }
  }
  auto de = std::make_shared<deviceEngine>(key, std::move(ep), devID, ctx_);
  engines_.emplace(std::move(key), de);
  return de;
}

std::vector<std::string> engineFactory::offeredTasks() const {
  std::vector<const ocr::taskRow*> rows;
  for (const ocr::taskRow& t : ocr::taskTable()) rows.push_back(&t);
  std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) { return a->offerPlace < b->offerPlace; });
  std::vector<std::string> tasks;
  for (const ocr::taskRow* t : rows) {
    if (t->offeredAlways || (present_ && present_(modelsDir_, t->name))) tasks.emplace_back(t->name);
  }
  return tasks;
}

std::vector<std::string> engineFactory::capabilities() const {
  return withoutLocallyDisabled(offeredTasks(), disabledTasks_ ? disabledTasks_() : std::vector<std::string>{});
}

std::map<std::string, bool> engineFactory::resident() const {
  std::map<std::string, bool> out;
  std::lock_guard lk(mu_);
  for (const auto& [key, de] : engines_) out.emplace(key, de->state() == engineState::ready);
  return out;
}

std::map<std::string, std::string> engineFactory::states() const {
  std::map<std::string, std::string> out;
  std::lock_guard lk(mu_);
  for (const auto& [key, de] : engines_) out.emplace(key, std::string(stateWord(de->state())));
  return out;
}

residentTaskSet engineFactory::residentTasks() const {
  residentTaskSet out;
  std::lock_guard lk(mu_);
  for (const auto& [key, de] : engines_) {
    auto sets = de->readySets();
    if (!sets) continue;
    for (const ocr::taskRow& t : ocr::taskTable()) {
      if (t.loaded == nullptr || (*sets).*t.loaded) out.emplace(t.name);
    }
  }
  return out;
}

std::vector<std::filesystem::path> engineFactory::filesInUse() const {
  std::vector<std::filesystem::path> out;
  std::lock_guard lk(mu_);
  for (const auto& [key, de] : engines_) {
    for (auto& f : de->readyFiles()) out.push_back(std::move(f));
  }
  return out;
}

void engineFactory::sweepOnce() {
  std::vector<std::shared_ptr<deviceEngine>> list;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, de] : engines_) list.push_back(de);
  }
  for (const auto& de : list) de->unloadIfIdle();
}

void engineFactory::startSweep() {
  std::lock_guard lk(sweepMu_);
  if (sweepStopped_ || sweeper_.joinable()) return;
  try {
    sweeper_ = std::jthread([this](std::stop_token stop) { sweepLoop(stop); });
  } catch (...) {
    corvel::log::line(faultText("engine sweep start"));
  }
}

void engineFactory::sweepLoop(std::stop_token stop) {
  // The wait ends early when the stop is requested.
  while (corvel::sleepFor(ctx_->settings.sweepEvery, stop)) {
    try {
      sweepOnce();
    } catch (...) {
      corvel::log::line(faultText("engine sweep pass"));
    }
  }
}

void engineFactory::stopSweep() {
  std::jthread t;
  {
    std::lock_guard lk(sweepMu_);
    sweepStopped_ = true;
    t = std::move(sweeper_);
  }
  // Destroying t requests the stop and joins.
}

std::shared_ptr<engineFactory> newEngineFactory(std::filesystem::path modelsDir, std::string lib,
                                                std::vector<models::AIMachineDevice> devs, factoryDeps deps,
                                                factorySettings settings) {
  auto f = std::make_shared<engineFactory>(std::move(modelsDir), std::move(lib), std::move(devs), std::move(deps),
                                           std::move(settings));
  f->startSweep();
  return f;
}

}  // namespace hosting

// Fakes for the engine factory and runner tests: a clock that moves only
// when told, a log that keeps its lines, a scripted engine and a loader that
// records what it was asked to build and can be held in the middle of a load.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosting/factory.h"

namespace hostingtest {

using namespace std::chrono_literals;

class fakeClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  time_point now() const { return time_point(std::chrono::nanoseconds(ns_.load())); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  std::function<time_point()> fn() {
    return [this] { return now(); };
  }

 private:
  // Far from the epoch, so that "long ago" is not a special case.
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(1000h).count()};
};

class logLines {
 public:
  hosting::logFunc fn() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Waits (up to a minute) until some line holds `needle`; lines are
  // written by the loading and sweeping threads after they publish.
  bool waitFor(std::string_view needle) const {
    for (int i = 0; i < 60000; ++i) {
      if (count(needle) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  int count(std::string_view needle) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// What every fake engine of one loader answers, and what it was asked.
struct engineScript {
  std::mutex mu;
  corvel::Result<std::vector<models::OCRRegion>> ocr = std::vector<models::OCRRegion>{};
  corvel::Result<std::vector<hosting::polygonPoint>> outline = std::vector<hosting::polygonPoint>{};
  corvel::Result<std::vector<float>> embedImage = std::vector<float>{};
  corvel::Result<std::vector<float>> embedText = std::vector<float>{};
  ocr::loadedSets sets;
  std::vector<std::filesystem::path> files;  // what ModelFiles answers
  // Runs inside every operation before it answers (may block or throw).
  std::function<void()> during;

  int calls = 0;
  int closes = 0;
  std::string image;
  bool rtl = false;
  std::array<double, 4> box{};
  std::vector<std::int64_t> ids;
};

class fakeEngine final : public hosting::engineOps {
 public:
  explicit fakeEngine(std::shared_ptr<engineScript> s) : s_(std::move(s)) {}

  corvel::Result<std::vector<float>> EmbedImage(std::string_view image) override {
    enter(image);
    std::lock_guard lk(s_->mu);
    return s_->embedImage;
  }
  corvel::Result<std::vector<float>> EmbedText(const std::vector<std::int64_t>& ids) override {
    enter({});
    std::lock_guard lk(s_->mu);
    s_->ids = ids;
    return s_->embedText;
  }
  corvel::Result<std::vector<models::OCRRegion>> OCR(std::string_view image, bool rtl) override {
    enter(image);
    std::lock_guard lk(s_->mu);
    s_->rtl = rtl;
    return s_->ocr;
  }
  corvel::Result<std::vector<hosting::polygonPoint>> Outline(std::string_view image,
                                                             const std::array<double, 4>& box) override {
    enter(image);
    std::lock_guard lk(s_->mu);
    s_->box = box;
    return s_->outline;
  }
  ocr::loadedSets LoadedSets() const override {
    std::lock_guard lk(s_->mu);
    return s_->sets;
  }
  std::vector<std::filesystem::path> ModelFiles() const override {
    std::lock_guard lk(s_->mu);
    return s_->files;
  }
  void Close() override {
    std::lock_guard lk(s_->mu);
    ++s_->closes;
  }

 private:
  void enter(std::string_view image) {
    std::function<void()> during;
    {
      std::lock_guard lk(s_->mu);
      ++s_->calls;
      s_->image = std::string(image);
      during = s_->during;
    }
    if (during) during();
  }
  std::shared_ptr<engineScript> s_;
};

// A loader whose steps answer from a script. Every build is recorded; a held
// loader blocks each build until it is let go.
class fakeLoader {
 public:
  std::shared_ptr<engineScript> script = std::make_shared<engineScript>();

  // Provider -> the error a build for it fails with.
  void failBuild(const std::string& provider, std::string text) {
    std::lock_guard lk(mu_);
    buildErr_[provider] = std::move(text);
  }
  void clearBuildFailures() {
    std::lock_guard lk(mu_);
    buildErr_.clear();
  }
  void failEnsure(std::string text) {
    std::lock_guard lk(mu_);
    ensureErr_ = std::move(text);
  }
  void failResolve(std::string text) {
    std::lock_guard lk(mu_);
    resolveErr_ = std::move(text);
  }
  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void letGo() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits (up to a minute) until `n` builds have started.
  bool waitBuilds(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return static_cast<int>(configs_.size()) >= n; });
  }
  std::vector<ocr::Config> configs() const {
    std::lock_guard lk(mu_);
    return configs_;
  }
  int resolves() const {
    std::lock_guard lk(mu_);
    return resolves_;
  }
  int ensures() const {
    std::lock_guard lk(mu_);
    return ensures_;
  }

  hosting::engineLoader loader() {
    hosting::engineLoader l;
    l.ensureAssets = [this](const std::filesystem::path&) -> corvel::Status {
      std::lock_guard lk(mu_);
      ++ensures_;
      if (!ensureErr_.empty()) return corvel::fail(ensureErr_);
      return corvel::ok();
    };
    l.resolveLib = [this](const std::filesystem::path&) -> corvel::Result<std::string> {
      std::lock_guard lk(mu_);
      ++resolves_;
      if (!resolveErr_.empty()) return corvel::fail(resolveErr_);
      return std::string("/resolved/runtime/cpu/libonnxruntime.so");
    };
    l.build = [this](const ocr::Config& cfg) -> corvel::Result<std::unique_ptr<hosting::engineOps>> {
      std::unique_lock lk(mu_);
      configs_.push_back(cfg);
      cv_.notify_all();
      cv_.wait(lk, [&] { return !held_; });
      if (auto it = buildErr_.find(cfg.ExecutionProvider); it != buildErr_.end()) return corvel::fail(it->second);
      return std::unique_ptr<hosting::engineOps>(std::make_unique<fakeEngine>(script));
    };
    return l;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::map<std::string, std::string> buildErr_;
  std::string ensureErr_;
  std::string resolveErr_;
  std::vector<ocr::Config> configs_;
  int resolves_ = 0;
  int ensures_ = 0;
};

inline models::AIMachineDevice gpuDevice(int index, std::string provider = "cuda") {
  models::AIMachineDevice d;
  d.Index = index;
  d.Name = "NVIDIA Test " + std::to_string(index);
  d.Provider = std::move(provider);
  d.Kind = "gpu";
  d.RuntimeReady = true;
  return d;
}

inline models::AIMachineDevice cpuDevice() {
  models::AIMachineDevice d;
  d.Name = "CPU (8 cores)";
  d.Provider = "cpu";
  d.Kind = "cpu";
  d.RuntimeReady = true;
  return d;
}

// A factory over the fakes: its sweep thread idles (tests sweep by hand),
// waiting acquires look at the clock every millisecond.
struct factoryHarness {
  fakeClock clock;
  logLines log;
  fakeLoader loader;
  std::vector<std::string> disabled;
  std::mutex disabledMu;

  hosting::factorySettings settings() {
    hosting::factorySettings s;
    s.sweepEvery = 1h;
    s.pollEvery = 1ms;
    s.now = clock.fn();
    return s;
  }
  hosting::factoryDeps deps() {
    hosting::factoryDeps d;
    d.loader = loader.loader();
    d.log = log.fn();
    d.disabledTasks = [this] {
      std::lock_guard lk(disabledMu);
      return disabled;
    };
    return d;
  }
  std::shared_ptr<hosting::engineFactory> make(std::vector<models::AIMachineDevice> devs, std::string lib = "",
                                               std::optional<hosting::factorySettings> s = std::nullopt) {
    return hosting::newEngineFactory("/models", std::move(lib), std::move(devs), deps(), s ? *s : settings());
  }
};

}  // namespace hostingtest

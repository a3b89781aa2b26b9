#include "hosting/prefetch.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "modelfiles/assets.h"
#include "ocr/embed_image.h"
#include "ocr/embed_text.h"
#include "ocr/outline.h"

namespace hosting {

bool taskAssetsPresent(const std::filesystem::path& modelsDir, std::string_view task) {
  if (task == "ocr") return ocr::AssetsPresent(modelsDir);
  if (task == "embed") return ocr::EmbedAssetsPresent(modelsDir);
  if (task == "outline") return ocr::SAMAssetsPresent(modelsDir);
  if (task == "embed_text") return ocr::EmbedTextAssetsPresent(modelsDir);
  return true;
}

corvel::Status ensureTaskAssets(const std::filesystem::path& modelsDir, std::string_view task,
                                const corvel::http::CancelToken* cancel,
                                std::shared_ptr<const ocr::downloadReports> downloads) {
  // Each task keeps its own download time-out; the cancellation and the
  // reports are ours.
  auto with = [cancel, &downloads](ocr::downloadClient c) {
    c.cancel = cancel;
    c.reports = downloads;
    return c;
  };
  if (task == "ocr") {
    // Fetched without step reports, but its bytes went to the reports: end
    // the download they showed (a failure ends it already).
    corvel::Status st = ocr::EnsureAssets(modelsDir, ocr::programLog(), with({}));
    if (st) ocr::reportAssetProgress(downloads.get(), 0, 0, "");
    return st;
  }
  if (task == "embed") return ocr::EnsureEmbedAssets(modelsDir, ocr::programLog(), with(ocr::embedDownloadClient()));
  if (task == "outline") return ocr::EnsureSAMAssets(modelsDir, ocr::programLog(), with(ocr::samDownloadClient()));
  if (task == "embed_text") {
    return ocr::EnsureEmbedTextAssets(modelsDir, ocr::programLog(), with(ocr::embedTextDownloadClient()));
  }
  return corvel::ok();
}

modelPrefetch::modelPrefetch(prefetchDeps deps) : deps_(std::move(deps)) {
  if (!deps_.present) {
    deps_.present = [](const std::filesystem::path& dir, const std::string& task) {
      return taskAssetsPresent(dir, task);
    };
  }
  if (!deps_.ensure) {
    deps_.ensure = [downloads = deps_.downloads](const std::filesystem::path& dir, const std::string& task,
                                                 const corvel::http::CancelToken* cancel) {
      return ensureTaskAssets(dir, task, cancel, downloads);
    };
  }
}

modelPrefetch::~modelPrefetch() {
  cancel_.cancel();
  std::jthread last;
  {
    std::lock_guard lk(mu_);
    last = std::move(pass_);
  }
  // `last` asks the pass to stop and waits for it here, outside the lock the
  // pass takes at its end.
}

void modelPrefetch::logLine(const std::string& line) const { logTo(deps_.log, line); }

void modelPrefetch::prefetchModels(const std::filesystem::path& modelsDir, const std::vector<std::string>& tasks) {
  if (tasks.empty()) return;
  std::jthread finished;  // the previous pass, joined once the lock is released
  std::unique_lock lk(mu_);
  if (running_) return;
  const std::vector<std::string> off = deps_.disabledTasks ? deps_.disabledTasks() : std::vector<std::string>{};
  std::vector<std::string> needed;
  for (const std::string& task : tasks) {
    if (std::find(off.begin(), off.end(), task) != off.end()) continue;
    if (done_.contains(task) || deps_.present(modelsDir, task)) {
      done_.insert(task);
    } else {
      needed.push_back(task);
    }
  }
  if (needed.empty()) return;
  running_ = true;
  finished = std::move(pass_);
  pass_ = std::jthread([this, modelsDir, needed = std::move(needed)](std::stop_token stop) mutable {
    pass(stop, std::move(modelsDir), std::move(needed));
  });
}

void modelPrefetch::pass(std::stop_token stop, std::filesystem::path modelsDir, std::vector<std::string> tasks) {
  for (const std::string& task : tasks) {
    if (stop.stop_requested()) break;
    logLine(fmt::format("models: {} is enabled for this machine \xE2\x80\x94 fetching its model", task));
    corvel::Status st;
    try {
      st = deps_.ensure(modelsDir, task, &cancel_);
    } catch (const std::exception& e) {
      st = corvel::fail(e.what());
    }
    if (!st) {
      logLine(fmt::format("models: fetching the {} model failed (will retry): {}", task, st.error().text()));
      continue;
    }
    {
      std::lock_guard lk(mu_);
      done_.insert(task);
    }
    logLine(fmt::format("models: {} model ready", task));
  }
  std::lock_guard lk(mu_);
  running_ = false;
}

void modelPrefetch::forget(std::string_view task) {
  std::lock_guard lk(mu_);
  done_.erase(std::string(task));
}

bool modelPrefetch::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

std::set<std::string> modelPrefetch::done() const {
  std::lock_guard lk(mu_);
  return done_;
}

}  // namespace hosting

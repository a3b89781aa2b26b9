/*
 * Runs model downloads for tasks on a background std::jthread. prefetchModels picks the missing
 * tasks under mu_, sets running_ and starts pass; pass fetches each task through deps_.ensure,
 * records successes in done_, and clears running_ under mu_ when it ends. cancel_ is shared with
 * every download, so the destructor can cut one short before it joins the last pass.
 */
#include "hosting/prefetch.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "ocr/task_table.h"

namespace hosting {

// An unknown task (null row) counts as present, so prefetchModels records it in done_ and never
// fetches it.
bool taskAssetsPresent(const std::filesystem::path& modelsDir, std::string_view task) {
  const ocr::taskRow* t = ocr::findTask(task);
  return t == nullptr || t->present(modelsDir);
}

corvel::Status ensureTaskAssets(const std::filesystem::path& modelsDir, std::string_view task,
                                const corvel::http::CancelToken* cancel,
                                std::shared_ptr<const ocr::downloadReports> downloads) {
  const ocr::taskRow* t = ocr::findTask(task);
  return t == nullptr ? corvel::ok() : t->fetch(modelsDir, cancel, std::move(downloads));
}

modelPrefetch::modelPrefetch(prefetchDeps deps) : deps_(std::move(deps)) {
  if (!deps_.present) {
    deps_.present = [](const std::filesystem::path& dir, const std::string& task) {
      return taskAssetsPresent(dir, task);
    };
  }
  if (!deps_.ensure) {
    // The lambda holds its own copy of the downloads pointer, taken at construction.
    deps_.ensure = [downloads = deps_.downloads](const std::filesystem::path& dir, const std::string& task,
                                                 const corvel::http::CancelToken* cancel) {
      return ensureTaskAssets(dir, task, cancel, downloads);
    };
  }
}

modelPrefetch::~modelPrefetch() {
  // Cancelling first makes a download in flight return, so the join below does not wait for it to
  // finish.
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
  // Declared before lk, so its destructor, which joins, runs after lk has unlocked.
  std::jthread finished;  // the previous pass, joined once the lock is released
  std::unique_lock lk(mu_);
  if (running_) return;
  const std::vector<std::string> off = deps_.disabledTasks ? deps_.disabledTasks() : std::vector<std::string>{};
  std::vector<std::string> needed;
  for (const std::string& task : tasks) {
    if (std::find(off.begin(), off.end(), task) != off.end()) continue;
    // A task already in done_ skips the file lookup.
    if (done_.contains(task) || deps_.present(modelsDir, task)) {
      done_.insert(task);
    } else {
      needed.push_back(task);
    }
  }
  if (needed.empty()) return;
  running_ = true;
  finished = std::move(pass_);
  // modelsDir and needed are captured by value because the caller's arguments need not outlive the
  // call; `this` is used by the pass, which the destructor joins.
  pass_ = std::jthread([this, modelsDir, needed = std::move(needed)](std::stop_token stop) mutable {
    pass(stop, std::move(modelsDir), std::move(needed));
  });
}

void modelPrefetch::pass(std::stop_token stop, std::filesystem::path modelsDir, std::vector<std::string> tasks) {
  for (const std::string& task : tasks) {
    // The stop is requested by the jthread's destructor, in ~modelPrefetch.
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
      // A failed task stays out of done_, so the first call after this pass finds it missing and
      // fetches it again.
      continue;
    }
    {
      std::lock_guard lk(mu_);
      done_.insert(task);
    }
    logLine(fmt::format("models: {} model ready", task));
  }
  // running_ is cleared only here, after the last task or a stop, so no second pass overlaps this
  // one.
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
  // A copy taken under the lock.
  return done_;
}

}  // namespace hosting

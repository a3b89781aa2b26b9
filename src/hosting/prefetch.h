// The model prefetch: after each good heartbeat answer the agent loop hands
// over the tasks whose models the server wants this machine to hold, and their
// missing files are fetched in the background, ahead of the first work unit,
// so that the task is offered as soon as its files are on disk.
//
// At most one background pass runs at a time; a call made while one runs does
// nothing (the tasks are looked at again after a later heartbeat). A task
// whose fetch failed is only logged and is tried again by the first call after
// the pass has ended. Tasks switched off on this computer are never fetched.
// The record of tasks known to be present lives in memory only; the local
// task switch forgets a task so that the next call looks at its files again.
//
// Locks: the prefetch lock is held by prefetchModels through the reading of
// the switched-off tasks and the presence checks (file lookups only), so it
// comes before the configuration store's locks. The background pass takes it
// only to update its record; no download runs under it. Byte and step
// progress of the downloads reach the status document through the download
// reports handed in (prefetchDeps::downloads).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "http/http_client.h"
#include "hosting/ort_lib.h"
#include "modelfiles/assets.h"

namespace hosting {

// Whether the task's model files are in the models folder (presence with a
// size above 0 only). A name that is not in the task table has no files and
// counts as present.
bool taskAssetsPresent(const std::filesystem::path& modelsDir, std::string_view task);

// Makes the task's model files present and verified through the task's own
// download step (the program log as its log; `cancel` stops a download in
// flight, may be null; the progress goes to `downloads`, may be null). Any
// other task name: success, nothing done.
corvel::Status ensureTaskAssets(const std::filesystem::path& modelsDir, std::string_view task,
                                const corvel::http::CancelToken* cancel = nullptr,
                                std::shared_ptr<const ocr::downloadReports> downloads = nullptr);

struct prefetchDeps {
  // The tasks switched off on this computer (the configuration's
  // disabled_tasks). Empty: none.
  std::function<std::vector<std::string>()> disabledTasks;
  // Empty: taskAssetsPresent.
  std::function<bool(const std::filesystem::path& modelsDir, const std::string& task)> present;
  // Empty: ensureTaskAssets with `downloads`.
  std::function<corvel::Status(const std::filesystem::path& modelsDir, const std::string& task,
                               const corvel::http::CancelToken* cancel)>
      ensure;
  // Where the default ensure's downloads report; null: nowhere.
  std::shared_ptr<const ocr::downloadReports> downloads;
  // One log line per call. Empty: the program log.
  logFunc log;
};

class modelPrefetch {
 public:
  explicit modelPrefetch(prefetchDeps deps = {});
  // Stops the downloads of a running pass and waits for it to end.
  ~modelPrefetch();
  modelPrefetch(const modelPrefetch&) = delete;
  modelPrefetch& operator=(const modelPrefetch&) = delete;

  // Returns at once. Unless a pass runs: every task of `tasks` that is not
  // switched off and whose files are present (or already known to be) is
  // noted as present; the others, in order, are fetched by a new background
  // pass, which logs "models: <task> is enabled for this machine — fetching
  // its model" before each, then "models: <task> model ready" or "models:
  // fetching the <task> model failed (will retry): <error>".
  void prefetchModels(const std::filesystem::path& modelsDir, const std::vector<std::string>& tasks);

  // Removes `task` from the tasks known to be present.
  void forget(std::string_view task);

  bool running() const;
  std::set<std::string> done() const;

 private:
  void pass(std::stop_token stop, std::filesystem::path modelsDir, std::vector<std::string> tasks);
  void logLine(const std::string& line) const;

  prefetchDeps deps_;
  corvel::http::CancelToken cancel_;
  mutable std::mutex mu_;
  bool running_ = false;        // guarded by mu_
  std::set<std::string> done_;  // guarded by mu_
  std::jthread pass_;           // guarded by mu_; the last pass started
};

}  // namespace hosting

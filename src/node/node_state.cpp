/*
 * Holds what the /status document shows. Setters store connection, engine, device, download,
 * claim-pause and outbox state under mu_, while the request counters are atomics changed without
 * it. Work units are tracked by ticket; when one with a task finishes, it moves to recent_, newest
 * first, capped at kRecentMax. snapshot() builds the whole document under mu_, reading the
 * configuration store's snapshot and calling the section providers. Every elapsed time is measured
 * with the now_ clock.
 */
#include "node/node_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "node/paths.h"
#include "node/version.h"

namespace node {
namespace {

// Download rate in whole bytes per second and the remaining time in whole
// seconds, both cut toward zero; both 0 until there is something to measure.
void downloadRate(std::int64_t bytes, std::int64_t bytesTotal, double elapsed, std::int64_t& rate, std::int64_t& eta) {
  // Both are zeroed first, so every early return reports 0.
  rate = 0;
  eta = 0;
  // !(elapsed > 0) also turns away a NaN elapsed time.
  if (!(elapsed > 0) || bytes <= 0) return;
  double r = static_cast<double>(bytes) / elapsed;
  // A very short elapsed time cannot push the rate past what fits.
  constexpr double kMax = 9.2e18;
  // 9.2e18 lies just under the int64 maximum (about 9.22e18). For example, 1000 bytes in 0.5 s
  // gives 2000 B/s.
  rate = r >= kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(r);
  if (rate <= 0 || bytesTotal <= 0) return;
  // The time left is cut toward zero: 1,000,000 of 5,000,000 bytes at 200,000 B/s gives 4,000,000
  // / 200,000 = 20 s.
  eta = (bytesTotal - bytes) / rate;
}

// An encoded section worth showing: valid JSON and not null, [] or {}.
bool worthShowing(const std::string& encoded) {
  // A provider's text that does not parse is dropped, not shown.
  auto v = corvel::json::parse(encoded);
  if (!v) return false;
  if (v->is_null()) return false;
  if ((v->is_array() || v->is_object()) && v->empty()) return false;
  return true;
}

}  // namespace

nodeState::nodeState(nowFn now) : now_(std::move(now)) {
  // An empty clock function falls back to the real clock, so now_ can always be called.
  if (!now_) now_ = [] { return clock::now(); };
}

double nodeState::secondsSince(clock::time_point t) const {
  double s = std::chrono::duration<double>(now_() - t).count();
  // A non-finite difference is reported as 0 seconds.
  return std::isfinite(s) ? s : 0;
}

void nodeState::setConn(std::string conn, std::string code, std::string server, std::string reason) {
  std::lock_guard lock(mu_);
  conn_ = std::move(conn);
  code_ = std::move(code);
  server_ = std::move(server);
  reason_ = std::move(reason);
}

void nodeState::setEngine(bool ready, std::string runtime, std::string error) {
  std::lock_guard lock(mu_);
  engineReady_ = ready;
  runtime_ = std::move(runtime);
  engineErr_ = std::move(error);
}

void nodeState::setVariant(std::string variant) {
  std::lock_guard lock(mu_);
  variant_ = std::move(variant);
}

void nodeState::setDevices(std::shared_ptr<const std::vector<models::AIMachineDevice>> devices) {
  std::lock_guard lock(mu_);
  devices_ = std::move(devices);
}

void nodeState::setDirectivesJson(std::string nodesArray, std::string machineID) {
  std::lock_guard lock(mu_);
  directives_ = std::move(nodesArray);
  machineID_ = std::move(machineID);
}

void nodeState::setLibraries(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  libraries_ = std::move(names);
}

void nodeState::setFoldersOff(std::string code) {
  std::lock_guard lock(mu_);
  foldersOff_ = std::move(code);
}

void nodeState::setGPUInstall(bool installing, int step, int total, std::string label) {
  std::lock_guard lock(mu_);
  gpu_ = gpuInstallState{installing, step, total, std::move(label)};
}

gpuInstallState nodeState::gpuInstall() const {
  std::lock_guard lock(mu_);
  return gpu_;
}

void nodeState::setModelDL(int done, int total, std::string name) {
  std::lock_guard lock(mu_);
  // A download counts as active only while files remain and a name is given; done 3 of total 3
  // ends it.
  mdlActive_ = total > 0 && total > done && !name.empty();
  mdlDone_ = done;
  mdlTotal_ = total;
  mdlName_ = std::move(name);
  mdlBytes_ = 0;
  mdlBytesTotal_ = 0;
  // Each file-count update restarts the rate clock and clears the byte counts.
  mdlStarted_ = now_();
  if (!mdlActive_) mdlByteName_.clear();  // a later try of the same file starts a new rate clock
}

void nodeState::setClaimPause(std::string reason, int failures, clock::time_point until) {
  std::lock_guard lock(mu_);
  pauseReason_ = std::move(reason);
  pauseFailures_ = failures;
  pauseUntil_ = until;
}

void nodeState::setResultOutbox(std::int64_t count, std::int64_t bytes, clock::time_point oldest) {
  std::lock_guard lock(mu_);
  outboxCount_ = count;
  outboxBytes_ = bytes;
  outboxOldest_ = oldest;
}

void nodeState::setModelDLBytes(std::string name, std::int64_t done, std::int64_t total) {
  std::lock_guard lock(mu_);
  // An empty name clears only the byte counts; the file counts and the active flag stay.
  if (name.empty()) {
    mdlBytes_ = 0;
    mdlBytesTotal_ = 0;
    return;
  }
  // The rate clock restarts only when the file changes, so repeated reports for one file measure
  // from its first report.
  if (name != mdlByteName_) {
    mdlByteName_ = name;
    mdlStarted_ = now_();
  }
  // Byte progress alone marks a download active, even without setModelDL.
  mdlActive_ = true;
  mdlName_ = std::move(name);
  mdlBytes_ = done;
  mdlBytesTotal_ = total;
}

// The counters are atomic and need no mu_.
void nodeState::reqStart() { inFlight_.fetch_add(1); }

void nodeState::reqDone() {
  inFlight_.fetch_sub(1);
  served_.fetch_add(1);
}

void nodeState::reqDone(const corvel::Error& err) {
  inFlight_.fetch_sub(1);
  served_.fetch_add(1);
  std::lock_guard lock(mu_);
  // Only the latest error's text is kept; a later reqDone without an error does not clear it.
  lastErr_ = err.text();
}

workTicket nodeState::workStart(std::string nodeID, std::string task, std::string label) {
  std::lock_guard lock(mu_);
  // Ticket ids only grow, so a finished ticket's id is never handed out again.
  std::uint64_t id = nextTicket_++;
  running_.push_back(runningUnit{id, std::move(nodeID), std::move(task), std::move(label), now_()});
  return workTicket{id};
}

void nodeState::workDone(workTicket t) { fileUnit(t, {}); }

void nodeState::workDone(workTicket t, const corvel::Error& err) { fileUnit(t, err.text()); }

void nodeState::fileUnit(workTicket t, std::string error) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(running_.begin(), running_.end(), [&](const runningUnit& u) { return u.id == t.id; });
  // An unknown ticket is ignored, so a second workDone for the same ticket does nothing.
  if (it == running_.end()) return;
  runningUnit u = std::move(*it);
  running_.erase(it);
  // A unit without a task is dropped without a recent entry.
  if (u.task.empty()) return;
  workDoneJSON done{std::move(u.nodeID), std::move(u.task), std::move(u.label), secondsSince(u.started),
                    std::move(error)};
  // The newest unit comes first; once the list passes kRecentMax, the oldest are cut.
  recent_.insert(recent_.begin(), std::move(done));
  if (recent_.size() > kRecentMax) recent_.resize(kRecentMax);
}

liveReport nodeState::live() const {
  std::lock_guard lock(mu_);
  // The counters are atomic loads; mu_ covers only the other fields.
  return liveReport{engineReady_, runtime_, engineErr_, variant_, served_.load(), inFlight_.load()};
}

libraryView nodeState::libraryRows() const {
  std::lock_guard lock(mu_);
  return libraryView{libraries_, foldersOff_};
}

void nodeState::setConfig(std::shared_ptr<const configStore> config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
}

void nodeState::setProvider(statusSection section, statusProvider fn) {
  std::lock_guard lock(mu_);
  // at() throws std::out_of_range for a section beyond providers_.
  providers_.at(static_cast<std::size_t>(section)) = std::move(fn);
}

void nodeState::setFileTask(std::function<std::string(const std::string&)> taskForFile) {
  std::lock_guard lock(mu_);
  taskForFile_ = std::move(taskForFile);
}

// snapshot() calls this with mu_ held, so a provider must not call nodeState methods that take mu_
// (std::mutex is not recursive).
std::optional<std::string> nodeState::provided(statusSection s, const statusInputs& in) const {
  const auto& fn = providers_.at(static_cast<std::size_t>(s));
  if (!fn) return std::nullopt;
  std::optional<std::string> v = fn(in);
  if (!v || !worthShowing(*v)) return std::nullopt;
  return v;
}

statusJSON nodeState::snapshot() const {
  std::lock_guard lock(mu_);
  statusJSON doc;

  // With no directives set, the nodes field stays unset.
  if (!directives_.empty()) doc.nodes = directives_;
  doc.machineID = machineID_;

  // The configuration as its owner holds it now (never read from the file
  // here).
  std::shared_ptr<const agentConfig> cfg;
  // Without a store, the providers get a null configuration and the disabled tasks stay empty.
  if (config_) {
    cfg = config_->snapshot();
    doc.disabledTasks = cfg->DisabledTasks;
  }
  statusInputs in{cfg.get(), libraries_};

  doc.libraries = provided(statusSection::libraries, in);
  doc.foldersOff = foldersOff_;
  doc.foldersOffWhy = foldersOffSentence(foldersOff_);

  doc.app = kProductName;
  doc.version = kAgentVersion;
  // Until the first setConn, the connection reads "starting".
  doc.conn = conn_.empty() ? "starting" : conn_;
  doc.code = code_;
  doc.server = server_;
  doc.reason = reason_;
  doc.engineReady = engineReady_;
  doc.runtime = runtime_;
  doc.engineErr = engineErr_;
  doc.devices = devices_;
  doc.served = served_.load();
  doc.inFlight = inFlight_.load();
  doc.lastErr = lastErr_;
  doc.gpu = gpu_;

  doc.schedules = provided(statusSection::schedules, in);
  doc.tasks = provided(statusSection::tasks, in);

  doc.variant = variant_;
  // left is the time until the pause ends: with the end 30 s ahead, secondsSince gives -30 and
  // left is 30. The pause is shown only when there were failures and time remains.
  if (const double left = -secondsSince(pauseUntil_); pauseFailures_ > 0 && left > 0) {
    doc.claimsPaused = claimsPausedJSON{pauseReason_, pauseFailures_, left};
  }
  if (outboxCount_ > 0) doc.resultOutbox = resultOutboxJSON{outboxCount_, outboxBytes_, secondsSince(outboxOldest_)};
  if (!running_.empty()) {
    // back() is the unit started last.
    const runningUnit& cur = running_.back();
    doc.work.nodeID = cur.nodeID;
    doc.work.task = cur.task;
    doc.work.label = cur.label;
    // The running time is shown only for a unit with a task.
    if (!cur.task.empty()) doc.work.seconds = secondsSince(cur.started);
  }
  doc.work.recent = recent_;

  doc.engines = provided(statusSection::engines, in);
  doc.capabilities = provided(statusSection::capabilities, in);
  doc.models = provided(statusSection::models, in);

  if (mdlActive_) {
    modelDLJSON dl;
    dl.done = mdlDone_;
    dl.total = mdlTotal_;
    dl.name = mdlName_;
    if (taskForFile_) dl.task = taskForFile_(mdlName_);
    dl.bytes = mdlBytes_;
    // A negative total is shown as 0, but the rate gets the raw total; a non-positive total gives
    // an estimate of 0.
    dl.bytesTotal = std::max<std::int64_t>(mdlBytesTotal_, 0);
    downloadRate(mdlBytes_, mdlBytesTotal_, secondsSince(mdlStarted_), dl.rateBps, dl.etaSeconds);
    doc.modelDownload = std::move(dl);
  }
  return doc;
}

}  // namespace node

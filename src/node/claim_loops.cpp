#include "node/claim_loops.h"

#include <condition_variable>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "common/base64.h"
#include "common/gotext.h"
#include "common/log.h"
#include "common/sleep.h"

namespace node {

namespace {

// Why a loop does not claim now, tested in the documented order.
bool idle(const claimDeps& deps, const std::string& nodeID, const std::atomic<bool>& flag) {
  if (!flag.load()) return true;
  if (deps.pause && deps.pause->servingPaused()) return true;
  if (deps.sched && !deps.sched->activeNow(nodeID)) return true;
  return false;
}

// The unit's outcome: the body to post and the error to record.
struct outcome {
  resultBody body;
  std::optional<corvel::Error> err;
};

outcome fail(std::string workID, const corvel::Error& err, std::string posted) {
  return outcome{resultBody::error(std::move(workID), std::move(posted)), err};
}

outcome run(const ocrRunner& runner, const claimResponse& unit, const std::string& task) {
  auto image = corvel::base64StdDecode(unit.ImageBase64);
  if (!image) return fail(unit.WorkID, image.error(), "bad image: " + image.error().text());
  if (task == "ocr") {
    auto got = runner.OCR(*image, unit.RTL);
    if (!got) return fail(unit.WorkID, got.error(), got.error().text());
    return {resultBody::regions(unit.WorkID, std::move(*got)), std::nullopt};
  }
  if (task == "embed_text") {
    auto got = runner.EmbedText(unit.TokenIDs, unit.Text);
    if (!got) return fail(unit.WorkID, got.error(), got.error().text());
    return {resultBody::embedding(unit.WorkID, std::move(*got)), std::nullopt};
  }
  if (task == "embed") {
    auto got = runner.EmbedImage(*image);
    if (!got) return fail(unit.WorkID, got.error(), got.error().text());
    return {resultBody::embedding(unit.WorkID, std::move(*got)), std::nullopt};
  }
  if (task == "outline") {
    auto got = runner.Outline(*image, unit.Box);
    if (!got) return fail(unit.WorkID, got.error(), got.error().text());
    return {resultBody::polygon(unit.WorkID, std::move(*got)), std::nullopt};
  }
  corvel::Error unknown("unknown task " + corvel::goQuote(task));
  return fail(unit.WorkID, unknown, unknown.text());
}

}  // namespace

// ---- workThreads ----

workThreads::~workThreads() {
  std::list<entry> all;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    all.swap(threads_);
  }
  for (auto& e : all) e.thread.request_stop();
  for (auto& e : all) {
    if (e.thread.joinable()) e.thread.join();
  }
}

bool workThreads::spawn(std::string what, std::function<void(std::stop_token)> fn) {
  // Declared before the lock: the ended threads are joined after it is let go.
  std::list<entry> finished;
  std::lock_guard lk(mu_);
  if (closing_) return false;
  // Join the threads that have ended (never the calling one).
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
      auto next = std::next(it);
      finished.splice(finished.end(), threads_, it);
      it = next;
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    threads_.push_back(entry{done, std::jthread([done, what = std::move(what), fn = std::move(fn)](std::stop_token st) {
                               try {
                                 fn(st);
                               } catch (const std::exception& e) {
                                 corvel::log::logf("agent: {} stopped by a fault: {}", what, e.what());
                               } catch (...) {
                                 corvel::log::logf("agent: {} stopped by a fault", what);
                               }
                               done->store(true);
                             })});
  } catch (const std::exception& e) {
    corvel::log::logf("agent: could not start {}: {}", what, e.what());
    return false;
  }
  return true;
}

std::size_t workThreads::running() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& e : threads_) n += e.done->load() ? 0 : 1;
  return n;
}

// ---- units ----

void runAndReturn(const claimDeps& deps, const serverClient& client, std::string_view base, std::string_view token,
                  const std::string& nodeID, const ocrRunner& runner, const claimResponse& unit) {
  nodeState& st = *deps.status;
  st.reqStart();
  const std::string task = unit.Task.empty() ? "ocr" : unit.Task;
  if (deps.tasks && !deps.tasks->accepts(nodeID, task)) {
    corvel::log::logf("agent: refused {} work for node {} \xE2\x80\x94 not allowed on this machine", corvel::goQuote(task),
                      corvel::goQuote(nodeID));
    st.reqDone(corvel::Error(std::string(kTaskRefusedText)));
    postResult(client, base, token, resultBody::error(unit.WorkID, std::string(kTaskRefusedText)));
    return;
  }
  workTicket ticket = st.workStart(nodeID, task, unit.Label);
  outcome out = run(runner, unit, task);
  if (out.err) {
    st.reqDone(*out.err);
    st.workDone(ticket, *out.err);
  } else {
    st.reqDone();
    st.workDone(ticket);
  }
  postResult(client, base, token, out.body);
}

// ---- the claim loop ----

void claimLoop(const claimDeps& deps, workThreads& units, const std::string& base, const std::string& token,
               const std::string& nodeID, std::shared_ptr<const ocrRunner> runner,
               std::shared_ptr<const std::atomic<bool>> flag, std::stop_token stop) {
  corvel::http::CancelToken cancel;
  std::stop_callback cancelOnStop(stop, [&cancel] { cancel.cancel(); });
  const serverClient client{deps.settings.claimTimeout, &cancel};
  const claimSettings& s = deps.settings;

  while (!stop.stop_requested()) {
    if (idle(deps, nodeID, *flag)) {
      if (!corvel::sleepFor(s.idleRecheck, stop)) return;
      continue;
    }
    auto got = claimWork(client, base, token, nodeID);
    if (!got) {
      if (stop.stop_requested()) return;  // cancelled by the stop
      corvel::log::logf("agent: claim failed (node {}): {}", corvel::goQuote(nodeID),
                        corvel::goQuote(got.error().text()));
      if (!corvel::sleepFor(s.retryPause, stop)) return;
      continue;
    }
    if (!*got) continue;  // no unit: claim again at once

    // The unit runs on its own thread with its own result client: the end of
    // this loop does not cancel it, only the tracker's destruction does.
    auto unit = std::make_shared<const claimResponse>(std::move(**got));
    auto work = [deps, base, token, nodeID, runner, unit](std::stop_token own) {
      corvel::http::CancelToken postCancel;
      std::stop_callback cancelPost(own, [&postCancel] { postCancel.cancel(); });
      const serverClient post{deps.settings.claimTimeout, &postCancel};
      runAndReturn(deps, post, base, token, nodeID, *runner, *unit);
    };
    if (!units.spawn(fmt::format("work unit {}", unit->WorkID), work)) {
      // No thread for it (the process is ending or out of threads): run it
      // here rather than lose it.
      const serverClient post{deps.settings.claimTimeout, nullptr};
      runAndReturn(deps, post, base, token, nodeID, *runner, *unit);
    }
  }
}

// ---- reconciliation ----

void reconcileLoops(const claimDeps& deps, workThreads& loops, workThreads& units, const std::string& base,
                    const std::string& token, const std::string& preferredVariant,
                    const std::vector<nodeDirective>& nodes, claimFlags& flags, std::stop_token stop, bool& capLogged) {
  if (deps.maybeInstallGPU) deps.maybeInstallGPU(preferredVariant, nodes);

  std::set<std::string> seen;
  for (const nodeDirective& d : nodes) seen.insert(d.NodeID);
  if (seen.size() > deps.settings.maxNodes && !capLogged) {
    corvel::log::logf("agent: Lumora lists {} nodes for this machine \xE2\x80\x94 claiming work for the first {} only",
                      seen.size(), deps.settings.maxNodes);
    capLogged = true;
  }
  for (const nodeDirective& d : nodes) {
    auto it = flags.find(d.NodeID);
    if (it == flags.end()) {
      if (flags.size() >= deps.settings.maxNodes) continue;
      // The flag holds this entry's word before the loop first looks at it,
      // so a node that may serve claims at once rather than after a re-check.
      auto flag = std::make_shared<std::atomic<bool>>(d.MayServe);
      it = flags.emplace(d.NodeID, flag).first;
      const std::int64_t index = d.DeviceIndex.value_or(0);
      std::shared_ptr<const ocrRunner> runner =
          deps.runnerFor ? deps.runnerFor(d.DeviceKind, index) : noEngineRunnerFor()(d.DeviceKind, index);
      if (!runner) runner = std::make_shared<const noEngineRunner>();
      // The loop ends when the run stops or when the tracker closes.
      auto body = [deps, &units, base, token, nodeID = d.NodeID, runner, flag, stop](std::stop_token own) {
        std::stop_source either;
        std::stop_callback onRun(stop, [&either] { either.request_stop(); });
        std::stop_callback onOwn(own, [&either] { either.request_stop(); });
        claimLoop(deps, units, base, token, nodeID, runner, flag, either.get_token());
      };
      if (loops.spawn(fmt::format("claim loop of node {}", d.NodeID), std::move(body))) {
        corvel::log::logf("agent: node {} on {}:{} \xE2\x80\x94 connected", corvel::goQuote(d.NodeID), d.DeviceKind,
                          index);
      }
    }
    it->second->store(d.MayServe);
    if (deps.tasks) deps.tasks->applyDirective(d.NodeID, d.Name, d.AllowedTasks);
  }
  for (auto& [id, flag] : flags) {
    if (!seen.contains(id)) flag->store(false);
  }
}

// ---- the object start-up keeps ----

claimLoops::claimLoops(claimDeps deps) : deps_(std::move(deps)) {}

void claimLoops::reconcile(const std::string& base, const std::string& token, const std::string& preferredVariant,
                           const std::vector<nodeDirective>& nodes, claimFlags& flags, std::stop_token stop) {
  reconcileLoops(deps_, loops_, units_, base, token, preferredVariant, nodes, flags, stop, capLogged_);
}

answerHandler claimLoopsStep(std::shared_ptr<claimLoops> loops) {
  return [loops](const heartbeatResponse& a, passContext& ctx) {
    std::string variant;
    {
      std::lock_guard lk(ctx.live.mu());
      if (const agentConfig* c = ctx.live.cfgLocked()) variant = c->PreferredVariant;
    }
    loops->reconcile(ctx.base, ctx.token, variant, a.Nodes, ctx.flags, ctx.stop);
  };
}

}  // namespace node

/*
 * The agent loop behind runAgent holds one run with the paired server. The constructor begins the
 * configuration store's run and then starts the run listeners, and end() undoes both in reverse
 * order. Between them, run() settles the report parts that stay fixed for the run and then repeats
 * pass(): each pass builds a report from those parts plus the live status and sources, and sends
 * it. A rejection or a failed heartbeat parks every claim flag and updates the connection state. A
 * good answer goes to apply(), which takes each answerStep in enum order and runs this loop's own
 * part first, then the handler registered for that step.
 */
#include "node/agent.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/log.h"
#include "common/sleep.h"
#include "hosting/ort_lib.h"
#include "node/version.h"
#include "platform/platform.h"

namespace node {

void parkAll(const claimFlags& flags) {
  // This only turns the flags off. The claim loops keep running and find themselves idle at their
  // next check.
  for (const auto& [id, flag] : flags) flag->store(false);
}

void reportConn(nodeState& status, const std::string& base, const std::vector<nodeDirective>& nodes) {
  for (const auto& n : nodes) {
    // Any node that may serve makes the machine "online". For example, nodes [standby, may-serve]
    // give "online" with no reason.
    if (n.MayServe) {
      status.setConn("online", "", base, "");
      return;
    }
  }
  std::string reason = "standing by";
  // Only the first node's reason is used, even if later nodes carry one. An empty list shows
  // "standing by".
  if (!nodes.empty() && !nodes.front().Reason.empty()) reason = nodes.front().Reason;
  status.setConn("standby", "", base, reason);
}

std::optional<modelDownloadReport> currentModelDownloadReport(const nodeState& status) {
  // The whole status document is snapshotted just to read its download part.
  statusJSON doc = status.snapshot();
  if (!doc.modelDownload) return std::nullopt;
  const modelDLJSON& m = *doc.modelDownload;
  return modelDownloadReport{m.name, m.done, m.total, m.bytes, m.bytesTotal, m.rateBps, m.etaSeconds};
}

std::optional<installReport> currentInstallReport(const nodeState& status) {
  gpuInstallState g = status.gpuInstall();
  if (!g.installing) return std::nullopt;
  return installReport{true, g.step, g.total, g.label};
}

answerHandler gpuVariantStep(std::function<void()> restart) {
  // It is shared by every copy of the handler, so the log line below appears once per distinct bad
  // name. Names that alternate are logged each time they change.
  auto lastRefused = std::make_shared<std::string>();  // touched only by the agent loop's thread
  return [restart = std::move(restart), lastRefused](const heartbeatResponse& a, passContext& ctx) {
    const std::string& wanted = a.PreferredVariant;
    if (wanted.empty()) return;
    if (!hosting::isVariantName(wanted)) {
      if (*lastRefused != wanted) {
        corvel::log::logf("gpu: ignoring the runtime variant {} from Lumora: not a runtime folder name",
                          corvel::goQuote(wanted));
        *lastRefused = wanted;
      }
      return;
    }
    {
      // The lock covers only the comparison and ends with this scope, before the log and the
      // update. A missing configuration or an unchanged variant means nothing to do.
      std::lock_guard lk(ctx.config.mu());
      const agentConfig* c = ctx.config.cfgLocked();
      if (c == nullptr || c->PreferredVariant == wanted) return;
    }
    corvel::log::logf("gpu: Lumora selected the {} runtime \xE2\x80\x94 saving + restarting to switch", wanted);
    // A failed save returns here before restart, so a new copy never starts from the old file.
    if (auto st = ctx.config.update([&](agentConfig& c) { c.PreferredVariant = wanted; }); !st) {
      corvel::log::logf("gpu: could not persist the variant choice: {}", st.error().text());
      return;
    }
    if (restart) restart();
  };
}

// Row order matters: the same rows in another order give another signature, and the clean-up runs
// again.
std::string catalogSignature(const std::vector<modelSpec>& rows) {
  std::string sig;
  for (const auto& r : rows) {
    sig += fmt::format("{}|{}|{}|{}|{}|{}\n", r.Task, r.File, r.URL, r.SHA256, r.Role, r.Deprecated ? "true" : "false");
  }
  return sig;
}

namespace {

// The reason shown while the server refuses a token it has not accepted in
// this run: right after pairing, the pairing did not take (an old code, or
// one made for another server); either way the owner mends it by pairing
// again.
constexpr std::string_view kTokenRefused =
    "Lumora refuses this node's token \xE2\x80\x94 pair again from Lumora's My Nodes";

class agentRun {
 public:
  agentRun(const pairedServer& server, agentDeps& deps, std::stop_token stop, const agentSettings& settings)
      : server_(server), base_(server_.base), deps_(deps), stop_(stop), settings_(settings) {
    // This replaces the client's default 15 s timeout with the timeout from the settings.
    client_.timeout = settings.heartbeatTimeout;
    // The steps receive this token, not the supervisor's. It is stopped in end(), after the last
    // pass.
    stopToken_ = runStop_.get_token();
    // The heartbeat in flight is cancelled when the supervisor stops us.
    stopCallback_.emplace(stop_, [this] { cancel_.cancel(); });
    // The store's run begins before the listeners start, which is the order agentDeps promises
    // them.
    deps_.config->beginRun();
    deps_.run.started(server_);
  }

  void run() {
    fixed_.OS = platform::osName();
    fixed_.AgentVersion = kAgentVersion;
    if (deps_.devices) fixed_.Devices = *deps_.devices;
    if (deps_.sources.availableVariants) fixed_.AvailableVariants = deps_.sources.availableVariants();
    // The ip source, when given, takes the place of localIP(). Both are read once per run.
    fixed_.IP = deps_.sources.ip ? deps_.sources.ip() : localIP();
    logDevices(fixed_.Devices);

    deps_.status->setConn("connecting", "", base_, "");
    corvel::log::logf("agent: connecting to {} (heartbeat every {})", corvel::goQuote(base_),
                      corvel::goDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.interval)));

    for (bool first = true;; first = false) {
      // The first pass goes at once. Later passes sleep first, and a false from sleepFor (the
      // stop) ends the loop.
      if (!first && !corvel::sleepFor(settings_.interval, stop_)) break;
      if (stop_.stop_requested()) break;
      if (!pass()) break;
    }
    end();
  }

 private:
  heartbeatReport buildReport(int& eventsSent) {
    heartbeatReport r = fixed_;
    r.Install = currentInstallReport(*deps_.status);
    r.ModelDownload = currentModelDownloadReport(*deps_.status);
    liveReport l = deps_.status->live();
    r.Engine = engineReport{l.engineReady, l.runtime, l.engineErr};
    r.Stats = statsReport{l.served, l.inFlight};
    r.GPUVariant = l.variant;
    const reportSources& s = deps_.sources;
    if (s.capabilities) r.Capabilities = s.capabilities();
    if (s.resident) r.Resident = s.resident();
    if (s.taskReport) s.taskReport(r);
    if (s.carrier) r.Carrier = s.carrier();
    if (s.outbox) r.TaskEvents = s.outbox();
    // The count is kept for the ackOutbox handler, which learns through passContext how many
    // events this report carried.
    eventsSent = static_cast<int>(r.TaskEvents.size());
    return r;
  }

  // One heartbeat and what follows from its answer; false ends the run.
  bool pass() {
    int eventsSent = 0;
    heartbeatReport report = buildReport(eventsSent);
    auto answer = sendHeartbeat(client_, base_, server_.token, report);
    // A stop during the send usually shows up as a cancelled request, so it is checked before the
    // answer is judged as a failure.
    if (stop_.stop_requested()) return false;
    if (!answer) {
      const corvel::Error& err = answer.error();
      // Only rejections in a row count. With rejectionLimit 3, rejections 1 and 2 keep the run
      // going and the third ends it.
      if (err.is(errNodeUnrecognized)) {
        ++rejections_;
        corvel::log::logf("agent: Lumora rejected our token ({}/{})", rejections_, settings_.rejectionLimit);
        // The pairing hint is logged once per run: on the first rejection, and only if no answer
        // has been accepted yet.
        if (!accepted_ && rejections_ == 1) {
          corvel::log::logf(
              "agent: Lumora at {} refuses this node's token \xE2\x80\x94 if this node was just paired, the pairing "
              "did not take (an old pairing code, or one made for another server?); pair again from Lumora's My Nodes",
              corvel::goQuote(base_));
        }
        parkAll(flags_);
        if (rejections_ >= settings_.rejectionLimit) {
          // The status tells a node dropped after working ("removed from Lumora") apart from a
          // token that was never accepted.
          if (accepted_) {
            deps_.status->setConn("removed", "", base_, "removed from Lumora");
          } else {
            corvel::log::line(
                "agent: Lumora never accepted this node's token in this run \xE2\x80\x94 pair again with a new code "
                "from Lumora's My Nodes");
            deps_.status->setConn("removed", "", base_, std::string(kTokenRefused));
          }
          return false;
        }
        // A token never accepted: say so rather than "connecting" alone.
        if (!accepted_) deps_.status->setConn("connecting", "", base_, std::string(kTokenRefused));
        return true;
      }
      // Any other failure marks the folders and the connection offline. It also breaks the
      // rejection streak, so rejections on either side of a network error are not added together.
      deps_.status->setFoldersOff("offline");
      corvel::log::logf("agent: heartbeat failed: {}", corvel::goQuote(err.text()));
      parkAll(flags_);
      deps_.status->setConn("offline", "", base_, err.text());
      rejections_ = 0;
      return true;
    }
    // The counter is not reset here but in the last step, resetRejections, once the whole answer
    // has been applied.
    accepted_ = true;
    apply(*answer, eventsSent);
    return true;
  }

  void apply(const heartbeatResponse& a, int eventsSent) {
    passContext ctx{server_, *deps_.config, flags_, stopToken_, eventsSent};
    // The loop walks the enum as integers from ackOutbox to resetRejections, so it depends on
    // those two staying the first and last values.
    for (int i = static_cast<int>(answerStep::ackOutbox); i <= static_cast<int>(answerStep::resetRejections); ++i) {
      auto step = static_cast<answerStep>(i);
      // The try wraps each step on its own, so one that throws is logged and the later steps,
      // resetRejections included, still run.
      try {
        builtin(step, a);
        if (auto it = deps_.steps.find(step); it != deps_.steps.end() && it->second) it->second(a, ctx);
      } catch (const std::exception& e) {
        corvel::log::logf("agent: applying the answer failed: {}", e.what());
      }
    }
  }

  // The steps this loop carries out itself.
  void builtin(answerStep step, const heartbeatResponse& a) {
    nodeState& st = *deps_.status;
    switch (step) {
      case answerStep::catalog:
        // An answer with no model specs leaves the installed catalog as it is.
        if (deps_.catalog && !a.ModelSpecs.empty()) {
          deps_.catalog->setCatalog(a.ModelSpecs);
          std::string sig = catalogSignature(a.ModelSpecs);
          // The rows are installed on every answer, but the clean-up runs only when the signature
          // changes. The first non-empty answer always differs from the empty initial signature.
          if (sig != catalogSig_) {
            std::vector<std::string> removed = deps_.catalog->gcStaleModels();
            if (!removed.empty()) {
              corvel::log::logf("models: active set changed \xE2\x80\x94 removed {}", fmt::join(removed, ", "));
            }
            catalogSig_ = std::move(sig);
          }
        }
        break;
      case answerStep::directives: st.setDirectives(a.Nodes, a.MachineID); break;
      case answerStep::libraries: st.setLibraries(a.Libraries); break;
      case answerStep::foldersOff: st.setFoldersOff(a.FoldersOff); break;
      case answerStep::connState: reportConn(st, base_, a.Nodes); break;
      case answerStep::resetRejections: rejections_ = 0; break;
      default: break;
    }
  }

  void end() {
    // This stops the token the steps were given, before the listeners end and before the store's
    // run ends.
    runStop_.request_stop();
    deps_.run.ended();
    deps_.config->endRun();
  }

  const pairedServer server_;
  // The reference is bound to server_.base, so server_ must stay declared above it.
  const std::string& base_;  // server_.base
  agentDeps& deps_;
  std::stop_token stop_;
  agentSettings settings_;
  corvel::http::CancelToken cancel_;
  serverClient client_{std::chrono::milliseconds(15000), &cancel_};
  std::stop_source runStop_;
  std::stop_token stopToken_;
  // Declared after cancel_, it is destroyed first, so the callback is unregistered before the
  // token it cancels goes away.
  std::optional<std::stop_callback<std::function<void()>>> stopCallback_;
  heartbeatReport fixed_;
  claimFlags flags_;
  int rejections_ = 0;
  bool accepted_ = false;  // a good answer came in this run
  std::string catalogSig_;
};

}  // namespace

// The run happens on the caller's thread and returns only when the run has ended.
void runAgent(const pairedServer& server, agentDeps& deps, std::stop_token stop, const agentSettings& settings) {
  agentRun run(server, deps, stop, settings);
  run.run();
}

}  // namespace node

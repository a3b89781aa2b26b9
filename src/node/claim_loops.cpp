#include "node/claim_loops.h"

#include <algorithm>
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

// What a unit of each task runs on the engine and the result it posts; the
// image is the unit's decoded page.
using unitRun = corvel::Result<resultBody> (*)(const ocrRunner& runner, const claimResponse& unit,
                                               const std::string& image);

template <class T>
corvel::Result<resultBody> posted(corvel::Result<T> got, resultBody (*body)(std::string, T), const std::string& id) {
  if (!got) return corvel::propagate(got);
  return body(id, std::move(*got));
}

// clang-format off
constexpr std::pair<std::string_view, unitRun> kUnitRuns[] = {
    {"ocr", [](const ocrRunner& r, const claimResponse& u, const std::string& image) {
       return posted(r.OCR(image, u.RTL), resultBody::regions, u.WorkID); }},
    {"embed_text", [](const ocrRunner& r, const claimResponse& u, const std::string&) {
       return posted(r.EmbedText(u.TokenIDs, u.Text), resultBody::embedding, u.WorkID); }},
    {"embed", [](const ocrRunner& r, const claimResponse& u, const std::string& image) {
       return posted(r.EmbedImage(image), resultBody::embedding, u.WorkID); }},
    {"outline", [](const ocrRunner& r, const claimResponse& u, const std::string& image) {
       return posted(r.Outline(image, u.Box), resultBody::polygon, u.WorkID); }},
};
// clang-format on

outcome run(const ocrRunner& runner, const claimResponse& unit, const std::string& task) {
  auto image = corvel::base64StdDecode(unit.ImageBase64);
  if (!image) return fail(unit.WorkID, image.error(), "bad image: " + image.error().text());
  for (const auto& [name, op] : kUnitRuns) {
    if (name != task) continue;
    auto got = op(runner, unit, *image);
    if (!got) return fail(unit.WorkID, got.error(), got.error().text());
    return {std::move(*got), std::nullopt};
  }
  corvel::Error unknown("unknown task " + corvel::goQuote(task));
  return fail(unit.WorkID, unknown, unknown.text());
}

}  // namespace

namespace {

// A result the server cannot have taken goes to the outbox, when there is one.
void postOrKeep(const claimDeps& deps, const serverClient& client, std::string_view base, std::string_view token,
                const resultBody& body, std::stop_token cut) {
  if (postResult(client, base, token, body, cut, deps.settings.resultRetry) != resultFate::unsent) return;
  if (!deps.outbox) return;
  auto encoded = encodeResultBody(body);
  if (encoded) deps.outbox->keep(std::string(base), std::string(token), body.WorkID, std::move(*encoded));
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
  for (auto& e : all) e.stop.request_stop();
  for (auto& e : all) e.thread.join();
}

corvel::Status workThreads::spawn(std::string what, std::function<void(std::stop_token)> fn) {
  // Declared before the lock: the ended threads are joined after it is let go.
  std::list<entry> finished;
  std::lock_guard lk(mu_);
  if (closing_) return corvel::fail("closing");
  // Join the threads that have ended (never the calling one).
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load() && !it->thread.isCurrent()) {
      auto next = std::next(it);
      finished.splice(finished.end(), threads_, it);
      it = next;
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::stop_source stop;
  auto root = [done, what, stop, fn = std::move(fn)]() noexcept {
    try {
      fn(stop.get_token());
    } catch (const std::exception& e) {
      corvel::log::logf("agent: {} stopped by a fault: {}", what, e.what());
    } catch (...) {
      corvel::log::logf("agent: {} stopped by a fault", what);
    }
    done->store(true);
  };
  corvel::Result<platform::sizedThread> started = corvel::fail("");
  try {
    // Its place first, so that a thread once started is always tracked.
    threads_.push_back(entry{done, stop, {}});
    started = platform::startThread(stackBytes_, std::move(root));
  } catch (const std::exception& e) {  // out of memory before anything ran
    started = corvel::fail(corvel::Error::withCause(e.what(), platform::errThreadStart));
  }
  if (!started) {
    if (!threads_.empty() && !threads_.back().thread.joinable() && threads_.back().done == done) threads_.pop_back();
    corvel::log::logf("agent: could not start {}: {}", what, started.error().text());
    return corvel::propagate(started);
  }
  threads_.back().thread = std::move(*started);
  return corvel::ok();
}

void workThreads::close() {
  std::lock_guard lk(mu_);
  closing_ = true;
}

std::size_t workThreads::running() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& e : threads_) n += e.done->load() ? 0 : 1;
  return n;
}

// ---- units ----

void runAndReturn(const claimDeps& deps, const serverClient& client, std::string_view base, std::string_view token,
                  const std::string& nodeID, const ocrRunner& runner, const claimResponse& unit, claimedUnit* claimed) {
  auto post = [&](const resultBody& body) {
    if (claimed != nullptr && !claimed->takeAnswer()) {
      corvel::log::logf("agent: the outcome of work unit {} was not posted: the stop answered it", unit.WorkID);
      return;
    }
    postOrKeep(deps, client, base, token, body, claimed != nullptr ? claimed->cut() : std::stop_token{});
  };
  nodeState& st = *deps.status;
  st.reqStart();
  const std::string task = unit.Task.empty() ? "ocr" : unit.Task;
  if (deps.tasks && !deps.tasks->accepts(nodeID, task)) {
    corvel::log::logf("agent: refused {} work for node {} \xE2\x80\x94 not allowed on this machine",
                      corvel::goQuote(task), corvel::goQuote(nodeID));
    st.reqDone(corvel::Error(std::string(kTaskRefusedText)));
    post(resultBody::error(unit.WorkID, std::string(kTaskRefusedText)));
    return;
  }
  workTicket ticket = st.workStart(nodeID, task, unit.Label);
  outcome out = run(runner, unit, task);
  if (deps.brake) deps.brake->unitEnded(out.err);
  if (out.err) {
    st.reqDone(*out.err);
    st.workDone(ticket, *out.err);
  } else {
    st.reqDone();
    st.workDone(ticket);
  }
  post(out.body);
}

// ---- the claim loop ----

namespace {

// What a claim loop holds for one claim: its slot and its place among the
// claims in flight, given back when the claim is done with.
class claimTurn {
 public:
  claimTurn(unitSlots& slots, workInFlight& book) : slots_(slots), book_(book) {}
  ~claimTurn() {
    if (claiming_) book_.endClaim(cancel_);
    if (slot_) slots_.release();
  }
  claimTurn(const claimTurn&) = delete;
  claimTurn& operator=(const claimTurn&) = delete;

  bool takeSlot(std::stop_token stop) { return slot_ = slots_.acquire(stop); }
  bool beginClaim() { return claiming_ = book_.beginClaim(cancel_); }
  // The slot now belongs to a unit's thread.
  void handSlotOver() { slot_ = false; }
  corvel::http::CancelToken& cancel() { return cancel_; }

 private:
  unitSlots& slots_;
  workInFlight& book_;
  corvel::http::CancelToken cancel_;
  bool slot_ = false;
  bool claiming_ = false;
};

// Answers a unit that got no thread, on the claim loop's thread.
void failUnstarted(const claimDeps& deps, const claimResponse& unit, claimedUnit& claimed, const corvel::Error& why) {
  const corvel::Error err =
      corvel::Error::withCause(fmt::format("could not start work unit {}: {}", unit.WorkID, why.text()), why);
  if (deps.brake) deps.brake->unitEnded(err);
  nodeState& st = *deps.status;
  st.reqStart();
  st.reqDone(err);
  if (!claimed.takeAnswer()) return;
  const serverClient post{deps.settings.claimTimeout, nullptr};
  postOrKeep(deps, post, claimed.base(), claimed.token(), resultBody::error(unit.WorkID, err.text()), claimed.cut());
}

}  // namespace

void claimLoop(const claimDeps& deps, workThreads& units, const std::string& base, const std::string& token,
               const std::string& nodeID, std::shared_ptr<const ocrRunner> runner,
               std::shared_ptr<const std::atomic<bool>> flag, std::stop_token stop) {
  const claimSettings& s = deps.settings;
  workInFlight& book = *deps.inFlight;
  // Shared with the unit threads, which give their slots back when they end.
  auto slots = std::make_shared<unitSlots>(s.unitsInFlight);

  while (!stop.stop_requested()) {
    claimTurn turn(*slots, book);
    if (!turn.takeSlot(stop)) return;
    if (idle(deps, nodeID, *flag)) {
      if (!corvel::sleepFor(s.idleRecheck, stop)) return;
      continue;
    }
    if (const auto held = deps.brake ? deps.brake->holdLeft() : std::chrono::milliseconds(0); held.count() > 0) {
      if (!corvel::sleepFor(std::min(held, s.idleRecheck), stop)) return;
      continue;
    }
    if (!turn.beginClaim()) {
      if (!corvel::sleepFor(s.idleRecheck, stop)) return;
      continue;
    }
    std::stop_callback cancelOnStop(stop, [&turn] { turn.cancel().cancel(); });
    const serverClient client{s.claimTimeout, &turn.cancel()};
    auto got = claimWork(client, base, token, nodeID);
    if (!got) {
      if (stop.stop_requested() || turn.cancel().canceled()) continue;  // cancelled by a stop or a hold
      corvel::log::logf("agent: claim failed (node {}): {}", corvel::goQuote(nodeID),
                        corvel::goQuote(got.error().text()));
      if (!corvel::sleepFor(s.retryPause, stop)) return;
      continue;
    }
    if (!*got) continue;  // no unit: claim again at once

    // The unit runs on its own thread with its own result client: the end of
    // this loop does not cancel it, only the tracker's destruction or a stop
    // that has answered it does.
    auto unit = std::make_shared<const claimResponse>(std::move(**got));
    std::shared_ptr<claimedUnit> claimed = book.add(unit->WorkID, base, token);
    auto work = [deps, base, token, nodeID, runner, unit, claimed, slots](std::stop_token own) {
      struct release {
        const claimDeps& deps;
        const std::shared_ptr<claimedUnit>& claimed;
        unitSlots& slots;
        ~release() {
          deps.inFlight->finished(claimed);
          slots.release();
        }
      } done{deps, claimed, *slots};
      std::stop_callback cutOnOwn(own, [&claimed] { claimed->cutShort(); });
      const serverClient post{deps.settings.claimTimeout, nullptr};
      runAndReturn(deps, post, base, token, nodeID, *runner, *unit, claimed.get());
    };
    if (auto started = units.spawn(fmt::format("work unit {}", unit->WorkID), work); started) {
      turn.handSlotOver();
      continue;
    } else {
      // No thread for it (the process is ending or out of threads): the
      // server gets the unit back with the reason, and the loop pauses
      // rather than claim what it cannot run.
      failUnstarted(deps, *unit, *claimed, started.error());
      book.finished(claimed);
    }
    if (!corvel::sleepFor(s.retryPause, stop)) return;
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

claimDeps claimLoops::withBook(claimDeps deps) {
  if (!deps.inFlight) deps.inFlight = std::make_shared<workInFlight>();
  if (!deps.brake) {
    deps.brake = std::make_shared<claimBrake>(deps.settings.brake, [status = deps.status](const claimPauseInfo& p) {
      if (status) status->setClaimPause(p.reason, p.failures, p.until);
    });
  }
  return deps;
}

claimLoops::claimLoops(claimDeps deps)
    : deps_(withBook(std::move(deps))), units_(deps_.settings.unitStackBytes), loops_(deps_.settings.loopStackBytes) {}

std::vector<std::string> claimLoops::settle(std::chrono::steady_clock::time_point deadline,
                                            std::optional<std::chrono::steady_clock::time_point> postsBy) {
  workInFlight& book = *deps_.inFlight;
  // Cancelled claims return at once; a unit one of them brought is known
  // before the units in flight are looked at, also when no grace is given.
  constexpr std::chrono::seconds kCancelledClaims{1};
  const auto now = std::chrono::steady_clock::now();
  book.hold(postsBy ? std::max(deadline, std::min(*postsBy, now + kCancelledClaims)) : deadline);
  std::vector<std::shared_ptr<claimedUnit>> left = book.waitUntil(deadline);
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<claimedUnit>> posting;  // their own posts, now cut short
  const auto postsEnd = postsBy.value_or(std::chrono::steady_clock::now() + deps_.settings.stoppingPosts);
  for (const auto& unit : left) {
    ids.push_back(unit->workID());
    unit->cutShort();
    if (!unit->takeAnswer()) {
      posting.push_back(unit);
      continue;
    }
    corvel::log::logf("agent: work unit {} still running at the stop \xE2\x80\x94 answered {}",
                      corvel::goQuote(unit->workID()), corvel::goQuote(kStoppingText));
    const auto leftTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(postsEnd - std::chrono::steady_clock::now());
    if (leftTime <= std::chrono::milliseconds(0)) {
      corvel::log::logf("agent: result post failed for {}: no time left to post it", corvel::goQuote(unit->workID()));
      continue;
    }
    const serverClient post{leftTime, nullptr};
    claimDeps stopping = deps_;
    stopping.settings.resultRetry.budget = leftTime;
    postOrKeep(stopping, post, unit->base(), unit->token(),
               resultBody::error(unit->workID(), std::string(kStoppingText)), {});
  }
  // A post cut short ends at once, and logs that it failed.
  book.waitGone(posting, postsEnd);
  return ids;
}

void claimLoops::resume() { deps_.inFlight->resume(); }

void claimLoops::reconcile(const std::string& base, const std::string& token, const std::string& preferredVariant,
                           const std::vector<nodeDirective>& nodes, claimFlags& flags, std::stop_token stop) {
  reconcileLoops(deps_, loops_, units_, base, token, preferredVariant, nodes, flags, stop, capLogged_);
}

answerHandler claimLoopsStep(std::shared_ptr<claimLoops> loops) {
  return [loops](const heartbeatResponse& a, passContext& ctx) {
    std::string variant;
    {
      std::lock_guard lk(ctx.config.mu());
      if (const agentConfig* c = ctx.config.cfgLocked()) variant = c->PreferredVariant;
    }
    loops->reconcile(ctx.server.base, ctx.server.token, variant, a.Nodes, ctx.flags, ctx.stop);
  };
}

}  // namespace node

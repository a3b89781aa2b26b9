// Claim loops and work units.
//
// For every node id that a heartbeat answer lists, the agent loop keeps one
// claim loop: a background thread that asks the server for work for that
// node whenever the node may serve and fewer than a few of its units are in
// flight, and starts one thread per work unit. The unit's thread checks the
// owner's task policy, runs the unit on the node's runner and posts the
// result once (trying again while the server cannot have taken it).
//
// Lifetimes: a claim loop runs from the first answer that names its node
// until the agent run's stop token is raised; it is never stopped in
// between (a node the server stops listing has its serve flag switched off
// and idles). A unit runs until its result post has returned, also after its
// loop has ended; it keeps what it uses (the shared objects, its runner, the
// base address and token of the run that claimed it) by value or shared
// ownership. Every thread is tracked by a claimLoops object, whose
// destruction ends the loops and waits for the units. A stop of the node
// (claimLoops::settle) holds every loop and answers each claimed unit, with
// its outcome or with kStoppingText (see work_in_flight.h).
//
// Locks: nothing here holds a lock while calling out. The node-state
// operations, schedGuard::activeNow, taskGuard::accepts and
// taskGuard::applyDirective take their own locks one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "local/pause_switch.h"
#include "local/relay_gate.h"
#include "node/agent.h"
#include "node/claim_brake.h"
#include "node/node_state.h"
#include "node/protocol.h"
#include "node/protocol_records.h"
#include "node/result_outbox.h"
#include "node/runner.h"
#include "node/schedule_guard.h"
#include "node/task_guard.h"
#include "node/work_in_flight.h"
#include "platform/thread.h"

namespace node {

// What a refused unit is answered with.
inline constexpr std::string_view kTaskRefusedText = "task not allowed on this node by its owner";
// What a unit still running when a stop's grace period is over is answered
// with, so that the server can hand it to another node: the same words the
// relay answers its pages with at a stop.
inline constexpr std::string_view kStoppingText = local::kNodeStopping;

struct claimSettings {
  // How often an idle loop (serve flag off, paused, outside serving hours)
  // looks again.
  std::chrono::milliseconds idleRecheck{5000};
  // The claim client's whole-request time-out; a unit's result post uses it
  // too.
  std::chrono::milliseconds claimTimeout{60000};
  // The pause after a failed claim.
  std::chrono::milliseconds retryPause{5000};
  // At most this many node ids get a claim loop in one agent run (each loop
  // is a thread with its own claims); nodes listed beyond it are not served.
  std::size_t maxNodes = 16;
  // A loop claims only while fewer than this many of its units are in
  // flight (one running, one being prepared); a unit holds its place until
  // its result post has returned.
  std::size_t unitsInFlight = 2;
  // Result posts that the server cannot have taken are tried again.
  resultRetrySettings resultRetry;
  // After a stop's grace period: how long the errors posted for the units
  // still running may take, all together.
  std::chrono::milliseconds stoppingPosts{5000};
  // Units that fail for a reason of this computer pause every loop's claims.
  claimBrakeSettings brake;
  // Stack reservations: a unit's thread runs the page reader and the
  // runtime's model runs on it; a loop's thread only claims.
  std::size_t unitStackBytes = std::size_t{4} << 20;
  std::size_t loopStackBytes = std::size_t{1} << 20;
};

// Installs the GPU runtime when the answer calls for it (given the
// configuration's preferred variant and the answer's nodes).
using gpuInstallHook =
    std::function<void(const std::string& preferredVariant, const std::vector<nodeDirective>& nodes)>;

// The shared objects of the claim loops and their units. Copied into every
// thread, so each keeps them alive for as long as it runs.
struct claimDeps {
  std::shared_ptr<nodeState> status;                // required
  std::shared_ptr<taskGuard> tasks;                 // null: every task accepted, no directives applied
  std::shared_ptr<const schedGuard> sched;          // null: serving at all hours
  std::shared_ptr<const local::pauseSwitch> pause;  // null: never paused
  runnerFactory runnerFor;                          // null: noEngineRunnerFor()
  gpuInstallHook maybeInstallGPU;                   // null: nothing to install
  std::shared_ptr<workInFlight> inFlight;           // null: claimLoops makes one
  std::shared_ptr<claimBrake> brake;                // null: claimLoops makes one, reporting to status
  std::shared_ptr<resultOutbox> outbox;             // null: a result the server did not take is lost
  claimSettings settings;
};

// Background threads, tracked until they have ended: nothing is detached.
// Finished threads are joined when the next one starts.
class workThreads {
 public:
  // Each thread's stack reserves `stackBytes` (0: the system's default).
  explicit workThreads(std::size_t stackBytes = 0) : stackBytes_(stackBytes) {}
  // Refuses new threads, raises every thread's stop token and joins them all.
  ~workThreads();
  workThreads(const workThreads&) = delete;
  workThreads& operator=(const workThreads&) = delete;

  // Runs fn(stop token) on a thread of its own. The thread's root catches
  // and logs "agent: <what> stopped by a fault: <reason>". Fails when
  // nothing was started: the tracker is closing ("closing"), or no thread
  // could be made (the reason, with platform::errThreadStart as its cause,
  // also logged "agent: could not start <what>: <reason>").
  corvel::Status spawn(std::string what, std::function<void(std::stop_token)> fn);
  // Threads started and not yet finished.
  std::size_t running() const;
  // Refuses new threads from now on (the destructor's first step).
  void close();

 private:
  struct entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::stop_source stop;
    platform::sizedThread thread;
  };
  const std::size_t stackBytes_;
  mutable std::mutex mu_;
  bool closing_ = false;
  std::list<entry> threads_;
};

// Runs one unit and posts its result (postResult: tried again while the
// server cannot have taken it, a final failure logged); a result still
// unsent after that is handed to deps.outbox. With `claimed`, the
// post is made only when claimed->takeAnswer() grants it (a stop may have
// answered the unit already) and ends when claimed->cut() is raised. Counts
// the unit in the node state, asks the task policy, decodes the image
// (standard base64 with padding, for every task), runs the task's engine
// operation ("" is "ocr") and records the outcome,
// also with deps.brake when there is one.
// Posted errors:
//   refused by the task policy   "task not allowed on this node by its owner"
//   image not valid base64       "bad image: " + the decoder's error
//   task without an operation    "unknown task %q"
//   the runner failed            the runner's error text
void runAndReturn(const claimDeps& deps, const serverClient& client, std::string_view base, std::string_view token,
                  const std::string& nodeID, const ocrRunner& runner, const claimResponse& unit,
                  claimedUnit* claimed = nullptr);

// The claim loop of one node, until `stop` is raised. First waits for one of
// its settings.unitsInFlight slots. Idle while its flag is off, else while
// paused, else outside the node's serving hours, else while deps.brake holds
// the claims after local failures, else while deps.inFlight holds the claims
// (tested in this order), looking again every idleRecheck (or when the
// brake's pause ends, if sooner).
// Otherwise claims (claim client: claimTimeout, cancelled when `stop` is
// raised or the claims are held): a unit is recorded in deps.inFlight and
// started on a thread of `units`, which keeps the slot until it ends, and
// the next claim follows at once, as it does after an empty answer; a
// failed claim is logged "agent: claim failed (node <id>): <error>" and
// followed by retryPause. A unit whose thread cannot be started is answered
// with the error "could not start work unit <work_id>: <reason>" and also
// followed by retryPause. Every wait ends early when `stop` is raised.
void claimLoop(const claimDeps& deps, workThreads& units, const std::string& base, const std::string& token,
               const std::string& nodeID, std::shared_ptr<const ocrRunner> runner,
               std::shared_ptr<const std::atomic<bool>> flag, std::stop_token stop);

// Follows the node list of a good heartbeat answer: maybeInstallGPU, then
// per directive in list order a claim loop for a node id not seen before in
// this run (its serve flag created off, its runner made from the directive's
// device kind and index, 0 when absent, its thread started on `loops`, logged
// "agent: node %q on %s:%d — connected"), its flag set to may_serve and
// taskGuard::applyDirective; finally the flags of nodes the list did not name
// are switched off. A loop's device stays the one it was created with.
// A node id not seen before gets a loop only while the run has fewer than
// settings.maxNodes; the others are skipped (no loop, no flag, no task list),
// and the first time the list names more distinct nodes than that it is
// logged "agent: Lumora lists %d nodes for this machine — claiming work for
// the first %d only" (`capLogged` remembers it).
// `units` must outlive the threads of `loops` (claimLoops keeps both).
void reconcileLoops(const claimDeps& deps, workThreads& loops, workThreads& units, const std::string& base,
                    const std::string& token, const std::string& preferredVariant,
                    const std::vector<nodeDirective>& nodes, claimFlags& flags, std::stop_token stop, bool& capLogged);

// The claim loops of the agent runs of this process with their units:
// created once by start-up and kept for the life of the process.
class claimLoops {
 public:
  explicit claimLoops(claimDeps deps);
  // Ends every loop (a claim in flight is cancelled), then waits for the
  // running units (their result posts are cancelled).
  ~claimLoops() = default;
  claimLoops(const claimLoops&) = delete;
  claimLoops& operator=(const claimLoops&) = delete;

  // A stop of the node: no claim starts and the claims in flight are
  // cancelled; the units in flight get until `deadline` to post their
  // results; each one still unanswered then gets kStoppingText posted for
  // it (by `postsEnd` when given, else within settings.stoppingPosts in all;
  // the claims cancelled get until `deadline`, or up to a second more when
  // `postsEnd` is given, to return; logged "agent: work unit <id>
  // still running at the stop — answered \"the node is stopping\""); a unit
  // whose own post is under way has it cut short and is waited for (within
  // the same time). Returns the work ids of the units that were still in
  // flight at the deadline. The claims stay held until resume().
  std::vector<std::string> settle(std::chrono::steady_clock::time_point deadline,
                                  std::optional<std::chrono::steady_clock::time_point> postsEnd = std::nullopt);
  // Lets the loops claim again (after a restart that could not start the
  // new copy).
  void resume();

  // reconcileLoops with this object's objects and threads.
  void reconcile(const std::string& base, const std::string& token, const std::string& preferredVariant,
                 const std::vector<nodeDirective>& nodes, claimFlags& flags, std::stop_token stop);

  std::size_t loopsRunning() const { return loops_.running(); }
  std::size_t unitsRunning() const { return units_.running(); }
  // Units claimed and not yet answered or finished.
  std::size_t unitsInFlight() const { return deps_.inFlight->units(); }

 private:
  static claimDeps withBook(claimDeps deps);

  const claimDeps deps_;
  bool capLogged_ = false;  // touched only by the agent loop's thread
  workThreads units_;
  workThreads loops_;  // declared last: its loops end before the units are waited for
};

// agentDeps::steps[answerStep::claimLoops]: reconciles the loops with the
// answer's nodes, the run's base address, token and stop token, and the live
// configuration's preferred_variant.
answerHandler claimLoopsStep(std::shared_ptr<claimLoops> loops);

}  // namespace node

// One inference session created from a model file, with the input and output
// names it is run with.
#pragma once

#include <onnxruntime_c_api.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "ocr/ort_handle.h"
#include "ocr/ort_runtime.h"
#include "platform/thread_priority.h"

namespace ocr {

// Memory of a session. The models run at a different input size for nearly
// every page, so the runtime's memory pattern (one block planned per input
// shape, kept for the next run of that shape) is switched off, and the CPU
// arena gives back, at the end of each run, every region that the run left
// free: a large page does not leave its peak behind in a session that lives
// for the life of the process.
inline constexpr const char* kArenaShrinkKey = "memory.enable_memory_arena_shrinkage";
inline constexpr const char* kArenaShrinkCPU = "cpu:0";

// Threads and memory of every session. The runtime's worker threads would
// otherwise spin on their cores between the operators of a run and after
// it: on a machine whose owner is using it, those spinning threads take
// the cores from the threads that have work, so a page costs several times
// the CPU and the wall time. With spinning off a waiting thread sleeps.
// The sessions also share the runtime's one CPU arena (registered when the
// runtime starts) instead of keeping one each: a page's runs then reuse the
// same regions, and the page's peak is lower.
inline constexpr const char* kIntraOpSpinningKey = "session.intra_op.allow_spinning";
inline constexpr const char* kInterOpSpinningKey = "session.inter_op.allow_spinning";
inline constexpr const char* kEnvAllocatorsKey = "session.use_env_allocators";

// A copy of `options` (null: fresh options, the CPU) with the memory
// pattern off, spinning off, the shared CPU arena and, for `threads` below
// normal, the runtime's thread-creation hook: each of the session's own
// worker threads then takes that priority before it takes any work, so a
// session of claimed work never runs a model thread at the owner's
// priority. The caller's options are not changed.
corvel::Result<sessionOptionsPtr> sessionOptionsFor(
    const OrtApi& api, const OrtSessionOptions* options,
    platform::threadPriority threads = platform::threadPriority::normal);

// The thread-creation hook sessionOptionsFor installs: workerThreadOptions
// is the creation options value for a priority (alive for the process),
// createWorkerThread starts a thread that takes that priority and then runs
// the runtime's worker, joinWorkerThread waits for it and frees it.
void* workerThreadOptions(platform::threadPriority threads);
OrtCustomThreadHandle createWorkerThread(void* options, OrtThreadWorkerFn work, void* param);
void joinWorkerThread(OrtCustomThreadHandle handle);

class ortSession {
 public:
  // Creates a session from `model` with sessionOptionsFor(options); the
  // caller's options are not changed. Each given input and output name must
  // be one of the model's, so a model with other tensor names fails here
  // rather than on every run.
  static corvel::Result<std::unique_ptr<ortSession>> open(
      const ortRuntime& rt, const std::filesystem::path& model, const OrtSessionOptions* options,
      std::vector<std::string> inputs, std::vector<std::string> outputs,
      platform::threadPriority threads = platform::threadPriority::normal);

  // One model run. `inputs` are given in the order of inputNames(); the
  // outputs, allocated by the runtime, come back in the order of
  // outputNames(). The CPU arena is shrunk when the run ends (the outputs
  // stay valid). The caller bounds the runs at once (the engine's run gate).
  corvel::Result<std::vector<valuePtr>> run(std::span<const OrtValue* const> inputs) const;

  // The shape the model file declares for its output `name`, -1 for each
  // dimension it leaves open (a symbolic or unknown size). An error for a
  // name the model does not have or an output that is not a tensor.
  corvel::Result<std::vector<int64_t>> declaredOutputShape(const std::string& name) const;

  const std::vector<std::string>& inputNames() const { return inputs_; }
  const std::vector<std::string>& outputNames() const { return outputs_; }
  const std::filesystem::path& path() const { return path_; }
  const ortRuntime& runtime() const { return *rt_; }

 private:
  ortSession() = default;

  const ortRuntime* rt_ = nullptr;
  sessionPtr session_;
  runOptionsPtr runOptions_;
  std::filesystem::path path_;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

}  // namespace ocr

// The process-wide start of ONNX Runtime: the shared library is loaded from a
// path, its C API table taken through OrtGetApiBase and one environment
// created. This happens once per process; the outcome, good or bad, is kept
// for the life of the process and every engine uses it.
#pragma once

#include <onnxruntime_c_api.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"

namespace ocr {

// A started runtime. Nothing in it is ever released: the environment lives
// until the process ends.
struct ortRuntime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  // Describes CPU memory owned by the caller, for tensors over caller buffers.
  OrtMemoryInfo* cpuMemory = nullptr;
  // The runtime's default allocator (not owned), for texts it hands out.
  OrtAllocator* allocator = nullptr;
  std::string libraryPath;  // absolute path of the loaded library
  std::string version;      // the library's version text ("1.26.0")
};

// Loads the library at `libPath` with dlopen (the path is made absolute
// first, so the library search path is never consulted) and starts the
// runtime from its OrtGetApiBase.
corvel::Result<ortRuntime> loadRuntime(const std::string& libPath);

// Starts the runtime from an API base: asks for API version 24 (a library
// that answers NULL is too old) and creates the environment and the CPU
// memory description.
corvel::Result<ortRuntime> startRuntime(const OrtApiBase* base);

using runtimeLoader = std::function<corvel::Result<ortRuntime>(const std::string& libPath)>;

// Runs a loader once and keeps its outcome.
class runtimeOnce {
 public:
  explicit runtimeOnce(runtimeLoader load) : load_(std::move(load)) {}
  runtimeOnce(const runtimeOnce&) = delete;
  runtimeOnce& operator=(const runtimeOnce&) = delete;

  // The first call runs the loader with its own path; callers that arrive
  // meanwhile wait for it. Every call, the first included, returns the kept
  // outcome: later paths are ignored and nothing is loaded or retried.
  corvel::Result<const ortRuntime*> get(const std::string& libPath);

  // The runtime when a start has succeeded, else null. Never waits.
  const ortRuntime* started() const { return ready_.load(std::memory_order_acquire); }

 private:
  runtimeLoader load_;
  std::once_flag once_;
  std::unique_ptr<ortRuntime> runtime_;
  std::optional<corvel::Error> error_;
  std::atomic<const ortRuntime*> ready_{nullptr};
};

// The one runtime start of this process (loader: loadRuntime).
runtimeOnce& processRuntime();

}  // namespace ocr

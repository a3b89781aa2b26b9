// The engine configuration and the session options it yields.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "ocr/ort_handle.h"
#include "platform/thread_priority.h"

namespace ocr {

struct downloadReports;

// The default budget of a text-line map (Config::MaxMapPixels). A pass
// costs the node about 270 bytes of peak memory per map pixel (the
// detector's run with the runtime's arena, the planar input, the map), so
// this holds a page to about 2.2 GB; a 2000 x 3000 page is still read at
// scale 1, and larger ones a little smaller.
inline constexpr int64_t kDefaultMaxMapPixels = 8'000'000;

// What a text-line detector run is estimated to hold per map pixel while it
// runs (the runtime's arena at its peak, the planar input, the map), and the
// default budget of such runs at once (Config::textMapMemoryMB).
inline constexpr int64_t kTextMapRunBytesPerPixel = 180;
inline constexpr int64_t kDefaultTextMapMemoryMB = 800;

struct Config {
  std::string ModelsDir;          // folder of the model files
  std::string RecFile;            // recogniser file; wins over the catalog and the default when set
  std::string DetFile;            // text-line detector file; wins over the catalog and the default when set
  std::string SharedLibPath;      // ONNX Runtime shared library
  std::string ExecutionProvider;  // "cuda", "directml", "openvino", "coreml", or "" / "cpu"
  int64_t GPUDeviceID = 0;        // device index for the CUDA and DirectML providers
  int64_t GPUMemLimitMB = 0;      // CUDA memory limit of the OCR sessions; 0 or less: none
  int64_t GPUTotalMB = 0;         // total GPU memory, read by the embedding sessions
  // Pixel budget of one text-line map: page OCR's passes build no larger
  // map; where the scale they ask for would, they run at a lower one.
  int64_t MaxMapPixels = kDefaultMaxMapPixels;
  // Model runs the engine executes at once on the CPU (runsAtOnce); a GPU
  // engine runs one at a time whatever this says.
  int64_t ConcurrentRuns = 1;
  // The estimated memory of the text-line detector's runs at once, in MiB:
  // runs are let in while theirs fit; a run larger than it runs alone.
  int64_t textMapMemoryMB = kDefaultTextMapMemoryMB;
  // The priority of the runtime's own worker threads for this engine's
  // sessions: claimed work runs below the owner's programs, the relay's
  // engine at the normal priority.
  platform::threadPriority RunPriority = platform::threadPriority::normal;
  // Where the downloads of the lazily loaded tasks' files report their
  // progress; null: nowhere.
  std::shared_ptr<const downloadReports> downloads;

  // Session options for a memory limit: none (an empty handle: the runtime's
  // defaults, the CPU) or one options object with exactly one execution
  // provider appended. Uses the started runtime's API table.
  corvel::Result<sessionOptionsPtr> sessionOptionsLimit(int64_t limitMB) const;
  // The same through a given API table (tests hand in a recording fake).
  corvel::Result<sessionOptionsPtr> sessionOptionsLimit(const OrtApi& api, int64_t limitMB) const;
  // The GPU memory limit of the embedding sessions: four fifths of
  // GPUTotalMB (integer division), 0 (none) when GPUTotalMB is 0 or less.
  int64_t bigArenaMB() const { return GPUTotalMB > 0 ? GPUTotalMB * 4 / 5 : 0; }
  // sessionOptionsLimit with GPUMemLimitMB.
  corvel::Result<sessionOptionsPtr> sessionOptions() const { return sessionOptionsLimit(GPUMemLimitMB); }

  bool operator==(const Config&) const = default;
};

// The model runs an engine of this configuration executes at once:
// ConcurrentRuns (at least 1) on the CPU, 1 on any other provider.
int64_t runsAtOnce(const Config& cfg);

// Config::textMapMemoryMB in bytes (below 0 as 0; held to what int64 holds).
int64_t textMapMemoryBytes(const Config& cfg);

// The provider name as compared: surrounding white space removed, lower case.
std::string normalizedProvider(const std::string& ep);

}  // namespace ocr

// Compute devices: the NVIDIA GPUs that the driver lists, then the CPU.
//
// Detection runs once at start-up. For each GPU it also tells whether the GPU
// build of ONNX Runtime is installed and, when it is not, how many megabytes
// its download takes. Nothing here fails: a missing or failing nvidia-smi
// gives no GPUs and unreadable numbers count as 0.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hosting/ort_lib.h"
#include "models/device.h"

namespace hosting {

// One GPU as found by detection.
struct detectedGPU {
  int index = 0;  // as the driver numbers it
  std::string name;
  int vramMB = 0;        // total video memory in MiB; 0 when the driver gives none
  std::string provider;  // ONNX Runtime execution provider; always "cuda"

  bool operator==(const detectedGPU&) const = default;
};

// One part of a GPU runtime download.
struct runtimePart {
  std::string label;
  int sizeMB = 0;
};

// Provider -> the parts of its GPU runtime download ("cuda" only).
const std::map<std::string, std::vector<runtimePart>, std::less<>>& runtimeParts();

// Sum of the provider's runtime parts in MB; 0 for a provider without an entry.
int gpuRuntimeTotalMB(std::string_view provider);

// What device detection reads of this computer. Start-up passes the real
// facilities ({systemCommandRunner()}); tests pass fakes.
struct deviceProbe {
  // Runs nvidia-smi (the GPU list and the driver's CUDA version). Empty: no
  // program can be run, so no GPUs are listed and the driver counts as too old.
  commandRunner run;
  // A device file whose presence reveals an NVIDIA GPU that nvidia-smi does not
  // list. Empty: no such fallback.
  std::string gpuDeviceFile = "/dev/nvidia0";
};

// The GPUs in nvidia-smi's "--query-gpu=index,name,memory.total
// --format=csv,noheader,nounits" output: one per line of at least two fields.
std::vector<detectedGPU> parseNvidiaGPUs(std::string_view output);

// Runs nvidia-smi's GPU query and parses it; no GPUs when it cannot be run or
// fails.
std::vector<detectedGPU> nvidiaGPUs(const commandRunner& run);

// nvidia-smi's GPUs when it lists any; otherwise one "NVIDIA GPU" (index 0,
// memory 0) when the probe's device file exists; otherwise none.
std::vector<detectedGPU> detectGPUs(const deviceProbe& probe);

// The number of logical processors this process may run on (at least 1).
int logicalProcessors();

// "CPU (N cores)" with logicalProcessors().
std::string cpuName();

// Whether the runtime that a device of `provider` needs is installed under the
// models folder. The empty provider, "cpu" and "coreml" need none. "cuda" is
// ready when the GPU library that start-up would choose without a preferred
// variant exists (driver CUDA 12 or later and runtime/cuda12 holds a core
// library, see processGPULib); any other provider when runtime/<provider>
// holds a core library.
bool gpuRuntimeReady(const std::filesystem::path& modelsDir, std::string_view provider, const commandRunner& run);

// The GPUs of detectGPUs in order, then one CPU entry.
std::vector<models::AIMachineDevice> detectDevices(const std::filesystem::path& modelsDir, const deviceProbe& probe);

}  // namespace hosting

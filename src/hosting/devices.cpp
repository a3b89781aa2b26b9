/*
 * Finds the devices this computer can run models on. GPUs come from nvidia-smi's CSV output
 * through the injected command runner or, failing that, from the presence of a device file. Each
 * GPU is marked ready when its runtime libraries are found under the models folder; otherwise it
 * is given the download size summed from runtimeParts. A CPU entry always ends the list.
 */
#include "hosting/devices.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <numeric>
#include <system_error>

#include <fmt/format.h>

#include "common/gotext.h"
#include "platform/system.h"

namespace hosting {
namespace {

// A decimal integer as strconv.Atoi reads it (an optional sign, then digits
// only); 0 when the text does not read or does not fit.
int atoiOrZero(std::string_view s) {
  // from_chars accepts no '+', so a leading one is dropped here; "+-5" is refused and gives 0.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;
  }
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow, trailing text or an empty string give 0, so "12a" and "99999999999" both read as 0.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Splits at `sep` into at most `n` fields; the last field keeps the rest.
std::vector<std::string_view> splitN(std::string_view s, char sep, std::size_t n) {
  std::vector<std::string_view> out;
  // With n = npos, the loop is bounded only by the separators it finds.
  while (out.size() + 1 < n) {
    std::size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

}  // namespace

const std::map<std::string, std::vector<runtimePart>, std::less<>>& runtimeParts() {
  static const std::map<std::string, std::vector<runtimePart>, std::less<>> parts = {
      {"cuda",
       {
           {"ONNX Runtime (CUDA)", 215},
           {"CUDA runtime", 20},
           {"cuBLAS", 600},
           {"cuDNN", 1000},
           {"cuRAND", 95},
           {"cuFFT", 180},
           {"cuSPARSE", 250},
           {"NVRTC (JIT)", 60},
           {"nvJitLink", 30},
       }},
  };
  return parts;
}

int gpuRuntimeTotalMB(std::string_view provider) {
  const auto& parts = runtimeParts();
  auto it = parts.find(provider);
  if (it == parts.end()) return 0;
  // For "cuda" the parts sum to 2450 MB; an unknown provider gives 0.
  return std::accumulate(it->second.begin(), it->second.end(), 0,
                         [](int sum, const runtimePart& p) { return sum + p.sizeMB; });
}

std::vector<detectedGPU> parseNvidiaGPUs(std::string_view output) {
  std::vector<detectedGPU> gpus;
  // Because the output is trimmed first, empty output yields one empty line, which has fewer than
  // two fields and is skipped, so the result is empty.
  std::string_view rest = corvel::trimSpaceView(output);
  for (std::string_view line : splitN(rest, '\n', std::string_view::npos)) {
    // At most three fields are split, so "0, A, B, 8000" keeps "A" as the name and reads "B, 8000"
    // as VRAM 0.
    std::vector<std::string_view> fields = splitN(corvel::trimSpaceView(line), ',', 3);
    if (fields.size() < 2) continue;
    detectedGPU gpu;
    gpu.index = atoiOrZero(corvel::trimSpaceView(fields[0]));
    gpu.name = corvel::trimSpace(fields[1]);
    gpu.vramMB = fields.size() > 2 ? atoiOrZero(corvel::trimSpaceView(fields[2])) : 0;
    gpu.provider = "cuda";
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::vector<detectedGPU> nvidiaGPUs(const commandRunner& run) {
  // No runner or a failed command simply means no NVIDIA GPUs were found.
  if (!run) return {};
  auto out = run({"nvidia-smi", "--query-gpu=index,name,memory.total", "--format=csv,noheader,nounits"});
  if (!out) return {};
  return parseNvidiaGPUs(*out);
}

std::vector<detectedGPU> detectGPUs(const deviceProbe& probe) {
  std::vector<detectedGPU> gpus = nvidiaGPUs(probe.run);
  if (!gpus.empty()) return gpus;
  std::error_code ec;
  // The device file alone shows only that a GPU exists, so a single placeholder with index 0 and
  // unknown (0) VRAM is returned; a filesystem error counts as absent.
  if (!probe.gpuDeviceFile.empty() && std::filesystem::exists(probe.gpuDeviceFile, ec)) {
    return {detectedGPU{0, "NVIDIA GPU", 0, "cuda"}};
  }
  return {};
}

int logicalProcessors() { return platform::usableProcessors(); }

std::string cpuName() { return fmt::format("CPU ({} cores)", logicalProcessors()); }

bool gpuRuntimeReady(const std::filesystem::path& modelsDir, std::string_view provider, const commandRunner& run) {
  // Providers that need no extra libraries are ready at once.
  if (provider.empty() || provider == "cpu" || provider == "coreml") return true;
  if (provider == "cuda") return !processGPULib(modelsDir, "", run).empty();
  // Providers name their runtime folder as variants do.
  if (!isVariantName(provider)) return false;
  return !findORTCoreLib(gpuRuntimeDir(modelsDir, provider)).empty();
}

std::vector<models::AIMachineDevice> detectDevices(const std::filesystem::path& modelsDir, const deviceProbe& probe) {
  std::vector<models::AIMachineDevice> devices;
  for (const detectedGPU& gpu : detectGPUs(probe)) {
    bool ready = gpuRuntimeReady(modelsDir, gpu.provider, probe.run);
    // The size is the download still needed, so it is 0 once the runtime is ready.
    int size = ready ? 0 : gpuRuntimeTotalMB(gpu.provider);
    devices.push_back({gpu.index, gpu.name, gpu.vramMB, gpu.provider, "gpu", ready, size});
  }
  devices.push_back({0, cpuName(), 0, "cpu", "cpu", true, 0});
  return devices;
}

}  // namespace hosting

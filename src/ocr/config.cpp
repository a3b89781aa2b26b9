/*
 * Turns the engine configuration into ONNX Runtime session options and derives its run limits. The
 * provider name is trimmed and lowercased on each call. Empty or "cpu" gives an empty handle. Each
 * other known name creates one options object, appends that provider and returns the object in an
 * owning handle. Runtime status errors are returned as they are, and a failed append is wrapped
 * with the provider's name.
 */
#include "ocr/config.h"

#include <algorithm>

#include <fmt/format.h>

#include <array>
#include <limits>
#include <cctype>

#include "common/gotext.h"
#include "ocr/ort_runtime.h"

namespace ocr {

namespace {

corvel::Error enableError(const std::string& provider, const corvel::Error& cause) {
  return corvel::Error::wrap(fmt::format("ocr: enable {} execution provider", provider), cause);
}

// The CUDA provider with its four option keys; the CUDA options object is
// released on every path.
corvel::Status appendCUDA(const OrtApi& api, OrtSessionOptions* so, int64_t deviceID, int64_t limitMB) {
  // raw is owned by the cuda handle right after creation, so every later return releases it.
  OrtCUDAProviderOptionsV2* raw = nullptr;
  if (auto st = ortCheck(api, api.CreateCUDAProviderOptions(&raw)); !st) return st;
  cudaOptionsPtr cuda(&api, raw);
  std::string device = fmt::format("{}", deviceID);
  std::string memLimit;
  std::array<const char*, 4> keys{"arena_extend_strategy", "cudnn_conv_algo_search", "device_id", "gpu_mem_limit"};
  // values[3] stays null and n stays 3 unless a limit is given, so gpu_mem_limit is left out of
  // the update.
  std::array<const char*, 4> values{"kSameAsRequested", "HEURISTIC", device.c_str(), nullptr};
  std::size_t n = 3;
  if (limitMB > 0) {
    // Megabytes are shifted by 20 into bytes: a limit of 2048 becomes "2147483648".
    memLimit = fmt::format("{}", static_cast<uint64_t>(limitMB) << 20);
    values[3] = memLimit.c_str();
    n = 4;
  }
  if (auto st = ortCheck(api, api.UpdateCUDAProviderOptions(cuda.get(), keys.data(), values.data(), n)); !st) {
    return st;
  }
  return ortCheck(api, api.SessionOptionsAppendExecutionProvider_CUDA_V2(so, cuda.get()));
}

}  // namespace

std::string normalizedProvider(const std::string& ep) { return corvel::lowerASCII(corvel::trimSpaceView(ep)); }

int64_t runsAtOnce(const Config& cfg) {
  const std::string p = normalizedProvider(cfg.ExecutionProvider);
  // Any provider other than the CPU runs one at a time: " CUDA" normalises to "cuda" and gives 1.
  // On the CPU a ConcurrentRuns of 0 or below gives 1.
  if (!p.empty() && p != "cpu") return 1;
  return std::max<int64_t>(cfg.ConcurrentRuns, 1);
}

int64_t textMapMemoryBytes(const Config& cfg) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  if (cfg.textMapMemoryMB <= 0) return 0;
  // This keeps the multiplication from overflowing by clamping to the int64 maximum; the default
  // 800 gives 838,860,800 bytes.
  if (cfg.textMapMemoryMB > std::numeric_limits<int64_t>::max() / kMiB) return std::numeric_limits<int64_t>::max();
  return cfg.textMapMemoryMB * kMiB;
}

corvel::Result<sessionOptionsPtr> Config::sessionOptionsLimit(int64_t limitMB) const {
  std::string p = normalizedProvider(ExecutionProvider);
  // The runtime is looked up only for a GPU provider, so the CPU path works before the runtime is
  // started.
  if (p.empty() || p == "cpu") return sessionOptionsPtr();
  const ortRuntime* rt = processRuntime().started();
  if (rt == nullptr) return corvel::fail("ocr: onnxruntime is not started");
  return sessionOptionsLimit(*rt->api, limitMB);
}

corvel::Result<sessionOptionsPtr> Config::sessionOptionsLimit(const OrtApi& api, int64_t limitMB) const {
  std::string p = normalizedProvider(ExecutionProvider);
  if (p.empty() || p == "cpu") return sessionOptionsPtr();

  OrtSessionOptions* raw = nullptr;
  if (auto st = ortCheck(api, api.CreateSessionOptions(&raw)); !st) return corvel::propagate(st);
  // From here on the options object is owned by so, and each error return releases it.
  sessionOptionsPtr so(&api, raw);

  corvel::Status appended;
  if (p == "cuda") {
    appended = appendCUDA(api, so.get(), GPUDeviceID, limitMB);
  } else if (p == "directml") {
    std::string device = fmt::format("{}", GPUDeviceID);
    const char* key = "device_id";
    const char* value = device.c_str();
    // The DirectML provider takes its device index as a decimal string under the single key
    // "device_id".
    appended = ortCheck(api, api.SessionOptionsAppendExecutionProvider(so.get(), "DML", &key, &value, 1));
  } else if (p == "openvino") {
    appended = ortCheck(api, api.SessionOptionsAppendExecutionProvider(so.get(), "OpenVINO", nullptr, nullptr, 0));
  } else if (p == "coreml") {
    appended = ortCheck(api, api.SessionOptionsAppendExecutionProvider(so.get(), "CoreML", nullptr, nullptr, 0));
  } else {
    // An unknown name is reported quoted, after normalisation.
    return corvel::fail(fmt::format("ocr: unknown execution provider {}", corvel::goQuote(p)));
  }
  if (!appended) return std::unexpected(enableError(p, appended.error()));
  return so;
}

}  // namespace ocr

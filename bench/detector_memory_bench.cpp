// The text-line detector's run at the size page OCR gives it (1536 x 2304 by
// default), under the allocators that decide its memory: the runtime's arena
// as the engine sets it up (no memory pattern, shrunk after each run), the
// arena with the memory pattern, no arena (the C library's malloc), and a
// block cache that maps each large block and keeps at most N MiB of freed
// blocks for reuse (0: every large block mapped fresh, so the process holds
// only the live tensors: the floor of the run's memory). Prints per setting
// the median run time and the peak resident growth during the runs.
//   cmake --preset release && cmake --build --preset release --target detector_memory_bench
//   build/release/bench/detector_memory_bench [runs] [height] [width]
#include <onnxruntime_c_api.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ocr/ort_runtime.h"
#include "platform/platform.h"
#include "process_memory.h"

namespace {

using bench::resetPeak;
using bench::statusMiB;

void check(const OrtApi& api, OrtStatus* st) {
  if (st == nullptr) return;
  std::fprintf(stderr, "onnxruntime: %s\n", api.GetErrorMessage(st));
  std::exit(1);
}

// Small blocks from malloc; large ones mapped, and on release kept for a
// later request of about the same size until `keep` bytes are kept.
struct blockCache : OrtAllocator {
  static constexpr std::size_t kLarge = 1 << 20;
  const OrtMemoryInfo* memory;
  std::size_t keep;
  std::mutex mu;
  std::unordered_map<void*, std::size_t> lent;
  std::multimap<std::size_t, void*> kept;
  std::size_t keptBytes = 0;

  blockCache(const OrtMemoryInfo* info, std::size_t keepBytes) : OrtAllocator{}, memory(info), keep(keepBytes) {
    version = ORT_API_VERSION;
    Alloc = [](OrtAllocator* a, std::size_t n) { return static_cast<blockCache*>(a)->take(n); };
    Free = [](OrtAllocator* a, void* p) { static_cast<blockCache*>(a)->give(p); };
    Info = [](const OrtAllocator* a) { return static_cast<const blockCache*>(a)->memory; };
    Reserve = [](OrtAllocator* a, std::size_t n) { return static_cast<blockCache*>(a)->take(n); };
  }
  void* take(std::size_t n) {
    if (n < kLarge) {
      void* p = nullptr;
      return posix_memalign(&p, 64, std::max<std::size_t>(n, 1)) == 0 ? p : nullptr;
    }
    const std::size_t size = (n + 65535) & ~std::size_t{65535};
    std::lock_guard lock(mu);
    if (auto it = kept.lower_bound(size); it != kept.end() && it->first <= size + size / 8) {
      void* p = it->second;
      keptBytes -= it->first;
      lent[p] = it->first;
      kept.erase(it);
      return p;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    lent[p] = size;
    return p;
  }
  void give(void* p) {
    if (p == nullptr) return;
    std::lock_guard lock(mu);
    auto it = lent.find(p);
    if (it == lent.end()) return std::free(p);
    kept.emplace(it->second, p);
    keptBytes += it->second;
    lent.erase(it);
    while (keptBytes > keep) {
      auto largest = std::prev(kept.end());
      munmap(largest->second, largest->first);
      keptBytes -= largest->first;
      kept.erase(largest);
    }
  }
  void drop() {
    std::lock_guard lock(mu);
    for (auto& [size, p] : kept) munmap(p, size);
    kept.clear();
    keptBytes = 0;
  }
};

struct setting {
  const char* name;
  enum { arena, arenaWithPattern, malloc, cache } kind;
  std::size_t keepMiB = 0;
};

void runOne(const ocr::ortRuntime& rt, const std::string& model, const setting& s, int runs, int64_t h, int64_t w) {
  const OrtApi& api = *rt.api;
  OrtSessionOptions* so = nullptr;
  check(api, api.CreateSessionOptions(&so));
  if (s.kind != setting::arenaWithPattern) check(api, api.DisableMemPattern(so));
  if (s.kind == setting::malloc || s.kind == setting::cache) check(api, api.DisableCpuMemArena(so));
  std::unique_ptr<blockCache> cache;
  if (s.kind == setting::cache) {
    OrtMemoryInfo* info = nullptr;
    check(api, api.CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &info));
    cache = std::make_unique<blockCache>(info, s.keepMiB << 20);
    check(api, api.RegisterAllocator(rt.env, cache.get()));
    check(api, api.AddSessionConfigEntry(so, "session.use_env_allocators", "1"));
  }
  OrtSession* session = nullptr;
  check(api, api.CreateSession(rt.env, model.c_str(), so, &session));
  OrtRunOptions* ro = nullptr;
  check(api, api.CreateRunOptions(&ro));
  if (s.kind == setting::arena) check(api, api.AddRunConfigEntry(ro, "memory.enable_memory_arena_shrinkage", "cpu:0"));
  char* inName = nullptr;
  char* outName = nullptr;
  check(api, api.SessionGetInputName(session, 0, rt.allocator, &inName));
  check(api, api.SessionGetOutputName(session, 0, rt.allocator, &outName));

  std::vector<float> input(static_cast<std::size_t>(3 * h * w));
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>((i * 2654435761u) >> 24) / 255.0f - 0.5f;
  const int64_t shape[4] = {1, 3, h, w};
  platform::releaseFreedMemory();
  const double base = statusMiB("VmRSS");
  resetPeak();
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    // Page OCR runs its models on a worker thread, not the main one.
    std::thread([&] {
      OrtValue* x = nullptr;
      check(api, api.CreateTensorWithDataAsOrtValue(rt.cpuMemory, input.data(), input.size() * sizeof(float), shape, 4,
                                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &x));
      OrtValue* y = nullptr;
      const char* in[] = {inName};
      const char* out[] = {outName};
      check(api, api.Run(session, ro, in, &x, 1, out, 1, &y));
      api.ReleaseValue(y);
      api.ReleaseValue(x);
    }).join();
    if (cache) cache->drop();
    platform::releaseFreedMemory();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const double peak = statusMiB("VmHWM") - base;
  const double after = statusMiB("VmRSS") - base;
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s %9.0f %10.0f %10.0f\n", s.name, ms[ms.size() / 2], peak, after);
  check(api, api.AllocatorFree(rt.allocator, inName));
  check(api, api.AllocatorFree(rt.allocator, outName));
  api.ReleaseRunOptions(ro);
  api.ReleaseSession(session);
  api.ReleaseSessionOptions(so);
  if (cache) check(api, api.UnregisterAllocator(rt.env, cache->memory));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int64_t h = argc > 2 ? std::atoll(argv[2]) : 2304;
  const int64_t w = argc > 3 ? std::atoll(argv[3]) : 1536;
  auto rt = ocr::loadRuntime(CORVEL_ORT_LIBRARY);
  if (!rt) {
    std::fprintf(stderr, "runtime: %s\n", rt.error().c_str());
    return 1;
  }
  const std::string model = std::string(CORVEL_OCR_FIXTURE_MODELS) + "/PP-OCRv6_det_small.onnx";
  std::printf("text-line detector at %lldx%lld, %d runs; MiB above the resident size before the runs\n",
              static_cast<long long>(w), static_cast<long long>(h), runs);
  std::printf("%-44s %9s %10s %10s\n", "allocator", "median ms", "peak MiB", "after MiB");
  const setting settings[] = {
      {"arena, no memory pattern, shrunk (shipped)", setting::arena},
      {"arena with the memory pattern", setting::arenaWithPattern},
      {"no arena (malloc)", setting::malloc},
      {"block cache keeping 128 MiB", setting::cache, 128},
      {"block cache keeping 64 MiB", setting::cache, 64},
      {"block cache keeping nothing (live tensors)", setting::cache, 0},
  };
  for (const setting& s : settings) runOne(*rt, model, s, runs, h, w);
  return 0;
}

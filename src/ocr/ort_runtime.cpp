#include "ocr/ort_runtime.h"

#include <fmt/format.h>

#include <filesystem>

#include "common/files.h"
#include "ocr/ort_handle.h"
#include "platform/system.h"

namespace ocr {

namespace {

using getApiBaseFn = const OrtApiBase* (*)();

}  // namespace

corvel::Result<ortRuntime> startRuntime(const OrtApiBase* base) {
  if (base == nullptr || base->GetApi == nullptr) return corvel::fail("OrtGetApiBase returned no API base");
  std::string version = base->GetVersionString != nullptr ? base->GetVersionString() : "";
  const OrtApi* api = base->GetApi(ortApiVersion);
  if (api == nullptr) {
    return corvel::fail(fmt::format("onnxruntime {} does not provide API version {}",
                                    version.empty() ? "(unknown version)" : version, ortApiVersion));
  }
  OrtEnv* env = nullptr;
  if (auto st = ortCheck(*api, api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "corvel", &env)); !st) {
    return corvel::propagate(st);
  }
  envPtr ownedEnv(api, env);
  OrtMemoryInfo* mem = nullptr;
  if (auto st = ortCheck(*api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem)); !st) {
    return corvel::propagate(st);
  }
  memoryInfoPtr ownedMem(api, mem);
  // One CPU arena for every session of the process, with the runtime's
  // default settings (ort_session.h says why).
  if (auto st = ortCheck(*api, api->CreateAndRegisterAllocator(env, mem, nullptr)); !st) {
    return corvel::propagate(st);
  }
  OrtAllocator* alloc = nullptr;
  if (auto st = ortCheck(*api, api->GetAllocatorWithDefaultOptions(&alloc)); !st) {
    return corvel::propagate(st);
  }
  ortRuntime rt;
  rt.api = api;
  rt.env = ownedEnv.release();
  rt.cpuMemory = ownedMem.release();
  rt.allocator = alloc;
  rt.version = std::move(version);
  return rt;
}

corvel::Result<ortRuntime> loadRuntime(const std::string& libPath) {
  if (libPath.empty()) return corvel::fail("no library path given");
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(corvel::pathFromUtf8(libPath), ec);
  if (ec) return corvel::fail(fmt::format("{}: {}", libPath, ec.message()));
  // The handle is never closed: a runtime library does not support being
  // unloaded, and a failed start is kept for the life of the process anyway.
  auto lib = platform::loadLibrary(corvel::utf8Path(abs), "cannot load library");
  if (!lib) return corvel::propagate(lib);
  auto sym = platform::librarySymbol(*lib, "OrtGetApiBase", "OrtGetApiBase not found");
  if (!sym) return corvel::propagate(sym);
  auto getBase = reinterpret_cast<getApiBaseFn>(*sym);
  auto rt = startRuntime(getBase());
  if (!rt) return rt;
  rt->libraryPath = corvel::utf8Path(abs);
  return rt;
}

corvel::Result<const ortRuntime*> runtimeOnce::get(const std::string& libPath) {
  std::call_once(once_, [&] {
    auto r = load_(libPath);
    if (r) {
      runtime_ = std::make_unique<ortRuntime>(std::move(*r));
      ready_.store(runtime_.get(), std::memory_order_release);
    } else {
      error_ = r.error();
    }
  });
  if (runtime_) return runtime_.get();
  return std::unexpected(*error_);
}

runtimeOnce& processRuntime() {
  // Never destroyed: engines may still be closed while the process exits.
  static runtimeOnce* once = new runtimeOnce(loadRuntime);
  return *once;
}

}  // namespace ocr

#if defined(__SANITIZE_THREAD__)
// ONNX Runtime is loaded as a prebuilt library without ThreadSanitizer
// instrumentation: its thread pool and its shared model state synchronise
// through code the sanitizer cannot see, so memory that the runtime hands
// between its own threads looks raced. Reports with a frame inside the
// runtime are left out; races in this program's own code are still reported.
extern "C" const char* __tsan_default_suppressions() { return "race:libonnxruntime.so\n"; }
#endif

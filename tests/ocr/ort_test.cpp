// The ONNX Runtime layer: the once-per-process start, status conversion,
// session options through a recording fake of the API table, tensors over
// caller buffers with checked reads, and sessions of the test models.
#if !defined(_WIN32)
#include <dlfcn.h>
#endif
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ocr/config.h"
#include "ocr/ort_handle.h"
#include "ocr/ort_runtime.h"
#include "ocr/ort_session.h"
#include "ocr/ort_tensor.h"
#include "ort_fixture.h"
#include "platform/thread_priority.h"
#include "support/temp_dir.h"
#include "support/thread_census.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// ---- runtime start --------------------------------------------------------

TEST(RuntimeOnce, KeepsTheFirstOutcomeAndNeverLoadsAgain) {
  // The loader records each path it is asked to start from, so the test can show that it ran once.
  std::vector<std::string> loaded;
  // The fake start fills in only libraryPath, which is enough to tell which request won.
  ocr::runtimeOnce once([&](const std::string& path) -> corvel::Result<ocr::ortRuntime> {
    loaded.push_back(path);
    ocr::ortRuntime rt;
    rt.libraryPath = path;
    return rt;
  });
  // Before any get, started() reports no runtime.
  EXPECT_EQ(once.started(), nullptr);
  auto first = once.get("/first/libonnxruntime.so");
  ASSERT_TRUE(first.has_value());
  // A second get with another path returns the first runtime and does not call the loader again.
  auto second = once.get("/second/libonnxruntime.so");
  ASSERT_TRUE(second.has_value());
  // Both results point to one runtime object.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ((*second)->libraryPath, "/first/libonnxruntime.so");
  EXPECT_EQ(once.started(), *first);
  EXPECT_THAT(loaded, ElementsAre("/first/libonnxruntime.so"));
}

// A failed start is kept as the outcome: later calls with another path get the same error, and the
// loader is not run again.
TEST(RuntimeOnce, AFailedStartIsKeptAndNotRetried) {
  int calls = 0;
  ocr::runtimeOnce once([&](const std::string& path) -> corvel::Result<ocr::ortRuntime> {
    ++calls;
    return corvel::fail(path + ": cannot open shared object file");
  });
  auto first = once.get("/missing/a.so");
  auto second = once.get("/present/b.so");
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(first.error().text(), "/missing/a.so: cannot open shared object file");
  EXPECT_EQ(second.error().text(), first.error().text());
  EXPECT_EQ(calls, 1);
  // A failed start leaves started() null, so callers cannot mistake it for a running runtime.
  EXPECT_EQ(once.started(), nullptr);
}

// Eight threads call get at once, each with its own path, and the start is expected to run only
// once.
TEST(RuntimeOnce, ConcurrentCallersShareOneStart) {
  std::atomic<int> calls{0};
  ocr::runtimeOnce once([&](const std::string& path) -> corvel::Result<ocr::ortRuntime> {
    calls.fetch_add(1);
    ocr::ortRuntime rt;
    rt.libraryPath = path;
    return rt;
  });
  std::vector<const ocr::ortRuntime*> seen(8, nullptr);
  {
    // The jthreads join when this block ends, so every entry of seen has been written before the
    // checks below read it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto r = once.get("/lib" + std::to_string(i) + ".so");
        // Each thread writes only its own slot, so the threads never write the same element.
        if (r) seen[i] = *r;
      });
    }
  }
  // Only one start ran, and every thread holds that same runtime.
  EXPECT_EQ(calls.load(), 1);
  for (auto* p : seen) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, seen[0]);
  }
}

// An API base whose library is too old for API version 24.
uint32_t requestedVersion = 0;
// GetApi must be a plain function pointer, so the lambda cannot capture anything and records the
// requested version in a global instead. It answers null for every version, as a library lacking
// that version would.
OrtApiBase tooOldBase() {
  OrtApiBase base{};
  base.GetApi = [](uint32_t v) noexcept -> const OrtApi* {
    requestedVersion = v;
    return nullptr;
  };
  // The version string is what the error message names.
  base.GetVersionString = []() noexcept -> const char* { return "1.10.0"; };
  return base;
}

TEST(RuntimeStart, ALibraryWithoutAPIVersion24IsAnInitError) {
  OrtApiBase base = tooOldBase();
  // startRuntime asks the base for API version 24; a null answer becomes an error naming the
  // library's version string.
  auto rt = ocr::startRuntime(&base);
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(requestedVersion, 24u);
  EXPECT_EQ(rt.error().text(), "onnxruntime 1.10.0 does not provide API version 24");
  // A null base is an error too.
  EXPECT_FALSE(ocr::startRuntime(nullptr).has_value());
}

#if defined(_WIN32)
// A system library that is not ONNX Runtime, and what the loader says of a
// missing file (its message names the path).
std::string otherLibrary() {
  // Returns an empty path when SystemRoot is unset; the test then fails at its check that the path
  // is not empty.
  const char* root = std::getenv("SystemRoot");
  return root != nullptr ? std::string(root) + "\\system32\\kernel32.dll" : "";
}
const std::string kNoSuchFile = "missing";
#else
// The C library's maths part, found from one of its functions.
std::string otherLibrary() {
  Dl_info info{};
  // The static_cast picks the double overload of cos, so its address is well defined. dladdr then
  // reports the file of the shared object that holds it.
  const void* symbol = reinterpret_cast<const void*>(static_cast<double (*)(double)>(&std::cos));
  if (dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}
// Only a substring of the loader's own message is matched, since the full text depends on the
// system.
const std::string kNoSuchFile = "cannot open shared object file";
#endif

// The cases cover an empty path, a file that does not exist, a file that is not a library (its
// error names the path), and a real library without the OrtGetApiBase entry point.
TEST(RuntimeStart, LoadFailuresCarryTheLoadersMessage) {
  testsupport::TempDir dir;
  // Text written under a library's name makes the loader open and then reject the file.
  testsupport::writeAll(dir.path() / "libonnxruntime.so", "not a shared library");
  // A real shared library that is not ONNX Runtime.
  const std::string other = otherLibrary();
  ASSERT_FALSE(other.empty());

  struct tc {
    std::string path;
    std::string want;
  };
  for (const auto& c : std::vector<tc>{
           {"", "no library path given"},
           {dir.str("missing/libonnxruntime.so"), kNoSuchFile},
           {dir.str("libonnxruntime.so"), dir.str("libonnxruntime.so")},
           {other, "OrtGetApiBase"},
       }) {
    auto rt = ocr::loadRuntime(c.path);
    ASSERT_FALSE(rt.has_value()) << c.path;
    // Substring matches keep the checks apart from the loader's exact wording.
    EXPECT_THAT(rt.error().text(), HasSubstr(c.want)) << c.path;
  }
}

// This runs against the fetched runtime library, which must report the API table, an environment
// and its version, and must record the path it was started from.
TEST(RuntimeStart, TheFetchedLibraryStartsWithAPIVersion24) {
  auto* rt = ocrtest::testRuntime();
  ASSERT_NE(rt, nullptr);
  EXPECT_NE(rt->api, nullptr);
  EXPECT_NE(rt->env, nullptr);
  EXPECT_EQ(rt->version, "1.26.0");
  // Absolute paths are compared because the configured path may be relative.
  EXPECT_EQ(std::filesystem::absolute(rt->libraryPath), std::filesystem::absolute(ocrtest::kOrtLibrary));
  EXPECT_EQ(ocr::processRuntime().started(), rt);
  // A later request with another path gets the same runtime.
  auto again = ocr::processRuntime().get("/elsewhere/libonnxruntime.so");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, rt);
}

// ---- recording fake of the API table -------------------------------------

struct fakeStatus {
  std::string msg;
};

// Records the calls the option-building code makes and fails the one named
// in failCall. Objects it hands out are counted while alive.
struct fakeOrt {
  // Each API entry is a captureless lambda, so the lambdas reach the test's state through the
  // static current pointer. That works for only one fakeOrt alive at a time.
  OrtApi api{};
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::string>> cudaOptions;
  std::string provider;
  std::vector<std::pair<std::string, std::string>> providerOptions;
  std::string failCall;
  // Counts of created minus released objects; a test that ends at zero has released every object.
  int liveOptions = 0;
  int liveCuda = 0;
  int liveStatus = 0;

  static inline fakeOrt* current = nullptr;

  // Records the call by name and fails it only when it matches failCall; an empty failCall matches
  // no call name, so by default nothing fails. The trailing space in the message is there to show
  // that the text is trimmed.
  static OrtStatus* answer(const char* call) {
    current->calls.emplace_back(call);
    if (current->failCall != call) return nullptr;
    ++current->liveStatus;
    return reinterpret_cast<OrtStatus*>(new fakeStatus{std::string(call) + " failed "});
  }

  fakeOrt() {
    current = this;
    // GetErrorMessage returns the fake status's own text.
    api.GetErrorMessage = [](const OrtStatus* s) noexcept -> const char* {
      return reinterpret_cast<const fakeStatus*>(s)->msg.c_str();
    };
    api.ReleaseStatus = [](OrtStatus* s) noexcept {
      --current->liveStatus;
      delete reinterpret_cast<fakeStatus*>(s);
    };
    api.CreateStatus = [](OrtErrorCode, const char* msg) noexcept -> OrtStatus* {
      ++current->liveStatus;
      return reinterpret_cast<OrtStatus*>(new fakeStatus{msg});
    };
    // A heap byte stands in for each options handle, so a release that is missing or doubled shows
    // in liveOptions.
    api.CreateSessionOptions = [](OrtSessionOptions** out) noexcept -> OrtStatus* {
      if (auto* s = answer("CreateSessionOptions")) return s;
      ++current->liveOptions;
      *out = reinterpret_cast<OrtSessionOptions*>(new char);
      return nullptr;
    };
    api.ReleaseSessionOptions = [](OrtSessionOptions* p) noexcept {
      current->calls.emplace_back("ReleaseSessionOptions");
      --current->liveOptions;
      delete reinterpret_cast<char*>(p);
    };
    api.CreateCUDAProviderOptions = [](OrtCUDAProviderOptionsV2** out) noexcept -> OrtStatus* {
      if (auto* s = answer("CreateCUDAProviderOptions")) return s;
      ++current->liveCuda;
      *out = reinterpret_cast<OrtCUDAProviderOptionsV2*>(new char);
      return nullptr;
    };
    // Keys and values are recorded before the call answers, so they are kept even when the call
    // fails.
    api.UpdateCUDAProviderOptions = [](OrtCUDAProviderOptionsV2*, const char* const* keys, const char* const* values,
                                       size_t n) noexcept -> OrtStatus* {
      for (size_t i = 0; i < n; ++i) current->cudaOptions.emplace_back(keys[i], values[i]);
      return answer("UpdateCUDAProviderOptions");
    };
    api.ReleaseCUDAProviderOptions = [](OrtCUDAProviderOptionsV2* p) noexcept {
      current->calls.emplace_back("ReleaseCUDAProviderOptions");
      --current->liveCuda;
      delete reinterpret_cast<char*>(p);
    };
    api.SessionOptionsAppendExecutionProvider_CUDA_V2 = [](OrtSessionOptions*,
                                                           const OrtCUDAProviderOptionsV2*) noexcept -> OrtStatus* {
      return answer("SessionOptionsAppendExecutionProvider_CUDA_V2");
    };
    // Records the provider name and its key/value options for the checks on the other providers.
    api.SessionOptionsAppendExecutionProvider = [](OrtSessionOptions*, const char* name, const char* const* keys,
                                                   const char* const* values, size_t n) noexcept -> OrtStatus* {
      current->provider = name;
      for (size_t i = 0; i < n; ++i) current->providerOptions.emplace_back(keys[i], values[i]);
      return answer("SessionOptionsAppendExecutionProvider");
    };
  }
  // Clearing current at destruction leaves no pointer to a fake that no longer exists.
  ~fakeOrt() { current = nullptr; }
};

// ortCheck turns a null status into success and any other status into an error whose text is
// trimmed, releasing the status either way.
TEST(OrtStatus, AFailureBecomesAnErrorAndTheStatusIsReleased) {
  fakeOrt fake;
  EXPECT_TRUE(ocr::ortCheck(fake.api, nullptr).has_value());
  auto st = ocr::ortCheck(fake.api, fake.api.CreateStatus(ORT_FAIL, "model is broken \n"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "model is broken");
  EXPECT_FALSE(st.error().is(corvel::errOutOfMemory));
  EXPECT_EQ(fake.liveStatus, 0);

  // The runtime's words for memory that ran out carry the out-of-memory
  // identity, so that the work loop tells them from a failure of the work.
  for (const char* msg : {"Failed to allocate memory for requested buffer of size 1073741824", "std::bad_alloc"}) {
    SCOPED_TRACE(msg);
    auto oom = ocr::ortCheck(fake.api, fake.api.CreateStatus(ORT_RUNTIME_EXCEPTION, msg));
    ASSERT_FALSE(oom.has_value());
    EXPECT_EQ(oom.error().text(), msg);
    EXPECT_TRUE(oom.error().is(corvel::errOutOfMemory));
  }
  EXPECT_EQ(fake.liveStatus, 0);
}

// Builds a configuration whose only settings are the provider and the GPU device.
ocr::Config withProvider(std::string ep, int64_t device = 0) {
  ocr::Config c;
  c.ExecutionProvider = std::move(ep);
  c.GPUDeviceID = device;
  return c;
}

// The memory limit is given in megabytes: 2048 becomes 2048 × 1024 × 1024 = 2147483648 bytes. A
// limit of 0 or below adds no gpu_mem_limit key.
TEST(SessionOptions, CUDAGetsThreeKeysWithoutALimitAndFourWithOne) {
  struct tc {
    int64_t limitMB;
    int64_t device;
    std::vector<std::pair<std::string, std::string>> want;
  };
  for (const auto& c : std::vector<tc>{
           {0,
            0,
            {{"arena_extend_strategy", "kSameAsRequested"},
             {"cudnn_conv_algo_search", "HEURISTIC"},
             {"device_id", "0"}}},
           {-5,
            3,
            {{"arena_extend_strategy", "kSameAsRequested"},
             {"cudnn_conv_algo_search", "HEURISTIC"},
             {"device_id", "3"}}},
           {2048,
            1,
            {{"arena_extend_strategy", "kSameAsRequested"},
             {"cudnn_conv_algo_search", "HEURISTIC"},
             {"device_id", "1"},
             {"gpu_mem_limit", "2147483648"}}},
       }) {
    fakeOrt fake;
    {
      // " CUDA " is trimmed and matched without regard to case.
      auto so = withProvider(" CUDA ", c.device).sessionOptionsLimit(fake.api, c.limitMB);
      ASSERT_TRUE(so.has_value()) << so.error().text();
      EXPECT_TRUE(static_cast<bool>(*so));
      EXPECT_EQ(fake.cudaOptions, c.want) << "limit " << c.limitMB;
      EXPECT_THAT(fake.calls,
                  ElementsAre("CreateSessionOptions", "CreateCUDAProviderOptions", "UpdateCUDAProviderOptions",
                              "SessionOptionsAppendExecutionProvider_CUDA_V2", "ReleaseCUDAProviderOptions"));
      // The CUDA options are released once they have been appended, while the session options stay
      // alive with the result.
      EXPECT_EQ(fake.liveCuda, 0);
      EXPECT_EQ(fake.liveOptions, 1);
    }
    EXPECT_EQ(fake.liveOptions, 0);
  }
}

// The runs at once: the configured number on the CPU (at least one), one
// on every other provider, however many are configured.
TEST(RunsAtOnce, TheCPUTakesItsNumberAndAnyOtherProviderOne) {
  // The cases show the CPU keeping the configured number, with 0 or a negative number raised to 1,
  // and every other provider, whatever its spelling, held to 1.
  struct tc {
    std::string ep;
    int64_t configured;
    int64_t want;
  };
  for (const tc& c :
       {tc{"", 3, 3}, tc{"cpu", 4, 4}, tc{" CPU ", 2, 2}, tc{"", 0, 1}, tc{"cpu", -5, 1}, tc{"cuda", 4, 1},
        tc{" CUDA ", 8, 1}, tc{"directml", 3, 1}, tc{"openvino", 2, 1}, tc{"coreml", 2, 1}}) {
    ocr::Config cfg;
    cfg.ExecutionProvider = c.ep;
    cfg.ConcurrentRuns = c.configured;
    EXPECT_EQ(ocr::runsAtOnce(cfg), c.want) << '"' << c.ep << "\" " << c.configured;
  }
}

// directml maps to the DML provider and takes device_id; OpenVINO and CoreML get no options. The
// 4096 MB limit adds no CUDA options here.
TEST(SessionOptions, OtherProvidersAreAppendedByName) {
  struct tc {
    std::string ep;
    std::string provider;
    std::vector<std::pair<std::string, std::string>> options;
  };
  for (const auto& c : std::vector<tc>{
           {"directml", "DML", {{"device_id", "2"}}},
           {"OpenVINO", "OpenVINO", {}},
           {" coreml\t", "CoreML", {}},
       }) {
    fakeOrt fake;
    auto so = withProvider(c.ep, 2).sessionOptionsLimit(fake.api, 4096);
    ASSERT_TRUE(so.has_value()) << c.ep << ": " << so.error().text();
    EXPECT_TRUE(static_cast<bool>(*so));
    EXPECT_EQ(fake.provider, c.provider);
    EXPECT_EQ(fake.providerOptions, c.options);
    EXPECT_TRUE(fake.cudaOptions.empty());
  }
}

// The CPU needs no options object: the result holds an empty handle and the API is never called.
TEST(SessionOptions, TheCPUGetsNoOptionsObject) {
  for (const char* ep : {"", "cpu", "Cpu", "  CPU "}) {
    fakeOrt fake;
    auto so = withProvider(ep).sessionOptionsLimit(fake.api, 2048);
    ASSERT_TRUE(so.has_value()) << ep;
    EXPECT_FALSE(static_cast<bool>(*so)) << ep;
    EXPECT_TRUE(fake.calls.empty()) << ep;
  }
}

// An unknown provider is named trimmed and in lower case. A failure in CreateSessionOptions keeps
// the runtime's text alone, while failures after it get the ocr: enable … prefix. Every case must
// release every object, statuses included.
TEST(SessionOptions, FailuresReleaseEverythingAndSayWhichProvider) {
  struct tc {
    std::string ep;
    std::string failCall;
    std::string want;
  };
  for (const auto& c : std::vector<tc>{
           {"tpu", "", "ocr: unknown execution provider \"tpu\""},
           {" TPU ", "", "ocr: unknown execution provider \"tpu\""},
           {"cuda", "CreateSessionOptions", "CreateSessionOptions failed"},
           {"cuda", "CreateCUDAProviderOptions",
            "ocr: enable cuda execution provider: CreateCUDAProviderOptions failed"},
           {"cuda", "UpdateCUDAProviderOptions",
            "ocr: enable cuda execution provider: UpdateCUDAProviderOptions failed"},
           {"cuda", "SessionOptionsAppendExecutionProvider_CUDA_V2",
            "ocr: enable cuda execution provider: SessionOptionsAppendExecutionProvider_CUDA_V2 failed"},
           {"directml", "SessionOptionsAppendExecutionProvider",
            "ocr: enable directml execution provider: SessionOptionsAppendExecutionProvider failed"},
       }) {
    fakeOrt fake;
    fake.failCall = c.failCall;
    auto so = withProvider(c.ep).sessionOptionsLimit(fake.api, 0);
    ASSERT_FALSE(so.has_value()) << c.ep << " " << c.failCall;
    EXPECT_EQ(so.error().text(), c.want);
    EXPECT_EQ(fake.liveOptions, 0) << c.failCall;
    EXPECT_EQ(fake.liveCuda, 0) << c.failCall;
    EXPECT_EQ(fake.liveStatus, 0) << c.failCall;
  }
}

// The fetched CPU build refuses each GPU provider with the prefixed error.
TEST(SessionOptions, TheRealCPUBuildRefusesGPUProviders) {
  auto* rt = ocrtest::testRuntime();
  ASSERT_NE(rt, nullptr);
  for (const char* ep : {"cuda", "directml", "openvino", "coreml"}) {
    auto so = withProvider(ep).sessionOptionsLimit(0);
    ASSERT_FALSE(so.has_value()) << ep;
    EXPECT_THAT(so.error().text(), StartsWith(std::string("ocr: enable ") + ep + " execution provider: "));
    // The text must run more than eight characters past the bare prefix. For directml (eight
    // letters) that means at least one character of the runtime's own message has to follow.
    EXPECT_GT(so.error().text().size(), std::string("ocr: enable  execution provider: ").size() + 8) << ep;
  }
}

// ---- tensors --------------------------------------------------------------

TEST(Tensors, ShapeElementCounts) {
  struct tc {
    std::vector<int64_t> shape;
    std::optional<size_t> want;
  };
  for (const auto& c : std::vector<tc>{
           {{}, 1},
           {{1, 3, 640, 640}, 1228800},
           {{2, 0, 5}, 0},
           {{1, -1}, std::nullopt},
           {{1ll << 40, 1ll << 40}, std::nullopt},
       }) {
    auto n = ocr::shapeElementCount(c.shape);
    EXPECT_EQ(n.has_value(), c.want.has_value());
    if (n && c.want) {
      EXPECT_EQ(*n, *c.want);
    }
  }
}

TEST(Tensors, ATensorOverACallerBufferIsReadBackWithChecks) {
  auto* rt = ocrtest::testRuntime();
  ASSERT_NE(rt, nullptr);
  std::vector<float> data{1, 2, 3, 4, 5, 6};
  std::vector<int64_t> shape{1, 2, 3};

  std::vector<float> five(5);
  // A shape of 6 elements over a buffer of 5 is refused before any tensor is made.
  auto bad = ocr::tensorOver(*rt, std::span<float>(five), shape);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "tensor of 6 elements over a buffer of 5");

  auto t = ocr::tensorOver(*rt, std::span<float>(data), shape);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  auto info = ocr::describeTensor(*rt->api, t->get());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_EQ(info->shape, shape);
  EXPECT_EQ(info->count, 6u);

  // tensorData returns a span over the tensor's own memory, which here is the caller's buffer.
  auto floats = ocr::tensorData<float>(*rt->api, t->get(), 6);
  ASSERT_TRUE(floats.has_value());
  EXPECT_EQ(floats->data(), data.data()) << "the tensor must use the caller's buffer";
  EXPECT_EQ(floats->size(), 6u);

  // Asking for more elements than the tensor holds is refused, not read past its end.
  auto tooFew = ocr::tensorData<float>(*rt->api, t->get(), 7);
  ASSERT_FALSE(tooFew.has_value());
  EXPECT_EQ(tooFew.error().text(), "tensor holds 6 elements, want at least 7");

  // The element type must match the one asked for.
  auto wrongType = ocr::tensorData<int64_t>(*rt->api, t->get(), 1);
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_EQ(wrongType.error().text(), "tensor holds float32, want int64");

  std::vector<int64_t> sizes{640, 480};
  std::vector<int64_t> sizeShape{1, 2};
  auto ti = ocr::tensorOver(*rt, std::span<int64_t>(sizes), sizeShape);
  ASSERT_TRUE(ti.has_value());
  auto ints = ocr::tensorData<int64_t>(*rt->api, ti->get(), 2);
  ASSERT_TRUE(ints.has_value());
  EXPECT_THAT(*ints, ElementsAre(640, 480));

  // A null tensor gives an error, even when zero elements are asked for.
  EXPECT_FALSE(ocr::tensorData<float>(*rt->api, nullptr, 0).has_value());
}

// ---- sessions -------------------------------------------------------------

TEST(Sessions, NamesThatTheModelLacksFailAtOpen) {
  auto* rt = ocrtest::testRuntime();
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(ocrtest::haveFixtureModels());
  auto path = ocrtest::kFixtureModels / "PP-OCRv6_det_small.onnx";
  // The detector model's input is x and its output fetch_name_0. open checks both name lists
  // against the model.
  auto ok = ocr::ortSession::open(*rt, path, nullptr, {"x"}, {"fetch_name_0"});
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_THAT((*ok)->inputNames(), ElementsAre("x"));

  auto noOut = ocr::ortSession::open(*rt, path, nullptr, {"x"}, {"sigmoid_0.tmp_0"});
  ASSERT_FALSE(noOut.has_value());
  EXPECT_EQ(noOut.error().text(), "model " + path.string() + " has no output \"sigmoid_0.tmp_0\"");
  auto noIn = ocr::ortSession::open(*rt, path, nullptr, {"images"}, {"fetch_name_0"});
  ASSERT_FALSE(noIn.has_value());
  EXPECT_EQ(noIn.error().text(), "model " + path.string() + " has no input \"images\"");

  // A missing model file fails at open, and the error names the file.
  auto missing = ocr::ortSession::open(*rt, ocrtest::kFixtureModels / "absent.onnx", nullptr, {"x"}, {"y"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().text(), HasSubstr("absent.onnx"));
}

// The value of a session config entry, or nothing when it is not set.
std::optional<std::string> configEntry(const OrtApi& api, const OrtSessionOptions* so, const char* key) {
  int has = 0;
  if (OrtStatus* st = api.HasSessionConfigEntry(so, key, &has)) {
    api.ReleaseStatus(st);
    return std::nullopt;
  }
  if (has == 0) return std::nullopt;
  std::string value(64, '\0');
  std::size_t size = value.size();
  if (OrtStatus* st = api.GetSessionConfigEntry(so, key, value.data(), &size)) {
    api.ReleaseStatus(st);
    return std::nullopt;
  }
  // The size returned counts the terminating null, so one character is dropped.
  value.resize(size > 0 ? size - 1 : 0);
  return value;
}

// sessionOptionsFor is tried both with no options and with the caller's options. Either way it
// must switch both kinds of spinning off and turn on the environment's shared allocators.
TEST(Sessions, OptionsTurnSpinningOffAndShareTheArenaWithoutTouchingTheCallers) {
  auto* rt = ocrtest::testRuntime();
  ASSERT_NE(rt, nullptr);
  const OrtApi& api = *rt->api;
  OrtSessionOptions* raw = nullptr;
  ASSERT_EQ(api.CreateSessionOptions(&raw), nullptr);
  const ocr::sessionOptionsPtr callers(&api, raw);
  // An entry set by the caller shows that the caller's settings are carried into the result.
  ASSERT_EQ(api.AddSessionConfigEntry(callers.get(), "session.disable_prepacking", "0"), nullptr);

  const std::vector<const OrtSessionOptions*> givens{nullptr, callers.get()};
  for (const OrtSessionOptions* given : givens) {
    SCOPED_TRACE(given == nullptr ? "fresh options" : "the caller's options");
    auto so = ocr::sessionOptionsFor(api, given);
    ASSERT_TRUE(so.has_value()) << so.error().text();
    EXPECT_EQ(configEntry(api, so->get(), ocr::kIntraOpSpinningKey), "0");
    EXPECT_EQ(configEntry(api, so->get(), ocr::kInterOpSpinningKey), "0");
    EXPECT_EQ(configEntry(api, so->get(), ocr::kEnvAllocatorsKey), "1");
    if (given != nullptr) {
      EXPECT_EQ(configEntry(api, so->get(), "session.disable_prepacking"), "0");
    }
  }
  // The caller's options keep only what the caller set.
  EXPECT_EQ(configEntry(api, callers.get(), ocr::kIntraOpSpinningKey), std::nullopt);
  EXPECT_EQ(configEntry(api, callers.get(), ocr::kEnvAllocatorsKey), std::nullopt);
}

// ---- the runtime's worker threads ------------------------------------------

#ifdef _WIN32
constexpr const char* kLowThreadText = "priority -1";
constexpr const char* kIdleThreadText = "priority -15";
#else
constexpr const char* kLowThreadText = "nice 19";
constexpr const char* kIdleThreadText = "idle";
#endif

TEST(WorkerThreads, TheHookStartsEachThreadAtItsPriority) {
  // Recorded first so the caller's own priority can be checked again at the end.
  const std::string normal = platform::currentThreadPriorityText().value_or("?");
  struct tc {
    platform::threadPriority priority;
    std::string want;
  };
  for (const tc& c :
       {tc{platform::threadPriority::low, kLowThreadText}, tc{platform::threadPriority::idle, kIdleThreadText},
        tc{platform::threadPriority::normal, normal}}) {
    SCOPED_TRACE(platform::priorityWord(c.priority));
    struct seen {
      std::string text;
    } got;
    // The thread body is a captureless lambda, so it reports back through the param pointer to
    // got.
    OrtCustomThreadHandle h = ocr::createWorkerThread(
        ocr::workerThreadOptions(c.priority),
        [](void* param) { static_cast<seen*>(param)->text = platform::currentThreadPriorityText().value_or("failed"); },
        &got);
    ASSERT_NE(h, nullptr);
    ocr::joinWorkerThread(h);  // waits for the worker: its result is there
    EXPECT_EQ(got.text, c.want);
  }
  // Each worker lowers only itself.
  EXPECT_EQ(platform::currentThreadPriorityText().value_or("?"), normal) << "the caller's thread was changed";
}

// A session of claimed work makes its worker threads at the low priority
// (read back from the system's thread list); a session at the normal
// priority makes none there.
TEST(WorkerThreads, ASessionsThreadsTakeItsPriority) {
  auto* rt = ocrtest::testRuntime();
  ASSERT_NE(rt, nullptr);
  // With one processor no worker threads start, so there would be nothing to count.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: the runtime starts no worker threads";
  // The census maps priority text to a count of threads, and only the change in the low count is
  // checked.
  const int before = testsupport::threadPriorityCensus()[kLowThreadText];
  {
    auto normal = ocr::ortSession::open(*rt, ocrtest::kFixtureModels / "PP-OCRv6_det_small.onnx", nullptr, {"x"},
                                        {"fetch_name_0"}, platform::threadPriority::normal);
    ASSERT_TRUE(normal.has_value()) << normal.error().text();
    EXPECT_EQ(testsupport::threadPriorityCensus()[kLowThreadText], before);
  }
  auto low = ocr::ortSession::open(*rt, ocrtest::kFixtureModels / "PP-OCRv6_det_small.onnx", nullptr, {"x"},
                                   {"fetch_name_0"}, platform::threadPriority::low);
  ASSERT_TRUE(low.has_value()) << low.error().text();
  // The threads lower themselves as they start: wait for them a little.
  int during = 0;
  // Polls up to 200 times, 10 ms apart, which is about two seconds, and stops as soon as the count
  // rises.
  for (int i = 0; i < 200 && during <= before; ++i) {
    during = testsupport::threadPriorityCensus()[kLowThreadText];
    if (during <= before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(during, before) << "no worker thread of the session runs at " << kLowThreadText;
  // Destroying the session must take its worker threads with it, so the low count returns to where
  // it was.
  low->reset();
  EXPECT_EQ(testsupport::threadPriorityCensus()[kLowThreadText], before) << "the session's threads outlived it";
}

// EXPECT instead of ASSERT, because an ASSERT cannot return a value here; a failure yields null,
// which the callers assert on.
std::unique_ptr<ocr::ortSession> openDetector(const ocr::ortRuntime& rt) {
  auto s = ocr::ortSession::open(rt, ocrtest::kFixtureModels / "detector.onnx", nullptr,
                                 {"images", "orig_target_sizes"}, {"labels", "boxes", "scores"});
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// Runs the region detector on a side × side input filled with `value`, for a
// page of w × h pixels, with the first `inputs` of its two inputs.
corvel::Result<std::vector<ocr::valuePtr>> runDetector(const ocr::ortRuntime& rt, const ocr::ortSession& s,
                                                       int64_t side, float value, int64_t w, int64_t h,
                                                       size_t inputs = 2) {
  // 3 × side × side floats, one value per channel and pixel, all set to value.
  std::vector<float> page(static_cast<size_t>(3 * side * side), value);
  std::vector<int64_t> pageShape{1, 3, side, side};
  std::vector<int64_t> sizes{w, h};
  std::vector<int64_t> sizesShape{1, 2};
  auto images = ocr::tensorOver(rt, std::span<float>(page), pageShape);
  auto dims = ocr::tensorOver(rt, std::span<int64_t>(sizes), sizesShape);
  if (!images || !dims) return corvel::fail("tensor creation failed");
  // The buffers behind these tensors live until run returns, because run is called inside this
  // function.
  const OrtValue* in[] = {images->get(), dims->get()};
  // inputs below 2 passes only the image tensor, which is how the wrong-count case is made.
  return s.run(std::span<const OrtValue* const>(in, inputs));
}

// The synthetic region detector answers a fixed query table, scaled to the
// page size, with query 11 scored by the mean of its image input.
TEST(Sessions, ARunFeedsNamedInputsAndReturnsNamedOutputs) {
  auto* rt = ocrtest::testRuntime();
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(ocrtest::haveFixtureModels());
  auto s = openDetector(*rt);
  ASSERT_NE(s, nullptr);

  auto wrongCount = runDetector(*rt, *s, 640, 0.5f, 1000, 500, 1);
  ASSERT_FALSE(wrongCount.has_value());
  // The input count is checked against the session before the run.
  EXPECT_EQ(wrongCount.error().text(), "run with 1 inputs, the session takes 2");

  auto out = runDetector(*rt, *s, 640, 0.5f, 1000, 500);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // Outputs come back in the named order: labels, boxes and scores.
  ASSERT_EQ(out->size(), 3u);
  // 300 queries give 300 labels, 300 × 4 = 1200 box values and 300 scores.
  auto labels = ocr::tensorData<int64_t>(*rt->api, (*out)[0].get(), 300);
  auto boxes = ocr::tensorData<float>(*rt->api, (*out)[1].get(), 1200);
  auto scores = ocr::tensorData<float>(*rt->api, (*out)[2].get(), 300);
  ASSERT_TRUE(labels && boxes && scores);
  EXPECT_EQ((*labels)[0], 1);
  EXPECT_EQ((*labels)[2], 0);
  EXPECT_NEAR((*boxes)[0], 100.0f, 1e-3);  // left 0.1 of 1000
  EXPECT_NEAR((*boxes)[1], 50.0f, 1e-3);   // top 0.1 of 500
  // 400 is 0.4 of the width of 1000, and 150 is 0.3 of the height of 500.
  EXPECT_NEAR((*boxes)[2], 400.0f, 1e-3);
  EXPECT_NEAR((*boxes)[3], 150.0f, 1e-3);
  EXPECT_NEAR((*scores)[0], 0.9f, 1e-6);
  EXPECT_NEAR((*scores)[11], 0.5f, 1e-5);  // the mean of the page
  EXPECT_EQ((*scores)[299], 0.0f);

  // Reading an output as the wrong type, or beyond its count, is refused
  // before any element is read.
  EXPECT_FALSE(ocr::tensorData<float>(*rt->api, (*out)[0].get(), 300).has_value());
  // The scores hold 300 elements, so asking for 301 is refused.
  EXPECT_FALSE(ocr::tensorData<float>(*rt->api, (*out)[2].get(), 301).has_value());
}

TEST(Sessions, AModelThatRejectsTheInputFailsTheRun) {
  auto* rt = ocrtest::testRuntime();
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(ocrtest::haveFixtureModels());
  auto s = openDetector(*rt);
  ASSERT_NE(s, nullptr);
  // A 32 × 32 input is refused by the model, and the error names the images input.
  auto out = runDetector(*rt, *s, 32, 0.0f, 1, 1);
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().text(), HasSubstr("images"));
}

}  // namespace

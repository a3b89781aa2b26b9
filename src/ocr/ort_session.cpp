/*
 * Creates ONNX Runtime sessions for this program and runs them. sessionOptionsFor copies or
 * creates the session options and adds the shared settings, along with the priority thread hook
 * when one is asked for. open combines those options with run options that shrink the arena,
 * creates the session and checks the wanted tensor names against the model's own names. run then
 * passes inputs and collects outputs in the stored name order. The three hook functions work as a
 * set: the runtime keeps the pointer from workerThreadOptions, passes it to createWorkerThread for
 * each worker thread, and later passes that thread's handle to joinWorkerThread.
 */
#include "ocr/ort_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <new>
#include <thread>

#include "common/files.h"
#include "common/gotext.h"

namespace ocr {

namespace {

// The model's input (or output) names.
corvel::Result<std::vector<std::string>> modelNames(const ortRuntime& rt, const OrtSession* s, bool inputs) {
  // Reads the count first, then asks for each name by index. The runtime allocates each name with
  // rt.allocator, so the name is copied into a std::string and then freed at once. Any failure
  // discards the names gathered so far and returns that error.
  const OrtApi& api = *rt.api;
  std::size_t n = 0;
  auto st = ortCheck(api, inputs ? api.SessionGetInputCount(s, &n) : api.SessionGetOutputCount(s, &n));
  if (!st) return corvel::propagate(st);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) {
    char* name = nullptr;
    st = ortCheck(api, inputs ? api.SessionGetInputName(s, i, rt.allocator, &name)
                              : api.SessionGetOutputName(s, i, rt.allocator, &name));
    if (!st) return corvel::propagate(st);
    names.emplace_back(name);
    // A failed free is returned as an error even though the name was already copied.
    if (auto freed = ortCheck(api, api.AllocatorFree(rt.allocator, name)); !freed) {
      return corvel::propagate(freed);
    }
  }
  return names;
}

// Run options that shrink the CPU arena at the end of each run.
corvel::Result<runOptionsPtr> shrinkingRunOptions(const OrtApi& api) {
  OrtRunOptions* raw = nullptr;
  if (auto st = ortCheck(api, api.CreateRunOptions(&raw)); !st) return corvel::propagate(st);
  // The raw options go into the owning handle before the config entry is added, so the early
  // return below does not leave them unowned.
  runOptionsPtr ro(&api, raw);
  if (auto st = ortCheck(api, api.AddRunConfigEntry(ro.get(), kArenaShrinkKey, kArenaShrinkCPU)); !st) {
    return corvel::propagate(st);
  }
  return ro;
}

// The priorities the thread-creation hook is handed, alive for the process.
constexpr platform::threadPriority kThreadPriorities[] = {
    platform::threadPriority::normal, platform::threadPriority::low, platform::threadPriority::idle};

// Three calls in a fixed order: create function, creation options, join function. The first
// failure is returned and the later settings are not made. The options pointer comes from
// workerThreadOptions, so it still points at valid storage whenever the runtime later starts a
// thread.
corvel::Status setThreadHook(const OrtApi& api, OrtSessionOptions* so, platform::threadPriority threads) {
  if (auto st = ortCheck(api, api.SessionOptionsSetCustomCreateThreadFn(so, createWorkerThread)); !st) return st;
  if (auto st = ortCheck(api, api.SessionOptionsSetCustomThreadCreationOptions(so, workerThreadOptions(threads)));
      !st) {
    return st;
  }
  return ortCheck(api, api.SessionOptionsSetCustomJoinThreadFn(so, joinWorkerThread));
}

// Checks each wanted name by linear search and fails on the first one the model lacks. Duplicates
// in `want` pass, and model names that nobody asked for are not checked. An empty `want` always
// succeeds.
corvel::Status requireNames(const std::vector<std::string>& want, const std::vector<std::string>& have,
                            const std::filesystem::path& model, const char* what) {
  for (const auto& w : want) {
    if (std::find(have.begin(), have.end(), w) == have.end()) {
      return corvel::fail(fmt::format("model {} has no {} {}", corvel::utf8Path(model), what, corvel::goQuote(w)));
    }
  }
  return corvel::ok();
}

}  // namespace

// Returns the address of the matching element of the static array, never a temporary, so the
// pointer stays valid for the whole process. A priority not in the array falls back to the first
// entry (normal). The const_cast is needed only because the runtime takes void*;
// createWorkerThread only reads through it.
void* workerThreadOptions(platform::threadPriority threads) {
  for (const platform::threadPriority& p : kThreadPriorities) {
    if (p == threads) return const_cast<platform::threadPriority*>(&p);
  }
  return const_cast<platform::threadPriority*>(&kThreadPriorities[0]);
}

OrtCustomThreadHandle createWorkerThread(void* options, OrtThreadWorkerFn work, void* param) {
  // The priority is copied out before the thread starts, so the lambda holds its own value.
  const platform::threadPriority priority = *static_cast<const platform::threadPriority*>(options);
  // Both the allocation (std::bad_alloc) and the thread start (std::system_error) report failure
  // by throwing, and both cases become a null handle.
  try {
    auto* t = new std::thread([priority, work, param] {
      // A thread the system will not lower still does its work.
      (void)platform::setCurrentThreadPriority(priority);
      work(param);
    });
    // The handle is the heap std::thread itself; joinWorkerThread casts it back.
    return reinterpret_cast<OrtCustomThreadHandle>(t);
  } catch (const std::exception&) {
    return nullptr;  // the runtime reports the session's creation as failed
  }
}

void joinWorkerThread(OrtCustomThreadHandle handle) {
  // A null handle, as returned by a failed create, is ignored. join is called only on a joinable
  // thread because std::thread::join throws otherwise. The delete frees the allocation made in
  // createWorkerThread.
  auto* t = reinterpret_cast<std::thread*>(const_cast<OrtCustomHandleType*>(handle));
  if (t == nullptr) return;
  if (t->joinable()) t->join();
  delete t;
}

corvel::Result<sessionOptionsPtr> sessionOptionsFor(const OrtApi& api, const OrtSessionOptions* options,
                                                    platform::threadPriority threads) {
  OrtSessionOptions* raw = nullptr;
  // With caller options the result is a clone, so later entries never touch the caller's object.
  auto st = ortCheck(api, options != nullptr ? api.CloneSessionOptions(options, &raw) : api.CreateSessionOptions(&raw));
  if (!st) return corvel::propagate(st);
  sessionOptionsPtr so(&api, raw);
  if (auto off = ortCheck(api, api.DisableMemPattern(so.get())); !off) return corvel::propagate(off);
  // Sets both spinning keys to "0"; each call must succeed or the options are released on return.
  for (const char* key : {kIntraOpSpinningKey, kInterOpSpinningKey}) {
    if (auto set = ortCheck(api, api.AddSessionConfigEntry(so.get(), key, "0")); !set) {
      return corvel::propagate(set);
    }
  }
  if (auto set = ortCheck(api, api.AddSessionConfigEntry(so.get(), kEnvAllocatorsKey, "1")); !set) {
    return corvel::propagate(set);
  }
  // At normal priority no hook is installed and the runtime starts its threads in its own way.
  if (threads != platform::threadPriority::normal) {
    if (auto set = setThreadHook(api, so.get(), threads); !set) return corvel::propagate(set);
  }
  return so;
}

corvel::Result<std::unique_ptr<ortSession>> ortSession::open(const ortRuntime& rt, const std::filesystem::path& model,
                                                             const OrtSessionOptions* options,
                                                             std::vector<std::string> inputs,
                                                             std::vector<std::string> outputs,
                                                             platform::threadPriority threads) {
  const OrtApi& api = *rt.api;
  auto so = sessionOptionsFor(api, options, threads);
  if (!so) return corvel::propagate(so);
  auto ro = shrinkingRunOptions(api);
  if (!ro) return corvel::propagate(ro);
  OrtSession* raw = nullptr;
  // Creation comes after both option objects exist, so a failure to build options never touches
  // the model file.
  auto st = ortCheck(api, api.CreateSession(rt.env, model.c_str(), so->get(), &raw));
  if (!st) {
    // A file that is there but does not load stays so until the owner acts:
    // name it and say what mends it.
    std::error_code ec;
    // A missing path, a directory, or a failed status check (reported through ec rather than
    // thrown) returns the runtime's error unchanged. Only a file that exists gets the
    // delete-or-rerun hint.
    if (!std::filesystem::is_regular_file(model, ec)) return corvel::propagate(st);
    // The runtime's error is kept as the cause, and its text starts the new message.
    return corvel::fail(corvel::Error::withCause(
        fmt::format("{} \xE2\x80\x94 the model file {} is damaged or not a model this node can load: delete it so "
                    "that it is fetched again, or run the set-up again",
                    st.error().text(), corvel::goQuote(corvel::utf8Path(model.filename()))),
        st.error()));
  }
  // The constructor is private, so the object is built with new from inside the class;
  // std::make_unique could not reach it.
  std::unique_ptr<ortSession> s(new ortSession());
  s->rt_ = &rt;
  s->session_ = sessionPtr(&api, raw);
  s->runOptions_ = std::move(*ro);
  s->path_ = model;

  // raw is still valid here because session_ now owns it. On any failure below, s is dropped and
  // releases the session.
  auto haveIn = modelNames(rt, raw, true);
  if (!haveIn) return corvel::propagate(haveIn);
  auto haveOut = modelNames(rt, raw, false);
  if (!haveOut) return corvel::propagate(haveOut);
  if (auto ok = requireNames(inputs, *haveIn, model, "input"); !ok) return corvel::propagate(ok);
  if (auto ok = requireNames(outputs, *haveOut, model, "output"); !ok) return corvel::propagate(ok);
  // The names are stored only after both checks pass, so a returned session always runs with names
  // its model has.
  s->inputs_ = std::move(inputs);
  s->outputs_ = std::move(outputs);
  return s;
}

corvel::Result<std::vector<valuePtr>> ortSession::run(std::span<const OrtValue* const> inputs) const {
  // A count mismatch fails before any runtime call. For example, two inputs to a session opened
  // with one name gives "run with 2 inputs, the session takes 1".
  if (inputs.size() != inputs_.size()) {
    return corvel::fail(fmt::format("run with {} inputs, the session takes {}", inputs.size(), inputs_.size()));
  }
  const OrtApi& api = *rt_->api;
  std::vector<const char*> inNames;
  // The pointer arrays point into inputs_ and outputs_, which live as long as the session.
  for (const auto& n : inputs_) inNames.push_back(n.c_str());
  std::vector<const char*> outNames;
  for (const auto& n : outputs_) outNames.push_back(n.c_str());
  std::vector<OrtValue*> raw(outputs_.size(), nullptr);
  auto st = ortCheck(api, api.Run(session_.get(), runOptions_.get(), inNames.data(), inputs.data(), inputs.size(),
                                  outNames.data(), outNames.size(), raw.data()));
  std::vector<valuePtr> out;
  out.reserve(raw.size());
  // Every output slot is wrapped before the status is checked, so whatever the runtime placed in
  // raw during a failed run goes into owning handles and is dropped with them.
  for (OrtValue* v : raw) out.emplace_back(&api, v);
  if (!st) return corvel::propagate(st);
  return out;
}

corvel::Result<std::vector<int64_t>> ortSession::declaredOutputShape(const std::string& name) const {
  const OrtApi& api = *rt_->api;
  // Asks the model for its output names on each call instead of using outputs_, so any output of
  // the model can be queried, including ones not passed to open. Its position in the model's order
  // is the index for the type info.
  auto names = modelNames(*rt_, session_.get(), false);
  if (!names) return corvel::propagate(names);
  const auto it = std::find(names->begin(), names->end(), name);
  if (it == names->end()) {
    return corvel::fail(fmt::format("model {} has no output {}", corvel::utf8Path(path_), corvel::goQuote(name)));
  }
  OrtTypeInfo* raw = nullptr;
  const auto index = static_cast<std::size_t>(it - names->begin());
  auto st = ortCheck(api, api.SessionGetOutputTypeInfo(session_.get(), index, &raw));
  if (!st) return corvel::propagate(st);
  const ortHandle<OrtTypeInfo, &OrtApi::ReleaseTypeInfo> typeInfo(&api, raw);
  // tensor is borrowed from typeInfo and is read only while typeInfo is alive in this scope.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  st = ortCheck(api, api.CastTypeInfoToTensorInfo(typeInfo.get(), &tensor));
  if (!st) return corvel::propagate(st);
  if (tensor == nullptr) {
    return corvel::fail(
        fmt::format("model {} output {} is not a tensor", corvel::utf8Path(path_), corvel::goQuote(name)));
  }
  std::size_t rank = 0;
  st = ortCheck(api, api.GetDimensionsCount(tensor, &rank));
  if (!st) return corvel::propagate(st);
  // A rank-0 (scalar) output gives an empty vector.
  std::vector<int64_t> dims(rank);
  st = ortCheck(api, api.GetDimensions(tensor, dims.data(), rank));
  if (!st) return corvel::propagate(st);
  return dims;
}

}  // namespace ocr

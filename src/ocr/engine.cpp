/*
 * Builds and tears down an Engine and runs its models. New starts the process runtime and builds
 * the session options once. It then opens the region detector, text-line detector and recogniser,
 * each from a catalog role or a built-in default, with the configured file preferred for the last
 * two through pick. After that it loads the vocabulary and opens the optional classifier.
 * Engine::run is the place where sessions execute: it takes the stated memory, then a gate place,
 * and records per-session timings when currentRunTimings returns a record. The set methods install
 * lazily loaded sessions and raise the flags that LoadedSets reads.
 */
#include "ocr/engine.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "ocr/run_timing.h"

#include "common/files.h"
#include "common/log.h"
#include "modelfiles/catalog.h"
#include "ocr/vocabulary.h"
#include "platform/platform.h"

namespace ocr {

namespace {

corvel::Result<std::unique_ptr<ortSession>> openModel(const ortRuntime& rt, const Config& cfg, const std::string& file,
                                                      const OrtSessionOptions* options, std::vector<std::string> inputs,
                                                      std::vector<std::string> outputs) {
  // The file name is joined under the models folder through safeJoin, and a failed join is
  // returned as it is.
  auto path = corvel::safeJoin(corvel::pathFromUtf8(cfg.ModelsDir), file);
  if (!path) return corvel::propagate(path);
  return ortSession::open(rt, *path, options, std::move(inputs), std::move(outputs), cfg.RunPriority);
}

std::string roleFile(std::string_view role, std::string_view fallback) {
  // The "ocr" catalog's file for the role, else the fallback. With no catalog entry for "rec",
  // this gives "PP-OCRv6_rec_medium.onnx".
  return FileForRole(catalogFor("ocr"), role).value_or(std::string(fallback));
}

// A recogniser whose file states its class count (the third dimension of its
// output) must have one class per vocabulary entry; one that leaves it open
// is checked on every run instead.
corvel::Status declaredClassesFit(const ortSession& rec, const std::string& file, std::size_t vocabSize) {
  auto shape = rec.declaredOutputShape(rec.outputNames().front());
  // The check is skipped when the shape is unknown, has fewer than three dimensions, or leaves the
  // class dimension symbolic (ONNX Runtime reports that as -1).
  if (!shape || shape->size() < 3 || (*shape)[2] <= 0) return corvel::ok();
  const int64_t classes = (*shape)[2];
  if (checkClassCount(classes, vocabSize)) return corvel::ok();
  return corvel::fail(fmt::format("{} has {} classes, the vocabulary ({}) has {} entries", file, classes,
                                  compiledDictionaryName(), vocabSize));
}

}  // namespace

corvel::Result<std::unique_ptr<Engine>> New(const Config& cfg) {
  auto rt = processRuntime().get(cfg.SharedLibPath);
  // The runtime failed before any engine exists, so there is nothing to close.
  if (!rt) return std::unexpected(corvel::Error::wrap("ocr: onnxruntime init", rt.error()));
  // Released when New returns, whatever the outcome.
  auto options = cfg.sessionOptions();
  if (!options) return corvel::propagate(options);
  const OrtSessionOptions* so = options->get();

  // The constructor is private and New is a friend, so std::make_unique cannot be used here.
  std::unique_ptr<Engine> e(new Engine(**rt, cfg));

  auto det = openModel(**rt, cfg, roleFile("detector", defaultDetectorFile), so, {"images", "orig_target_sizes"},
                       {"labels", "boxes", "scores"});
  // Returning destroys e, and its destructor runs Close.
  if (!det) return std::unexpected(corvel::Error::wrap("ocr: load detector", det.error()));
  e->detector_ = std::move(*det);

  auto textDet =
      openModel(**rt, cfg, pick(cfg.DetFile, roleFile("det", defaultTextDetFile)), so, {"x"}, {"fetch_name_0"});
  if (!textDet) {
    e->Close();
    return std::unexpected(corvel::Error::wrap("ocr: load text detector", textDet.error()));
  }
  e->textDet_ = std::move(*textDet);

  const std::string recFile = pick(cfg.RecFile, roleFile("rec", defaultRecFile));
  auto rec = openModel(**rt, cfg, recFile, so, {"x"}, {"fetch_name_0"});
  if (!rec) {
    e->Close();
    return std::unexpected(corvel::Error::wrap("ocr: load recognizer", rec.error()));
  }
  e->rec_ = std::move(*rec);
  // Loaded before the class check below, which compares the recogniser against the vocabulary
  // size.
  e->loadCharset();
  if (auto fits = declaredClassesFit(*e->rec_, recFile, e->vocab_.size()); !fits) {
    e->Close();
    return std::unexpected(corvel::Error::wrap("ocr: load recognizer", fits.error()));
  }

  // Without a classifier every line is read upright; its failure is silent.
  auto cls = openModel(**rt, cfg, roleFile("cls", defaultClsFile), so, {"x"}, {"save_infer_model/scale_0.tmp_1"});
  if (cls) e->cls_ = std::move(*cls);
  return e;
}

Engine::~Engine() { Close(); }

void Engine::Close() {
  // Each flag is cleared before its session is destroyed, so LoadedSets never reports a session
  // that is going away.
  embedTextLoaded_.store(false);
  embedText_.reset();
  detector_.reset();
  textDet_.reset();
  rec_.reset();
  cls_.reset();
  outlineLoaded_.store(false);
  samEncoder_.reset();
  samDecoder_.reset();
  embedLoaded_.store(false);
  embed_.reset();
  // What the sessions held goes back to the system, not only to the C
  // library's free lists.
  platform::releaseFreedMemory();
}

loadedSets Engine::LoadedSets() const { return {outlineLoaded_.load(), embedLoaded_.load(), embedTextLoaded_.load()}; }

corvel::Result<std::vector<valuePtr>> Engine::run(const ortSession* session, std::span<const OrtValue* const> inputs,
                                                  std::int64_t heldBytes) const {
  if (session == nullptr) return corvel::fail("ocr: model session is not loaded");
  // The memory first: a run waiting for it holds no place of the gate.
  memoryGate::lease memory;
  // A default lease holds nothing. Locals are destroyed in reverse order, so the gate place is
  // released before the memory.
  if (heldBytes > 0) memory = memory_.take(heldBytes);
  const std::lock_guard place(gate_);
  runTimings* timings = currentRunTimings();
  // Without a timings record, the run goes straight through with no clock reads.
  if (timings == nullptr) return session->run(inputs);
  auto start = std::chrono::steady_clock::now();
  auto out = session->run(inputs);
  // Timed inside the gate, so the total counts only the run itself, not the wait for a place.
  timings->bySession[session] += std::chrono::steady_clock::now() - start;
  timings->runs[session] += 1;
  return out;
}

corvel::Status Engine::checkRecognizerClasses(int64_t classes) const {
  auto st = checkClassCount(classes, vocab_.size());
  // exchange returns the previous value, so only the first mismatch on this engine is logged.
  // Later mismatches still fail, but silently.
  if (!st && !classMismatchLogged_.exchange(true)) corvel::log::line(st.error().text());
  return st;
}

void Engine::loadCharset() { vocab_ = buildVocabulary(compiledDictionary()); }

void Engine::setOutlineSessions(std::unique_ptr<ortSession> encoder, std::unique_ptr<ortSession> decoder) {
  samEncoder_ = std::move(encoder);
  samDecoder_ = std::move(decoder);
  // The outline counts as loaded when its encoder is present; the decoder is not tested.
  outlineLoaded_.store(samEncoder_ != nullptr);
}

void Engine::setEmbedSession(std::unique_ptr<ortSession> s) {
  embed_ = std::move(s);
  embedLoaded_.store(embed_ != nullptr);
}

void Engine::setEmbedTextSession(std::unique_ptr<ortSession> s) {
  embedText_ = std::move(s);
  embedTextLoaded_.store(embedText_ != nullptr);
}

}  // namespace ocr

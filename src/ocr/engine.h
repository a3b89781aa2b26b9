// One inference engine: the ONNX Runtime sessions of the page-OCR models of
// one compute device, the recogniser's vocabulary and the engine's run gate.
//
// A place of the run gate is held only around single model runs
// (Engine::run); all preparation and post-processing happen outside it. The
// gate has runsAtOnce(config) places: one on a GPU (one run at a time), a
// few on the CPU so that several pages of a backlog keep the cores fed,
// while several requests prepare in parallel. The text-line detector's runs
// also state the memory they are estimated to hold (at a page's full size
// such a run holds most of the page's peak memory) and take it from the
// engine's memory gate first: they run side by side while their estimates
// fit in Config::textMapMemoryMB, and one larger than that runs alone.
#pragma once

#include <onnxruntime_c_api.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "ocr/config.h"
#include "ocr/image.h"
#include "ocr/lazy_load.h"
#include "ocr/outline_geometry.h"
#include "ocr/ort_handle.h"
#include "ocr/ort_runtime.h"
#include "ocr/ort_session.h"
#include "ocr/run_gate.h"

namespace ocr {

// Model files of page OCR when the catalog names none for their role.
inline constexpr std::string_view defaultDetectorFile = "detector.onnx";
inline constexpr std::string_view defaultTextDetFile = "PP-OCRv6_det_small.onnx";
inline constexpr std::string_view defaultRecFile = "PP-OCRv6_rec_medium.onnx";
inline constexpr std::string_view defaultClsFile = "ch_ppocr_mobile_v2.0_cls_mobile.onnx";

// Which of the lazily loaded model sets an engine holds.
struct loadedSets {
  bool outline = false;    // the outline encoder session
  bool embed = false;      // the image-embedding session
  bool embedText = false;  // the text-embedding session
  bool operator==(const loadedSets&) const = default;
};

class Engine;

// Builds an engine: starts ONNX Runtime for the process on the first call,
// then loads the region detector, text-line detector, recogniser and (when
// its file loads) the direction classifier, and the vocabulary.
corvel::Result<std::unique_ptr<Engine>> New(const Config& cfg);

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Destroys every session, in this order: text embedding; region detector,
  // text-line detector and recogniser; classifier; outline; image embedding.
  // Takes no lock: the caller guarantees that nothing runs on the engine.
  // The engine is not used again afterwards.
  void Close();

  // Which optional sessions are loaded. Reads flags only, so it never waits
  // for a model run in progress.
  loadedSets LoadedSets() const;

  // One model run of `session` with its inputs in the session's input order,
  // holding a place of the run gate only for the run. The outputs are allocated by
  // the runtime. An error for a session that is not loaded. A run that states
  // `heldBytes` (above 0) first takes them from the memory gate, in turn.
  corvel::Result<std::vector<valuePtr>> run(const ortSession* session, std::span<const OrtValue* const> inputs,
                                            std::int64_t heldBytes = 0) const;

  // Fails when a recogniser output's class count differs from the vocabulary
  // size; the first failure of this engine is logged.
  corvel::Status checkRecognizerClasses(int64_t classes) const;

  // Builds the vocabulary from the compiled-in dictionary.
  void loadCharset();

  const Config& config() const { return cfg_; }
  // The model runs this engine executes at once.
  std::int64_t runsAtOnce() const { return gate_.places(); }
  const ortRuntime& runtime() const { return *rt_; }
  const std::vector<std::string>& vocab() const { return vocab_; }

  // The page-OCR sessions; null when absent (the classifier) or closed.
  const ortSession* detector() const { return detector_.get(); }
  const ortSession* textDet() const { return textDet_.get(); }
  const ortSession* rec() const { return rec_.get(); }
  const ortSession* cls() const { return cls_.get(); }

  // The lazily loaded sessions, installed once by their loaders on first use.
  const ortSession* samEncoder() const { return samEncoder_.get(); }
  const ortSession* samDecoder() const { return samDecoder_.get(); }
  const ortSession* embedSession() const { return embed_.get(); }
  const ortSession* embedTextSession() const { return embedText_.get(); }
  void setOutlineSessions(std::unique_ptr<ortSession> encoder, std::unique_ptr<ortSession> decoder);
  void setEmbedSession(std::unique_ptr<ortSession> s);
  void setEmbedTextSession(std::unique_ptr<ortSession> s);

  // The text-line detector's input buffer, kept between pages.
  floatPool& textMapInputs() const { return textMapInputs_; }

  // Balloon outline (outline.cpp). ensureSAM makes the outline files present
  // and opens the encoder and decoder, once per engine; its outcome, a
  // failure included, is returned by every later call. Neither the download
  // nor the session opening holds the engine lock; the sessions are
  // published when both are open.
  corvel::Status ensureSAM();
  // The outline of the balloon inside `box` (left, top, width, height in
  // page fractions) on an encoded page, in page fractions. Empty, without
  // an error, when no mask component reaches into the box. Box values that
  // are not finite fail; the corners reach the decoder clamped to the page.
  corvel::Result<std::vector<outlinePoint>> Outline(std::string_view image, const std::array<double, 4>& box);
  corvel::Result<std::vector<outlinePoint>> samOutline(const RGBAImage& page, const std::array<double, 4>& box);

  // Text embedding (embed_text.cpp). ensureEmbedText makes the model files
  // present and opens the session once per engine, keeping the outcome.
  // EmbedText runs the whole token sequence once with empty caches and
  // returns the last token's hidden state scaled to unit length.
  corvel::Status ensureEmbedText();
  corvel::Result<std::vector<float>> EmbedText(const std::vector<std::int64_t>& tokenIDs);

  // Image embedding (embed_image.cpp). ensureEmbed makes the model files
  // present and opens the session once per engine, with the big-arena
  // memory limit, keeping the outcome. EmbedImage loads first, then decodes
  // the image and returns the model's 4096 values unchanged.
  corvel::Status ensureEmbed();
  corvel::Result<std::vector<float>> EmbedImage(std::string_view image);

 private:
  friend corvel::Result<std::unique_ptr<Engine>> New(const Config& cfg);
  friend struct engineTestAccess;

  Engine(const ortRuntime& rt, Config cfg)
      : gate_(ocr::runsAtOnce(cfg)), memory_(textMapMemoryBytes(cfg)), cfg_(std::move(cfg)), rt_(&rt) {}

  mutable runGate gate_;
  mutable memoryGate memory_;
  Config cfg_;
  const ortRuntime* rt_;
  std::unique_ptr<ortSession> detector_;
  std::unique_ptr<ortSession> textDet_;
  std::unique_ptr<ortSession> rec_;
  std::unique_ptr<ortSession> cls_;
  std::unique_ptr<ortSession> samEncoder_;
  std::unique_ptr<ortSession> samDecoder_;
  std::unique_ptr<ortSession> embed_;
  std::unique_ptr<ortSession> embedText_;
  std::atomic<bool> outlineLoaded_{false};
  std::atomic<bool> embedLoaded_{false};
  std::atomic<bool> embedTextLoaded_{false};
  std::vector<std::string> vocab_;
  mutable std::atomic<bool> classMismatchLogged_{false};
  mutable floatPool textMapInputs_;
  lazyLoad samLoad_;
  lazyLoad embedTextLoad_;
  lazyLoad embedLoad_;
};

}  // namespace ocr

// The operations that work units run on a device's inference engine, behind
// one small interface: the device engines and the runner hold an engineOps,
// the real one forwards to an ocr::Engine, and tests hand in their own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "hosting/runner.h"
#include "models/ocr_region.h"
#include "ocr/engine.h"

namespace hosting {

// A loaded inference engine as the device engines and the runner use it.
// The four operations may run on several threads at once; the engine
// serialises its model runs under its own lock.
class engineOps {
 public:
  virtual ~engineOps() = default;

  virtual corvel::Result<std::vector<float>> EmbedImage(std::string_view image) = 0;
  virtual corvel::Result<std::vector<float>> EmbedText(const std::vector<std::int64_t>& tokenIDs) = 0;
  virtual corvel::Result<std::vector<models::OCRRegion>> OCR(std::string_view image, bool rtl) = 0;
  virtual corvel::Result<std::vector<polygonPoint>> Outline(std::string_view image,
                                                            const std::array<double, 4>& box) = 0;
  // Which optional model sets the engine holds.
  virtual ocr::loadedSets LoadedSets() const = 0;
  // The model files its sessions were opened from (none known: empty).
  virtual std::vector<std::filesystem::path> ModelFiles() const { return {}; }
  // Frees the engine's sessions; nothing runs on it then, and it is not
  // used again.
  virtual void Close() = 0;
};

// What an operation answers on an engine of this build that does not have
// it yet: "ocr: <operation> is not built into this engine yet". Errors of
// this kind carry errEngineOpMissing (test with is()).
extern const corvel::Error errEngineOpMissing;
corvel::Error engineOpMissing(std::string_view operation);

// The engineOps of a real engine, which it owns.
std::unique_ptr<engineOps> wrapEngine(std::unique_ptr<ocr::Engine> engine);

// ocr::New(cfg), wrapped.
corvel::Result<std::unique_ptr<engineOps>> buildOcrEngine(const ocr::Config& cfg);

}  // namespace hosting

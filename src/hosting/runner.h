// The interface through which a claim loop runs work units on its node's
// compute device, and the runner used until this node has an inference
// engine.
//
// This header depends only on common and models (it is header-only): the
// node library reaches it through node/runner.h, and the engine hosting
// library implements it (managedRunner) without knowing the node library.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/ocr_region.h"

namespace hosting {

// One outline point: x, y in page fractions (the same type as the result
// body's polygon point).
using polygonPoint = std::array<double, 2>;

// Runs work units on one device. Every operation may be called by several
// units at the same time; implementations serialise what needs it.
class ocrRunner {
 public:
  virtual ~ocrRunner() = default;

  // Image embedding of an encoded image (decoded page bytes, not base64).
  virtual corvel::Result<std::vector<float>> EmbedImage(std::string_view image) const = 0;
  // Text embedding of a token-id sequence; `text` travels with the unit but
  // only the token ids reach a model.
  virtual corvel::Result<std::vector<float>> EmbedText(const std::vector<std::int64_t>& tokenIDs,
                                                       const std::string& text) const = 0;
  // Page OCR of an encoded image; `rtl` reads lines right to left.
  virtual corvel::Result<std::vector<models::OCRRegion>> OCR(std::string_view image, bool rtl) const = 0;
  // Outline polygon of the balloon inside `box` (left, top, width, height
  // in page fractions) of an encoded image.
  virtual corvel::Result<std::vector<polygonPoint>> Outline(std::string_view image,
                                                            const std::array<double, 4>& box) const = 0;
};

// Makes the runner of a node's device from its directive's device kind and
// index; runners of one device share its engine.
using runnerFactory = std::function<std::shared_ptr<const ocrRunner>(const std::string& kind, std::int64_t index)>;

// What every operation of a node without an inference engine answers. The
// unit's result carries it to the server as a real error.
inline constexpr std::string_view kNoEngineText = "this node has no inference engine yet";

// The runner of a node that has no inference engine: every operation fails
// with kNoEngineText.
class noEngineRunner final : public ocrRunner {
 public:
  corvel::Result<std::vector<float>> EmbedImage(std::string_view) const override { return none(); }
  corvel::Result<std::vector<float>> EmbedText(const std::vector<std::int64_t>&, const std::string&) const override {
    return none();
  }
  corvel::Result<std::vector<models::OCRRegion>> OCR(std::string_view, bool) const override { return none(); }
  corvel::Result<std::vector<polygonPoint>> Outline(std::string_view, const std::array<double, 4>&) const override {
    return none();
  }

 private:
  static std::unexpected<corvel::Error> none() { return corvel::fail(std::string(kNoEngineText)); }
};

// A runnerFactory that gives every device a noEngineRunner.
inline runnerFactory noEngineRunnerFor() {
  return [](const std::string&, std::int64_t) -> std::shared_ptr<const ocrRunner> {
    return std::make_shared<const noEngineRunner>();
  };
}

}  // namespace hosting

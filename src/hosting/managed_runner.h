// The work runner: the ocrRunner of one claim loop, bound to the engine
// factory and the device engine of the loop's device key.
//
// Every operation checks its own precondition without touching the engine,
// then holds the device engine (acquire) for exactly one engine operation and
// gives it back on every path, also when the operation fails or is ended by
// a fault. Acquire errors ("engine <key> unavailable: ...", "engine <key>
// still warming after 2m0s") and the engine's results and errors are
// returned unchanged; nothing is logged here but the first failure to lower
// a calling thread. Each operation first sets its calling thread (a work
// unit's own thread) to the factory's work priority, for good. The runner has no lock of its
// own; runners of one device key share its device engine and engine.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hosting/factory.h"
#include "hosting/runner.h"

namespace hosting {

class managedRunner final : public ocrRunner {
 public:
  managedRunner(std::shared_ptr<const engineFactory> f, std::shared_ptr<deviceEngine> de)
      : f_(std::move(f)), de_(std::move(de)) {}

  // Only on a device engine whose provider is "cuda" or "coreml" (a GPU
  // engine that fell back to the CPU keeps "cuda"); otherwise "embed needs a
  // GPU device — node <key> runs on <provider>".
  corvel::Result<std::vector<float>> EmbedImage(std::string_view image) const override;
  // Only the token ids reach the engine; an empty list fails with "embed_text:
  // no token ids in the unit — an older Lumora sent raw text".
  corvel::Result<std::vector<float>> EmbedText(const std::vector<std::int64_t>& tokenIDs,
                                               const std::string& text) const override;
  corvel::Result<std::vector<models::OCRRegion>> OCR(std::string_view image, bool rtl) const override;
  corvel::Result<std::vector<polygonPoint>> Outline(std::string_view image,
                                                    const std::array<double, 4>& box) const override;

  const std::shared_ptr<deviceEngine>& device() const { return de_; }

 private:
  // Acquires the device engine, runs op on it and releases it.
  template <class Op>
  auto onEngine(Op&& op) const -> decltype(op(std::declval<engineOps&>()));

  std::shared_ptr<const engineFactory> f_;
  std::shared_ptr<deviceEngine> de_;
};

}  // namespace hosting

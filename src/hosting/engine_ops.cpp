#include "hosting/engine_ops.h"

#include "ocr/page_ocr.h"

#include <fmt/format.h>

#include <utility>

namespace hosting {

const corvel::Error errEngineOpMissing = corvel::Error::sentinel("ocr: operation is not built into this engine yet");

corvel::Error engineOpMissing(std::string_view operation) {
  return corvel::Error::withCause(fmt::format("ocr: {} is not built into this engine yet", operation),
                                  errEngineOpMissing);
}

namespace {

// Forwards to the engine's own operations; each loads its task's sessions on
// first use and answers the engine's own error when it cannot.
class ocrEngineOps final : public engineOps {
 public:
  explicit ocrEngineOps(std::unique_ptr<ocr::Engine> e) : e_(std::move(e)) {}

  corvel::Result<std::vector<float>> EmbedImage(std::string_view image) override { return e_->EmbedImage(image); }
  corvel::Result<std::vector<float>> EmbedText(const std::vector<std::int64_t>& tokenIDs) override {
    return e_->EmbedText(tokenIDs);
  }
  corvel::Result<std::vector<models::OCRRegion>> OCR(std::string_view image, bool rtl) override {
    return ocr::OCR(*e_, image, rtl);
  }
  corvel::Result<std::vector<polygonPoint>> Outline(std::string_view image, const std::array<double, 4>& box) override {
    return e_->Outline(image, box);
  }
  ocr::loadedSets LoadedSets() const override { return e_->LoadedSets(); }
  std::vector<std::filesystem::path> ModelFiles() const override {
    std::vector<std::filesystem::path> out;
    for (const ocr::ortSession* s : {e_->detector(), e_->textDet(), e_->rec(), e_->cls()}) {
      if (s != nullptr) out.push_back(s->path());
    }
    return out;
  }
  void Close() override { e_->Close(); }

 private:
  std::unique_ptr<ocr::Engine> e_;
};

}  // namespace

std::unique_ptr<engineOps> wrapEngine(std::unique_ptr<ocr::Engine> engine) {
  return std::make_unique<ocrEngineOps>(std::move(engine));
}

corvel::Result<std::unique_ptr<engineOps>> buildOcrEngine(const ocr::Config& cfg) {
  auto e = ocr::New(cfg);
  if (!e) return corvel::propagate(e);
  return wrapEngine(std::move(*e));
}

}  // namespace hosting

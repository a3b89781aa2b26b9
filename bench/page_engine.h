// An engine for one of the rendered test pages (tests/fixtures/pages): the
// page's synthetic region detector and the real PaddleOCR models, linked
// into `dir`.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "ocr/engine.h"
#include "ocr/page_truth.h"

namespace bench {

inline std::unique_ptr<ocr::Engine> pageEngine(const std::filesystem::path& dir, const std::string& page) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::remove(dir / "detector.onnx", ec);
  std::filesystem::create_symlink(ocrtest::kPageDetectors / (page + ".detector.onnx"), dir / "detector.onnx", ec);
  for (const char* m :
       {"PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
    std::filesystem::remove(dir / m, ec);
    std::filesystem::create_symlink(std::filesystem::path(CORVEL_OCR_FIXTURE_MODELS) / m, dir / m, ec);
  }
  ocr::Config c;
  c.ModelsDir = dir.string();
  c.SharedLibPath = CORVEL_ORT_LIBRARY;
  auto e = ocr::New(c);
  if (!e) {
    std::fprintf(stderr, "engine: %s\n", e.error().c_str());
    return nullptr;
  }
  return std::move(*e);
}

}  // namespace bench

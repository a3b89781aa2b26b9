// The rendered test pages with their ground truth, and an engine whose
// region detector answers what the page draws.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ocr/engine.h"
#include "ocr/image_rect.h"
#include "ocr/ort_fixture.h"
#include "ocr/page_truth.h"
#include "support/temp_dir.h"

namespace ocrtest {

// The page NAME with its truth; a test failure (and an empty page) when it
// cannot be read.
inline testPage loadPage(const std::string& name) {
  auto p = readPage(name);
  if (!p) {
    ADD_FAILURE() << p.error().text();
    testPage empty;
    empty.name = name;
    return empty;
  }
  return std::move(*p);
}

// A models folder holding the page's synthetic detector and the real
// PaddleOCR models; `withClassifier` false leaves the direction classifier out.
inline std::unique_ptr<ocr::Engine> pageEngine(const testsupport::TempDir& dir, const std::string& page,
                                               bool withClassifier = true, std::int64_t runsAtOnce = 1) {
  if (testRuntime() == nullptr || !haveFixtureModels()) return nullptr;
  namespace fs = std::filesystem;
  std::error_code ec;
  ocrtest::placeModel(kPageDetectors / (page + ".detector.onnx"), dir.path() / "detector.onnx", ec);
  linkRealModels(dir.path(), withClassifier);
  return engineOver(dir.str(), runsAtOnce);
}

}  // namespace ocrtest

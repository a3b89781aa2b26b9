// Recognised lines for tests that pass page OCR results along.
#pragma once

#include <array>
#include <string>
#include <utility>

#include "models/ocr_region.h"

namespace testsupport {

// A line as page OCR reports it: no id and no order source.
inline models::OCRRegion ocrLine(std::string text, std::array<double, 4> box, double conf, int block,
                                 std::string kind = "") {
  models::OCRRegion r;
  r.Text = std::move(text);
  r.Box = box;
  r.Conf = conf;
  r.Block = block;
  r.Kind = std::move(kind);
  return r;
}

}  // namespace testsupport

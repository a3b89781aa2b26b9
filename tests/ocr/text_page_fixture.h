// The rendered text page of tests/fixtures/ocr (made by
// scripts/make_text_fixtures.py) and an engine over the test models, shared
// by the text-line detector and direction classifier tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ocr/engine.h"
#include "ocr/image.h"
#include "ocr/image_rect.h"
#include "ort_fixture.h"

namespace ocrtest {

// The ink boxes of the page's four lines, as the fixture script printed
// them (right and bottom exclusive).
inline const std::vector<ocr::Rect> kTextPageLines{
    ocr::rect(24, 26, 388, 48),
    ocr::rect(24, 85, 334, 111),
    ocr::rect(24, 145, 297, 168),
    ocr::rect(24, 205, 326, 234),
};

// The decoded page (480 x 260); an empty image with a test failure when it
// cannot be read.
inline ocr::RGBAImage loadTextPage() {
  const auto path = std::filesystem::path(CORVEL_TEST_FIXTURES) / "ocr" / "text_page.png";
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto img = ocr::decodeImage(bytes);
  if (!img) {
    ADD_FAILURE() << path << ": " << img.error().text();
    return {};
  }
  return *img;
}

}  // namespace ocrtest

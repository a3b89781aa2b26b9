// The rendered test pages with their ground truth, and an engine whose
// region detector answers what the page draws.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "ocr/engine.h"
#include "ocr/image_rect.h"
#include "ocr/ort_fixture.h"
#include "support/temp_dir.h"

namespace ocrtest {

inline const std::filesystem::path kTestPages = CORVEL_TEST_PAGES;
inline const std::filesystem::path kPageDetectors = CORVEL_PAGE_DETECTORS;
inline const std::vector<std::string> kPageNames = {"p1_panels", "p2_weak", "p3_turned", "p4_lone"};

struct truthLine {
  std::string text;
  ocr::Rect box;
  std::string kind;
  int block = -1;
  bool upsideDown = false;
};

struct testPage {
  std::string name;
  std::string bytes;
  std::int64_t width = 0, height = 0;
  int regionCount = 0;
  std::vector<truthLine> lines;  // in reading order
};

inline testPage loadPage(const std::string& name) {
  testPage p;
  p.name = name;
  auto truth = corvel::readFile(kTestPages / (name + ".truth.json"));
  if (!truth) {
    ADD_FAILURE() << truth.error().text();
    return p;
  }
  auto doc = corvel::json::parse(*truth);
  if (!doc) {
    ADD_FAILURE() << doc.error().text();
    return p;
  }
  auto bytes = corvel::readFile(kTestPages / (*doc)["image"].get<std::string>());
  if (bytes) p.bytes = *bytes;
  p.width = (*doc)["width"].get<std::int64_t>();
  p.height = (*doc)["height"].get<std::int64_t>();
  p.regionCount = (*doc)["region_count"].get<int>();
  for (const auto& l : (*doc)["lines"]) {
    truthLine t;
    t.text = l["text"].get<std::string>();
    auto b = l["box"];
    t.box = ocr::rect(b[0].get<std::int64_t>(), b[1].get<std::int64_t>(), b[2].get<std::int64_t>(), b[3].get<std::int64_t>());
    t.kind = l["kind"].get<std::string>();
    t.block = l["block"].get<int>();
    t.upsideDown = l["upside_down"].get<bool>();
    p.lines.push_back(std::move(t));
  }
  return p;
}

// A models folder holding the page's synthetic detector and the real
// PaddleOCR models; `withClassifier` false leaves the direction classifier out.
inline std::unique_ptr<ocr::Engine> pageEngine(const testsupport::TempDir& dir, const std::string& page,
                                               bool withClassifier = true) {
  if (testRuntime() == nullptr || !haveFixtureModels()) return nullptr;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_symlink(kPageDetectors / (page + ".detector.onnx"), dir.path() / "detector.onnx", ec);
  linkRealModels(dir.path(), withClassifier);
  return engineOver(dir.str());
}

// Text without spaces and in upper case: the recogniser drops most word
// gaps, and letter case is not what these tests are about.
inline std::string squash(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ') continue;
    out += static_cast<char>(std::toupper(c));
  }
  return out;
}

// Levenshtein distance over bytes.
inline std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace ocrtest

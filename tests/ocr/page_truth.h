// The rendered test pages with their ground truth (tests/fixtures/pages), and
// how a page-OCR answer is scored against it. Free of the test framework, so
// the benchmark reads the same truth as the tests.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "common/gotext.h"
#include "common/json.h"
#include "models/ocr_region.h"
#include "ocr/image_rect.h"
#include "ocr/grouping.h"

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

// The page NAME with its image bytes and its truth file.
inline corvel::Result<testPage> readPage(const std::string& name) {
  testPage p;
  p.name = name;
  auto truth = corvel::readFile(kTestPages / (name + ".truth.json"));
  if (!truth) return corvel::propagate(truth);
  auto doc = corvel::json::parse(*truth);
  if (!doc) return corvel::propagate(doc);
  try {
    auto bytes = corvel::readFile(kTestPages / (*doc)["image"].get<std::string>());
    if (!bytes) return corvel::propagate(bytes);
    p.bytes = std::move(*bytes);
    p.width = (*doc)["width"].get<std::int64_t>();
    p.height = (*doc)["height"].get<std::int64_t>();
    p.regionCount = (*doc)["region_count"].get<int>();
    for (const auto& l : (*doc)["lines"]) {
      truthLine t;
      t.text = l["text"].get<std::string>();
      auto b = l["box"];
      t.box = ocr::rect(b[0].get<std::int64_t>(), b[1].get<std::int64_t>(), b[2].get<std::int64_t>(),
                        b[3].get<std::int64_t>());
      t.kind = l["kind"].get<std::string>();
      t.block = l["block"].get<int>();
      t.upsideDown = l["upside_down"].get<bool>();
      p.lines.push_back(std::move(t));
    }
  } catch (const std::exception& e) {
    return corvel::fail(name + ".truth.json: " + e.what());
  }
  return p;
}

// Text without spaces and in upper case: the pages set their words half a
// space apart, and letter case is not what these tests are about.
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

// The output line that holds most of a truth line (more than 30% of it), or -1.
inline int matchLine(const std::vector<models::OCRRegion>& out, const testPage& p, const ocr::Rect& truth) {
  int best = -1;
  double bestRatio = 0.3;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& b = out[i].Box;
    ocr::Rect r = ocr::rect(std::llround(b[0] * p.width), std::llround(b[1] * p.height),
                            std::llround((b[0] + b[2]) * p.width), std::llround((b[1] + b[3]) * p.height));
    double ratio = ocr::containmentRatio(truth, r);
    if (ratio > bestRatio) {
      bestRatio = ratio;
      best = static_cast<int>(i);
    }
  }
  return best;
}

// Character errors of a page's reading against its truth: the edit distance
// of each truth line to the line that holds it (all of its characters when
// none does), over the truth's characters. `exact` compares the texts as
// they are (surrounding white space trimmed), spaces and case included;
// `squashed` compares them through squash.
struct characterErrors {
  std::size_t exact = 0;
  std::size_t squashed = 0;
  std::size_t exactChars = 0;
  std::size_t squashedChars = 0;
  std::size_t found = 0;  // truth lines with a line that holds them

  void add(const characterErrors& o) {
    exact += o.exact;
    squashed += o.squashed;
    exactChars += o.exactChars;
    squashedChars += o.squashedChars;
    found += o.found;
  }
  double exactRate() const {
    return exactChars == 0 ? 0 : static_cast<double>(exact) / static_cast<double>(exactChars);
  }
  double squashedRate() const {
    return squashedChars == 0 ? 0 : static_cast<double>(squashed) / static_cast<double>(squashedChars);
  }
};

inline characterErrors scorePage(const std::vector<models::OCRRegion>& out, const testPage& p) {
  characterErrors e;
  for (const truthLine& want : p.lines) {
    const std::string wantSquashed = squash(want.text);
    e.exactChars += want.text.size();
    e.squashedChars += wantSquashed.size();
    const int i = matchLine(out, p, want.box);
    if (i < 0) {
      e.exact += want.text.size();
      e.squashed += wantSquashed.size();
      continue;
    }
    ++e.found;
    const std::string& got = out[static_cast<std::size_t>(i)].Text;
    e.exact += editDistance(corvel::trimSpace(got), want.text);
    e.squashed += editDistance(squash(got), wantSquashed);
  }
  return e;
}

}  // namespace ocrtest

// Tiny region detectors written by the tests themselves: a few bytes of ONNX
// whose outputs are constant tables, with the region detector's tensor names
// but, where a test wants it, the wrong query count, output element type or
// input shape. They are SYNTHETIC: they look at no pixel. And an engine over
// the real PaddleOCR models with such a detector.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ocr/engine.h"
#include "ocr/ort_fixture.h"
#include "ocr/regions.h"
#include "support/temp_dir.h"

namespace ocrtest {

// Protocol-buffer encoding, enough for a small ONNX model.
struct pb {
  std::string s;
  pb& varint(std::uint64_t v) {
    while (v >= 0x80) {
      s.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    s.push_back(static_cast<char>(v));
    return *this;
  }
  pb& num(int field, std::int64_t v) {
    return varint(static_cast<std::uint64_t>(field) << 3).varint(static_cast<std::uint64_t>(v));
  }
  pb& bytes(int field, const std::string& v) {
    varint((static_cast<std::uint64_t>(field) << 3) | 2).varint(v.size());
    s += v;
    return *this;
  }
  pb& msg(int field, const pb& m) { return bytes(field, m.s); }
};

inline constexpr int kOnnxFloat = 1;
inline constexpr int kOnnxInt64 = 7;

inline pb onnxValueInfo(const std::string& name, int elemType, const std::vector<std::int64_t>& dims) {
  pb shape;
  for (auto d : dims) shape.msg(1, pb().num(1, d));
  pb tensorType;
  tensorType.num(1, elemType).msg(2, shape);
  return pb().bytes(1, name).msg(2, pb().msg(1, tensorType));
}

template <class T>
pb onnxTensor(const std::string& name, int elemType, const std::vector<std::int64_t>& dims, const std::vector<T>& v) {
  pb t;
  for (auto d : dims) t.num(1, d);
  t.num(2, elemType).bytes(8, name);
  t.bytes(9, std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)));
  return t;
}

// A detector's answers, one per query: class -1 and score 0 unless set.
struct detectorAnswers {
  std::vector<std::int64_t> labels = std::vector<std::int64_t>(ocr::kDetectorQueries, -1);
  std::vector<float> boxes = std::vector<float>(4 * ocr::kDetectorQueries, 0.0f);
  std::vector<float> scores = std::vector<float>(ocr::kDetectorQueries, 0.0f);

  detectorAnswers& query(std::size_t i, std::int64_t cls, float score, std::array<float, 4> box) {
    labels[i] = cls;
    scores[i] = score;
    for (std::size_t k = 0; k < 4; ++k) boxes[4 * i + k] = box[k];
    return *this;
  }
};

// A detector that answers constant outputs: `queries` queries with the
// given answers (the rest class -1, score 0), labels as int64 or float32,
// and an "images" input declared with side `imageSide`.
struct tinyDetector {
  std::int64_t queries = static_cast<std::int64_t>(ocr::kDetectorQueries);
  bool floatLabels = false;
  std::int64_t imageSide = ocr::kDetectorSide;
  detectorAnswers table;

  std::string model() const {
    const auto n = static_cast<std::size_t>(queries);
    std::vector<std::int64_t> labels(n, -1);
    std::vector<float> scores(n, 0), boxes(4 * n, 0);
    for (std::size_t i = 0; i < std::min(n, ocr::kDetectorQueries); ++i) {
      labels[i] = table.labels[i];
      scores[i] = table.scores[i];
      for (std::size_t k = 0; k < 4; ++k) boxes[4 * i + k] = table.boxes[4 * i + k];
    }
    pb graph;
    for (const char* out : {"labels", "boxes", "scores"}) {
      graph.msg(1, pb().bytes(1, std::string(out) + "_table").bytes(2, out).bytes(4, "Identity"));
    }
    graph.bytes(2, "tiny_region_detector");
    if (floatLabels) {
      std::vector<float> fl(labels.begin(), labels.end());
      graph.msg(5, onnxTensor("labels_table", kOnnxFloat, {1, queries}, fl));
    } else {
      graph.msg(5, onnxTensor("labels_table", kOnnxInt64, {1, queries}, labels));
    }
    graph.msg(5, onnxTensor("boxes_table", kOnnxFloat, {1, queries, 4}, boxes));
    graph.msg(5, onnxTensor("scores_table", kOnnxFloat, {1, queries}, scores));
    graph.msg(11, onnxValueInfo("images", kOnnxFloat, {1, 3, imageSide, imageSide}));
    graph.msg(11, onnxValueInfo("orig_target_sizes", kOnnxInt64, {1, 2}));
    graph.msg(12, onnxValueInfo("labels", floatLabels ? kOnnxFloat : kOnnxInt64, {1, queries}));
    graph.msg(12, onnxValueInfo("boxes", kOnnxFloat, {1, queries, 4}));
    graph.msg(12, onnxValueInfo("scores", kOnnxFloat, {1, queries}));
    pb model;
    model.num(1, 8).bytes(2, "corvel-tests").msg(7, graph).msg(8, pb().bytes(1, "").num(2, 13));
    return model.s;
  }
};

// An engine over the real text-line, recogniser and (unless
// `withClassifier` is false) direction-classifier models and the given
// detector, from a models folder in `dir`; null with a test failure when it
// does not build.
inline std::unique_ptr<ocr::Engine> engineWithDetector(const testsupport::TempDir& dir, const tinyDetector& det,
                                                       bool withClassifier = true) {
  if (testRuntime() == nullptr || !haveFixtureModels()) return nullptr;
  linkRealModels(dir.path(), withClassifier);
  std::ofstream(dir.path() / "detector.onnx", std::ios::binary) << det.model();
  return engineOver(dir.str());
}

}  // namespace ocrtest

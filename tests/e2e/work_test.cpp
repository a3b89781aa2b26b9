// Whole-program test of the main road: the fake server hands out a page-OCR
// unit, the node loads its CPU engine and posts the page's text.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>

#include "common/base64.h"
#include "common/files.h"
#include "e2e/node_harness.h"
#include "support/fake_lumora.h"

namespace {

using e2e::Node;
using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;
namespace fs = std::filesystem;

const fs::path kModels = CORVEL_OCR_FIXTURE_MODELS;
const fs::path kPages = CORVEL_TEST_PAGES;
const fs::path kDetectors = CORVEL_PAGE_DETECTORS;

TEST(Work, AnOcrUnitIsAnsweredWithThePagesText) {
  FakeLumora fake;
  fake.setDefault("/api/node/heartbeat", FakeAnswer::json(e2e::ocrHeartbeatAnswer()));
  auto page = corvel::readFile(kPages / "p4_lone.png");
  ASSERT_TRUE(page) << page.error().text();
  fake.enqueue("/api/node/claim", FakeAnswer::json(R"({"work_id":"w1","task":"ocr","image_base64":")" +
                                                   corvel::base64StdEncode(*page) + R"("})"));
  fake.enqueue("/api/node/claim", FakeAnswer::json(R"({"work_id":"w2","task":"embed","image_base64":")" +
                                                   corvel::base64StdEncode(*page) + R"("})"));

  Node n;
  fs::path models = n.cfg.path() / "models";
  fs::create_directories(models);
  fs::create_symlink(kDetectors / "p4_lone.detector.onnx", models / "detector.onnx");
  for (const char* m : {"PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
    fs::create_symlink(kModels / m, models / m);
  }
  n.start({"--server", fake.baseUrl(), "--token", fake.token(), "--models", models.string(), "--lib", CORVEL_ORT_LIBRARY});

  ASSERT_TRUE(fake.waitFor("/api/node/result", 2, 120s)) << n.proc->err();
  // Units run side by side: find each result by its work id.
  std::map<std::string, std::string> byWork;
  for (const auto& r : fake.requests("/api/node/result")) {
    auto doc = corvel::json::parse(r.body);
    ASSERT_TRUE(doc) << r.body;
    byWork[(*doc)["work_id"].get<std::string>()] = r.body;
  }
  auto first = corvel::json::parse(byWork["w1"]);
  ASSERT_TRUE(first) << byWork["w1"];
  ASSERT_TRUE((*first)["regions"].is_array()) << byWork["w1"];
  std::string text;
  // Letter case is not what this test is about: the recogniser may read a
  // capital in a line of capitals as a small letter.
  for (const auto& r : (*first)["regions"]) {
    for (unsigned char c : r["text"].get<std::string>()) text += static_cast<char>(std::toupper(c));
    text += "|";
  }
  EXPECT_NE(text.find("WAIT"), std::string::npos) << text;
  EXPECT_NE(text.find("COMING"), std::string::npos) << text;
  EXPECT_EQ(byWork["w2"], "{\"work_id\":\"w2\",\"error\":\"embed needs a GPU device \xE2\x80\x94 node cpu:0 runs on cpu\"}");
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();

  auto status = n.status();
  EXPECT_EQ(status["engines"], corvel::json::parse(R"({"cpu:0":"ready"})").value()) << status.dump();
  EXPECT_EQ(status["capabilities"], corvel::json::parse(R"(["ocr"])").value()) << status.dump();
  EXPECT_TRUE(status.contains("models")) << status.dump();
  EXPECT_EQ(status["stats"]["served"], 2);
}

}  // namespace

// Whole-program tests of the work units: the fake server hands out units,
// the node loads its CPU engine and posts their results.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "common/base64.h"
#include "common/files.h"
#include "e2e/node_harness.h"
#include "ocr/png_writer.h"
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
  // Claims are answered in queue order: w1 asks for OCR of the test page and w2 sends the same
  // page under the "embed" task, which this CPU-only node cannot serve.
  fake.enqueue("/api/node/claim", FakeAnswer::json(R"({"work_id":"w1","task":"ocr","image_base64":")" +
                                                   corvel::base64StdEncode(*page) + R"("})"));
  fake.enqueue("/api/node/claim", FakeAnswer::json(R"({"work_id":"w2","task":"embed","image_base64":")" +
                                                   corvel::base64StdEncode(*page) + R"("})"));

  Node n;
  fs::path models = n.cfg.path() / "models";
  fs::create_directories(models);
  // The page's own detector file is linked under the name detector.onnx, the file name the
  // heartbeat catalog uses for that row.
  fs::create_symlink(kDetectors / "p4_lone.detector.onnx", models / "detector.onnx");
  for (const char* m :
       {"PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
    fs::create_symlink(kModels / m, models / m);
  }
  n.start(
      {"--server", fake.baseUrl(), "--token", fake.token(), "--models", models.string(), "--lib", CORVEL_ORT_LIBRARY});

  // Waits up to 120 s for two result posts, one per unit; on timeout the node's stderr is printed
  // to show where it stopped.
  ASSERT_TRUE(fake.waitFor("/api/node/result", 2, 120s)) << n.proc->err();
  // Units run side by side: find each result by its work id.
  std::map<std::string, std::string> byWork;
  for (const auto& r : fake.requests("/api/node/result")) {
    auto doc = corvel::json::parse(r.body);
    ASSERT_TRUE(doc) << r.body;
    // This assumes every post carries a string work_id; a second post for the same id would
    // overwrite the first one here.
    byWork[(*doc)["work_id"].get<std::string>()] = r.body;
  }
  auto first = corvel::json::parse(byWork["w1"]);
  ASSERT_TRUE(first) << byWork["w1"];
  ASSERT_TRUE((*first)["regions"].is_array()) << byWork["w1"];
  const std::string text = e2e::unitText(*first);
  EXPECT_NE(text.find("WAIT"), std::string::npos) << text;
  EXPECT_NE(text.find("COMING"), std::string::npos) << text;
  // Compared byte for byte, so the field order and every character of the node's error message
  // must match exactly.
  EXPECT_EQ(byWork["w2"],
            "{\"work_id\":\"w2\",\"error\":\"embed needs a GPU device \xE2\x80\x94 node cpu:0 runs on cpu\"}");
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();

  auto status = n.status();
  // Read after both results are in, so the CPU engine has finished loading; with this heartbeat
  // answer only ocr is offered.
  EXPECT_EQ(status["engines"], corvel::json::parse(R"({"cpu:0":"ready"})").value()) << status.dump();
  EXPECT_EQ(status["capabilities"], corvel::json::parse(R"(["ocr"])").value()) << status.dump();
  EXPECT_TRUE(status.contains("models")) << status.dump();
  // The unit answered with an error counts as served too, so the count is 2.
  EXPECT_EQ(status["stats"]["served"], 2);
}

// Build-time path to the synthetic model files for the outline and embed_text tasks.
const fs::path kTaskModels = CORVEL_TASK_FIXTURE_MODELS;

// The outline and text-embedding tasks: with their (synthetic) model files
// placed in the models folder, the node offers them in its heartbeat and
// /status and answers their units with a polygon and a unit-length vector.

// Catalog rows without a download location: the files are in the models
// folder already, and nothing may be fetched from beyond this machine.
std::string heartbeatAnswer() {
  std::string rows;
  auto row = [&](const std::string& task, const std::string& file) {
    if (!rows.empty()) rows += ",";
    // An empty url means no download location; the empty sha256 and the role of these rows are
    // passed through unchecked by this test.
    rows +=
        R"({"task":")" + task + R"(","name":"m","file":")" + file + R"(","url":"","sha256":"","size_mb":1,"role":""})";
  };
  for (const char* f : {"detector.onnx", "PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx",
                        "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
    row("ocr", f);
  }
  row("outline", "mobile_sam_image_encoder.onnx");
  row("outline", "sam_mask_decoder_single.onnx");
  row("embed_text", "qwen3-embedding-0.6b/model.onnx");
  // One CPU node, allowed all three tasks, so offering each task depends only on whether its files
  // are present.
  return R"({"machine_id":"m","nodes":[{"node_id":"n1","name":"CPU","device_kind":"cpu","device_index":0,)"
         R"("may_serve":true,"allowed_tasks":["ocr","outline","embed_text"]}],"model_specs":[)" +
         rows + "]}";
}

void link(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::create_symlink(from, to);
}

// A 64 x 48 white page.
std::string page() {
  ocr::RGBAImage img = ocr::RGBAImage::make(64, 48);
  std::fill(img.pix.begin(), img.pix.end(), 255);
  return ocrtest::encodePng(img);
}

TEST(Work, OutlineAndTextEmbeddingUnitsRunWithTheirFilesPresent) {
  FakeLumora fake;
  fake.setDefault("/api/node/heartbeat", FakeAnswer::json(heartbeatAnswer()));
  // Pixels 10..49 across and 20..39 down: the synthetic decoder's mask is
  // the prompt box.
  fake.enqueue(
      "/api/node/claim",
      FakeAnswer::json(R"({"work_id":"w1","task":"outline","image_base64":")" + corvel::base64StdEncode(page()) +
                       R"(","box":[0.15625,0.4166666666666667,0.625,0.4166666666666667]})"));
  // Working through the box above: 0.15625 × 64 = 10 and 0.625 × 64 = 40 across, and 0.41666… × 48
  // = 20 for both the top and the height, which gives pixels 10..49 and 20..39. The embed_text
  // unit carries token ids instead of an image.
  fake.enqueue("/api/node/claim", FakeAnswer::json(R"({"work_id":"w2","task":"embed_text","token_ids":[5,7,9]})"));

  Node n;
  fs::path models = n.cfg.path() / "models";
  fs::create_directories(models);
  link(kDetectors / "p4_lone.detector.onnx", models / "detector.onnx");
  for (const char* m :
       {"PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
    link(kModels / m, models / m);
  }
  link(kTaskModels / "mobile_sam_image_encoder.onnx", models / "mobile_sam_image_encoder.onnx");
  link(kTaskModels / "decoder_box.onnx", models / "sam_mask_decoder_single.onnx");
  // The .onnx_data file sits beside model.onnx in the same subfolder, where the model's external
  // weights are looked up.
  link(kTaskModels / "embed_text/qwen3-embedding-0.6b/model.onnx", models / "qwen3-embedding-0.6b/model.onnx");
  link(kTaskModels / "embed_text/qwen3-embedding-0.6b/model.onnx_data",
       models / "qwen3-embedding-0.6b/model.onnx_data");
  n.start(
      {"--server", fake.baseUrl(), "--token", fake.token(), "--models", models.string(), "--lib", CORVEL_ORT_LIBRARY});

  ASSERT_TRUE(fake.waitFor("/api/node/result", 2, 120s)) << n.proc->err();
  std::map<std::string, corvel::json::Value> byWork;
  for (const auto& r : fake.requests("/api/node/result")) {
    auto doc = corvel::json::parse(r.body);
    ASSERT_TRUE(doc) << r.body;
    // Results are kept as parsed documents, since the polygon and the vector are checked as
    // numbers below.
    byWork[(*doc)["work_id"].get<std::string>()] = *doc;
  }

  const auto& outline = byWork["w1"];
  ASSERT_TRUE(outline.contains("polygon")) << outline.dump();
  // Each corner is a pixel edge divided by the page size; for example 49 / 64 = 0.765625 and 39 /
  // 48 = 0.8125.
  const std::vector<std::array<double, 2>> want = {
      {10.0 / 64, 20.0 / 48}, {49.0 / 64, 20.0 / 48}, {49.0 / 64, 39.0 / 48}, {10.0 / 64, 39.0 / 48}};
  // The size is checked first so that the indexing in the loop stays in range.
  ASSERT_EQ(outline["polygon"].size(), want.size()) << outline.dump();
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(outline["polygon"][i][0].get<double>(), want[i][0], 1e-6) << outline.dump();
    EXPECT_NEAR(outline["polygon"][i][1].get<double>(), want[i][1], 1e-6) << outline.dump();
  }

  const auto& embedding = byWork["w2"];
  ASSERT_TRUE(embedding.contains("embedding")) << embedding.dump();
  const auto& vec = embedding["embedding"];
  // The vector has 1024 columns; the indices 9 and 1021 used below rely on this size.
  ASSERT_EQ(vec.size(), 1024u);
  double norm = 0;
  for (const auto& x : vec) norm += x.get<double>() * x.get<double>();
  // The square root of the sum of squares must be 1 within 1e-5, meaning the vector is unit
  // length.
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
  // The last token, 9 at position 2: 0.6 at column 9, 0.8 at column 1021.
  EXPECT_NEAR(vec[9].get<double>(), 0.6, 1e-6);
  // 0.6² + 0.8² = 0.36 + 0.64 = 1, so these two columns carry the whole norm and every other
  // column must be near zero.
  EXPECT_NEAR(vec[1021].get<double>(), 0.8, 1e-6);
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();

  // Both tasks are offered, in the heartbeat and on /status.
  bool offered = false;
  // Heartbeats sent before the capabilities are known may lack the field; only those that carry it
  // are checked, and at least one must.
  for (const auto& r : fake.requests("/api/node/heartbeat")) {
    auto doc = corvel::json::parse(r.body);
    ASSERT_TRUE(doc) << r.body;
    if ((*doc).contains("capabilities")) {
      EXPECT_EQ((*doc)["capabilities"], corvel::json::parse(R"(["ocr","outline","embed_text"])").value()) << r.body;
      offered = true;
    }
  }
  EXPECT_TRUE(offered);
  auto status = n.status();
  // /status must report the same three tasks, in the same order, as the heartbeat.
  EXPECT_EQ(status["capabilities"], corvel::json::parse(R"(["ocr","outline","embed_text"])").value()) << status.dump();
}

}  // namespace

// Whole-program tests of what a page may cost the node and how a page that
// could not be read is answered: pages that would once have taken many
// gigabytes answer within the pixel budget, and a recogniser that fails or
// does not fit the compiled-in vocabulary is an error on /ocr and in the
// posted unit, never a page without text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/base64.h"
#include "common/files.h"
#include "e2e/node_harness.h"
#include "support/fake_lumora.h"

namespace {

using e2e::Node;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;
namespace fs = std::filesystem;

const fs::path kModels = CORVEL_OCR_FIXTURE_MODELS;
const fs::path kPages = CORVEL_TEST_PAGES;
const fs::path kDetectors = CORVEL_PAGE_DETECTORS;
const fs::path kImages = fs::path(CORVEL_TEST_PAGES).parent_path() / "images";

// A models folder under the node's configuration folder: the real
// text-line detector and classifier, `detector` as the region detector,
// `recognizer` (a test model) under the recogniser's default name, and the
// bundle's browser runtime files, so the default engine builds offline.
fs::path modelsFolder(const Node& n, const fs::path& detector, const std::string& recognizer) {
  fs::path models = n.cfg.path() / "models";
  fs::create_directories(models);
  fs::create_symlink(detector, models / "detector.onnx");
  fs::create_symlink(kModels / recognizer, models / "PP-OCRv6_rec_medium.onnx");
  for (const char* m : {"PP-OCRv6_det_small.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
    fs::create_symlink(kModels / m, models / m);
  }
  e2e::placeWebRuntime(models);
  return models;
}

std::string readFixture(const fs::path& p) {
  auto bytes = corvel::readFile(p);
  EXPECT_TRUE(bytes) << p << ": " << (bytes ? "" : bytes.error().text());
  return bytes ? *bytes : std::string();
}

std::string ocrRequest(const std::string& image) {
  return R"({"image_base64":")" + corvel::base64StdEncode(image) + R"("})";
}

// Waits until the default engine has been built or has failed; the status
// document then.
corvel::json::Value waitEngineSettled(Node& n) {
  auto deadline = std::chrono::steady_clock::now() + 120s;
  corvel::json::Value s;
  do {
    s = n.status();
    const auto& engine = s["engine"];
    if (engine.value("ready", false) || !engine.value("error", std::string()).empty()) return s;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ADD_FAILURE() << "the default engine never settled: " << s.dump();
  return s;
}

// One /ocr request. A page read at the full map budget takes seconds alone
// and can take minutes on a machine busy with other tests, so the request
// may wait longer than the harness's calls do; what is measured is memory.
corvel::json::Value ocrCall(Node& n, const std::string& image) {
  e2e::http::Request req;
  req.method = "POST";
  req.url = n.url("/ocr");
  req.body = ocrRequest(image);
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = 240s;
  auto sent = e2e::http::send(std::move(req));
  EXPECT_TRUE(sent) << (sent ? "" : sent.error().text());
  if (!sent) return {};
  const auto& r = *sent;
  EXPECT_EQ(r.status, 200) << r.body;
  auto doc = corvel::json::parse(r.body);
  EXPECT_TRUE(doc) << r.body;
  return doc ? *doc : corvel::json::Value{};
}

// The unit result posted for `workID`, parsed.
corvel::json::Value postedResult(FakeLumora& fake, const std::string& workID) {
  for (const auto& r : fake.requests("/api/node/result")) {
    auto doc = corvel::json::parse(r.body);
    if (doc && doc->value("work_id", std::string()) == workID) return *doc;
  }
  ADD_FAILURE() << "no result posted for " << workID;
  return {};
}

// Starts the node paired with `fake`, which hands out one page-OCR unit
// "w1" of the p4_lone page, over a models folder with `recognizer`; the
// page's bytes.
std::string startWithOneUnit(FakeLumora& fake, Node& n, const std::string& recognizer) {
  fake.setDefault("/api/node/heartbeat", FakeAnswer::json(e2e::ocrHeartbeatAnswer()));
  const std::string page = readFixture(kPages / "p4_lone.png");
  fake.enqueue("/api/node/claim", FakeAnswer::json(R"({"work_id":"w1","task":"ocr","image_base64":")" +
                                                   corvel::base64StdEncode(page) + R"("})"));
  const fs::path models = modelsFolder(n, kDetectors / "p4_lone.detector.onnx", recognizer);
  n.start(
      {"--server", fake.baseUrl(), "--token", fake.token(), "--models", models.string(), "--lib", CORVEL_ORT_LIBRARY});
  return page;
}

// Peak resident memory the node may reach while it reads the pages.
// Before the budget a 2000 x 40 page took 21.9 GB and a 10000 x 10000 one
// 5.4 GB; with maps of at most 8 megapixels the node peaked at 2.2 GB here.
constexpr long kPeakBoundKiB = 3L << 20;  // 3 GiB

TEST(PageBudget, ThinLargestAndHugeBlankPagesAnswerWithinTheBudget) {
  Node n;
  const fs::path models = modelsFolder(n, kModels / "detector.onnx", "PP-OCRv6_rec_medium.onnx");
  n.start({"--models", models.string(), "--lib", CORVEL_ORT_LIBRARY});
  auto settled = waitEngineSettled(n);
  ASSERT_TRUE(settled["engine"].value("ready", false)) << settled.dump();
  const auto before = testsupport::peakResidentKiB(n.proc->pid());
  ASSERT_TRUE(before.has_value());

  // The strip is read: enlarged to a short side of 384 rather than 1536
  // (a 19616 x 384 map), all its steps ran, and it has no text.
  auto thin = ocrCall(n, readFixture(kImages / "blank_2000x40.png"));
  EXPECT_EQ(thin.dump(), R"({"height":40,"regions":null,"width":2000})");
  // The largest page the decoder takes is read too, at a smaller scale.
  auto largest = ocrCall(n, readFixture(kImages / "blank_5600x5700.png"));
  EXPECT_EQ(largest.dump(), R"({"height":5700,"regions":null,"width":5600})");
  // The 100-megapixel page is over the pixel budget: refused from its header.
  auto huge = ocrCall(n, readFixture(kImages / "blank_10000x10000.png"));
  EXPECT_EQ(huge.value("error", std::string()),
            "image: 10000x10000 is too large to decode (at most 32768 pixels a side and 32000000 pixels in all)");
  EXPECT_TRUE(huge["regions"].is_null());

  const auto peak = testsupport::peakResidentKiB(n.proc->pid());
  ASSERT_TRUE(peak.has_value());
  std::printf("node peak resident memory: %ld KiB after start, %ld KiB after the pages\n", *before, *peak);
  RecordProperty("peak_rss_kib", std::to_string(*peak));
  EXPECT_LT(*peak, kPeakBoundKiB);
}

TEST(PageBudget, AFailingRecognizerIsAnErrorOnOcrAndInThePostedUnit) {
  FakeLumora fake;
  Node n;
  const std::string page = startWithOneUnit(fake, n, "rec_failing.onnx");

  // The unit: an error naming the recogniser, not {"regions":[]}.
  ASSERT_TRUE(fake.waitFor("/api/node/result", 1, 120s)) << n.proc->err();
  auto unit = postedResult(fake, "w1");
  EXPECT_FALSE(unit.contains("regions")) << unit.dump();
  EXPECT_THAT(unit.value("error", std::string()), StartsWith("ocr: recognizer batch of ")) << unit.dump();
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();

  // The relay: the same failure in "error".
  auto settled = waitEngineSettled(n);
  ASSERT_TRUE(settled["engine"].value("ready", false)) << settled.dump();
  auto answer = ocrCall(n, page);
  EXPECT_THAT(answer.value("error", std::string()), StartsWith("ocr: recognizer batch of ")) << answer.dump();
  EXPECT_TRUE(answer["regions"].is_null()) << answer.dump();
}

TEST(PageBudget, ARecognizerWithAnotherClassCountFailsTheEngine) {
  FakeLumora fake;
  Node n;
  const std::string page = startWithOneUnit(fake, n, "rec_18710_classes.onnx");

  const std::string why = "ocr: load recognizer: PP-OCRv6_rec_medium.onnx has 18710 classes, the vocabulary (" +
                          fs::path(CORVEL_OCR_DICTIONARY).filename().string() + ") has 6625 entries";
  // The default engine: its error in /status and on the relay.
  auto settled = waitEngineSettled(n);
  EXPECT_FALSE(settled["engine"].value("ready", true));
  EXPECT_EQ(settled["engine"].value("error", std::string()), why) << settled.dump();
  // The relay answers the fixed sentence a caller's page compares; why is
  // in /status (above) and the log (below).
  auto answer = ocrCall(n, page);
  EXPECT_EQ(answer.dump(), R"({"error":"OCR engine not ready on this node","height":0,"regions":null,"width":0})");

  // The device engine of the claimed unit fails the same way.
  ASSERT_TRUE(fake.waitFor("/api/node/result", 1, 120s)) << n.proc->err();
  auto unit = postedResult(fake, "w1");
  EXPECT_EQ(unit.value("error", std::string()), "engine cpu:0 unavailable: " + why) << unit.dump();
  EXPECT_THAT(n.proc->err(), HasSubstr("engine init failed (" + why + ")"));
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

}  // namespace

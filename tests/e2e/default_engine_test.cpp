// The default engine of the relay endpoints after a failed start-up build:
// once its missing file is back and another road has found it present (a
// claimed unit loading its device engine), the engine is built again and
// /ocr is answered by it, without a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/base64.h"
#include "common/files.h"
#include "e2e/node_harness.h"
#include "local/relay.h"
#include "support/fake_lumora.h"

namespace {

using e2e::Node;
using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;
namespace fs = std::filesystem;
using e2e::countOf;

const fs::path kModels = CORVEL_OCR_FIXTURE_MODELS;
const fs::path kPages = CORVEL_TEST_PAGES;
const fs::path kDetectors = CORVEL_PAGE_DETECTORS;
const std::string kRecognizer = "PP-OCRv6_rec_medium.onnx";

// /ocr of `page`, parsed.
corvel::json::Value relayOCR(Node& n, const std::string& page) {
  auto r = n.call("POST", "/ocr", R"({"image_base64":")" + corvel::base64StdEncode(page) + R"("})",
                  {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto doc = corvel::json::parse(r.body);
  EXPECT_TRUE(doc) << r.body;
  return doc ? *doc : corvel::json::Value{};
}

TEST(DefaultEngineWhole, TheRelayEngineComesBackOnceItsMissingFileIsBack) {
  FakeLumora fake;
  fake.setDefault("/api/node/heartbeat", FakeAnswer::json(e2e::ocrHeartbeatAnswer()));
  Node n;
  // Every file of the bundle but the recogniser, which has no download
  // location: the start-up build fails on it.
  const fs::path models = n.cfg.path() / "models";
  fs::create_directories(models);
  fs::create_symlink(kDetectors / "p4_lone.detector.onnx", models / "detector.onnx");
  for (const char* m : {"PP-OCRv6_det_small.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
    fs::create_symlink(kModels / m, models / m);
  }
  e2e::placeWebRuntime(models);
  auto page = corvel::readFile(kPages / "p4_lone.png");
  ASSERT_TRUE(page) << page.error().text();
  n.start({"--server", fake.baseUrl(), "--token", fake.token(), "--models", models.string(), "--lib",
           CORVEL_ORT_LIBRARY});
  const pid_t pid = n.proc->pid();

  // The build failed: the status says why and /ocr is not ready.
  ASSERT_TRUE(n.proc->waitForStderr("engine init failed (", 60s)) << n.proc->err();
  corvel::json::Value s = n.status();
  EXPECT_FALSE(s["engine"].value("ready", true)) << s.dump();
  EXPECT_NE(s["engine"].value("error", std::string()), "") << s.dump();
  corvel::json::Value refused = relayOCR(n, *page);
  EXPECT_TRUE(refused.value("error", std::string()).starts_with(local::kEngineNotReady)) << refused.dump();

  // The file is back; a claimed unit loads its device engine over it.
  fs::create_symlink(kModels / kRecognizer, models / kRecognizer);
  fake.enqueue("/api/node/claim", FakeAnswer::json(R"({"work_id":"w1","task":"ocr","image_base64":")" +
                                                   corvel::base64StdEncode(*page) + R"("})"));
  ASSERT_TRUE(fake.waitFor("/api/node/result", 1, 120s)) << n.proc->err();
  auto posted = corvel::json::parse(fake.requests("/api/node/result").front().body);
  ASSERT_TRUE(posted);
  EXPECT_NE(e2e::unitText(*posted).find("WAIT"), std::string::npos) << posted->dump();

  // The same process now answers /ocr with the page's text.
  ASSERT_TRUE(n.proc->waitForStderr("OCR engine ready", 60s)) << n.proc->err();
  s = n.status();
  EXPECT_TRUE(s["engine"].value("ready", false)) << s.dump();
  EXPECT_EQ(s["engine"].value("error", std::string()), "") << s.dump();
  corvel::json::Value answered = relayOCR(n, *page);
  EXPECT_FALSE(answered.contains("error")) << answered.dump();
  EXPECT_NE(e2e::unitText(answered).find("WAIT"), std::string::npos) << answered.dump();
  EXPECT_EQ(n.proc->pid(), pid);
  EXPECT_FALSE(n.proc->wait(0ms).has_value()) << "the node ended";

  const std::string err = n.proc->err();
  EXPECT_EQ(countOf(err, "default engine: building again (the model files are present)"), 1) << err;
  EXPECT_EQ(countOf(err, "OCR engine ready"), 1) << err;
}

}  // namespace

// Whole-program tests of the model prefetch and the local task switch: the
// fake server names the outline task for prefetching and serves its
// (synthetic) model files; the owner switches the task off and on again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/files.h"
#include "e2e/node_harness.h"
#include "node/config.h"
#include "ocr/outline.h"
#include "ocr/png_writer.h"
#include "support/config_file.h"
#include "support/digest.h"
#include "support/eventually.h"
#include "support/fake_lumora.h"

namespace {

using e2e::Node;
using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;
namespace fs = std::filesystem;

const fs::path kModels = CORVEL_OCR_FIXTURE_MODELS;
const fs::path kDetectors = CORVEL_PAGE_DETECTORS;
const fs::path kTaskModels = CORVEL_TASK_FIXTURE_MODELS;
const std::string kFetching = "models: outline is enabled for this machine \xE2\x80\x94 fetching its model\n";
const std::string kReady = "models: outline model ready\n";

std::string readModel(const fs::path& p) {
  auto bytes = corvel::readFile(p);
  EXPECT_TRUE(bytes) << p;
  return bytes ? *bytes : "";
}

// The fake serves the outline files on this machine's loopback address; the
// heartbeat answer names them in the catalog and asks for the outline task.
struct outlineServer {
  FakeLumora fake;
  std::string encoder = readModel(kTaskModels / "mobile_sam_image_encoder.onnx");
  std::string decoder = readModel(kTaskModels / "decoder_box.onnx");

  outlineServer() {
    fake.serveFile("/files/encoder.onnx", encoder);
    fake.serveFile("/files/decoder.onnx", decoder);
    std::string rows;
    auto row = [&](const std::string& task, const std::string& file, const std::string& url, const std::string& sum) {
      if (!rows.empty()) rows += ",";
      rows += R"({"task":")" + task + R"(","name":"m","file":")" + file + R"(","url":")" + url + R"(","sha256":")" +
              sum + R"(","size_mb":1,"role":""})";
    };
    for (const char* f : {"detector.onnx", "PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx",
                          "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
      row("ocr", f, "", "");
    }
    row("outline", "mobile_sam_image_encoder.onnx", fake.baseUrl() + "/files/encoder.onnx",
        testsupport::sha256Of(encoder));
    row("outline", "sam_mask_decoder_single.onnx", fake.baseUrl() + "/files/decoder.onnx",
        testsupport::sha256Of(decoder));
    fake.setDefault("/api/node/heartbeat",
                    FakeAnswer::json(R"({"machine_id":"m","nodes":[{"node_id":"n1","name":"CPU","device_kind":"cpu",)"
                                     R"("device_index":0,"may_serve":true,"allowed_tasks":["ocr","outline"]}],)"
                                     R"("prefetch_tasks":["outline"],"model_specs":[)" +
                                     rows + "]}"));
  }

  std::size_t fileFetches() const {
    return fake.requests("/files/encoder.onnx").size() + fake.requests("/files/decoder.onnx").size();
  }

  // The capabilities of the n-th heartbeat (from 1).
  corvel::json::Value capabilities(std::size_t n) const {
    auto beats = fake.requests("/api/node/heartbeat");
    if (beats.size() < n) return {};
    auto doc = corvel::json::parse(beats[n - 1].body);
    EXPECT_TRUE(doc) << beats[n - 1].body;
    return doc && doc->contains("capabilities") ? (*doc)["capabilities"] : corvel::json::Value{};
  }
};

// The models folder with the OCR files in place.
fs::path ocrModels(const Node& n) {
  fs::path models = n.cfg.path() / "models";
  fs::create_directories(models);
  fs::create_symlink(kDetectors / "p4_lone.detector.onnx", models / "detector.onnx");
  for (const char* m :
       {"PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
    fs::create_symlink(kModels / m, models / m);
  }
  // The whole bundle, so the default engine builds at start instead of
  // trying downloads of its own beside the prefetch's.
  e2e::placeWebRuntime(models);
  return models;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

const corvel::json::Value kOcrOnly = corvel::json::parse(R"(["ocr"])").value();
const corvel::json::Value kOcrAndOutline = corvel::json::parse(R"(["ocr","outline"])").value();

enum outlineFileKind { fileCopies, fileLinks };

// Starts the node on the fake with the OCR and outline files in its models
// folder, and returns that folder once the node is online; its first
// heartbeat offered both tasks. Heartbeats come a second apart.
fs::path onlineWithOutlineFiles(const outlineServer& s, Node& n, outlineFileKind kind) {
  fs::path models = ocrModels(n);
  for (const auto& [from, to] : {std::pair{"mobile_sam_image_encoder.onnx", ocr::kSAMEncoderFile},
                                 std::pair{"decoder_box.onnx", ocr::kSAMDecoderFile}}) {
    if (kind == fileCopies) {
      fs::copy_file(kTaskModels / from, models / to);
    } else {
      fs::create_symlink(kTaskModels / from, models / to);
    }
  }
  n.start({"--server", s.fake.baseUrl(), "--token", s.fake.token(), "--models", models.string(), "--lib",
           CORVEL_ORT_LIBRARY},
          {{"CORVEL_HEARTBEAT_INTERVAL_MS", "1000"}});
  EXPECT_TRUE(s.fake.waitFor("/api/node/heartbeat", 1, 60s)) << n.proc->err();
  n.waitConn("online");
  EXPECT_EQ(s.capabilities(1), kOcrAndOutline);
  return models;
}

TEST(TaskSwitch, PrefetchFetchesTheOutlineModelAheadOfItsFirstUnit) {
  outlineServer s;
  Node n;
  fs::path models = ocrModels(n);
  // The encoder's answer waits until the download shows on /status.
  auto latch = std::make_shared<testsupport::FakeLatch>();
  FakeAnswer held = FakeAnswer::bytes(s.encoder);
  held.hold = latch;
  s.fake.enqueue("/files/encoder.onnx", held);
  // Heartbeats a second apart: the one after the download comes soon.
  n.start({"--server", s.fake.baseUrl(), "--token", s.fake.token(), "--models", models.string(), "--lib",
           CORVEL_ORT_LIBRARY},
          {{"CORVEL_HEARTBEAT_INTERVAL_MS", "1000"}});

  ASSERT_TRUE(latch->waitWaiting(1, 60s)) << n.proc->err();
  corvel::json::Value during;
  EXPECT_TRUE(testsupport::eventually([&] {
    during = n.status();
    return during.contains("model_download") &&
           during["model_download"].value("name", "") == "mobile_sam_image_encoder.onnx";
  })) << during.dump();
  EXPECT_EQ(during["model_download"]["total"], 2) << during.dump();
  latch->release();
  ASSERT_TRUE(n.proc->waitForStderr(kReady, 60s)) << n.proc->err();
  EXPECT_EQ(count(n.proc->err(), kFetching), 1u) << n.proc->err();
  corvel::json::Value after;
  EXPECT_TRUE(testsupport::eventually([&] {
    after = n.status();
    return !after.contains("model_download") && after["capabilities"] == kOcrAndOutline;
  })) << after.dump();
  EXPECT_EQ(readModel(models / "mobile_sam_image_encoder.onnx"), s.encoder);
  EXPECT_EQ(readModel(models / "sam_mask_decoder_single.onnx"), s.decoder);
  EXPECT_EQ(s.fileFetches(), 2u);
  // The first heartbeat went out before the files were there.
  EXPECT_EQ(s.capabilities(1), kOcrOnly);
  const std::size_t beatsBeforeReady = s.fake.requests("/api/node/heartbeat").size();

  // A 64 x 48 white page; the synthetic decoder's mask is the prompt box.
  ocr::RGBAImage img = ocr::RGBAImage::make(64, 48);
  std::fill(img.pix.begin(), img.pix.end(), 255);
  s.fake.enqueue("/api/node/claim",
                 FakeAnswer::json(R"({"work_id":"w1","task":"outline","image_base64":")" +
                                  corvel::base64StdEncode(ocrtest::encodePng(img)) +
                                  R"(","box":[0.15625,0.4166666666666667,0.625,0.4166666666666667]})"));
  ASSERT_TRUE(s.fake.waitFor("/api/node/result", 1, 60s)) << n.proc->err();
  auto result = corvel::json::parse(s.fake.requests("/api/node/result")[0].body);
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->contains("polygon")) << result->dump();
  ASSERT_EQ((*result)["polygon"].size(), 4u) << result->dump();
  EXPECT_NEAR((*result)["polygon"][0][0].get<double>(), 10.0 / 64, 1e-6) << result->dump();
  EXPECT_NEAR((*result)["polygon"][2][1].get<double>(), 39.0 / 48, 1e-6) << result->dump();

  // The next heartbeat offers the task; its files are known and not fetched
  // again.
  ASSERT_TRUE(s.fake.waitFor("/api/node/heartbeat", beatsBeforeReady + 1, 60s)) << n.proc->err();
  EXPECT_EQ(s.capabilities(beatsBeforeReady + 1), kOcrAndOutline);
  n.waitConn("online");
  EXPECT_EQ(s.fileFetches(), 2u);
  EXPECT_EQ(count(n.proc->err(), kFetching), 1u) << n.proc->err();
  EXPECT_TRUE(s.fake.violations().empty()) << s.fake.violationText();
}

TEST(TaskSwitch, SwitchingOffFreesTheFilesAndTheNextHeartbeatDropsTheTask) {
  outlineServer s;
  Node n;
  // Copies, not links: deleting them frees their bytes.
  const fs::path models = onlineWithOutlineFiles(s, n, fileCopies);

  auto r = n.call("POST", "/task/disable", R"({"task":"outline","disabled":true,"remove_files":true})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"disabled\":true,\"freed_bytes\":" + std::to_string(s.encoder.size() + s.decoder.size()) +
                        ",\"task\":\"outline\"}\n");
  EXPECT_FALSE(fs::exists(models / "mobile_sam_image_encoder.onnx"));
  EXPECT_FALSE(fs::exists(models / "sam_mask_decoder_single.onnx"));
  EXPECT_TRUE(fs::exists(models / "detector.onnx"));
  EXPECT_EQ(n.status()["capabilities"], kOcrOnly);
  EXPECT_EQ(testsupport::loadAgentConfig(n.cfgPath()).DisabledTasks, std::vector<std::string>{"outline"});
  EXPECT_NE(n.proc->err().find("local: \"outline\" switched OFF on this machine by its owner (model files removed)\n"),
            std::string::npos)
      << n.proc->err();

  // The next heartbeat leaves the task out, and its answer, which still
  // names it for prefetching, fetches nothing. (The second after the switch:
  // one may have been on its way.)
  const std::size_t beats = s.fake.requests("/api/node/heartbeat").size();
  ASSERT_TRUE(s.fake.waitFor("/api/node/heartbeat", beats + 2, 60s)) << n.proc->err();
  EXPECT_EQ(s.capabilities(beats + 2), kOcrOnly);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(s.fileFetches(), 0u);
  EXPECT_EQ(count(n.proc->err(), kFetching), 0u) << n.proc->err();

  // Switched on again: the following heartbeat's prefetch brings the files
  // back and the task with them.
  r = n.call("POST", "/task/disable", R"({"task":"outline","disabled":false})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"disabled\":false,\"freed_bytes\":0,\"task\":\"outline\"}\n");
  EXPECT_TRUE(testsupport::loadAgentConfig(n.cfgPath()).DisabledTasks.empty());
  ASSERT_TRUE(n.proc->waitForStderr(kReady, 60s)) << n.proc->err();
  EXPECT_EQ(readModel(models / "mobile_sam_image_encoder.onnx"), s.encoder);
  EXPECT_EQ(readModel(models / "sam_mask_decoder_single.onnx"), s.decoder);
  EXPECT_EQ(n.status()["capabilities"], kOcrAndOutline);
  EXPECT_TRUE(s.fake.violations().empty()) << s.fake.violationText();
}

// Switched off with its files kept, a task leaves the capabilities of the
// status document and of the next heartbeat all the same; switched on again
// it is offered at once, without a download.
TEST(TaskSwitch, SwitchingOffKeepingTheFilesDropsTheTaskToo) {
  outlineServer s;
  Node n;
  const fs::path models = onlineWithOutlineFiles(s, n, fileLinks);

  auto r = n.call("POST", "/task/disable", R"({"task":"outline","disabled":true,"remove_files":false})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"disabled\":true,\"freed_bytes\":0,\"task\":\"outline\"}\n");
  EXPECT_TRUE(fs::exists(models / "mobile_sam_image_encoder.onnx"));
  EXPECT_TRUE(fs::exists(models / "sam_mask_decoder_single.onnx"));
  EXPECT_EQ(n.status()["capabilities"], kOcrOnly);
  // The second heartbeat after the switch (one may have been on its way).
  const std::size_t beats = s.fake.requests("/api/node/heartbeat").size();
  ASSERT_TRUE(s.fake.waitFor("/api/node/heartbeat", beats + 2, 60s)) << n.proc->err();
  EXPECT_EQ(s.capabilities(beats + 2), kOcrOnly);

  r = n.call("POST", "/task/disable", R"({"task":"outline","disabled":false})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(n.status()["capabilities"], kOcrAndOutline);
  EXPECT_EQ(s.fileFetches(), 0u);
  EXPECT_TRUE(s.fake.violations().empty()) << s.fake.violationText();
}

// Names that are not the node's tasks are refused whatever their size and
// number, so node.config never grows past what the node reads back: the
// file stays byte for byte and the next start is still paired.
TEST(TaskSwitch, UnknownAndOversizedTaskNamesAreRefusedAndTheFileStaysWhole) {
  FakeLumora fake;
  fake.setDefault("/api/node/heartbeat", FakeAnswer::json(e2e::ocrHeartbeatAnswer()));
  Node n;
  n.start({"--server", fake.baseUrl(), "--token", fake.token()});
  n.waitConn("online");
  const std::string before = testsupport::readAll(n.cfgPath());
  ASSERT_FALSE(before.empty());

  const std::string refusal = "unknown task: the tasks are ocr, outline, embed and embed_text\n";
  for (int i = 0; i < 20; ++i) {
    const std::string name = std::string(60 * 1000, static_cast<char>('a' + i));
    auto r = n.call("POST", "/task/disable", R"({"task":")" + name + R"(","disabled":true})");
    ASSERT_EQ(r.status, 400) << i;
    EXPECT_EQ(r.body, refusal);
  }
  for (const char* name : {"OCR", " ocr", "translate"}) {
    auto r = n.call("POST", "/task/disable", std::string(R"({"task":")") + name + R"(","disabled":true})");
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.body, refusal) << name;
  }
  EXPECT_EQ(testsupport::readAll(n.cfgPath()), before);

  // A known name still switches.
  auto r = n.call("POST", "/task/disable", R"({"task":"embed","disabled":true})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(testsupport::loadAgentConfig(n.cfgPath()).DisabledTasks, std::vector<std::string>{"embed"});

  n.proc->kill();
  (void)n.proc->wait(30s);
  const std::size_t beats = fake.count("/api/node/heartbeat");
  n.start();
  ASSERT_TRUE(fake.waitFor("/api/node/heartbeat", beats + 1, 60s)) << n.proc->err();
  EXPECT_EQ(fake.requests("/api/node/heartbeat").back().header("X-Node-Token"), fake.token());
  EXPECT_EQ(n.proc->err().find("damaged"), std::string::npos) << n.proc->err();
}

}  // namespace

// Whole-program tests of the Windows build: corvel.exe run under Wine
// (started by this Linux test program) against the fake Lumora on the
// loopback of a private network namespace, called from Linux as a browser or
// the server would. tests/windows/CMakeLists.txt registers them for the
// windows preset, each run through tests/e2e/in_netns.sh and
// tests/e2e/wine/wine_session.sh, with these variables set:
//   CORVEL_WINDOWS_BINARY  corvel.exe of the windows preset
//   CORVEL_WINE64          the wine64 program
//   CORVEL_WINDOWS_SESSION_HELPER  tests/windows/session_helper.cpp's program
//                          (the WineSession tests, which also run under an
//                          Xvfb of their own)
// The Linux build's own program (CORVEL_BINARY) reads the same page in the
// same way, as the reference the Windows build's results are held to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/files.h"
#include "common/json.h"
#include "e2e/node_harness.h"
#include "support/fake_lumora.h"
#include "support/process.h"

namespace {

using e2e::Node;
using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;
namespace fs = std::filesystem;
namespace json = corvel::json;

const fs::path kModels = CORVEL_OCR_FIXTURE_MODELS;
const fs::path kPages = CORVEL_TEST_PAGES;
const fs::path kDetectors = CORVEL_PAGE_DETECTORS;
const fs::path kWindowsRuntime = CORVEL_ORT_WINDOWS_LIBRARY;

// How far the two builds' readings of a page may be apart: the same lines,
// texts, kinds and blocks, each box edge within a pixel, each confidence
// within 0.01 (the two builds decode JPEG pixels with different decoders,
// up to 3 levels apart).
constexpr double kBoxPixels = 1.0;
constexpr double kConfidence = 0.01;

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A path of this machine as a program under Wine names it: Wine's drive Z:
// is the root folder.
std::string windowsPath(const std::string& path) {
  std::string out = "Z:" + fs::absolute(path).lexically_normal().string();
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// A node run as corvel.exe under Wine. Fails the test when the variables
// that name the programs are missing.
void useWindowsBuild(Node& n) {
  const std::string exe = envOrEmpty("CORVEL_WINDOWS_BINARY");
  const std::string wine = envOrEmpty("CORVEL_WINE64");
  ASSERT_FALSE(exe.empty()) << "CORVEL_WINDOWS_BINARY is not set (run these tests through the windows preset)";
  ASSERT_FALSE(wine.empty()) << "CORVEL_WINE64 is not set (run these tests through the windows preset)";
  ASSERT_FALSE(envOrEmpty("WINEPREFIX").empty()) << "WINEPREFIX is not set (tests/e2e/wine/wine_session.sh sets it)";
  n.wrapper = {wine};
  n.binary = exe;
  n.hostPath = windowsPath;
}

// The four files of the OCR bundle for `page`, copied into `models`.
void placeOcrModels(const fs::path& models, const std::string& page) {
  fs::create_directories(models);
  fs::copy_file(kDetectors / (page + ".detector.onnx"), models / "detector.onnx");
  for (const char* m :
       {"PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
    fs::copy_file(kModels / m, models / m);
  }
}

struct pageSize {
  double width = 0, height = 0;
};

pageSize sizeOf(const std::string& page) {
  auto text = corvel::readFile(kPages / (page + ".truth.json"));
  if (!text) {
    ADD_FAILURE() << text.error().text();
    return {};
  }
  auto doc = json::parse(*text);
  if (!doc) {
    ADD_FAILURE() << doc.error().text();
    return {};
  }
  return {doc->value("width", 0.0), doc->value("height", 0.0)};
}

// The regions of `got` against those of `want` (both a posted unit result or
// both an /ocr answer), within the tolerances above. `pixels` turns a box
// value into pixels: the page's size for a unit's boxes (fractions of the
// page), 1 for /ocr's (pixels already).
void expectSameRegions(const json::Value& got, const json::Value& want, pageSize pixels) {
  ASSERT_TRUE(want.contains("regions") && want["regions"].is_array()) << want.dump();
  ASSERT_TRUE(got.contains("regions") && got["regions"].is_array()) << got.dump();
  const json::Value& g = got["regions"];
  const json::Value& w = want["regions"];
  ASSERT_FALSE(w.empty()) << "the Linux build read no line: " << want.dump();
  ASSERT_EQ(g.size(), w.size()) << "Windows: " << got.dump() << "\nLinux: " << want.dump();
  for (std::size_t i = 0; i < w.size(); ++i) {
    SCOPED_TRACE(w[i].dump());
    EXPECT_EQ(g[i].value("text", std::string("?")), w[i].value("text", std::string()));
    EXPECT_EQ(g[i].value("kind", std::string("?")), w[i].value("kind", std::string()));
    EXPECT_EQ(g[i].value("block", -2), w[i].value("block", -3));
    EXPECT_NEAR(g[i].value("conf", -1.0), w[i].value("conf", 0.0), kConfidence);
    ASSERT_TRUE(g[i]["box"].is_array() && g[i]["box"].size() == 4) << g[i].dump();
    for (std::size_t k = 0; k < 4; ++k) {
      const double side = k % 2 == 0 ? pixels.width : pixels.height;
      EXPECT_NEAR(g[i]["box"][k].get<double>() * side, w[i]["box"][k].get<double>() * side, kBoxPixels)
          << "box value " << k;
    }
  }
}

TEST(WineWhole, VersionTextNamesWindows) {
  Node win;
  useWindowsBuild(win);
  ASSERT_FALSE(HasFatalFailure());
  testsupport::ChildProcess exe({win.wrapper[0], win.binary, "--version"});
  ASSERT_EQ(exe.wait(60s), 0) << exe.err();
  testsupport::ChildProcess native({e2e::kBinary, "--version"});
  ASSERT_EQ(native.wait(30s), 0) << native.err();

  // "Lumora Corvel 0.2.2 (linux/amd64, ...)": the same product and version,
  // the other system.
  std::smatch m;
  const std::string linuxText = native.out();
  ASSERT_TRUE(std::regex_search(linuxText, m, std::regex(R"(^(.+) \(linux/amd64, )"))) << linuxText;
  const std::string windowsText = exe.out();
  EXPECT_TRUE(windowsText.starts_with(m[1].str() + " (windows/amd64, ")) << windowsText;
  EXPECT_EQ(windowsText.find("linux"), std::string::npos) << windowsText;

  // A GUI program with no console of its own: the text reaches a pipe as it
  // reached the file above.
  testsupport::ChildProcess toPipe({"/bin/sh", "-c", "\"$0\" \"$1\" --version | cat", win.wrapper[0], win.binary});
  ASSERT_EQ(toPipe.wait(60s), 0) << toPipe.err();
  EXPECT_EQ(toPipe.out(), windowsText);
}

TEST(WineWhole, PairsByCodeSendsHeartbeatsAndServesStatusAndDashboard) {
  FakeLumora fake;
  fake.setToken("T1");
  fake.setDefault("/api/node/heartbeat",
                  FakeAnswer::json(R"({"machine_id":"m","nodes":[{"node_id":"n1","name":"CPU","may_serve":true}]})"));
  Node n;
  useWindowsBuild(n);
  ASSERT_FALSE(HasFatalFailure());
  n.start();

  // The code is shown to this computer, never to a page of another origin.
  const std::string code = n.waitConn("pairing").value("code", "");
  ASSERT_TRUE(std::regex_match(code, std::regex("[0-9A-F]{6}"))) << n.proc->err();
  EXPECT_FALSE(n.status({{"Origin", "http://evil.example"}}).contains("code"));
  EXPECT_NE(n.proc->err().find("  confirmation code: " + code + "\n"), std::string::npos) << n.proc->err();

  const auto pairBody = [&](const std::string& c) {
    return R"({"server_url":")" + fake.baseUrl() + R"(","token":"T1","code":")" + c + R"("})";
  };
  EXPECT_EQ(n.call("POST", "/pair", pairBody(code == "000000" ? "111111" : "000000")).status, 403);
  auto paired = n.call("POST", "/pair", pairBody(code), {{"Content-Type", "application/json"}});
  EXPECT_EQ(paired.status, 200) << paired.body;

  // Heartbeats with the token, naming Windows; the second one an interval
  // after the first, so the loop goes on.
  ASSERT_TRUE(fake.waitFor("/api/node/heartbeat", 2, 90s)) << n.proc->err();
  for (const auto& hb : fake.requests("/api/node/heartbeat")) {
    EXPECT_EQ(hb.header("X-Node-Token"), "T1");
    auto doc = json::parse(hb.body);
    ASSERT_TRUE(doc) << hb.body;
    EXPECT_EQ(doc->value("os", ""), "windows") << hb.body;
  }
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
  auto online = n.waitConn("online");
  EXPECT_EQ(online.value("server", ""), fake.baseUrl());
  EXPECT_FALSE(online.contains("code"));

  // The pairing was saved where --config said, readable from this side.
  auto saved = corvel::readFile(n.cfgPath());
  ASSERT_TRUE(saved) << saved.error().text();
  auto cfg = json::parse(*saved);
  ASSERT_TRUE(cfg) << *saved;
  EXPECT_EQ(cfg->value("server_url", ""), fake.baseUrl()) << *saved;
  // The log beside it holds what standard error showed.
  auto log = corvel::readFile(n.cfg.path() / "corvel.log");
  ASSERT_TRUE(log) << log.error().text();
  EXPECT_NE(log->find("  confirmation code: " + code + "\n"), std::string::npos) << *log;

  // /status and the dashboard, as a browser on this computer asks.
  auto status = n.call("GET", "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("content-type").rfind("application/json", 0), 0u) << status.header("content-type");
  auto page = n.call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  auto builtPage = corvel::readFile(fs::path(CORVEL_DASHBOARD_DIST) / "index.html");
  ASSERT_TRUE(builtPage) << builtPage.error().text();
  EXPECT_EQ(page.body, *builtPage);
  std::smatch script;
  ASSERT_TRUE(std::regex_search(page.body, script, std::regex(R"re(src="\./(assets/index-[^"]+\.js)")re")));
  auto js = n.call("GET", "/" + script[1].str());
  EXPECT_EQ(js.status, 200);
  auto builtScript = corvel::readFile(fs::path(CORVEL_DASHBOARD_DIST) / script[1].str());
  ASSERT_TRUE(builtScript) << builtScript.error().text();
  EXPECT_EQ(js.body, *builtScript);
}

// The whole program with its configuration, log and models in a folder whose
// name the ANSI code page cannot hold: the arguments arrive as UTF-8 and
// every file lands under the same name.
TEST(WineWhole, RunsWithItsFilesInAFolderWithAUnicodeName) {
  FakeLumora fake;
  fake.setDefault("/api/node/heartbeat", FakeAnswer::json(e2e::ocrHeartbeatAnswer()));
  Node n;
  useWindowsBuild(n);
  ASSERT_FALSE(HasFatalFailure());
  const fs::path folder = n.cfg.path() /
                          "\xC3\x9C"
                          "ber \xE6\x97\xA5\xE6\x9C\xAC \xCE\xB1\xCE\xB2";
  const fs::path models = folder / "models";
  placeOcrModels(models, "p4_lone");
  e2e::placeWebRuntime(models);
  const std::string cfg = windowsPath((folder / "node.config").string());
  // The later --config wins over the one the harness gives.
  n.start({"--config", cfg, "--models", windowsPath(models.string()), "--lib", windowsPath(kWindowsRuntime.string()),
           "--server", fake.baseUrl(), "--token", fake.token()});
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(fake.waitFor("/api/node/heartbeat", 1, 60s)) << n.proc->err();
  ASSERT_TRUE(n.proc->waitForStderr("OCR engine ready", 120s)) << n.proc->err();
  EXPECT_NE(n.proc->err().find("(saved to " + cfg + ")"), std::string::npos) << n.proc->err();
  auto saved = corvel::readFile(folder / "node.config");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_NE(saved->find(fake.baseUrl()), std::string::npos) << *saved;
  auto log = corvel::readFile(folder / "corvel.log");
  ASSERT_TRUE(log) << log.error().text();
  EXPECT_NE(log->find("OCR engine ready"), std::string::npos) << *log;
  EXPECT_FALSE(fs::exists(n.cfgPath())) << "the harness's own --config was used";
  auto status = n.status();
  EXPECT_TRUE(status["engine"].value("ready", false)) << status.dump();
}

// What a node made of one page: the posted unit's result, the /ocr answer
// and the status afterwards.
struct pageReading {
  json::Value unit, relay, status;
};

// Runs `n` with the OCR bundle for `page`, hands it one OCR unit of the
// page, then asks /ocr for the same page as a client on this machine does.
pageReading readPage(Node& n, const std::string& page, const std::string& lib) {
  pageReading out;
  auto bytes = corvel::readFile(kPages / (page == "p2_weak" ? "p2_weak.jpg" : page + ".png"));
  if (!bytes) {
    ADD_FAILURE() << bytes.error().text();
    return out;
  }
  FakeLumora fake;
  fake.setDefault("/api/node/heartbeat", FakeAnswer::json(e2e::ocrHeartbeatAnswer()));
  fake.enqueue("/api/node/claim", FakeAnswer::json(R"({"work_id":"w1","task":"ocr","image_base64":")" +
                                                   corvel::base64StdEncode(*bytes) + R"("})"));
  const fs::path models = n.cfg.path() / "models";
  placeOcrModels(models, page);
  e2e::placeWebRuntime(models);
  const auto path = [&](const std::string& p) { return n.hostPath ? n.hostPath(p) : p; };
  n.start({"--server", fake.baseUrl(), "--token", fake.token(), "--models", path(models.string()), "--lib", path(lib)});
  if (testing::Test::HasFatalFailure()) return out;

  if (!fake.waitFor("/api/node/result", 1, 180s)) {
    ADD_FAILURE() << "no result posted: " << n.proc->err();
    return out;
  }
  auto posted = json::parse(fake.requests("/api/node/result").front().body);
  if (!posted) {
    ADD_FAILURE() << fake.requests("/api/node/result").front().body;
    return out;
  }
  out.unit = *posted;
  EXPECT_EQ(out.unit.value("work_id", ""), "w1");
  EXPECT_FALSE(out.unit.contains("error")) << out.unit.dump();

  if (!n.proc->waitForStderr("OCR engine ready", 120s)) {
    ADD_FAILURE() << "the relay engine never got ready: " << n.proc->err();
    return out;
  }
  auto relay = n.call("POST", "/ocr", R"({"image_base64":")" + corvel::base64StdEncode(*bytes) + R"("})",
                      {{"Content-Type", "application/json"}});
  EXPECT_EQ(relay.status, 200) << relay.body;
  auto answer = json::parse(relay.body);
  EXPECT_TRUE(answer) << relay.body;
  if (answer) out.relay = *answer;
  out.status = n.status();
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
  return out;
}

TEST(WineWhole, AnOcrUnitAndOcrCallReadThePageAsTheLinuxBuildDoes) {
  const std::string page = "p2_weak";  // a JPEG page: the builds' decoders differ most there
  const pageSize size = sizeOf(page);
  ASSERT_GT(size.width, 0);

  Node onLinux;
  const pageReading want = readPage(onLinux, page, CORVEL_ORT_LIBRARY);
  ASSERT_FALSE(HasFailure()) << "the Linux build's reading failed";
  onLinux.proc.reset();

  Node onWine;
  useWindowsBuild(onWine);
  ASSERT_FALSE(HasFatalFailure());
  const pageReading got = readPage(onWine, page, kWindowsRuntime.string());
  ASSERT_FALSE(HasFatalFailure());

  {
    SCOPED_TRACE("the claimed unit");
    expectSameRegions(got.unit, want.unit, size);
  }
  {
    SCOPED_TRACE("/ocr");
    expectSameRegions(got.relay, want.relay, pageSize{1, 1});
    EXPECT_EQ(got.relay.value("width", 0), static_cast<int>(size.width));
    EXPECT_EQ(got.relay.value("height", 0), static_cast<int>(size.height));
  }
  EXPECT_EQ(got.status["engines"], json::parse(R"({"cpu:0":"ready"})").value()) << got.status.dump();
  EXPECT_EQ(got.status["stats"]["served"], 1) << got.status.dump();
  EXPECT_TRUE(got.status["engine"].value("ready", false)) << got.status.dump();
}

// Signing out of Windows (WM_QUERYENDSESSION, then WM_ENDSESSION) and a
// close (WM_CLOSE, what taskkill without /F sends) reach the running program
// through its hidden window: it stops cleanly, logs what stopped it and its
// clean stop and ends with status 0. The program runs on a desktop of its own under an Xvfb
// (tests/windows/session_helper.cpp says why), where the helper finds its
// window.
TEST(WineSession, SignOutAndCloseStopTheProgramCleanly) {
  const std::string helper = envOrEmpty("CORVEL_WINDOWS_SESSION_HELPER");
  ASSERT_FALSE(helper.empty()) << "CORVEL_WINDOWS_SESSION_HELPER is not set (run these tests through the windows preset)";
  ASSERT_FALSE(envOrEmpty("DISPLAY").empty()) << "needs a display (tests/windows/with_xvfb.sh)";
  struct way {
    const char* command;  // the helper's
    const char* said;     // what the helper prints once it sent the message
    const char* logged;   // the stop's first line
  };
  for (const way w :
       {way{"end-session", "query: 1\nended\n",
            "sign-out received: no new requests or work; answering work in flight at once\n"},
        way{"close", "closed\n", "close received: no new requests or work; waiting up to 5s for work in flight\n"}}) {
    SCOPED_TRACE(w.command);
    FakeLumora fake;
    fake.setDefault("/api/node/heartbeat", FakeAnswer::json(e2e::ocrHeartbeatAnswer()));
    Node n;
    useWindowsBuild(n);
    ASSERT_FALSE(HasFatalFailure());
    const std::string desktop = std::string("corvel-e2e-") + w.command;
    n.wrapper = {n.wrapper[0], helper, "on-desktop", desktop};
    n.start({"--server", fake.baseUrl(), "--token", fake.token()});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(fake.waitFor("/api/node/heartbeat", 1, 60s)) << n.proc->err();

    testsupport::ChildProcess sender({n.wrapper[0], helper, w.command, desktop});
    ASSERT_EQ(sender.wait(120s), 0) << sender.out() << sender.err();
    EXPECT_EQ(sender.out(), w.said);
    const auto status = n.proc->wait(120s);
    ASSERT_TRUE(status.has_value()) << "still running: " << n.proc->err();
    EXPECT_EQ(*status, 0) << n.proc->err();
    EXPECT_NE(n.proc->err().find(w.logged), std::string::npos) << n.proc->err();
    // The log file has the stop's last line: it was written out before the
    // process ended.
    auto log = corvel::readFile(n.cfg.path() / "corvel.log");
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_NE(log->find(w.logged), std::string::npos) << *log;
    EXPECT_NE(log->find("Lumora Corvel stopped\n"), std::string::npos) << *log;
  }
}

// A sign-out with a unit in flight: Windows ends the program about 5 s after
// the sign-out reaches it, so the unit is answered "the node is stopping" at
// once (no grace first), before the program lets the sign-out go on. The
// unit stays in flight because its engine waits for a model file that the
// fake server never sends.
TEST(WineSession, ASignOutAnswersTheUnitInFlightWithinItsHold) {
  const std::string helper = envOrEmpty("CORVEL_WINDOWS_SESSION_HELPER");
  ASSERT_FALSE(helper.empty())
      << "CORVEL_WINDOWS_SESSION_HELPER is not set (run these tests through the windows preset)";
  ASSERT_FALSE(envOrEmpty("DISPLAY").empty()) << "needs a display (tests/windows/with_xvfb.sh)";
  FakeLumora fake;
  FakeAnswer never = FakeAnswer::bytes("x");
  never.hold = std::make_shared<testsupport::FakeLatch>();
  fake.setDefault("/models/detector.onnx", never);
  std::string rows = R"({"task":"ocr","name":"m","file":"detector.onnx","url":")" + fake.url("/models/detector.onnx") +
                     R"(","sha256":"","size_mb":1,"role":"detector"})";
  for (const char* f :
       {"PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
    rows +=
        std::string(R"(,{"task":"ocr","name":"m","file":")") + f + R"(","url":"","sha256":"","size_mb":1,"role":""})";
  }
  fake.setDefault("/api/node/heartbeat",
                  FakeAnswer::json(R"({"machine_id":"m","nodes":[{"node_id":"n1","name":"CPU","device_kind":"cpu",)"
                                   R"("device_index":0,"may_serve":true,"allowed_tasks":["ocr"]}],"model_specs":[)" +
                                   rows + "]}"));
  auto page = corvel::readFile(kPages / "p4_lone.png");
  ASSERT_TRUE(page) << page.error().text();
  fake.enqueue("/api/node/claim", FakeAnswer::json(R"({"work_id":"w1","task":"ocr","image_base64":")" +
                                                   corvel::base64StdEncode(*page) + R"("})"));

  Node n;
  useWindowsBuild(n);
  ASSERT_FALSE(HasFatalFailure());
  const fs::path models = n.cfg.path() / "models";
  placeOcrModels(models, "p4_lone");
  fs::remove(models / "detector.onnx");
  e2e::placeWebRuntime(models);
  const std::string desktop = "corvel-e2e-unit-in-flight";
  n.wrapper = {n.wrapper[0], helper, "on-desktop", desktop};
  n.start({"--server", fake.baseUrl(), "--token", fake.token(), "--models", windowsPath(models.string()), "--lib",
           windowsPath(kWindowsRuntime.string())});
  ASSERT_FALSE(HasFatalFailure());
  // The unit is in flight, its engine waiting for the model file.
  ASSERT_TRUE(fake.waitFor("/models/detector.onnx", 1, 120s)) << n.proc->err();
  ASSERT_EQ(fake.count("/api/node/result"), 0u);

  testsupport::ChildProcess sender({n.wrapper[0], helper, "end-session", desktop});
  ASSERT_EQ(sender.wait(120s), 0) << sender.out() << sender.err();
  EXPECT_EQ(sender.out(), "query: 1\nended\n");
  // Answered before the program let the sign-out go on, and well within
  // the 5 s that the program may hold it.
  EXPECT_EQ(fake.count("/api/node/result"), 1u) << n.proc->err();
  std::smatch held;
  const std::string helperErr = sender.err();
  ASSERT_TRUE(std::regex_search(helperErr, held, std::regex(R"(held (\d+) ms)"))) << helperErr;
  EXPECT_LT(std::stoi(held[1].str()), 4500) << "the sign-out was held for the whole wait";
  const auto status = n.proc->wait(120s);
  ASSERT_TRUE(status.has_value()) << "still running: " << n.proc->err();
  EXPECT_EQ(*status, 0) << n.proc->err();
  const auto posts = fake.requests("/api/node/result");
  ASSERT_EQ(posts.size(), 1u) << n.proc->err();
  EXPECT_EQ(posts[0].body, R"({"work_id":"w1","error":"the node is stopping"})");
  const std::string err = n.proc->err();
  EXPECT_NE(err.find("sign-out received: no new requests or work; answering work in flight at once\n"),
            std::string::npos)
      << err;
  EXPECT_NE(
      err.find("agent: work unit \"w1\" still running at the stop \xE2\x80\x94 answered \"the node is stopping\"\n"),
      std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with(" Lumora Corvel stopped\n")) << err;
}

}  // namespace

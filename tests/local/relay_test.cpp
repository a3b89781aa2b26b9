// The relay endpoints: request decoding and its failure answers, the
// pixel/fraction translations, the not-ready answers, the cross-origin
// wrapper, and page OCR and detection on a real default engine built over
// the test models.
#include "local/relay.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "hosting/default_engine.h"
#include "local/guards.h"
#include "local/local_routes.h"
#include "local/relay_gate.h"
#include "local/routes.h"
#include <condition_variable>
#include <mutex>
#include "ocr/outline.h"
#include "ocr/page_fixture.h"
#include "ocr/task_fixture.h"
#include "ocr/png_writer.h"
#include "support/eventually.h"
#include "support/ocr_region.h"
#include "support/temp_dir.h"

namespace {

// A white W x H page as PNG bytes.
std::string whitePng(int w, int h) {
  auto img = ocr::RGBAImage::make(w, h);
  std::fill(img.pix.begin(), img.pix.end(), 255);
  return ocrtest::encodePng(img);
}

std::string body(std::string_view imageBytes, std::string_view extra = "") {
  return fmt::format("{{\"image_base64\":\"{}\"{}}}", corvel::base64StdEncode(imageBytes), extra);
}

struct answer {
  int status = 0;
  std::string contentType;
  std::string body;
};

answer call(const corvel::http::Handler& h, std::string requestBody, std::string method = "POST") {
  corvel::http::ServerRequest req;
  req.method = std::move(method);
  req.body = std::move(requestBody);
  corvel::http::ServerResponse res;
  h(req, res);
  return {res.status, res.get_header_value("Content-Type"), res.body};
}

std::string errorOf(const answer& a) {
  auto v = corvel::json::parse(a.body);
  if (!v || !v->contains("error")) return "";
  return (*v)["error"].get<std::string>();
}

// A scripted engine that records what it was asked.
struct fakeEngine {
  std::atomic<int> calls{0};
  std::string lastImage;
  bool lastRtl = false;
  std::array<double, 4> lastBox{};
  corvel::Result<ocr::pageText> lines = std::vector<models::OCRRegion>{};
  corvel::Result<std::vector<ocr::DetectedRegion>> regions = std::vector<ocr::DetectedRegion>{};
  corvel::Result<std::vector<local::outlinePoint>> polygon = std::vector<local::outlinePoint>{};

  local::relayEngineSource source() {
    return [this]() -> std::optional<local::relayEngine> {
      local::relayEngine e;
      e.ocr = [this](std::string_view image, bool rtl) {
        ++calls;
        lastImage = image;
        lastRtl = rtl;
        return lines;
      };
      e.detect = [this](std::string_view image) {
        ++calls;
        lastImage = image;
        return regions;
      };
      e.outline = [this](std::string_view image, const std::array<double, 4>& box) {
        ++calls;
        lastImage = image;
        lastBox = box;
        return polygon;
      };
      return e;
    };
  }
};

// An engine that holds every page until let go: counts the pages that came
// in, and answers each with no lines once let go.
struct heldEngine {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int inside = 0;

  local::relayEngineSource source() {
    return [this]() -> std::optional<local::relayEngine> {
      local::relayEngine e;
      e.ocr = [this](std::string_view, bool) -> corvel::Result<ocr::pageText> {
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return std::vector<models::OCRRegion>{};
      };
      return e;
    };
  }
  void waitInside(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside == n; });
  }
  void letGo() {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
  int entered() {
    std::lock_guard lock(mu);
    return inside;
  }
};

local::relayEngineSource notReady() {
  return [] { return std::optional<local::relayEngine>(); };
}

TEST(Relay, NotReadyAnswers) {
  const std::string page = body(whitePng(4, 3));
  // /ocr looks at the engine before the body: even an empty body.
  auto a = call(local::handleOCR(notReady()), "");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json");
  EXPECT_EQ(a.body, "{\"width\":0,\"height\":0,\"regions\":null,\"error\":\"OCR engine not ready on this node\"}\n");
  // A slot with nothing published is not ready either.
  auto slot = std::make_shared<hosting::defaultEngine>();
  EXPECT_EQ(call(local::handleOCR(local::defaultEngineSource(slot)), page).body, a.body);
  EXPECT_EQ(call(local::handleDetect(local::defaultEngineSource(slot)), page).body, a.body);
  EXPECT_EQ(call(local::handleOutline(local::defaultEngineSource(nullptr)), page).body,
            "{\"polygon\":null,\"error\":\"OCR engine not ready on this node\"}\n");
  // /detect and /outline decode the request first.
  EXPECT_EQ(errorOf(call(local::handleDetect(notReady()), "")).rfind("bad request: ", 0), 0u);
  EXPECT_EQ(errorOf(call(local::handleOutline(notReady()), body("GIF89a"))).rfind("decode: ", 0), 0u);
}

TEST(Relay, RequestFaultsAreAnsweredBeforeTheEngineRuns) {
  const std::string png = whitePng(8, 8);
  const std::string jpeg = corvel::readFile(std::filesystem::path(CORVEL_TEST_PAGES) / "p2_weak.jpg").value();
  struct row {
    std::string request;
    std::string prefix;  // the error begins with it
  };
  const std::vector<row> rows = {
      {"", "bad request: EOF"},
      {"{\"image_base64\":", "bad request: "},
      {"[1,2]", "bad request: json: cannot unmarshal array"},
      {"{\"image_base64\":5}", "bad request: json: cannot unmarshal number"},
      {"{\"image_base64\":\"not base64!\"}", "bad image_base64: illegal base64 data at input byte"},
      {"{\"image_base64\":\"data:image/png;base64," + corvel::base64StdEncode(png) + "\"}",
       "bad image_base64: illegal base64 data at input byte 4"},
      {"{\"image_base64\":\"iVBORw0KGgo\"}", "bad image_base64: "},
      {"{}", "decode: image: unknown format"},
      {body("GIF89a\x01\x02\x03;"), "decode: image: unknown format"},
      {body("RIFF\x10\x11\x12\x13WEBPVP8 "), "decode: image: unknown format"},
      {body("BM\x3a\x01\x02"), "decode: image: unknown format"},
      {body(png.substr(0, 20)), "decode: png: "},
      {body(jpeg.substr(0, 10)), "decode: jpeg: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request.substr(0, 60));
    fakeEngine eng;
    for (const auto& h :
         {local::handleOCR(eng.source()), local::handleDetect(eng.source()), local::handleOutline(eng.source())}) {
      auto a = call(h, r.request);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(errorOf(a).rfind(r.prefix, 0), 0u) << errorOf(a);
      auto doc = corvel::json::parse(a.body).value();
      if (doc.contains("width")) {
        EXPECT_EQ(doc["width"], 0);
        EXPECT_EQ(doc["height"], 0);
        EXPECT_TRUE(doc["regions"].is_null());
      } else {
        EXPECT_TRUE(doc["polygon"].is_null());
      }
    }
    EXPECT_EQ(eng.calls, 0);
  }
}

TEST(Relay, DetectScalesFractionBoxesToPixels) {
  fakeEngine eng;
  ocr::DetectedRegion bubble;
  bubble.Box = {0.1, 0.2, 0.3, 0.4};
  bubble.Kind = "bubble";
  bubble.Conf = 0.9;
  bubble.InkColor = ocr::rgbColor{1, 2, 3};
  bubble.FillColor = ocr::rgbColor{250, 251, 252};
  ocr::DetectedRegion free;
  free.Box = {0.5, 0.5, 0.25, 0.125};
  free.Kind = "free";
  free.Conf = 0.5;
  eng.regions = std::vector<ocr::DetectedRegion>{bubble, free};
  const std::string png = whitePng(1000, 500);

  auto a = call(local::handleDetect(eng.source()), body(png));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json");
  EXPECT_EQ(a.body,
            "{\"width\":1000,\"height\":500,\"regions\":["
            "{\"box\":[100,100,300,200],\"kind\":\"bubble\",\"conf\":0.9,\"ink_color\":[1,2,3],"
            "\"fill_color\":[250,251,252]},"
            "{\"box\":[500,250,250,62.5],\"kind\":\"free\",\"conf\":0.5}]}\n");
  // The engine gets the decoded bytes as they were sent.
  EXPECT_EQ(eng.lastImage, png);

  // Nothing found: null, not an empty list.
  eng.regions = std::vector<ocr::DetectedRegion>{};
  EXPECT_EQ(call(local::handleDetect(eng.source()), body(png)).body,
            "{\"width\":1000,\"height\":500,\"regions\":null}\n");
}

TEST(Relay, OcrScalesLinesAndPassesTheReadingDirection) {
  fakeEngine eng;
  models::OCRRegion line = testsupport::ocrLine("HELLO <THERE>", {0.1, 0.2, 0.3, 0.4}, 0.75, 2, "bubble");
  line.ID = "not carried";
  line.OrderSource = "not carried";
  eng.lines = std::vector<models::OCRRegion>{line, testsupport::ocrLine("x", {0, 0, 0.001, 0.001}, 1, -1)};
  const std::string jpeg = corvel::readFile(std::filesystem::path(CORVEL_TEST_PAGES) / "p2_weak.jpg").value();

  auto a = call(local::handleOCR(eng.source()), body(jpeg, ",\"rtl\":true,\"unknown\":[1]"));
  EXPECT_EQ(a.body,
            "{\"width\":800,\"height\":1100,\"regions\":["
            "{\"text\":\"HELLO \\u003cTHERE\\u003e\",\"box\":[80,220,240,440],\"conf\":0.75,\"block\":2,"
            "\"kind\":\"bubble\"},"
            "{\"text\":\"x\",\"box\":[0,0,0.8,1.1],\"conf\":1,\"block\":-1}]}\n");
  EXPECT_TRUE(eng.lastRtl);
  EXPECT_EQ(eng.lastImage, jpeg);

  call(local::handleOCR(eng.source()), body(jpeg));
  EXPECT_FALSE(eng.lastRtl);
  // A wrongly typed flag is a bad request.
  EXPECT_EQ(errorOf(call(local::handleOCR(eng.source()), body(jpeg, ",\"rtl\":\"yes\""))).rfind("bad request: ", 0),
            0u);
}

// A page read in part answers its size and the lines read beside the error
// that names what failed.
TEST(Relay, APageReadInPartKeepsItsLinesAndSaysWhatFailed) {
  fakeEngine eng;
  ocr::pageText part(
      std::vector<models::OCRRegion>{testsupport::ocrLine("HI", {0.1, 0.2, 0.3, 0.4}, 0.75, -1, "free")});
  part.error = "ocr: recognizer batch of 3 lines at width 128: run failed";
  eng.lines = part;
  auto a = call(local::handleOCR(eng.source()), body(whitePng(100, 10)));
  EXPECT_EQ(a.body,
            "{\"width\":100,\"height\":10,\"regions\":[{\"text\":\"HI\",\"box\":[10,2,30,4],\"conf\":0.75,"
            "\"block\":-1,\"kind\":\"free\"}],"
            "\"error\":\"ocr: recognizer batch of 3 lines at width 128: run failed\"}\n");
  part.regions.clear();
  eng.lines = part;
  EXPECT_EQ(call(local::handleOCR(eng.source()), body(whitePng(100, 10))).body,
            "{\"width\":100,\"height\":10,\"regions\":null,"
            "\"error\":\"ocr: recognizer batch of 3 lines at width 128: run failed\"}\n");

  auto slot = std::make_shared<hosting::defaultEngine>();
  // A failed build answers exactly the not-ready sentence: a caller's page
  // compares it. Why the build failed is for /status and the log.
  slot->fail("ocr: load recognizer: rec.onnx has 18710 classes, the vocabulary (keys.txt) has 6625 entries");
  EXPECT_EQ(call(local::handleOCR(local::defaultEngineSource(slot)), "").body,
            "{\"width\":0,\"height\":0,\"regions\":null,\"error\":\"OCR engine not ready on this node\"}\n");
  EXPECT_EQ(call(local::handleDetect(local::defaultEngineSource(slot)), body(whitePng(4, 3))).body,
            "{\"width\":0,\"height\":0,\"regions\":null,\"error\":\"OCR engine not ready on this node\"}\n");
  EXPECT_EQ(call(local::handleOutline(local::defaultEngineSource(slot)), body(whitePng(4, 3))).body,
            "{\"polygon\":null,\"error\":\"OCR engine not ready on this node\"}\n");
}

TEST(Relay, OutlineTurnsThePixelBoxIntoFractions) {
  fakeEngine eng;
  eng.polygon = std::vector<local::outlinePoint>{{0.1, 0.2}, {0.35, 0.2}, {0.25, 0.6}};
  const std::string png = whitePng(1000, 500);
  auto a = call(local::handleOutline(eng.source()), body(png, ",\"box\":[100,100,300,200]"));
  EXPECT_EQ(a.body, "{\"polygon\":[[0.1,0.2],[0.35,0.2],[0.25,0.6]]}\n");
  EXPECT_EQ(eng.lastBox, (std::array<double, 4>{0.1, 0.2, 0.3, 0.4}));

  // The key matches apart from letter case.
  call(local::handleOutline(eng.source()), body(png, ",\"Box\":[200,50,100,100]"));
  EXPECT_EQ(eng.lastBox, (std::array<double, 4>{0.2, 0.1, 0.1, 0.2}));

  // A missing or null box is all zeros; a malformed one is a bad request.
  call(local::handleOutline(eng.source()), body(png));
  EXPECT_EQ(eng.lastBox, (std::array<double, 4>{0, 0, 0, 0}));
  eng.lastBox = {1, 1, 1, 1};
  call(local::handleOutline(eng.source()), body(png, ",\"box\":null"));
  EXPECT_EQ(eng.lastBox, (std::array<double, 4>{0, 0, 0, 0}));
  for (const char* box : {",\"box\":[1,2,3]", ",\"box\":[1,2,3,\"4\"]", ",\"box\":{}", ",\"box\":[1,2,3,4,5]"}) {
    EXPECT_EQ(errorOf(call(local::handleOutline(eng.source()), body(png, box))),
              "bad request: box must be an array of four numbers")
        << box;
  }
}

TEST(Relay, EngineErrorsPassUnchanged) {
  fakeEngine eng;
  eng.lines = corvel::fail("image: 40000x40000 is too large to decode");
  eng.regions = corvel::fail("jpeg: premature end");
  eng.polygon = corvel::fail("outline: load encoder: missing");
  const std::string png = whitePng(10, 10);
  EXPECT_EQ(call(local::handleOCR(eng.source()), body(png)).body,
            "{\"width\":0,\"height\":0,\"regions\":null,\"error\":\"image: 40000x40000 is too large to decode\"}\n");
  EXPECT_EQ(call(local::handleDetect(eng.source()), body(png)).body,
            "{\"width\":0,\"height\":0,\"regions\":null,\"error\":\"jpeg: premature end\"}\n");
  EXPECT_EQ(call(local::handleOutline(eng.source()), body(png)).body,
            "{\"polygon\":null,\"error\":\"outline: load encoder: missing\"}\n");

  // A number that JSON cannot hold turns the answer into a failure.
  ocr::DetectedRegion nan;
  nan.Kind = "free";
  nan.Conf = std::nan("");
  eng.regions = std::vector<ocr::DetectedRegion>{nan};
  auto doc = corvel::json::parse(call(local::handleDetect(eng.source()), body(png)).body).value();
  EXPECT_EQ(doc["width"], 0);
  EXPECT_TRUE(doc["regions"].is_null());
  EXPECT_EQ(doc["error"].get<std::string>().rfind("encode answer: ", 0), 0u) << doc.dump();
}

TEST(Relay, OversizedBodiesAreBadRequests) {
  fakeEngine eng;
  local::relaySettings small{.maxBody = 64};
  const std::string big = body(whitePng(4, 4));
  ASSERT_GT(big.size(), 64u);
  for (const auto& h : {local::handleOCR(eng.source(), small), local::handleDetect(eng.source(), small),
                        local::handleOutline(eng.source(), small)}) {
    EXPECT_EQ(errorOf(call(h, big)), "bad request: request body is larger than 64 bytes");
    // A declared length over the cap is refused without looking at the body.
    corvel::http::ServerRequest req;
    req.method = "POST";
    req.body = "{";
    req.set_header("Content-Length", "1000");
    corvel::http::ServerResponse res;
    h(req, res);
    EXPECT_EQ(errorOf({res.status, "", res.body}), "bad request: request body is larger than 64 bytes");
  }
  EXPECT_EQ(eng.calls, 0);
  // Not ready still wins for /ocr.
  EXPECT_EQ(errorOf(call(local::handleOCR(notReady(), small), big)), local::kEngineNotReady);
}

// The relay's lines of the route table, with this machine named "nodebox"
// at 192.168.1.7.
local::routeTable relayTable(local::relayEngineSource source, std::shared_ptr<const local::relayOrigin> relay,
                             std::shared_ptr<local::relayGate> gate = std::make_shared<local::relayGate>()) {
  local::relayHandlers h = local::relayRouteHandlers(std::move(source), {.gate = gate});
  local::routeHandlers all;
  all.ocr = h.ocr;
  all.detect = h.detect;
  all.outline = h.outline;
  all.relayPlace = [gate](const corvel::http::ServerRequest& req) { return gate->place(req.remote_addr); };
  return local::routeTable(local::localRoutes(all), std::move(relay), [] {
    return std::vector<std::string>{"nodebox", "nodebox.local", "192.168.1.7"};
  });
}

TEST(Relay, RoutesAreWrappedForCrossOriginCalls) {
  fakeEngine eng;
  auto relay = std::make_shared<local::relayOrigin>();
  relay->setRelayOrigin("https://lumora.example:8443/app");
  auto table = relayTable(eng.source(), relay);
  for (const char* path : {"/ocr", "/detect", "/outline"}) {
    SCOPED_TRACE(path);
    corvel::http::ServerRequest req;
    req.method = "OPTIONS";
    req.path = path;
    req.set_header("Origin", "https://lumora.example:8443");
    corvel::http::ServerResponse res;
    table.serve(req, res);
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "https://lumora.example:8443");

    req.method = "POST";
    req.body = body(whitePng(2, 2));
    corvel::http::ServerResponse post;
    table.serve(req, post);
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.get_header_value("Access-Control-Allow-Origin"), "https://lumora.example:8443");
    EXPECT_EQ(post.get_header_value("Content-Type"), "application/json");
  }
  // OPTIONS never reached the engine; each POST did once.
  EXPECT_EQ(eng.calls, 3);
  EXPECT_EQ(table.find("/ocr")->bodyCap, local::kRelayCap);
}

// A page whose own name was rebound to one of this machine's addresses sends
// its own name as Host and its own Origin: refused before the body is read.
TEST(Relay, HostMustNameThisComputerUnlessThePairedServerAsks) {
  fakeEngine eng;
  auto relay = std::make_shared<local::relayOrigin>();
  relay->setRelayOrigin("https://lumora.example");
  auto table = relayTable(eng.source(), relay);
  struct Case {
    std::string host, origin;
    bool passes;
  } cases[] = {
      {"localhost:9000", "", true},
      {"LocalHost", "", true},
      {"127.0.0.1:9000", "", true},
      {"[::1]:9000", "", true},
      {"nodebox:9000", "", true},
      {"NODEBOX.local:9000", "", true},
      {"192.168.1.7:9000", "", true},
      {"evil.example:9000", "", false},
      {"evil.example:9000", "http://evil.example:9000", false},
      {"evil.example:9000", "https://lumora.example", true},
      {"nodebox.evil.example", "", false},
      {"192.168.1.70:9000", "", false},
      {"", "", false},
      {"nodebox:90x", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.origin);
    auto req = [&] {
      corvel::http::ServerRequest r;
      r.method = "POST";
      r.path = "/ocr";
      r.remote_addr = "127.0.0.1";
      if (!c.host.empty()) r.set_header("Host", c.host);
      if (!c.origin.empty()) r.set_header("Origin", c.origin);
      r.body = body(whitePng(2, 2));
      return r;
    }();
    corvel::http::ServerResponse res;
    const int before = eng.calls;
    table.serve(req, res);
    if (c.passes) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(eng.calls, before + 1);
    } else {
      EXPECT_EQ(eng.calls, before);
      // The foreign origin is stopped by the origin guard first.
      EXPECT_EQ(res.status, 403);
      EXPECT_TRUE(res.body == std::string(local::kNotThisComputerText) + "\n" ||
                  res.body == std::string(local::kForeignOriginText) + "\n")
          << res.body;
    }
  }
  // Two Host headers leave it open which one names us.
  corvel::http::ServerRequest two;
  two.method = "POST";
  two.path = "/detect";
  two.set_header("Host", "localhost");
  two.set_header("Host", "evil.example");
  corvel::http::ServerResponse res;
  table.serve(two, res);
  EXPECT_EQ(res.status, 403);
}

// With one page at a time and one waiting place, of three requests at once
// one runs, one waits and gets its turn, and one is answered busy at once.
TEST(Relay, PagesAtOnceAreBoundedAndTheRestAreBusy) {
  heldEngine held;
  auto gate = std::make_shared<local::relayGate>(
      local::relayGateSettings{.pagesAtOnce = 1, .queueLength = 1, .maxWait = std::chrono::minutes(1)});
  auto table = relayTable(held.source(), nullptr, gate);
  auto beforeBody = table.beforeBody();
  const std::string page = body(whitePng(2, 2));
  // As the server does: the place is taken before the body is read and held
  // until the answer is written.
  auto call = [&] {
    corvel::http::ServerRequest req;
    req.method = "POST";
    req.path = "/ocr";
    req.set_header("Host", "localhost");
    corvel::http::ServerResponse res;
    std::shared_ptr<void> hold;
    if (!beforeBody(req, res, hold)) return res.body;
    req.body = page;
    table.serve(req, res);
    return res.body;
  };
  std::string first, second;
  std::jthread a([&] { first = call(); });
  held.waitInside(1);
  std::jthread b([&] { second = call(); });
  // b waits in the queue; a third finds the queue full.
  for (int i = 0; i < 2000 && gate->waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(gate->waiting(), 1u);
  std::string third = call();
  EXPECT_EQ(third, local::ocrAnswer(0, 0, {}, local::kRelayBusy) + "\n");
  held.letGo();
  a.join();
  b.join();
  EXPECT_EQ(first, "{\"width\":2,\"height\":2,\"regions\":null}\n");
  EXPECT_EQ(second, first);
  EXPECT_EQ(held.entered(), 2);

  // A wait that runs out is busy too.
  auto tight = std::make_shared<local::relayGate>(
      local::relayGateSettings{.pagesAtOnce = 1, .queueLength = 4, .maxWait = std::chrono::milliseconds(50)});
  auto place = tight->enter();
  ASSERT_TRUE(place);
  EXPECT_FALSE(tight->enter());
}

// A stop answers every relay request in flight: a page waiting in the
// queue at once, a page still in the engine at the stop's deadline (the
// engine finishing it alone), and a request that comes later at once; each
// with status 200 and "the node is stopping".
TEST(Relay, AStopAnswersEveryPageInFlight) {
  heldEngine held;
  auto gate = std::make_shared<local::relayGate>(
      local::relayGateSettings{.pagesAtOnce = 1, .queueLength = 1, .maxWait = std::chrono::minutes(10)});
  auto table = relayTable(held.source(), nullptr, gate);
  auto beforeBody = table.beforeBody();
  const std::string page = body(whitePng(2, 2));
  auto call = [&] {
    corvel::http::ServerRequest req;
    req.method = "POST";
    req.path = "/ocr";
    req.remote_addr = "192.168.1.20";
    req.set_header("Host", "192.168.1.7:9000");
    corvel::http::ServerResponse res;
    std::shared_ptr<void> hold;
    if (!beforeBody(req, res, hold)) return res.body;
    req.body = page;
    table.serve(req, res);
    return fmt::format("{} {}", res.status, res.body);
  };
  const std::string stopping = "200 " + local::ocrAnswer(0, 0, {}, local::kNodeStopping) + "\n";
  std::string running, queued;
  std::atomic<bool> runningAnswered{false};
  std::jthread a([&] {
    running = call();
    runningAnswered = true;
  });
  // However the test ends, the engine lets go of its page before the
  // callers are joined.
  struct atEnd {
    heldEngine& engine;
    ~atEnd() { engine.letGo(); }
  } guard{held};
  held.waitInside(1);
  std::jthread b([&] { queued = call(); });
  ASSERT_TRUE(testsupport::eventually([&] { return gate->waiting() == 1; }));
  gate->stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  b.join();
  EXPECT_EQ(queued, stopping);
  // By the deadline, with the engine still on the page.
  ASSERT_TRUE(testsupport::eventually([&] { return runningAnswered.load(); }));
  a.join();
  EXPECT_EQ(running, stopping);
  EXPECT_EQ(call(), stopping);
  EXPECT_EQ(gate->inProgress(), 0u);
  EXPECT_EQ(held.entered(), 1);
}

// Requests whose bodies are still being read hold no page's place: with
// one page at a time, every request of a burst is read and those that
// cannot wait are answered busy only after their bodies are in; past the
// bound on requests in progress the next is busy before its body. The
// memory of a burst is given back once the last request has ended.
TEST(RelayGate, PlacesAreTakenOnlyOnceTheBodyIsIn) {
  int idle = 0;
  auto gate = std::make_shared<local::relayGate>(local::relayGateSettings{.pagesAtOnce = 1,
                                                                          .queueLength = 1,
                                                                          .maxWait = std::chrono::milliseconds(1),
                                                                          .requestsAtOnce = 3,
                                                                          .whenIdle = [&] { ++idle; }});
  EXPECT_EQ(gate->pagesAtOnce(), 1u);
  std::vector<std::shared_ptr<void>> reading;
  for (int i = 0; i < 3; ++i) {
    reading.push_back(gate->place("127.0.0.1"));
    ASSERT_NE(reading.back(), nullptr) << i;
  }
  EXPECT_EQ(gate->place("127.0.0.1"), nullptr);  // the fourth: busy before its body
  EXPECT_EQ(gate->inProgress(), 3u);
  {
    // Three bodies being read leave the page's place free.
    auto page = gate->enter();
    EXPECT_TRUE(page);
    EXPECT_FALSE(gate->enter());  // the queue's wait runs out
  }
  EXPECT_TRUE(gate->enter());
  reading.pop_back();
  EXPECT_EQ(idle, 0);
  EXPECT_NE(gate->place("127.0.0.1"), nullptr);  // a place came free (and goes again)
  EXPECT_EQ(idle, 0);
  reading.clear();
  EXPECT_EQ(idle, 1);
  EXPECT_EQ(gate->inProgress(), 0u);

  // The defaults: one page running and one being decoded.
  local::relayGate defaults;
  EXPECT_EQ(defaults.pagesAtOnce(), 2u);
  EXPECT_EQ(defaults.queueLength(), 4u);
}

TEST(Relay, ImageHeaderGivesTheSizeWithoutDecoding) {
  auto png = ocr::readImageSize(whitePng(1000, 500));
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(png->width, 1000);
  EXPECT_EQ(png->height, 500);
  auto jpeg = ocr::readImageSize(corvel::readFile(std::filesystem::path(CORVEL_TEST_PAGES) / "p2_weak.jpg").value());
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  EXPECT_EQ(jpeg->width, 800);
  EXPECT_EQ(jpeg->height, 1100);
  EXPECT_EQ(ocr::readImageSize("").error().text(), "image: unknown format");
}

// A models folder for page p1: its synthetic region detector and the real
// PaddleOCR models.
void linkPageModels(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_symlink(ocrtest::kPageDetectors / "p1_panels.detector.onnx", dir / "detector.onnx", ec);
  for (const char* m :
       {"PP-OCRv6_det_small.onnx", "PP-OCRv6_rec_medium.onnx", "ch_ppocr_mobile_v2.0_cls_mobile.onnx"}) {
    fs::create_symlink(ocrtest::kFixtureModels / m, dir / m, ec);
  }
}

// Requests made while the engine is built in the background see either the
// not-ready answer or the whole engine, never anything in between.
TEST(RelayBackgroundBuild, RequestsDuringTheBuildSeeNotReadyOrTheEngine) {
  ASSERT_NE(ocrtest::testRuntime(), nullptr);
  ASSERT_TRUE(ocrtest::haveFixtureModels());
  testsupport::TempDir dir;
  linkPageModels(dir.path());
  auto slot = std::make_shared<hosting::defaultEngine>();
  const auto detect = local::handleDetect(local::defaultEngineSource(slot));
  const auto page = ocrtest::loadPage("p1_panels");
  const std::string request = body(page.bytes);
  const std::string notReadyAnswer = local::detectAnswer(0, 0, {}, local::kEngineNotReady) + "\n";

  std::atomic<bool> ready{false};
  hosting::defaultEngineDeps deps;
  deps.setEngine = [&](bool r, std::string, std::string) { ready = r; };
  deps.log = [](std::string_view) {};
  std::optional<hosting::defaultEngineBuilder> build;
  build.emplace(slot, dir.path(), ocrtest::kOrtLibrary, "", deps);

  std::vector<std::jthread> callers;
  std::atomic<int> answered{0}, bad{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      // Generous: a build normally takes a second or two.
      for (int n = 0; n < 100000; ++n) {
        auto a = call(detect, request);
        ++answered;
        if (a.body == notReadyAnswer) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        auto doc = corvel::json::parse(a.body);
        if (!doc || doc->contains("error") || (*doc)["width"] != page.width || !(*doc)["regions"].is_array()) ++bad;
        return;
      }
      ++bad;
    });
  }
  callers.clear();
  build.reset();  // waits for the attempt in progress
  EXPECT_TRUE(ready);
  EXPECT_EQ(bad, 0);
  EXPECT_GE(answered, 3);
}

// The real default engine, built by initEngine over one test page's models
// (the PaddleOCR models and that page's synthetic region detector).
class RelayRealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(ocrtest::testRuntime(), nullptr);
    ASSERT_TRUE(ocrtest::haveFixtureModels());
    linkPageModels(dir_.path());
    hosting::defaultEngineDeps deps;
    deps.setEngine = [this](bool ready, std::string, std::string error) {
      ready_ = ready;
      error_ = std::move(error);
    };
    deps.log = [this](std::string_view l) { logs_.emplace_back(l); };
    hosting::initEngine(*slot_, dir_.path(), ocrtest::kOrtLibrary, "", deps);
    ASSERT_TRUE(ready_) << error_;
    ASSERT_NE(slot_->get(), nullptr);
  }

  corvel::json::Value post(const corvel::http::Handler& h, const std::string& image, std::string_view extra = "") {
    auto a = call(h, body(image, extra));
    EXPECT_EQ(a.status, 200);
    auto v = corvel::json::parse(a.body);
    EXPECT_TRUE(v) << a.body;
    return v ? *v : corvel::json::Value();
  }

  testsupport::TempDir dir_;
  std::shared_ptr<hosting::defaultEngine> slot_ = std::make_shared<hosting::defaultEngine>();
  bool ready_ = false;
  std::string error_;
  std::vector<std::string> logs_;
};

TEST_F(RelayRealEngine, PageTextComesBackInPixelBoxes) {
  EXPECT_EQ(logs_, std::vector<std::string>{"OCR engine ready"});
  const auto page = ocrtest::loadPage("p1_panels");
  auto doc = post(local::handleOCR(local::defaultEngineSource(slot_)), page.bytes);
  ASSERT_FALSE(doc.contains("error")) << doc.dump();
  EXPECT_EQ(doc["width"], page.width);
  EXPECT_EQ(doc["height"], page.height);
  ASSERT_TRUE(doc["regions"].is_array()) << doc.dump();
  ASSERT_EQ(doc["regions"].size(), page.lines.size()) << doc.dump();
  for (std::size_t i = 0; i < page.lines.size(); ++i) {
    const auto& want = page.lines[i];
    const auto& got = doc["regions"][i];
    SCOPED_TRACE(want.text);
    EXPECT_LE(ocrtest::editDistance(ocrtest::squash(got["text"].get<std::string>()), ocrtest::squash(want.text)), 1u);
    EXPECT_EQ(got["block"], want.block);
    EXPECT_EQ(got["kind"], want.kind);
    // Pixel boxes: within a few pixels of the ink box, not fractions.
    const auto& b = got["box"];
    const double tol = 12;
    EXPECT_NEAR(b[0].get<double>(), static_cast<double>(want.box.Min.X), tol);
    EXPECT_NEAR(b[1].get<double>(), static_cast<double>(want.box.Min.Y), tol);
    EXPECT_NEAR(b[2].get<double>(), static_cast<double>(want.box.Max.X - want.box.Min.X), 2 * tol);
    EXPECT_NEAR(b[3].get<double>(), static_cast<double>(want.box.Max.Y - want.box.Min.Y), tol);
  }
}

TEST_F(RelayRealEngine, DetectAnswersTheBalloonsInPixels) {
  auto truth =
      corvel::json::parse(corvel::readFile(std::filesystem::path(CORVEL_TEST_PAGES) / "p1_panels.truth.json").value())
          .value();
  const auto page = ocrtest::loadPage("p1_panels");
  auto doc = post(local::handleDetect(local::defaultEngineSource(slot_)), page.bytes);
  ASSERT_FALSE(doc.contains("error")) << doc.dump();
  // The confident bubble and free regions, in query order.
  std::vector<corvel::json::Value> want;
  for (const auto& r : truth["regions"]) {
    if (r["kind"] != "balloon" && r["score"].get<double>() >= 0.4) want.push_back(r);
  }
  ASSERT_TRUE(doc["regions"].is_array()) << doc.dump();
  ASSERT_EQ(doc["regions"].size(), want.size()) << doc.dump();
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& got = doc["regions"][i];
    SCOPED_TRACE(want[i]["id"].get<std::string>());
    EXPECT_EQ(got["kind"], want[i]["kind"]);
    const auto& wb = want[i]["box"];  // left, top, right, bottom
    EXPECT_NEAR(got["box"][0].get<double>(), wb[0].get<double>(), 1e-6);
    EXPECT_NEAR(got["box"][1].get<double>(), wb[1].get<double>(), 1e-6);
    EXPECT_NEAR(got["box"][2].get<double>(), wb[2].get<double>() - wb[0].get<double>(), 1e-6);
    EXPECT_NEAR(got["box"][3].get<double>(), wb[3].get<double>() - wb[1].get<double>(), 1e-6);
    if (want[i].contains("fill_color")) {
      EXPECT_EQ(got["fill_color"], want[i]["fill_color"]);
    }
  }
}

TEST_F(RelayRealEngine, ABlankPageAnswersNullRegions) {
  auto doc = post(local::handleOCR(local::defaultEngineSource(slot_)), whitePng(800, 1200));
  EXPECT_EQ(doc.dump(), "{\"height\":1200,\"regions\":null,\"width\":800}");
}

TEST_F(RelayRealEngine, OutlineRunsTheEnginesModels) {
  // The synthetic encoder and the decoder whose mask is the prompt box.
  ocrtest::linkTaskModel(dir_.path(), ocr::kSAMEncoderFile, "mobile_sam_image_encoder.onnx");
  ocrtest::linkTaskModel(dir_.path(), ocr::kSAMDecoderFile, "decoder_box.onnx");
  const auto h = local::handleOutline(local::defaultEngineSource(slot_));
  // Pixels 10..49 across and 20..39 down of a 64 x 48 page: the box is sent
  // in pixels, the polygon comes back in page fractions.
  auto doc = post(h, whitePng(64, 48), ",\"box\":[10,20,40,20]");
  ASSERT_FALSE(doc.contains("error")) << doc.dump();
  const std::vector<std::array<double, 2>> want = {
      {10.0 / 64, 20.0 / 48}, {49.0 / 64, 20.0 / 48}, {49.0 / 64, 39.0 / 48}, {10.0 / 64, 39.0 / 48}};
  ASSERT_TRUE(doc["polygon"].is_array()) << doc.dump();
  ASSERT_EQ(doc["polygon"].size(), want.size()) << doc.dump();
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(doc["polygon"][i][0].get<double>(), want[i][0], 1e-9) << i;
    EXPECT_NEAR(doc["polygon"][i][1].get<double>(), want[i][1], 1e-9) << i;
  }
  // A box on nothing of the mask (zero width) is an empty outline, no error.
  EXPECT_EQ(call(h, body(whitePng(64, 48), ",\"box\":[32,24,0,12]")).body, "{\"polygon\":null}\n");
}

TEST_F(RelayRealEngine, OutlineFilesMissingWithoutALocationAreAnError) {
  // The catalog names outline files that are not in the models folder and
  // gives no download location: nothing is fetched, the load fails.
  ocr::SetCatalog({ocrtest::catalogRow("outline", "sam/enc.onnx"), ocrtest::catalogRow("outline", "sam/dec.onnx")});
  auto a =
      call(local::handleOutline(local::defaultEngineSource(slot_)), body(whitePng(64, 48), ",\"box\":[10,20,40,20]"));
  ocr::SetCatalog({});
  EXPECT_EQ(a.status, 200);
  auto doc = corvel::json::parse(a.body);
  ASSERT_TRUE(doc) << a.body;
  EXPECT_TRUE((*doc)["polygon"].is_null()) << a.body;
  EXPECT_EQ((*doc)["error"].get<std::string>().rfind("sam: load encoder: ", 0), 0u) << a.body;
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "sam"));
}

TEST_F(RelayRealEngine, PublishedOnceAndKept) {
  auto first = slot_->get();
  hosting::defaultEngineDeps deps;
  deps.log = [](std::string_view) {};
  // A second build does not replace the first engine.
  hosting::initEngine(*slot_, dir_.path(), ocrtest::kOrtLibrary, "", deps);
  EXPECT_EQ(slot_->get(), first);
}

}  // namespace

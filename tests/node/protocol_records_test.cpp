// The server protocol's JSON records: exact bytes written, and answers read
// the way the server's own decoder would read them.
#include "node/protocol_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_lumora.h"
#include "support/ocr_region.h"

namespace node {
namespace {

// Sets only the two text fields every report carries. Everything else stays at its default, which
// gives the smallest possible encoding.
heartbeatReport emptyReport() {
  heartbeatReport r;
  r.OS = "linux";
  r.AgentVersion = "0.2.2";
  return r;
}

// Fills every optional part, so each omission case below can clear exactly one of them and compare
// against kFullReport.
heartbeatReport fullReport() {
  heartbeatReport r = emptyReport();
  r.IP = "192.168.1.20";
  models::AIMachineDevice gpu;
  gpu.Index = 0;
  gpu.Name = "NVIDIA <RTX>";
  gpu.VramMb = 8192;
  gpu.Provider = "cuda";
  gpu.Kind = "gpu";
  gpu.RuntimeReady = true;
  // A zero RuntimeMb is still written as 0. Device fields are never left out.
  gpu.RuntimeMb = 0;
  // The CPU device leaves Index, VramMb, RuntimeReady and RuntimeMb at their defaults, and they
  // appear in the output as 0, 0, false and 0.
  models::AIMachineDevice cpu;
  cpu.Name = "CPU (8 cores)";
  cpu.Provider = "cpu";
  cpu.Kind = "cpu";
  r.Devices = {gpu, cpu};
  // Positional fields: installing, step, total, label. The JSON shows them as installing, step,
  // total and label.
  r.Install = installReport{true, 2, 5, "Downloading cuDNN"};
  // Positional fields map in order to name, done, total, bytes, bytes_total, rate_bps and
  // eta_seconds.
  r.ModelDownload = modelDownloadReport{"det.onnx", 1, 3, 1048576, 4194304, 524288, 6};
  r.Engine = {true, "cpu", "ocr: load recognizer: missing"};
  r.Stats = {42, 2};
  r.GPUVariant = "cuda12";
  r.AvailableVariants = {"cuda12"};
  r.Capabilities = {"ocr", "outline"};
  // Given with "gpu:0" first, but the output lists "cpu:0" first, which shows that map keys are
  // sorted.
  r.Resident = {{"gpu:0", true}, {"cpu:0", false}};
  // Given as n2 then n1 and written as n1 then n2. n1's empty task list is still written as [].
  r.TaskAllow = {{"n2", {"ocr"}}, {"n1", {}}};
  r.TaskOwned = {{"n2", true}};
  // TaskEvents is a list, so its order is kept as given and not sorted.
  r.TaskEvents = {{"n2", "embed", false}, {"n2", "ocr", true}};
  // Positional fields: on, calls_hour, key_id.
  r.Carrier = {true, 7, "0123456789ab"};
  return r;
}

// The exact bytes expected for fullReport. Top-level keys follow the struct's field order,
// map-valued parts are sorted by key, and angle brackets are escaped.
const char* const kFullReport =
    R"j({"os":"linux","agent_version":"0.2.2","ip":"192.168.1.20",)j"
    R"j("devices":[{"index":0,"name":"NVIDIA \u003cRTX\u003e","vram_mb":8192,"provider":"cuda","kind":"gpu","runtime_ready":true,"runtime_mb":0},)j"
    R"j({"index":0,"name":"CPU (8 cores)","vram_mb":0,"provider":"cpu","kind":"cpu","runtime_ready":false,"runtime_mb":0}],)j"
    R"j("install":{"installing":true,"step":2,"total":5,"label":"Downloading cuDNN"},)j"
    R"j("model_download":{"name":"det.onnx","done":1,"total":3,"bytes":1048576,"bytes_total":4194304,"rate_bps":524288,"eta_seconds":6},)j"
    R"j("engine":{"ready":true,"runtime":"cpu","error":"ocr: load recognizer: missing"},)j"
    R"j("stats":{"served":42,"in_flight":2},"gpu_variant":"cuda12","available_variants":["cuda12"],)j"
    R"j("capabilities":["ocr","outline"],"resident":{"cpu:0":false,"gpu:0":true},)j"
    R"j("task_allow":{"n1":[],"n2":["ocr"]},"task_owned":{"n2":true},)j"
    R"j("task_events":[{"node_id":"n2","task":"embed","on":false},{"node_id":"n2","task":"ocr","on":true}],)j"
    R"j("carrier":{"on":true,"calls_hour":7,"key_id":"0123456789ab"}})j";

TEST(HeartbeatReport, EmptyReportWritesOnlyTheKeysThatAreAlwaysPresent) {
  const std::string got = encodeHeartbeatReport(emptyReport());
  // devices, engine, stats and carrier appear even at zero values. engine.error and carrier.key_id
  // are left out because they are empty.
  EXPECT_EQ(got, R"({"os":"linux","agent_version":"0.2.2","devices":[],"engine":{"ready":false,"runtime":""},)"
                 R"("stats":{"served":0,"in_flight":0},"carrier":{"on":false,"calls_hour":0}})");
  // checkHeartbeatReport returns a list of problems, and an empty list means the server-side check
  // accepts the body.
  EXPECT_TRUE(testsupport::checkHeartbeatReport(got).empty());
}

TEST(HeartbeatReport, FullReportKeepsFieldOrderAndSortsMaps) {
  const std::string got = encodeHeartbeatReport(fullReport());
  EXPECT_EQ(got, kFullReport);
  auto problems = testsupport::checkHeartbeatReport(got);
  // The streamed message is built only when the expectation fails, so front() is reached only when
  // the list is not empty.
  EXPECT_TRUE(problems.empty()) << problems.front();
}

// Each case clears one optional field and expects exactly the full report minus that one key, with
// every other key in the same order.
TEST(HeartbeatReport, EachOptionalPartIsLeftOutWhenEmpty) {
  struct Case {
    const char* parent;  // JSON pointer of the object that holds the key
    const char* key;
    // Resets the field to the empty value that must make the encoder leave its key out.
    std::function<void(heartbeatReport&)> empty;
  };
  const Case cases[] = {
      {"", "ip", [](heartbeatReport& r) { r.IP.clear(); }},
      {"", "install", [](heartbeatReport& r) { r.Install.reset(); }},
      {"", "model_download", [](heartbeatReport& r) { r.ModelDownload.reset(); }},
      {"/engine", "error", [](heartbeatReport& r) { r.Engine.Error.clear(); }},
      {"", "gpu_variant", [](heartbeatReport& r) { r.GPUVariant.clear(); }},
      {"", "available_variants", [](heartbeatReport& r) { r.AvailableVariants.clear(); }},
      {"", "capabilities", [](heartbeatReport& r) { r.Capabilities.clear(); }},
      {"", "resident", [](heartbeatReport& r) { r.Resident.clear(); }},
      {"", "task_allow", [](heartbeatReport& r) { r.TaskAllow.clear(); }},
      {"", "task_owned", [](heartbeatReport& r) { r.TaskOwned.clear(); }},
      {"", "task_events", [](heartbeatReport& r) { r.TaskEvents.clear(); }},
      {"/carrier", "key_id", [](heartbeatReport& r) { r.Carrier.KeyID.clear(); }},
  };
  using Ordered = nlohmann::ordered_json;  // compares key order too
  for (const auto& c : cases) {
    heartbeatReport r = fullReport();
    c.empty(r);
    const std::string got = encodeHeartbeatReport(r);
    // The expected JSON is rebuilt from kFullReport on each pass, because the erase below changes
    // it.
    Ordered want = Ordered::parse(kFullReport);
    // erase returns how many keys it removed. Requiring 1 makes a misspelled key in the case table
    // fail here, where it would otherwise pass without testing anything. An empty pointer refers
    // to the root object.
    ASSERT_EQ(want[Ordered::json_pointer(c.parent)].erase(c.key), 1u) << c.key;
    // Both sides are parsed, so whitespace does not matter but key order and values do.
    EXPECT_EQ(Ordered::parse(got), want) << c.key << " in " << got;
    EXPECT_TRUE(testsupport::checkHeartbeatReport(got).empty()) << c.key;
  }
  // The always-present parts stay, even at their zero values.
  const std::string z = encodeHeartbeatReport(emptyReport());
  // Plain substring searches, enough to show that each always-present key survives an otherwise
  // empty report.
  for (const char* key : {"\"devices\":[]", "\"engine\":{", "\"stats\":{", "\"carrier\":{"}) {
    EXPECT_NE(z.find(key), std::string::npos) << key;
  }
}

// nodeDirective writes every key, even empty strings and false. Optional integers with no value
// are written as null, not left out.
TEST(NodeDirective, AbsentIntegersAreWrittenAsNullAndEveryKeyIsPresent) {
  nodeDirective n;
  n.NodeID = "n1";
  auto write = [](const nodeDirective& d) {
    corvel::json::Writer w;
    d.writeJson(w);
    // finish is called on an rvalue, so the writer is consumed. Its result is unwrapped with
    // value(), which assumes the write succeeded.
    return std::move(w).finish().value();
  };
  EXPECT_EQ(
      write(n),
      R"({"node_id":"n1","name":"","device_index":null,"device_kind":"","may_serve":false,"reason":"",)"
      R"("schedule":"","enabled":false,"admin_disabled":false,"connection_scope":"","vram_mb":null,"gpu":"",)"
      R"("max_pages_per_day":null,"max_archives_per_day":null,"pages_used":0,"archives_used":0,"allowed_tasks":[]})");

  n.Name = "Desk";
  n.DeviceIndex = 0;  // zero is a value, not null
  n.DeviceKind = "gpu";
  n.MayServe = true;
  n.Schedule = "mon 09:00-17:00";
  n.Enabled = true;
  n.ConnectionScope = "lan";
  n.VramMB = 8192;
  n.GPU = "RTX 4070";
  // A set limit of 0 is written as 0, unlike the unset limits above, which were null.
  n.MaxPagesPerDay = 0;
  n.MaxArchivesPerDay = 10;
  n.PagesUsed = 5;
  n.ArchivesUsed = 1;
  // The task order is kept as given (ocr before embed) and not sorted.
  n.AllowedTasks = {"ocr", "embed"};
  EXPECT_EQ(
      write(n),
      R"({"node_id":"n1","name":"Desk","device_index":0,"device_kind":"gpu","may_serve":true,"reason":"",)"
      R"("schedule":"mon 09:00-17:00","enabled":true,"admin_disabled":false,"connection_scope":"lan","vram_mb":8192,)"
      R"("gpu":"RTX 4070","max_pages_per_day":0,"max_archives_per_day":10,"pages_used":5,"archives_used":1,)"
      R"("allowed_tasks":["ocr","embed"]})");
  // derefInt turns an optional integer into its value, or 0 when it is empty. An unset index and
  // an index of 0 therefore look the same through it.
  EXPECT_EQ(derefInt(n.DeviceIndex), 0);
  EXPECT_EQ(derefInt(std::nullopt), 0);
  EXPECT_EQ(derefInt(3), 3);
}

TEST(HeartbeatResponse, DecodesEveryFieldAndIgnoresUnknownKeys) {
  // The body mixes in keys the decoder does not know, at the top level, inside a node, inside look
  // and inside a model spec. It also puts node-only keys such as node_id at the top level, where
  // they must be ignored. Text after the first complete JSON value is never read.
  const char* body = R"({
    "machine_id": "m-1", "future_key": {"x": [1, 2]},
    "nodes": [
      {"node_id": "n1", "name": "Desk", "device_index": 1, "device_kind": "gpu", "may_serve": true,
       "reason": "", "schedule": "always", "enabled": true, "admin_disabled": true, "connection_scope": "lan",
       "vram_mb": 8192, "gpu": "RTX", "max_pages_per_day": 100, "max_archives_per_day": null,
       "pages_used": 3, "archives_used": 4, "allowed_tasks": ["ocr", "embed"], "new_field": true},
      {"node_id": "n2", "device_index": null, "vram_mb": null}
    ],
    "preferred_variant": "cuda13",
    "look": {"vars": {"--accent": "#fff"}, "classes": ["dark"], "at": "v7", "extra": 1},
    "model_specs": [{"task": "ocr", "name": "Detector", "file": "det.onnx", "url": "https://h/det.onnx",
                     "sha256": "AB12", "size_mb": 12, "role": "det", "deprecated": true, "unknown": "x"}],
    "prefetch_tasks": ["embed"], "libraries": ["Comics", "Manga"],
    "comic_vine_key": "k", "takes_comic_vine_key": true, "folders_off": "off_network",
    "node_id": "ignored", "name": "ignored too", "may_serve": true, "reason": "r"
  } trailing text is never read)";
  auto r = decodeHeartbeatResponse(body);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->MachineID, "m-1");
  ASSERT_EQ(r->Nodes.size(), 2u);
  const nodeDirective& n = r->Nodes[0];
  EXPECT_EQ(n.NodeID, "n1");
  EXPECT_EQ(n.Name, "Desk");
  EXPECT_EQ(n.DeviceIndex, 1);
  EXPECT_EQ(n.DeviceKind, "gpu");
  EXPECT_TRUE(n.MayServe);
  EXPECT_EQ(n.Schedule, "always");
  EXPECT_TRUE(n.Enabled);
  EXPECT_TRUE(n.AdminDisabled);
  EXPECT_EQ(n.ConnectionScope, "lan");
  EXPECT_EQ(n.VramMB, 8192);
  EXPECT_EQ(n.GPU, "RTX");
  EXPECT_EQ(n.MaxPagesPerDay, 100);
  // An explicit null leaves the optional limit empty, the same as an absent key would.
  EXPECT_EQ(n.MaxArchivesPerDay, std::nullopt);
  EXPECT_EQ(n.PagesUsed, 3);
  EXPECT_EQ(n.ArchivesUsed, 4);
  EXPECT_EQ(n.AllowedTasks, (std::vector<std::string>{"ocr", "embed"}));
  EXPECT_EQ(r->Nodes[1].NodeID, "n2");
  // Both an explicit null and a missing key leave the optional integers empty. The missing
  // allowed_tasks leaves an empty list.
  EXPECT_EQ(r->Nodes[1].DeviceIndex, std::nullopt);
  EXPECT_EQ(r->Nodes[1].VramMB, std::nullopt);
  EXPECT_TRUE(r->Nodes[1].AllowedTasks.empty());
  EXPECT_EQ(r->PreferredVariant, "cuda13");
  ASSERT_TRUE(r->Look.has_value());
  EXPECT_EQ(r->Look->Vars, (std::map<std::string, std::string>{{"--accent", "#fff"}}));
  EXPECT_EQ(r->Look->Classes, (std::vector<std::string>{"dark"}));
  EXPECT_EQ(r->Look->At, "v7");
  ASSERT_EQ(r->ModelSpecs.size(), 1u);
  // Positional modelSpec fields: task, name, file, url, sha256, size_mb, role, deprecated.
  EXPECT_EQ(r->ModelSpecs[0],
            (modelSpec{"ocr", "Detector", "det.onnx", "https://h/det.onnx", "AB12", 12, "det", true}));
  EXPECT_EQ(r->PrefetchTasks, (std::vector<std::string>{"embed"}));
  EXPECT_EQ(r->Libraries, (std::vector<std::string>{"Comics", "Manga"}));
  EXPECT_EQ(r->ComicVineKey, "k");
  EXPECT_TRUE(r->TakesComicVineKey);
  EXPECT_EQ(r->FoldersOff, "off_network");
}

TEST(HeartbeatResponse, NullsAndAbsentKeysLeaveFieldsEmpty) {
  // A null for any field leaves it at its default, whether that field is a string, a list, an
  // object or a bool.
  auto r = decodeHeartbeatResponse(
      R"({"machine_id": null, "nodes": null, "look": null, "model_specs": null, "libraries": null,
          "takes_comic_vine_key": null})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, heartbeatResponse{});

  // A top-level null is accepted and gives an all-default response, not an error.
  auto top = decodeHeartbeatResponse("null");
  ASSERT_TRUE(top) << top.error().text();
  EXPECT_EQ(*top, heartbeatResponse{});

  // A null inside the nodes array becomes a default nodeDirective and keeps its place in the list.
  auto noLook = decodeHeartbeatResponse(R"({"nodes": [null, {"node_id": "n"}]})");
  ASSERT_TRUE(noLook) << noLook.error().text();
  // An absent look stays empty, which is different from a look that is present but empty.
  EXPECT_FALSE(noLook->Look.has_value());
  ASSERT_EQ(noLook->Nodes.size(), 2u);
  EXPECT_EQ(noLook->Nodes[0], nodeDirective{});
  EXPECT_EQ(noLook->Nodes[1].NodeID, "n");
}

TEST(HeartbeatResponse, KeysMatchWithoutRegardToCaseWhenNoneMatchesExactly) {
  // None of these keys matches exactly, so each falls back to a match that ignores case. An exact
  // match, where there is one, is taken first.
  auto r = decodeHeartbeatResponse(R"({"Machine_ID": "m", "NODES": [{"Node_Id": "n1", "MAY_SERVE": true}]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->MachineID, "m");
  ASSERT_EQ(r->Nodes.size(), 1u);
  EXPECT_EQ(r->Nodes[0].NodeID, "n1");
  EXPECT_TRUE(r->Nodes[0].MayServe);
}

TEST(HeartbeatResponse, WrongTypesAreErrorsInTheServerDecodersWords) {
  struct Case {
    const char* body;
    const char* want;
  };
  // The messages copy the server's decoder word for word. Each names the JSON type found, the
  // struct and the key path, and the expected type. Inside a nested struct, the path starts from
  // the top-level key, as in nodeDirective.nodes.device_index. A fraction sent to an integer field
  // quotes the number itself. Empty or blank input reports EOF, a cut-off body reports unexpected
  // EOF, and non-JSON reports the first bad character.
  const Case cases[] = {
      {R"({"nodes": "n1"})",
       "json: cannot unmarshal string into Go struct field heartbeatResponse.nodes of type []main.nodeDirective"},
      {R"({"nodes": {}})",
       "json: cannot unmarshal object into Go struct field heartbeatResponse.nodes of type []main.nodeDirective"},
      {R"({"nodes": ["n1"]})",
       "json: cannot unmarshal string into Go struct field heartbeatResponse.nodes of type main.nodeDirective"},
      {R"({"nodes": [{"device_index": "1"}]})",
       "json: cannot unmarshal string into Go struct field nodeDirective.nodes.device_index of type int"},
      {R"({"nodes": [{"device_index": 1.5}]})",
       "json: cannot unmarshal number 1.5 into Go struct field nodeDirective.nodes.device_index of type int"},
      {R"({"nodes": [{"may_serve": "yes"}]})",
       "json: cannot unmarshal string into Go struct field nodeDirective.nodes.may_serve of type bool"},
      {R"({"nodes": [{"allowed_tasks": [1]}]})",
       "json: cannot unmarshal number into Go struct field nodeDirective.nodes.allowed_tasks of type string"},
      {R"({"machine_id": 7})",
       "json: cannot unmarshal number into Go struct field heartbeatResponse.machine_id of type string"},
      {R"({"look": []})",
       "json: cannot unmarshal array into Go struct field heartbeatResponse.look of type main.serverLook"},
      {R"({"look": {"vars": {"--a": 1}}})",
       "json: cannot unmarshal number into Go struct field serverLook.look.vars of type string"},
      {R"({"model_specs": [{"size_mb": "12"}]})",
       "json: cannot unmarshal string into Go struct field modelSpec.model_specs.size_mb of type int64"},
      {R"({"takes_comic_vine_key": 1})",
       "json: cannot unmarshal number into Go struct field heartbeatResponse.takes_comic_vine_key of type bool"},
      {R"([])", "json: cannot unmarshal array into Go value of type main.heartbeatResponse"},
      {R"("ok")", "json: cannot unmarshal string into Go value of type main.heartbeatResponse"},
      {"", "EOF"},
      {"  ", "EOF"},
      {R"({"nodes": [)", "unexpected EOF"},
      {"<html>", "invalid character '<' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = decodeHeartbeatResponse(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), c.want) << c.body;
  }
}

// An encode followed by a decode must give back an equal record, including a default nodeDirective
// and a model spec with empty url and sha256.
TEST(HeartbeatResponse, EncodedAnswerDecodesToTheSameRecord) {
  heartbeatResponse r;
  r.MachineID = "m";
  nodeDirective n;
  n.NodeID = "n1";
  n.DeviceIndex = 2;
  n.MaxPagesPerDay = 50;
  n.AllowedTasks = {"ocr"};
  r.Nodes = {n, nodeDirective{}};
  r.PreferredVariant = "cuda12";
  r.Look = serverLook{{{"--bg", "#000"}}, {"x"}, "t1"};
  r.ModelSpecs = {modelSpec{"embed", "E", "e/model.onnx", "", "", 600, "model", false}};
  r.PrefetchTasks = {"embed"};
  r.Libraries = {"A"};
  r.ComicVineKey = "key";
  r.TakesComicVineKey = true;
  r.FoldersOff = "no_permission";
  auto back = decodeHeartbeatResponse(encodeHeartbeatResponse(r));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
}

TEST(ClaimResponse, DecodesAUnitAndReadsTheBoxAsAFixedArray) {
  auto c = decodeClaimResponse(
      R"({"work_id": "w1", "task": "outline", "text": "hi", "token_ids": [1, -2, 9007199254740993, null],
          "mime": "image/png", "image_base64": "iVBORw==", "rtl": true, "box": [0.1, 0.2, 0.3, 0.4, 0.5],
          "label": "page 3", "queue": "fast"})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->WorkID, "w1");
  EXPECT_EQ(c->Task, "outline");
  EXPECT_EQ(c->Text, "hi");
  EXPECT_EQ(c->TokenIDs, (std::vector<std::int64_t>{1, -2, 9007199254740993, 0}));
  EXPECT_EQ(c->Mime, "image/png");
  EXPECT_EQ(c->ImageBase64, "iVBORw==");
  EXPECT_TRUE(c->RTL);
  EXPECT_EQ(c->Box, (std::array<double, 4>{0.1, 0.2, 0.3, 0.4}));  // the fifth number is dropped
  EXPECT_EQ(c->Label, "page 3");

  // A box with fewer than four numbers fills the remaining places with 0.
  auto shortBox = decodeClaimResponse(R"({"box": [0.5, 0.25]})");
  ASSERT_TRUE(shortBox);
  EXPECT_EQ(shortBox->Box, (std::array<double, 4>{0.5, 0.25, 0, 0}));

  claimResponse unit;
  unit.WorkID = "w2";
  unit.TokenIDs = {3, 4};
  unit.Box = {0.125, 0.5, 0.25, 1};
  // Encoding a claim returns a result that can fail, so it is checked before being decoded back.
  auto encoded = encodeClaimResponse(unit);
  ASSERT_TRUE(encoded);
  auto back = decodeClaimResponse(*encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, unit);
}

TEST(ClaimResponse, WrongTypesAreErrors) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {R"({"work_id": 5})", "json: cannot unmarshal number into Go struct field claimResponse.work_id of type string"},
      {R"({"token_ids": [1.5]})",
       "json: cannot unmarshal number 1.5 into Go struct field claimResponse.token_ids of type int64"},
      {R"({"token_ids": "1 2"})",
       "json: cannot unmarshal string into Go struct field claimResponse.token_ids of type []int64"},
      {R"({"token_ids": [9223372036854775808]})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field claimResponse.token_ids of type int64"},
      {R"({"box": {"left": 0}})",
       "json: cannot unmarshal object into Go struct field claimResponse.box of type [4]float64"},
      {R"({"box": [0, "1"]})", "json: cannot unmarshal string into Go struct field claimResponse.box of type float64"},
      {R"({"rtl": "true"})", "json: cannot unmarshal string into Go struct field claimResponse.rtl of type bool"},
      {R"(17)", "json: cannot unmarshal number into Go value of type main.claimResponse"},
  };
  for (const auto& c : cases) {
    auto r = decodeClaimResponse(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), c.want) << c.body;
  }
}

TEST(ResultBody, EmbeddingsUseTheShortestFloat32Form) {
  auto got = encodeResultBody(resultBody::embedding("w1", {0.1f, 1e-7f, -2.5f, 0.0f, 16777216.0f, 1e21f, 0.3f}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, R"({"work_id":"w1","embedding":[0.1,1e-7,-2.5,0,16777216,1e+21,0.3]})");
  EXPECT_TRUE(testsupport::checkResultBody(*got).empty());
}

// Every body holds work_id plus the one key for its outcome. Empty regions and embeddings are
// written as [] and not left out.
TEST(ResultBody, EachOutcomeWritesWorkIdAndExactlyItsOwnKey) {
  // Helper arguments are text, box, confidence, block and kind. The id and an empty order_source
  // are then set by hand.
  models::OCRRegion full = testsupport::ocrLine("HELLO <you>", {0.1, 0.25, 0.5, 0.0625}, 0.93, 2, "bubble");
  full.ID = "r1";
  full.OrderSource = "";
  // Block -1 and no kind, id or order_source. The expected output below shows this region writing
  // only text, box, conf and block.
  const models::OCRRegion lone = testsupport::ocrLine("x", {0, 0, 1, 1}, 0.6, -1);

  struct Case {
    resultBody body;
    const char* want;
  };
  const Case cases[] = {
      {resultBody::regions("w1", {full, lone}),
       R"({"work_id":"w1","regions":[{"id":"r1","text":"HELLO \u003cyou\u003e","box":[0.1,0.25,0.5,0.0625],"conf":0.93,)"
       R"("block":2,"kind":"bubble","order_source":""},{"text":"x","box":[0,0,1,1],"conf":0.6,"block":-1}]})"},
      {resultBody::regions("w2", {}), R"({"work_id":"w2","regions":[]})"},
      {resultBody::polygon("w3", {{0.5, 0.25}, {1, 0.125}}), R"({"work_id":"w3","polygon":[[0.5,0.25],[1,0.125]]})"},
      {resultBody::embedding("w4", {}), R"({"work_id":"w4","embedding":[]})"},
      {resultBody::error("w5", "task not allowed on this node by its owner"),
       R"({"work_id":"w5","error":"task not allowed on this node by its owner"})"},
  };
  for (const auto& c : cases) {
    auto got = encodeResultBody(c.body);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
    auto problems = testsupport::checkResultBody(*got);
    EXPECT_TRUE(problems.empty()) << c.want << ": " << problems.front();
  }
}

// NaN and infinity have no JSON form, so the whole body fails to encode, and the message names the
// value in the server encoder's wording.
TEST(ResultBody, NonFiniteNumbersCannotBeEncoded) {
  auto nan = encodeResultBody(resultBody::embedding("w", {1.0f, std::numeric_limits<float>::quiet_NaN()}));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().text(), "json: unsupported value: NaN");
  auto inf = encodeResultBody(resultBody::polygon("w", {{std::numeric_limits<double>::infinity(), 0}}));
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().text(), "json: unsupported value: +Inf");
}

}  // namespace
}  // namespace node

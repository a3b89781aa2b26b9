/*
 * Tests nodeState, which gathers connection, engine, devices, request counts, work units, model
 * downloads, GPU install progress, provider sections and the configuration into a snapshot encoded
 * as the status JSON document. Golden strings pin both values and key order, and other tests check
 * which optional keys are left out and when. A fakeClock passed as nowFn makes durations, rates
 * and remaining times exact numbers. The last test runs every setter and reader on threads at once
 * and requires every snapshot to encode and parse.
 */
#include "node/node_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "node/protocol_records.h"
#include "support/temp_dir.h"

namespace node {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::writeAll;

// A steady clock that moves only when told to.
class fakeClock {
 public:
  // Hands nodeState a clock that reads ns_; it captures this, so the fakeClock must outlive the
  // state.
  nodeState::nowFn fn() {
    return [this] { return nodeState::clock::time_point(std::chrono::nanoseconds(ns_.load())); };
  }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  // Starts 1000 s past the clock's zero, so time points built earlier than now, such as now - 90s,
  // stay positive.
  std::atomic<std::int64_t> ns_{std::int64_t{1'000} * 1'000'000'000};
};

// A heartbeat node entry stand-in: anything with writeJson can be stored.
struct fakeDirective {
  std::string id;
  std::string name;
  // Writes node_id then name, the key order the nodes entries show in the document.
  void writeJson(corvel::json::Writer& w) const {
    w.beginObject();
    w.field("node_id", id);
    w.field("name", name);
    w.endObject();
  }
};

// Encodes a snapshot; on failure it records a test failure and returns an empty string, which then
// fails any comparison.
std::string encoded(const nodeState& st) {
  auto text = st.snapshot().encode();
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().text());
  return text ? *text : std::string();
}

// Parses the encoded document for key-level checks; a parse failure gives a default Value.
corvel::json::Value parsed(const nodeState& st) {
  auto v = corvel::json::parse(encoded(st));
  EXPECT_TRUE(v.has_value());
  return v ? *v : corvel::json::Value();
}

// With nothing set, conn reads starting and only engine, devices, stats, gpu and work appear, the
// last with zero seconds; every optional key is left out.
TEST(NodeStateDocument, EmptyStateGolden) {
  nodeState st;
  EXPECT_EQ(encoded(st),
            R"({"app":"Lumora Corvel","version":"0.2.2","conn":"starting","engine":{"ready":false,"runtime":""},)"
            R"("devices":[],"stats":{"served":0,"in_flight":0},)"
            R"("gpu":{"installing":false,"step":0,"total":0,"label":""},"work":{"seconds":0}})");
}

TEST(NodeStateDocument, FullStateGolden) {
  TempDir dir;
  agentConfig cfg;
  cfg.DisabledTasks = {"embed"};
  cfg.LibraryPaths = {{"/srv/comics", "/mnt/comics"}};
  ASSERT_TRUE(saveAgentConfig(dir.str("node.config"), cfg));

  fakeClock clk;
  nodeState st(clk.fn());
  st.setConfig(std::make_shared<configStore>(dir.str("node.config")));
  st.setConn("pairing", "A1B2C3", "http://lumora.test", "waiting");
  st.setEngine(false, "cuda", "ocr: load recognizer: missing");
  st.setDevices(std::make_shared<const std::vector<models::AIMachineDevice>>(
      std::vector<models::AIMachineDevice>{{0, "CPU (8 cores)", 0, "cpu", "cpu", true, 0}}));
  // Three starts and two finishes, one failed: served counts both finishes, in_flight is 3 - 2 =
  // 1, and last_error is the failure's text.
  st.reqStart();
  st.reqStart();
  st.reqStart();
  st.reqDone();
  st.reqDone(corvel::Error("boom"));
  st.setGPUInstall(true, 2, 9, "cuda-runtime");
  st.setProvider(statusSection::schedules, [](const statusInputs&) { return R"([{"node_id":"n1"}])"; });
  st.setProvider(statusSection::tasks, [](const statusInputs&) { return R"([{"node_id":"n1","owned":false}])"; });
  st.setProvider(statusSection::engines, [](const statusInputs&) { return R"({"gpu:0":"ready"})"; });
  st.setProvider(statusSection::models, [](const statusInputs&) { return R"([{"task":"ocr","resident":true}])"; });
  st.setProvider(statusSection::capabilities, [](const statusInputs&) { return R"(["ocr","outline"])"; });
  // The library rows are built from the stored names and the file's folders.
  st.setProvider(statusSection::libraries, [](const statusInputs& in) -> std::optional<std::string> {
    if (!in.config) return std::nullopt;
    corvel::json::Writer w;
    w.beginArray();
    for (const auto& name : in.libraries) {
      w.beginObject().field("library", name);
      if (auto it = in.config->LibraryPaths.find(name); it != in.config->LibraryPaths.end()) {
        w.field("local", it->second);
      }
      w.field("found", false).endObject();
    }
    w.endArray();
    return w.text();
  });
  // Maps a file name to its task, shown as the task of model_download; an empty result leaves task
  // out.
  st.setFileTask([](const std::string& file) { return file == "det.onnx" ? "ocr" : ""; });
  st.setModelDL(0, 3, "det.onnx");
  // Bytes are reported at the start time and the clock then moves 1.5 s and 0.5 s, so rate_bps is
  // 1000 / 2 = 500 and eta_seconds is (4000 - 1000) / 500 = 6.
  st.setModelDLBytes("det.onnx", 1000, 4000);
  st.setLibraries({"/srv/comics"});
  st.setFoldersOff("off_network");
  st.setDirectives(std::vector<fakeDirective>{{"n1", "Desk"}}, "m-1");
  st.setVariant("cuda12");
  // The first unit runs 1.5 s and is filed in recent; the second is still running at 0.5 s and
  // shows as the current work.
  auto first = st.workStart("n1", "ocr", "page 1");
  clk.advance(1500ms);
  st.workDone(first);
  st.workStart("n2", "outline", "");
  clk.advance(500ms);

  // Order matters too: schedules, tasks, engines and models sit between gpu and disabled_tasks,
  // while libraries comes after model_download and capabilities after nodes, with work always
  // last.
  EXPECT_EQ(encoded(st),
            R"({"app":"Lumora Corvel","version":"0.2.2","conn":"pairing","code":"A1B2C3",)"
            R"("server":"http://lumora.test","reason":"waiting",)"
            R"("engine":{"ready":false,"runtime":"cuda","error":"ocr: load recognizer: missing"},)"
            R"x("devices":[{"index":0,"name":"CPU (8 cores)","vram_mb":0,"provider":"cpu","kind":"cpu",)x"
            R"("runtime_ready":true,"runtime_mb":0}],)"
            R"("stats":{"served":2,"in_flight":1,"last_error":"boom"},)"
            R"("gpu":{"installing":true,"step":2,"total":9,"label":"cuda-runtime"},)"
            R"("schedules":[{"node_id":"n1"}],"tasks":[{"node_id":"n1","owned":false}],)"
            R"("engines":{"gpu:0":"ready"},"models":[{"task":"ocr","resident":true}],)"
            R"("disabled_tasks":["embed"],)"
            R"("model_download":{"done":0,"total":3,"name":"det.onnx","task":"ocr","bytes":1000,)"
            R"("bytes_total":4000,"rate_bps":500,"eta_seconds":6},)"
            R"("libraries":[{"library":"/srv/comics","local":"/mnt/comics","found":false}],)"
            R"("folders_off":"off_network",)"
            R"("folders_off_why":"This computer isn't on Lumora's network right now, so folders can't be opened )"
            R"x(from here. It comes back by itself when you're on that network again (a VPN into it counts).",)x"
            R"("machine_id":"m-1","nodes":[{"node_id":"n1","name":"Desk"}],"capabilities":["ocr","outline"],)"
            R"("variant":"cuda12",)"
            R"("work":{"node_id":"n2","task":"outline","seconds":0.5,)"
            R"("recent":[{"node_id":"n1","task":"ocr","label":"page 1","seconds":1.5}]}})");
}

TEST(NodeStateDocument, ProviderSectionsLeftOutWhenAbsentOrEmpty) {
  struct sectionKey {
    statusSection section;
    const char* key;
  };
  const sectionKey sections[] = {
      {statusSection::schedules, "schedules"}, {statusSection::tasks, "tasks"},
      {statusSection::engines, "engines"},     {statusSection::models, "models"},
      {statusSection::libraries, "libraries"}, {statusSection::capabilities, "capabilities"},
  };
  // Each of these leaves the section out: no value, empty text, null, an empty array or object
  // even with spaces, and text that is not valid JSON, which is dropped rather than copied in.
  const std::optional<std::string> empties[] = {std::nullopt, "", "null", "[]", "{}", " [ ] ", "[1", "not json"};

  for (const auto& s : sections) {
    nodeState st;
    EXPECT_FALSE(parsed(st).contains(s.key)) << s.key << " without a provider";
    // A non-empty JSON answer is placed in the document as a parsed value, not as a quoted string.
    st.setProvider(s.section, [](const statusInputs&) { return std::optional<std::string>(R"(["x"])"); });
    auto doc = parsed(st);
    ASSERT_TRUE(doc.contains(s.key)) << s.key;
    EXPECT_EQ(doc[s.key], corvel::json::Value::parse(R"(["x"])")) << s.key;
    for (const auto& e : empties) {
      st.setProvider(s.section, [e](const statusInputs&) { return e; });
      EXPECT_FALSE(parsed(st).contains(s.key)) << s.key << " with " << e.value_or("(none)");
    }
    // An empty function removes the provider, which leaves the section out again.
    st.setProvider(s.section, {});
    EXPECT_FALSE(parsed(st).contains(s.key)) << s.key << " after removing its provider";
  }
}

// The kept results and a claim pause are shown while they last, just
// before the work, and left out otherwise.
TEST(NodeStateDocument, KeptResultsAndAClaimPauseWhileTheyLast) {
  fakeClock clk;
  nodeState st(clk.fn());
  const std::string tail = R"("work":{"seconds":0}})";
  const auto now = clk.fn()();
  // A kept result 90 s old and a pause ending 15 s from now give oldest_seconds 90 and
  // seconds_left 15; claims_paused comes before results_outbox, both just before work.
  st.setResultOutbox(2, 300, now - 90s);
  st.setClaimPause("out of memory", 3, now + 15s);
  std::string doc = encoded(st);
  const std::string want = R"("claims_paused":{"reason":"out of memory","failures":3,"seconds_left":15},)"
                           R"("results_outbox":{"count":2,"bytes":300,"oldest_seconds":90},)" +
                           tail;
  EXPECT_TRUE(doc.ends_with(want)) << doc;

  // The pause runs out; the outbox is emptied.
  clk.advance(16s);
  // After 16 s the pause's end is past and a count of zero drops the outbox, so gpu is again
  // followed directly by work.
  st.setResultOutbox(0, 0, now);
  doc = encoded(st);
  EXPECT_TRUE(doc.ends_with(R"("gpu":{"installing":false,"step":0,"total":0,"label":""},)" + tail)) << doc;
}

TEST(NodeStateDocument, ConnectionFieldsAndCode) {
  nodeState st;
  // Empty code, server and reason are left out; each appears only when non-empty.
  st.setConn("pairing", "C0FFEE", "", "");
  auto doc = parsed(st);
  EXPECT_EQ(doc["conn"], "pairing");
  EXPECT_EQ(doc["code"], "C0FFEE");
  EXPECT_FALSE(doc.contains("server"));
  EXPECT_FALSE(doc.contains("reason"));

  st.setConn("connecting", "", "http://lumora.test", "");
  doc = parsed(st);
  EXPECT_EQ(doc["conn"], "connecting");
  EXPECT_FALSE(doc.contains("code"));
  EXPECT_EQ(doc["server"], "http://lumora.test");

  st.setConn("removed", "", "http://lumora.test", "removed from Lumora");
  EXPECT_EQ(parsed(st)["reason"], "removed from Lumora");
  // An empty conn reads as starting.
  st.setConn("", "", "", "");
  EXPECT_EQ(parsed(st)["conn"], "starting");
}

TEST(NodeStateDocument, FoldersOffSentences) {
  // Matching is exact and case-sensitive: Offline gets the same generic sentence as any unknown
  // code.
  const std::pair<const char*, const char*> cases[] = {
      {"offline", "Corvel can't reach Lumora right now, so folders can't be opened from here."},
      {"off_network",
       "This computer isn't on Lumora's network right now, so folders can't be opened from here. It comes back by "
       "itself when you're on that network again (a VPN into it counts)."},
      {"no_permission", "Your Lumora account can't manage files, so folders can't be opened from here."},
      {"some_new_word", "Folders can't be opened from here right now."},
      {"Offline", "Folders can't be opened from here right now."},
  };
  nodeState st;
  for (const auto& [code, sentence] : cases) {
    EXPECT_EQ(foldersOffSentence(code), sentence) << code;
    st.setFoldersOff(code);
    auto doc = parsed(st);
    EXPECT_EQ(doc["folders_off"], code);
    EXPECT_EQ(doc["folders_off_why"], sentence);
  }
  // An empty code has no sentence, and setting it drops both keys from the document.
  EXPECT_EQ(foldersOffSentence(""), "");
  st.setFoldersOff("");
  auto doc = parsed(st);
  EXPECT_FALSE(doc.contains("folders_off"));
  EXPECT_FALSE(doc.contains("folders_off_why"));
}

TEST(NodeStateDocument, DirectivesLibrariesAndTheRevealView) {
  nodeState st;
  // Entries keep their order and an empty name is still written; machine_id comes from the second
  // argument.
  st.setDirectives(std::vector<fakeDirective>{{"n1", "A"}, {"n2", ""}}, "m-9");
  auto doc = parsed(st);
  EXPECT_EQ(doc["machine_id"], "m-9");
  EXPECT_EQ(doc["nodes"], corvel::json::Value::parse(R"([{"node_id":"n1","name":"A"},{"node_id":"n2","name":""}])"));

  // The heartbeat's own record goes in the same way, written by itself.
  nodeDirective d;
  d.NodeID = "n7";
  d.AllowedTasks = {"ocr"};
  st.setDirectives(std::vector<nodeDirective>{d}, "m-7");
  corvel::json::Writer w;
  d.writeJson(w);
  // A nodeDirective is stored through its own writeJson, so the document carries exactly what that
  // writer emits.
  EXPECT_EQ(parsed(st)["nodes"], corvel::json::Value::array({corvel::json::Value::parse(w.text())}));

  // An empty list with an empty machine id drops both nodes and machine_id.
  st.setDirectives(std::vector<fakeDirective>{}, "");
  doc = parsed(st);
  EXPECT_FALSE(doc.contains("nodes"));
  EXPECT_FALSE(doc.contains("machine_id"));

  st.setLibraries({"/a", "/b"});
  st.setFoldersOff("offline");
  // libraryRows returns the stored library names and the folders-off code as set.
  auto view = st.libraryRows();
  EXPECT_EQ(view.libraries, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(view.foldersOff, "offline");
  st.setLibraries({});
  EXPECT_TRUE(st.libraryRows().libraries.empty());
}

TEST(NodeStateDocument, TheConfigurationComesFromItsOwnersSnapshotNeverTheFile) {
  TempDir dir;
  const std::string path = dir.str("node.config");
  nodeState st;
  // Starts as a non-null value, so reading nullptr afterwards proves the provider ran and saw no
  // configuration.
  const agentConfig* seen = reinterpret_cast<const agentConfig*>(1);
  std::map<std::string, std::string> seenPaths;
  st.setProvider(statusSection::libraries, [&](const statusInputs& in) -> std::optional<std::string> {
    seen = in.config;
    seenPaths = in.config ? in.config->LibraryPaths : std::map<std::string, std::string>{};
    return std::nullopt;
  });

  // No owner of the configuration: no file, no configuration for providers.
  EXPECT_FALSE(parsed(st).contains("disabled_tasks"));
  EXPECT_EQ(seen, nullptr);

  auto store = std::make_shared<configStore>(path);
  // A store whose file does not exist still gives providers a non-null, empty configuration.
  st.setConfig(store);  // no file yet: an empty configuration
  EXPECT_FALSE(parsed(st).contains("disabled_tasks"));
  EXPECT_NE(seen, nullptr);

  agentConfig cfg;
  cfg.DisabledTasks = {"embed", "outline"};
  cfg.LibraryPaths = {{"Comics", "/srv/comics"}};
  // Saving through the store is seen by the next snapshot, both as disabled_tasks and in what
  // providers receive.
  ASSERT_TRUE(store->save(cfg));
  auto doc = parsed(st);
  EXPECT_EQ(doc["disabled_tasks"], corvel::json::Value::parse(R"(["embed","outline"])"));
  EXPECT_EQ(seenPaths, cfg.LibraryPaths);

  // What happens to the file behind the owner's back is not read.
  writeAll(path, "{not json");
  EXPECT_EQ(parsed(st)["disabled_tasks"], corvel::json::Value::parse(R"(["embed","outline"])"));
  EXPECT_EQ(seenPaths, cfg.LibraryPaths);
}

// reqStart/reqDone and workStart/workDone are counted apart: a refused request counts as served
// and sets last_error but files nothing in recent.
TEST(NodeStateWork, RefusedUnitCountsButIsNotListed) {
  nodeState st;
  st.reqStart();
  EXPECT_EQ(parsed(st)["stats"]["in_flight"], 1);
  st.reqDone(corvel::Error("task not allowed on this node by its owner"));
  auto doc = parsed(st);
  EXPECT_EQ(doc["stats"]["served"], 1);
  EXPECT_EQ(doc["stats"]["in_flight"], 0);
  EXPECT_EQ(doc["stats"]["last_error"], "task not allowed on this node by its owner");
  EXPECT_FALSE(doc["work"].contains("recent"));

  st.reqStart();
  auto t = st.workStart("n1", "ocr", "p");
  st.reqDone();
  st.workDone(t);
  doc = parsed(st);
  // A later success keeps the earlier last_error, and its unit is filed without an error.
  EXPECT_EQ(doc["stats"]["served"], 2);
  EXPECT_EQ(doc["stats"]["last_error"], "task not allowed on this node by its owner");
  ASSERT_EQ(doc["work"]["recent"].size(), 1u);
  EXPECT_FALSE(doc["work"]["recent"][0].contains("error"));
}

TEST(NodeStateWork, RecentKeepsTheSixNewestFirst) {
  fakeClock clk;
  nodeState st(clk.fn());
  // Unit i takes 0.25 * i s; seven units exceed the six kept, so unit 1 drops out, recent runs
  // newest first from unit 7, and the failed unit 3 sits at index 4 with its error.
  for (int i = 1; i <= 7; ++i) {
    auto t = st.workStart("n1", "ocr", "unit " + std::to_string(i));
    clk.advance(std::chrono::milliseconds(250 * i));
    if (i == 3) {
      st.workDone(t, corvel::Error("ocr: decode page: bad"));
    } else {
      st.workDone(t);
    }
  }
  auto recent = parsed(st)["work"]["recent"];
  ASSERT_EQ(recent.size(), 6u);
  for (int k = 0; k < 6; ++k) {
    int unit = 7 - k;
    EXPECT_EQ(recent[k]["label"], "unit " + std::to_string(unit));
    EXPECT_DOUBLE_EQ(recent[k]["seconds"].get<double>(), 0.25 * unit);
    EXPECT_EQ(recent[k].contains("error"), unit == 3);
  }
  EXPECT_EQ(recent[4]["error"], "ocr: decode page: bad");
  // With every unit done there is no current task and seconds reads 0.
  auto work = parsed(st)["work"];
  EXPECT_FALSE(work.contains("task"));
  EXPECT_EQ(work["seconds"], 0);
}

TEST(NodeStateWork, FinishWithoutAUnitFilesNothing) {
  nodeState st;
  // An empty ticket and an unknown one are ignored, with or without an error.
  st.workDone(workTicket{});
  st.workDone(workTicket{42}, corvel::Error("x"));
  EXPECT_FALSE(parsed(st)["work"].contains("recent"));

  auto t = st.workStart("n1", "ocr", "");
  st.workDone(t);
  // The second finish finds the unit already filed and adds nothing.
  st.workDone(t);  // a second finish of the same unit
  EXPECT_EQ(parsed(st)["work"]["recent"].size(), 1u);

  // A unit without a task shows as current but is not filed.
  auto blank = st.workStart("n2", "", "lbl");
  auto work = parsed(st)["work"];
  EXPECT_EQ(work["node_id"], "n2");
  EXPECT_FALSE(work.contains("task"));
  EXPECT_EQ(work["seconds"], 0);
  st.workDone(blank);
  work = parsed(st)["work"];
  EXPECT_EQ(work["recent"].size(), 1u);
  EXPECT_FALSE(work.contains("node_id"));
}

TEST(NodeStateWork, OverlappingUnitsAreFiledAsThemselves) {
  fakeClock clk;
  nodeState st(clk.fn());
  // A starts at 0 s and B at 1 s; at 3 s B is the newest running unit and has run 2 s.
  auto a = st.workStart("n1", "ocr", "A");
  clk.advance(1s);
  auto b = st.workStart("n2", "outline", "B");
  clk.advance(2s);

  auto work = parsed(st)["work"];
  EXPECT_EQ(work["node_id"], "n2") << "the newest running unit is current";
  EXPECT_EQ(work["seconds"], 2);

  // A finishes after 3 s with an error and is filed with it; B stays current.
  st.workDone(a, corvel::Error("failed A"));
  work = parsed(st)["work"];
  EXPECT_EQ(work["node_id"], "n2");
  EXPECT_EQ(work["task"], "outline");
  EXPECT_EQ(work["recent"][0],
            corvel::json::Value::parse(R"({"node_id":"n1","task":"ocr","label":"A","seconds":3,"error":"failed A"})"));

  // C runs 0.5 s from 3 s and is current while it runs; once it is done B returns with 3.5 - 1 =
  // 2.5 s.
  auto c = st.workStart("n3", "embed", "C");
  clk.advance(500ms);
  st.workDone(c);
  work = parsed(st)["work"];
  EXPECT_EQ(work["node_id"], "n2") << "B is current again once C is done";
  EXPECT_EQ(work["seconds"], 2.5);

  // With B done nothing is running; recent lists B, C, A by finish time, newest first.
  st.workDone(b);
  work = parsed(st)["work"];
  EXPECT_FALSE(work.contains("node_id"));
  EXPECT_EQ(work["seconds"], 0);
  ASSERT_EQ(work["recent"].size(), 3u);
  EXPECT_EQ(work["recent"][0],
            corvel::json::Value::parse(R"({"node_id":"n2","task":"outline","label":"B","seconds":2.5})"));
  EXPECT_EQ(work["recent"][1]["label"], "C");
  EXPECT_EQ(work["recent"][1]["seconds"], 0.5);
  EXPECT_EQ(work["recent"][2]["label"], "A");
}

TEST(NodeStateDownload, StepAndByteReportsWithRateAndRemainingTime) {
  fakeClock clk;
  nodeState st(clk.fn());
  st.setFileTask([](const std::string& f) { return f == "a.onnx" ? "ocr" : ""; });
  // Reads the model_download section of a fresh snapshot.
  auto dl = [&] { return parsed(st)["model_download"]; };

  // A step report alone shows zero bytes, rate and eta, with the task looked up from the file
  // name.
  st.setModelDL(0, 3, "a.onnx");
  EXPECT_EQ(dl(),
            corvel::json::Value::parse(R"({"done":0,"total":3,"name":"a.onnx","task":"ocr","bytes":0,"bytes_total":0,)"
                                       R"("rate_bps":0,"eta_seconds":0})"));

  st.setModelDLBytes("a.onnx", 1000, 4000);  // a new file: the rate clock restarts
  EXPECT_EQ(dl()["rate_bps"], 0) << "nothing measured yet";
  // Rate is bytes over the time since the file's first byte report: 1000 / 3 = 333.3, cut to 333.
  clk.advance(3s);
  auto d = dl();
  EXPECT_EQ(d["done"], 0);
  EXPECT_EQ(d["total"], 3);
  EXPECT_EQ(d["bytes"], 1000);
  EXPECT_EQ(d["rate_bps"], 333) << "cut toward zero";
  EXPECT_EQ(d["eta_seconds"], 9) << "3000 / 333, cut toward zero";

  clk.advance(1s);
  // Same file, so the clock keeps its start: 3000 / 4 = 750 bytes per second, and (4000 - 3000) /
  // 750 = 1.33 cut to 1 s.
  st.setModelDLBytes("a.onnx", 3000, 4000);  // same file: the clock runs on
  d = dl();
  EXPECT_EQ(d["rate_bps"], 750);
  EXPECT_EQ(d["eta_seconds"], 1);

  // A step report for another file resets bytes and rate; the file task gives nothing for b.onnx,
  // so task is left out.
  st.setModelDL(1, 3, "b.onnx");  // next file: bytes start over
  d = dl();
  EXPECT_EQ(d["done"], 1);
  EXPECT_EQ(d["name"], "b.onnx");
  EXPECT_FALSE(d.contains("task"));
  EXPECT_EQ(d["bytes"], 0);
  EXPECT_EQ(d["rate_bps"], 0);

  // A negative total shows as bytes_total 0 and gives no eta; the rate is still 600 / 2 = 300.
  st.setModelDLBytes("b.onnx", 600, -1);  // no announced size
  clk.advance(2s);
  d = dl();
  EXPECT_EQ(d["bytes_total"], 0);
  EXPECT_EQ(d["rate_bps"], 300);
  EXPECT_EQ(d["eta_seconds"], 0);

  st.setModelDLBytes("", 5, 10);  // an empty name only clears the bytes
  d = dl();
  EXPECT_EQ(d["name"], "b.onnx");
  EXPECT_EQ(d["bytes"], 0);
  EXPECT_EQ(d["rate_bps"], 0);

  // done equal to total ends the download and drops the section.
  st.setModelDL(3, 3, "");
  EXPECT_FALSE(parsed(st).contains("model_download"));

  // After a batch has ended (a failed one is ended with (0, 0, "")), a new
  // try of the same file measures its rate from its own first report.
  clk.advance(10s);
  // The time since the earlier b.onnx report does not count: the rate is 600 / 2 = 300, not 600 /
  // 14 cut to 42.
  st.setModelDLBytes("b.onnx", 600, 1200);
  clk.advance(2s);
  EXPECT_EQ(dl()["rate_bps"], 300);
}

TEST(NodeStateDownload, ActiveRuleOfStepReports) {
  struct stepCase {
    int done, total;
    const char* name;
    bool active;
  };
  // A step report stays active only while done < total, total > 0 and the name is non-empty; any
  // other report ends the download the byte report started.
  const stepCase cases[] = {
      {0, 1, "a", true},  {2, 3, "a", true},  {3, 3, "a", false},
      {4, 3, "a", false}, {0, 0, "a", false}, {0, 3, "", false},
  };
  for (const auto& c : cases) {
    nodeState st;
    st.setModelDLBytes("x", 1, 2);  // active from a byte report
    st.setModelDL(c.done, c.total, c.name);
    EXPECT_EQ(parsed(st).contains("model_download"), c.active) << c.done << "/" << c.total << " " << c.name;
  }

  // A byte report alone shows a download; only a step report ends one.
  nodeState st;
  st.setModelDLBytes("c.onnx", 10, 100);
  auto d = parsed(st)["model_download"];
  EXPECT_EQ(d["name"], "c.onnx");
  EXPECT_EQ(d["total"], 0);
  EXPECT_EQ(d["bytes"], 10);
  // Bytes reaching bytes_total does not end it; only a step report can.
  st.setModelDLBytes("c.onnx", 100, 100);
  EXPECT_TRUE(parsed(st).contains("model_download"));
}

TEST(NodeStateReaders, LiveAndGpuInstall) {
  nodeState st;
  st.setEngine(true, "cpu", "");
  st.setVariant("cuda13");
  // Two starts and one failed finish leave served 1 and in_flight 1.
  st.reqStart();
  st.reqStart();
  st.reqDone(corvel::Error("e"));
  auto live = st.live();
  EXPECT_TRUE(live.engineReady);
  EXPECT_EQ(live.runtime, "cpu");
  EXPECT_EQ(live.engineErr, "");
  EXPECT_EQ(live.variant, "cuda13");
  EXPECT_EQ(live.served, 1);
  EXPECT_EQ(live.inFlight, 1);

  st.setGPUInstall(true, 4, 9, "cudnn");
  auto g = st.gpuInstall();
  EXPECT_TRUE(g.installing);
  EXPECT_EQ(g.step, 4);
  EXPECT_EQ(g.total, 9);
  EXPECT_EQ(g.label, "cudnn");
  // An install that has ended keeps its last step and label in the document.
  st.setGPUInstall(false, 9, 9, "nvjitlink");
  EXPECT_EQ(parsed(st)["gpu"],
            corvel::json::Value::parse(R"({"installing":false,"step":9,"total":9,"label":"nvjitlink"})"));
}

TEST(NodeStateConcurrency, SettersAndReadersTogether) {
  // Two readers snapshot and read in a loop while six writers each run 300 units through every
  // setter; the capabilities provider reads in.libraries, which the writers keep changing.
  auto st = std::make_shared<nodeState>();
  st->setDevices(std::make_shared<const std::vector<models::AIMachineDevice>>(
      std::vector<models::AIMachineDevice>{{0, "CPU", 0, "cpu", "cpu", true, 0}}));
  st->setProvider(statusSection::capabilities, [](const statusInputs& in) {
    return std::optional<std::string>(in.libraries.empty() ? "[]" : R"(["ocr"])");
  });
  constexpr int kWorkers = 6;
  constexpr int kUnits = 300;
  std::atomic<bool> writersDone{false};
  std::atomic<int> snapshots{0};
  std::atomic<int> badDocs{0};
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&] {
        while (!writersDone.load()) {
          auto text = st->snapshot().encode();
          if (!text || !corvel::json::parse(*text)) badDocs++;
          (void)st->live();
          (void)st->gpuInstall();
          (void)st->libraryRows();
          snapshots++;
        }
      });
    }
    {
      // The writers' vector is destroyed at the end of this block, joining them before writersDone
      // lets the readers stop.
      std::vector<std::jthread> writers;
      for (int w = 0; w < kWorkers; ++w) {
        writers.emplace_back([&, w] {
          for (int i = 0; i < kUnits; ++i) {
            st->reqStart();
            auto t = st->workStart("n" + std::to_string(w), "ocr", std::to_string(i));
            st->setModelDL(i % 4, 3, "m" + std::to_string(w));
            st->setModelDLBytes("m" + std::to_string(w), i, 1000);
            st->setConn(i % 2 ? "online" : "pairing", i % 2 ? "" : "ABCDEF", "http://s", "");
            st->setEngine(i % 2 == 0, "cpu", "");
            st->setGPUInstall(i % 3 == 0, i % 9, 9, "step");
            st->setLibraries({"/lib" + std::to_string(i % 3)});
            st->setFoldersOff(i % 5 ? "" : "offline");
            st->setDirectives(std::vector<fakeDirective>{{"n", "x"}}, "m");
            // Every seventh unit fails through both reqDone and workDone; either way each reqStart
            // is paired with one reqDone.
            if (i % 7 == 0) {
              st->reqDone(corvel::Error("unit failed"));
              st->workDone(t, corvel::Error("unit failed"));
            } else {
              st->reqDone();
              st->workDone(t);
            }
          }
        });
      }
    }
    writersDone = true;
  }
  // Every snapshot taken mid-write must encode and parse.
  EXPECT_EQ(badDocs.load(), 0);
  EXPECT_GT(snapshots.load(), 0);
  auto live = st->live();
  // All 6 × 300 = 1800 requests finished with none in flight, and recent is full at kRecentMax
  // with no unit running.
  EXPECT_EQ(live.served, kWorkers * kUnits);
  EXPECT_EQ(live.inFlight, 0);
  auto work = parsed(*st)["work"];
  EXPECT_EQ(work["recent"].size(), nodeState::kRecentMax);
  EXPECT_FALSE(work.contains("task"));
}

}  // namespace
}  // namespace node

/*
 * Tests the node's configuration file and the store that holds it. The tests cover the exact text
 * encodeAgentConfig writes, the file mode and folders saveAgentConfig produces, lenient loading,
 * and how decodeAgentConfig reports a wrongly typed value. configStore keeps a snapshot that
 * mirrors the file; between beginRun and endRun it also keeps a working copy that is reached
 * through cfgLocked and saveLocked while mu() is held. Changes go through update or save, and the
 * snapshot is replaced only after a good write. Opening a store moves a damaged file aside under a
 * name built from a clock, which the tests fix through configStoreSettings.
 */
#include "node/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/files.h"
#include "support/config_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace node {
namespace {

using testsupport::loadAgentConfig;
using testsupport::readAll;
using testsupport::TempDir;
using testsupport::writeAll;

// Sets every field so the encoding and round-trip tests see each key. Map keys are given out of
// order (n2 before n1) so sorting shows, and n0's empty allow list and the false outbox flag check
// that empty and false values survive.
agentConfig fullConfig() {
  agentConfig c;
  c.ServerURL = "https://lumora.example";
  c.Token = "tok";
  c.PreferredVariant = "cuda12";
  c.Schedules = {{"n2", "mon 09:00-17:00"}, {"n1", "always"}};
  c.DisabledTasks = {"embed"};
  c.TaskAllow = {{"n1", {"ocr", "outline"}}, {"n0", {}}};
  c.TaskOwned = {{"n1", true}};
  c.TaskOutbox = {{"n1", "embed", false}};
  c.LibraryPaths = {{"Comics", "/srv/comics"}};
  c.CarryComicVine = true;
  c.ComicVineKey = "abc";
  return c;
}

// Only server_url and token are written when everything else is empty. Even a default config keeps
// both keys, with empty strings, a two-space indent and no trailing newline.
TEST(AgentConfigFile, MinimalFormIsExactlyTwoKeys) {
  agentConfig c;
  c.ServerURL = "http://127.0.0.1:9";
  c.Token = "T";
  EXPECT_EQ(encodeAgentConfig(c), "{\n  \"server_url\": \"http://127.0.0.1:9\",\n  \"token\": \"T\"\n}");
  EXPECT_EQ(encodeAgentConfig(agentConfig{}), "{\n  \"server_url\": \"\",\n  \"token\": \"\"\n}");
}

// Top-level keys follow field order while map keys come out sorted, so n0 precedes n1 and n1
// precedes n2. An empty list inside a map is written as [] rather than dropped.
TEST(AgentConfigFile, FullFormKeepsFieldOrderSortsMapsAndKeepsEmptyListsInMaps) {
  EXPECT_EQ(encodeAgentConfig(fullConfig()),
            "{\n"
            "  \"server_url\": \"https://lumora.example\",\n"
            "  \"token\": \"tok\",\n"
            "  \"preferred_variant\": \"cuda12\",\n"
            "  \"schedules\": {\n"
            "    \"n1\": \"always\",\n"
            "    \"n2\": \"mon 09:00-17:00\"\n"
            "  },\n"
            "  \"disabled_tasks\": [\n"
            "    \"embed\"\n"
            "  ],\n"
            "  \"task_allow\": {\n"
            "    \"n0\": [],\n"
            "    \"n1\": [\n"
            "      \"ocr\",\n"
            "      \"outline\"\n"
            "    ]\n"
            "  },\n"
            "  \"task_owned\": {\n"
            "    \"n1\": true\n"
            "  },\n"
            "  \"task_outbox\": [\n"
            "    {\n"
            "      \"node_id\": \"n1\",\n"
            "      \"task\": \"embed\",\n"
            "      \"on\": false\n"
            "    }\n"
            "  ],\n"
            "  \"library_paths\": {\n"
            "    \"Comics\": \"/srv/comics\"\n"
            "  },\n"
            "  \"carry_comic_vine\": true,\n"
            "  \"comic_vine_key\": \"abc\"\n"
            "}");
}

// The path's sub/dir folders do not exist beforehand, so the save must create them; the loaded
// value must equal what was saved.
TEST(AgentConfigFile, SaveAndLoadRoundTrip) {
  TempDir d;
  std::string path = d.str("sub/dir/node.config");
  ASSERT_TRUE(saveAgentConfig(path, fullConfig()));
  EXPECT_EQ(loadAgentConfig(path), fullConfig());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AgentConfigFile, SaveMakesAnExistingFileOwnerOnly) {
  TempDir d;
  std::string path = d.str("node.config");
  writeAll(path, "{}");
  // The file starts readable by others, so the 0600 check proves the save tightens an existing
  // mode and does not only create new files with it.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(saveAgentConfig(path, fullConfig()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the configuration file is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// An empty path cannot be written and must make the save report failure.
TEST(AgentConfigFile, SaveWithEmptyPathFails) { EXPECT_FALSE(saveAgentConfig("", fullConfig())); }

// Through loadAgentConfig, a missing, empty, unparsable or non-object file gives a default config.
// A wrongly typed key empties only that field, unknown keys are ignored, and key names match
// regardless of case.
TEST(AgentConfigFile, LoadingIsLenient) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    agentConfig want;
  };
  agentConfig paired;
  paired.ServerURL = "http://s";
  paired.Token = "t";
  agentConfig withZeroElem = paired;
  // The key b is kept, but its value becomes an empty string because 5 is not a string.
  withZeroElem.LibraryPaths = {{"a", "/a"}, {"b", ""}};
  agentConfig caseFolded = paired;
  caseFolded.CarryComicVine = true;
  const Case cases[] = {
      {"missing", nullptr, {}},
      {"syntax error", "{\"server_url\": \"http://s\", ", {}},
      {"empty file", "", {}},
      {"not an object", "[1,2]", {}},
      {"wrong type for one key", R"({"server_url":"http://s","token":"t","schedules":["x"]})", paired},
      {"unknown keys ignored", R"({"server_url":"http://s","token":"t","extra":{"a":1}})", paired},
      {"wrong element in a map", R"({"server_url":"http://s","token":"t","library_paths":{"a":"/a","b":5}})",
       withZeroElem},
      {"key case folded", R"({"SERVER_URL":"http://s","token":"t","Carry_Comic_Vine":true})", caseFolded},
      {"null values", R"({"server_url":"http://s","token":"t","schedules":null,"comic_vine_key":null})", paired},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string path = d.str("node.config");
    if (c.content != nullptr) writeAll(path, c.content);
    EXPECT_EQ(loadAgentConfig(path), c.want) << c.name;
  }
  // An empty path behaves like a missing file and leaves the node unpaired.
  EXPECT_FALSE(loadAgentConfig("").paired());
}

// The first value of the wrong type is named as the server's decoder names
// it; the other keys are still read, and null empties a list or a map. Keys
// differing in case only are written in the order the parser keeps them.
TEST(AgentConfigFile, DecodingNamesTheFirstWrongTypeAndReadsTheRest) {
  // The want callback fills a default config with the fields the decoder should still read; error
  // is the exact text expected from the problem out-parameter.
  struct Case {
    const char* name;
    const char* doc;
    const char* error;  // "": none
    std::function<void(agentConfig&)> want;
  };
  const Case cases[] = {
      {"all well", R"({"server_url":"u","token":"t","task_owned":{"n1":true},"carry_comic_vine":false})", "",
       [](agentConfig& c) {
         c.ServerURL = "u";
         c.Token = "t";
         c.TaskOwned = {{"n1", true}};
       }},
      {"not an object", "[1]",
       "json: cannot unmarshal array into Go struct field agentConfig. of type main.agentConfig", [](agentConfig&) {}},
      {"string as number", R"({"token":5,"server_url":"u"})",
       "json: cannot unmarshal number into Go struct field agentConfig.token of type string",
       [](agentConfig& c) { c.ServerURL = "u"; }},
      {"bool as string", R"({"carry_comic_vine":"yes","comic_vine_key":"k"})",
       "json: cannot unmarshal string into Go struct field agentConfig.carry_comic_vine of type bool",
       [](agentConfig& c) { c.ComicVineKey = "k"; }},
      {"list element", R"({"disabled_tasks":["a",1,"c"]})",
       "json: cannot unmarshal number into Go struct field agentConfig.disabled_tasks of type string",
       [](agentConfig& c) {
         // The bad element becomes an empty string at its own index, so later elements keep their
         // positions: ["a",1,"c"] gives a, empty, c.
         c.DisabledTasks = {"a", "", "c"};
       }},
      {"list as object", R"({"disabled_tasks":{}})",
       "json: cannot unmarshal object into Go struct field agentConfig.disabled_tasks of type []string",
       [](agentConfig&) {}},
      {"map of lists", R"({"task_allow":{"n1":"ocr","n2":["ocr"]}})",
       "json: cannot unmarshal string into Go struct field agentConfig.task_allow of type []string",
       [](agentConfig& c) {
         // n1's string value leaves n1 with an empty list, but the key is kept and n2 is still
         // read.
         c.TaskAllow = {{"n1", {}}, {"n2", {"ocr"}}};
       }},
      {"map as list", R"({"task_allow":[]})",
       "json: cannot unmarshal array into Go struct field agentConfig.task_allow of type map[string][]string",
       [](agentConfig&) {}},
      {"map of bools", R"({"task_owned":{"n1":1}})",
       "json: cannot unmarshal number into Go struct field agentConfig.task_owned of type bool",
       [](agentConfig& c) {
         // The number 1 is not a bool, so n1 is kept with false.
         c.TaskOwned = {{"n1", false}};
       }},
      {"map of strings", R"({"schedules":"always"})",
       "json: cannot unmarshal string into Go struct field agentConfig.schedules of type map[string]string",
       [](agentConfig&) {}},
      {"outbox as object", R"({"task_outbox":{}})",
       "json: cannot unmarshal object into Go struct field agentConfig.task_outbox of type []main.taskEvent",
       [](agentConfig&) {}},
      {"outbox element", R"({"task_outbox":[7,null,{"NODE_ID":"n1","task":"ocr","on":true,"x":1}]})",
       "json: cannot unmarshal number into Go struct field agentConfig.task_outbox of type main.taskEvent",
       [](agentConfig& c) {
         // The 7 and the null each leave a default event at their index. In the third element,
         // upper-case NODE_ID matches node_id and the unknown x is ignored.
         c.TaskOutbox = {{}, {}, {"n1", "ocr", true}};
       }},
      {"outbox field", R"({"task_outbox":[{"node_id":"n1","on":"yes"}]})",
       "json: cannot unmarshal string into Go struct field agentConfig.task_outbox.on of type bool",
       [](agentConfig& c) {
         // node_id was read before the bad on value and is kept; task is absent and stays empty.
         c.TaskOutbox = {{"n1", "", false}};
       }},
      {"only the first is named", R"({"server_url":1,"token":true})",
       "json: cannot unmarshal number into Go struct field agentConfig.server_url of type string", [](agentConfig&) {}},
      {"null empties", R"({"DISABLED_TASKS":["a"],"SCHEDULES":{"n":"x"},"disabled_tasks":null,"schedules":null})", "",
       [](agentConfig&) {}},
      {"a map adds to one read before", R"({"SCHEDULES":{"a":"1"},"schedules":{"b":"2"}})", "",
       [](agentConfig& c) {
         // A second map for the same field adds its keys to those already read, so a and b are
         // both present.
         c.Schedules = {{"a", "1"}, {"b", "2"}};
       }},
      {"a list replaces one read before", R"({"DISABLED_TASKS":["a","b"],"disabled_tasks":["c"]})", "",
       [](agentConfig& c) { c.DisabledTasks = {"c"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every document here is valid JSON, so a parse failure is a broken case rather than a
    // decoding result.
    auto doc = corvel::json::parse(c.doc);
    ASSERT_TRUE(doc) << doc.error().text();
    std::optional<corvel::Error> problem;
    agentConfig got = decodeAgentConfig(*doc, &problem);
    agentConfig want;
    c.want(want);
    EXPECT_EQ(got, want);
    // An absent problem compares as the empty string, which matches the cases that expect no
    // error.
    EXPECT_EQ(problem ? problem->text() : std::string(), c.error);
  }
}

// Outside a run cfgLocked is null and the run number is 0. beginRun copies the snapshot into the
// run's working config and numbers the runs 1, 2 and so on.
TEST(ConfigStoreRun, ARunStartsFromTheSnapshotAndOutsideARunNothingIsLent) {
  TempDir d;
  std::string path = d.str("node.config");
  ASSERT_TRUE(saveAgentConfig(path, fullConfig()));
  configStore store(path);
  {
    std::lock_guard lk(store.mu());
    EXPECT_EQ(store.cfgLocked(), nullptr);
    EXPECT_EQ(store.runLocked(), 0u);
    EXPECT_TRUE(store.saveLocked());  // nothing to save outside a run
  }
  store.beginRun();
  {
    std::lock_guard lk(store.mu());
    ASSERT_NE(store.cfgLocked(), nullptr);
    EXPECT_EQ(*store.cfgLocked(), fullConfig());
    EXPECT_EQ(store.runLocked(), 1u);
  }
  store.endRun();
  store.beginRun();
  std::lock_guard lk(store.mu());
  EXPECT_EQ(store.runLocked(), 2u);  // each run tells itself apart
}

// Eight threads each add 20 distinct library paths through update during one run. All of them must
// reach the file: 1 entry from fullConfig plus 160 gives 161, with other fields untouched and the
// snapshot equal to the file.
TEST(ConfigStoreRun, ConcurrentChangesWhileRunningAllReachTheFile) {
  TempDir d;
  std::string path = d.str("node.config");
  ASSERT_TRUE(saveAgentConfig(path, fullConfig()));
  configStore store(path);
  store.beginRun();
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  {
    // The jthreads join when the vector leaves this block, so every update has finished before the
    // file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto st = store.update(
              [&](agentConfig& c) { c.LibraryPaths["lib-" + std::to_string(t) + "-" + std::to_string(i)] = "/x"; });
          EXPECT_TRUE(st);
        }
      });
    }
  }
  agentConfig onDisk = loadAgentConfig(path);
  EXPECT_EQ(onDisk.LibraryPaths.size(), 1u + kThreads * kEach);
  EXPECT_EQ(onDisk.Token, "tok");
  EXPECT_EQ(*store.snapshot(), onDisk);
  store.endRun();
  EXPECT_FALSE(store.running());
}

TEST(ConfigStoreRun, AChangeThatCannotBeSavedIsKeptOnlyDuringARun) {
  TempDir d;
  std::string path = d.str("node.config");
  ASSERT_TRUE(saveAgentConfig(path, fullConfig()));
  configStore store(path);
  // The folder turns into a file: every save fails from here on.
  std::filesystem::remove_all(d.path());
  writeAll(d.path().string(), "not a folder");

  // Outside a run the change is not kept.
  EXPECT_FALSE(store.update([](agentConfig& c) { c.LibraryPaths["Out"] = "/o"; }));
  EXPECT_EQ(*store.snapshot(), fullConfig());

  // In a run it stays for the next save; the snapshot keeps what the file
  // holds; the run's end drops it.
  store.beginRun();
  EXPECT_FALSE(store.update([](agentConfig& c) { c.LibraryPaths["In"] = "/i"; }));
  {
    std::lock_guard lk(store.mu());
    // Out is absent because the failed update outside the run was dropped, and beginRun copied the
    // unchanged snapshot.
    EXPECT_EQ(store.cfgLocked()->LibraryPaths.count("In"), 1u);
    EXPECT_EQ(store.cfgLocked()->LibraryPaths.count("Out"), 0u);
  }
  EXPECT_EQ(*store.snapshot(), fullConfig());
  store.endRun();
  store.beginRun();
  std::lock_guard lk(store.mu());
  // The new run starts from the snapshot, which still matches the file, so the unsaved In change
  // is gone.
  EXPECT_EQ(*store.cfgLocked(), fullConfig());
}

// No file exists at first. save during a run must also replace the run's working config, otherwise
// the following update would write the old empty pairing back with A.
TEST(ConfigStoreRun, APairingSavedDuringARunIsWhatTheRunSavesNext) {
  TempDir d;
  std::string path = d.str("node.config");
  configStore store(path);
  store.beginRun();
  agentConfig paired;
  paired.ServerURL = "https://new";
  paired.Token = "t2";
  ASSERT_TRUE(store.save(paired));
  ASSERT_TRUE(store.update([](agentConfig& c) { c.LibraryPaths["A"] = "/a"; }));
  agentConfig want = paired;
  want.LibraryPaths["A"] = "/a";
  EXPECT_EQ(loadAgentConfig(path), want);
}

// Outside a run, update reads the file, applies the change, writes it and then refreshes the
// snapshot.
TEST(ConfigStoreUpdate, OutsideARunLoadsChangesAndSaves) {
  TempDir d;
  std::string path = d.str("node.config");
  ASSERT_TRUE(saveAgentConfig(path, fullConfig()));
  configStore store(path);
  ASSERT_TRUE(store.update([](agentConfig& c) { c.LibraryPaths["New"] = "/new"; }));
  EXPECT_EQ(store.snapshot()->LibraryPaths.at("New"), "/new");
  agentConfig want = fullConfig();
  want.LibraryPaths["New"] = "/new";
  EXPECT_EQ(loadAgentConfig(path), want);
}

// With no file, update starts from a default config, so the file holds the two keys that are
// always written plus library_paths and stays unpaired.
TEST(ConfigStoreUpdate, WithAMissingFileWritesOnlyTheChange) {
  TempDir d;
  std::string path = d.str("node.config");
  configStore store(path);
  ASSERT_TRUE(store.update([](agentConfig& c) { c.LibraryPaths["Comics"] = "/c"; }));
  EXPECT_EQ(readAll(path),
            "{\n  \"server_url\": \"\",\n  \"token\": \"\",\n  \"library_paths\": {\n    \"Comics\": \"/c\"\n  }\n}");
  EXPECT_FALSE(loadAgentConfig(path).paired());
}

TEST(ConfigStoreUpdate, ARunThatBeginsMeanwhileNeverLosesTheChange) {
  // A change and a run that begins at the same moment: the change ends up in
  // the run's configuration or in the snapshot the run starts from, never
  // lost.
  for (int round = 0; round < 50; ++round) {
    TempDir d;
    // A fresh folder and store each round, so every round races from the same start; fifty rounds
    // give different interleavings a chance.
    configStore store(d.str("node.config"));
    std::jthread change([&] { ASSERT_TRUE(store.update([](agentConfig& c) { c.LibraryPaths["A"] = "/a"; })); });
    std::jthread begin([&] { store.beginRun(); });
    change.join();
    begin.join();
    std::lock_guard lk(store.mu());
    // Either order must leave A in the run: if update wins, beginRun copies a snapshot that
    // already holds A; if beginRun wins, update changes the run's config.
    EXPECT_EQ(store.cfgLocked()->LibraryPaths.count("A"), 1u) << "round " << round;
  }
}

// "20261213T014205Z"
std::chrono::system_clock::time_point fixedTime() {
  // Returns a fixed instant so the stamp in a damaged file's new name is known in advance and
  // equals the suffix in aside.
  return std::chrono::sys_days{std::chrono::December / 13 / 2026} + std::chrono::hours(1) + std::chrono::minutes(42) +
         std::chrono::seconds(5);
}

// Each instance owns a temp folder. aside is the name a damaged file gets under fixedTime, and
// open builds a store with a chosen byte limit and the fixed clock.
struct StoreDir {
  TempDir d;
  std::string path = d.str("node.config");
  std::string aside = path + ".damaged-20261213T014205Z";
  std::unique_ptr<configStore> open(std::size_t maxBytes = kMaxConfigBytes) {
    return std::make_unique<configStore>(path, configStoreSettings{.maxBytes = maxBytes, .now = fixedTime});
  }
};

TEST(ConfigStore, ADamagedFileIsLoggedSetAsideAndNeverWrittenOver) {
  struct Case {
    std::string name, content, reason;
  };
  const std::string good = R"({"server_url":"http://s","token":"t","library_paths":{"A":"/a"}})";
  const Case cases[] = {
      {"truncated", good.substr(0, 30), "unexpected end of JSON input"},
      {"empty", "", "unexpected end of JSON input"},
      {"NUL bytes after the object", good + std::string(64, '\0'), "it holds NUL bytes"},
      {"only NUL bytes", std::string(512, '\0'), "it holds NUL bytes"},
      {"not an object", "[1,2]", "it holds a JSON array, not an object"},
      {"too large", good + std::string(2048, ' '), "file is larger than 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    StoreDir sd;
    writeAll(sd.path, c.content);
    // A 1024-byte limit lets the too-large case trip with a small file: the good object plus 2048
    // spaces is well past it.
    auto store = sd.open(1024);
    EXPECT_FALSE(store->snapshot()->paired());
    EXPECT_EQ(log.countStarting("configuration file " + sd.path + " is damaged: "), 1) << log.text();
    EXPECT_EQ(log.countContaining(c.reason), 1) << log.text();
    EXPECT_TRUE(log.has("config: the damaged file is kept as " + sd.aside + "; the node starts unpaired"));
    EXPECT_EQ(readAll(sd.aside), c.content);
    // The damaged file was moved, not copied, so the original path is free for the next save.
    EXPECT_FALSE(std::filesystem::exists(sd.path));

    // The next pairing writes a new file; the damaged one stays as it was.
    agentConfig fresh;
    fresh.ServerURL = "http://new";
    fresh.Token = "n";
    ASSERT_TRUE(store->save(fresh));
    EXPECT_EQ(loadAgentConfig(sd.path), fresh);
    EXPECT_EQ(*store->snapshot(), fresh);
    EXPECT_EQ(readAll(sd.aside), c.content);
  }
}

// A folder at the file's path is moved aside whole, with its contents, and a later save writes a
// real file at the freed path.
TEST(ConfigStore, AFolderInPlaceOfTheFileIsSetAsideToo) {
  testsupport::LogCapture log;
  StoreDir sd;
  std::filesystem::create_directory(sd.path);
  writeAll(sd.path + "/inside", "x");
  auto store = sd.open();
  EXPECT_TRUE(log.has("configuration file " + sd.path + " is damaged: it is a folder, not a file"));
  EXPECT_EQ(readAll(sd.aside + "/inside"), "x");
  ASSERT_TRUE(store->save(fullConfig()));
  EXPECT_EQ(loadAgentConfig(sd.path), fullConfig());
}

// The aside name is already taken, so the damaged file gets a -2 suffix and the earlier file keeps
// its content. Only constructing the store is needed to trigger this.
TEST(ConfigStore, ASecondDamagedFileInTheSameSecondGetsItsOwnName) {
  StoreDir sd;
  writeAll(sd.aside, "first");
  writeAll(sd.path, "{");
  sd.open();
  EXPECT_EQ(readAll(sd.aside), "first");
  EXPECT_EQ(readAll(sd.aside + "-2"), "{");
}

// A missing file gives a default config without any log line. A leading UTF-8 byte order mark is
// skipped before parsing, and no aside file is created, so the folder holds one entry.
TEST(ConfigStore, AByteOrderMarkIsAcceptedAndAMissingFileIsSilent) {
  testsupport::LogCapture log;
  StoreDir sd;
  EXPECT_EQ(*sd.open()->snapshot(), agentConfig{});
  writeAll(sd.path, "\xEF\xBB\xBF" + encodeAgentConfig(fullConfig()));
  EXPECT_EQ(*sd.open()->snapshot(), fullConfig());
  EXPECT_EQ(log.countContaining("damaged"), 0) << log.text();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sd.d.path()), std::filesystem::directory_iterator()), 1);
}

// snapshot hands out a pointer to a value that is never changed; a successful update installs a
// new one instead.
TEST(ConfigStore, SnapshotsAreImmutableAndReplacedOnlyAfterAGoodWrite) {
  StoreDir sd;
  auto store = sd.open();
  ASSERT_TRUE(store->save(fullConfig()));
  auto before = store->snapshot();
  ASSERT_TRUE(store->update([](agentConfig& c) { c.LibraryPaths["B"] = "/b"; }));
  EXPECT_EQ(before->LibraryPaths.count("B"), 0u) << "a reader's snapshot never changes under it";
  EXPECT_EQ(store->snapshot()->LibraryPaths.at("B"), "/b");
  EXPECT_EQ(loadAgentConfig(sd.path), *store->snapshot());

  // A write that fails leaves the snapshot as the file is.
  TempDir d;
  writeAll(d.str("file"), "");
  // The parent of this path is a regular file, so the write fails and the snapshot stays default.
  configStore blocked(d.str("file") + "/node.config");
  EXPECT_FALSE(blocked.update([](agentConfig& c) { c.Token = "x"; }));
  EXPECT_EQ(*blocked.snapshot(), agentConfig{});

  // Removal forgets the pairing in memory as well.
  EXPECT_FALSE(store->remove());
  EXPECT_FALSE(std::filesystem::exists(sd.path));
  EXPECT_EQ(*store->snapshot(), agentConfig{});
}

// A change whose file would pass what the node reads back is refused on
// every road (outside a run, in a run, a guard's change made in place): the file stays byte for byte, the change is not
// kept in memory, and a later small change still saves.
TEST(ConfigStore, AChangePastTheReadLimitIsRefusedBeforeAnythingIsWritten) {
  // A 400-character value guarantees the encoded file is over the 300-byte limit, while the small
  // change stays far below it.
  const std::size_t limit = 300;
  const std::string big(400, 'x');
  auto grow = [&](agentConfig& c) { c.LibraryPaths["L"] = big; };
  auto small = [](agentConfig& c) { c.LibraryPaths["S"] = "/s"; };
  struct Case {
    std::string name;
    bool inRun;
    std::function<corvel::Status(configStore&)> change;
  };
  const Case cases[] = {
      {"outside a run", false, [&](configStore& st) { return st.update(grow); }},
      {"in a run", true, [&](configStore& st) { return st.update(grow); }},
      {"guard's change in place", true,
       [&](configStore& st) {
         std::lock_guard lk(st.mu());
         grow(*st.cfgLocked());
         return st.saveLocked();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir sd;
    auto store = std::shared_ptr<configStore>(sd.open(limit));
    agentConfig start;
    start.ServerURL = "http://s";
    start.Token = "t";
    ASSERT_TRUE(store->save(start));
    const std::string before = testsupport::readAll(sd.path);
    // The run begins after start was saved, so its working copy equals start.
    if (c.inRun) store->beginRun();

    corvel::Status refused = c.change(*store);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(errConfigTooLarge)) << refused.error().text();
    EXPECT_NE(refused.error().text().find("over the 300 bytes the node reads back"), std::string::npos)
        << refused.error().text();
    // The refused change must not have touched the file at all.
    EXPECT_EQ(testsupport::readAll(sd.path), before);
    EXPECT_EQ(*store->snapshot(), start);
    if (c.inRun) {
      std::lock_guard lk(store->mu());
      EXPECT_EQ(*store->cfgLocked(), start);
    }

    // After a refusal the store still saves. The snapshot holds only S, which shows the oversized
    // L was not kept anywhere.
    ASSERT_TRUE(store->update(small));
    EXPECT_EQ(store->snapshot()->LibraryPaths, (std::map<std::string, std::string>{{"S", "/s"}}));
    // Reading back with the same limit must succeed and match the snapshot, so the small change
    // fits.
    EXPECT_EQ(readAgentConfig(sd.path, limit)->LibraryPaths, store->snapshot()->LibraryPaths);
  }
}

// The start-up clean-up of both files the node saves: each file's own
// leftovers go (logged with its component word); the file itself and the
// other file's leftovers stay.
TEST(InterruptedSaves, EachFilesLeftoversAreRemovedAndLogged) {
  // file is the target name, who is the word logged for it, and other is a leftover belonging to
  // the other file, which must survive.
  struct row {
    std::string file, who, other;
  };
  for (const row& r : {row{"node.config", "config", ".theme.json.tmp-Zz9Yy8"},
                       row{"theme.json", "theme", ".node.config.tmp-Zz9Yy8"}}) {
    SCOPED_TRACE(r.file);
    testsupport::LogCapture log;
    testsupport::TempDir d;
    const std::string target = d.str(r.file);
    // A leftover is named with a dot, the target's name, .tmp- and a suffix; only names built from
    // the given target are removed.
    const std::string stale = d.str("." + r.file + ".tmp-Ab12Cd");
    const std::string other = d.str(r.other);
    writeAll(stale, R"({"token":"secret"})");
    writeAll(other, "{}");
    writeAll(target, "{}");
    // Runs on a folder holding the target, its own leftover and the other file's leftover, so the
    // test shows what is kept as well as what goes.
    corvel::removeInterruptedSaves(target, r.who);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(log.has(r.who + ": removed " + stale + ", left by an interrupted save"));
  }
}

}  // namespace
}  // namespace node

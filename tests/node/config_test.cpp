#include "node/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/temp_dir.h"

namespace node {
namespace {

using testsupport::readAll;
using testsupport::TempDir;
using testsupport::writeAll;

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

TEST(AgentConfigFile, MinimalFormIsExactlyTwoKeys) {
  agentConfig c;
  c.ServerURL = "http://127.0.0.1:9";
  c.Token = "T";
  EXPECT_EQ(encodeAgentConfig(c), "{\n  \"server_url\": \"http://127.0.0.1:9\",\n  \"token\": \"T\"\n}");
  EXPECT_EQ(encodeAgentConfig(agentConfig{}), "{\n  \"server_url\": \"\",\n  \"token\": \"\"\n}");
}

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

TEST(AgentConfigFile, SaveAndLoadRoundTrip) {
  TempDir d;
  std::string path = d.str("sub/dir/node.config");
  ASSERT_TRUE(saveAgentConfig(path, fullConfig()));
  EXPECT_EQ(loadAgentConfig(path), fullConfig());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AgentConfigFile, SaveMakesAnExistingFileOwnerOnly) {
  TempDir d;
  std::string path = d.str("node.config");
  writeAll(path, "{}");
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

TEST(AgentConfigFile, SaveWithEmptyPathFails) { EXPECT_FALSE(saveAgentConfig("", fullConfig())); }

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
      {"wrong element in a map", R"({"server_url":"http://s","token":"t","library_paths":{"a":"/a","b":5}})", withZeroElem},
      {"key case folded", R"({"SERVER_URL":"http://s","token":"t","Carry_Comic_Vine":true})", caseFolded},
      {"null values", R"({"server_url":"http://s","token":"t","schedules":null,"comic_vine_key":null})", paired},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string path = d.str("node.config");
    if (c.content != nullptr) writeAll(path, c.content);
    EXPECT_EQ(loadAgentConfig(path), c.want) << c.name;
  }
  EXPECT_FALSE(loadAgentConfig("").paired());
}

TEST(LiveConfig, UnboundPersistChangesNothing) {
  liveConfig live;
  bool called = false;
  EXPECT_TRUE(live.persistCfg([&](agentConfig&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(live.bound());
}

TEST(LiveConfig, ConcurrentChangesWhileBoundAllReachTheFile) {
  TempDir d;
  std::string path = d.str("node.config");
  auto cfg = std::make_shared<agentConfig>(fullConfig());
  liveConfig live;
  live.bind(cfg, path);
  localControl lc;
  lc.cfgPath = path;
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto st = updateAgentConfig(live, lc, [&](agentConfig& c) {
            c.LibraryPaths["lib-" + std::to_string(t) + "-" + std::to_string(i)] = "/x";
          });
          EXPECT_TRUE(st);
        }
      });
    }
  }
  agentConfig onDisk = loadAgentConfig(path);
  EXPECT_EQ(onDisk.LibraryPaths.size(), 1u + kThreads * kEach);
  EXPECT_EQ(onDisk.Token, "tok");
  live.release();
  EXPECT_FALSE(live.bound());
}

TEST(UpdateAgentConfig, UnboundLoadsChangesAndSaves) {
  TempDir d;
  std::string path = d.str("node.config");
  ASSERT_TRUE(saveAgentConfig(path, fullConfig()));
  liveConfig live;
  localControl lc;
  lc.cfgPath = path;
  ASSERT_TRUE(updateAgentConfig(live, lc, [](agentConfig& c) { c.LibraryPaths["New"] = "/new"; }));
  agentConfig want = fullConfig();
  want.LibraryPaths["New"] = "/new";
  EXPECT_EQ(loadAgentConfig(path), want);
}

TEST(UpdateAgentConfig, UnboundWithMissingFileWritesOnlyTheChange) {
  TempDir d;
  liveConfig live;
  localControl lc;
  lc.cfgPath = d.str("node.config");
  ASSERT_TRUE(updateAgentConfig(live, lc, [](agentConfig& c) { c.LibraryPaths["Comics"] = "/c"; }));
  EXPECT_EQ(readAll(lc.cfgPath), "{\n  \"server_url\": \"\",\n  \"token\": \"\",\n  \"library_paths\": {\n    \"Comics\": \"/c\"\n  }\n}");
  EXPECT_FALSE(loadAgentConfig(lc.cfgPath).paired());
}

TEST(UpdateAgentConfig, UnboundRefusesToOverwriteADamagedFile) {
  TempDir d;
  liveConfig live;
  localControl lc;
  lc.cfgPath = d.str("node.config");
  const std::string damaged = "{\"server_url\": \"http://s\", \"token\": \"t\"";  // cut short
  writeAll(lc.cfgPath, damaged);
  auto st = updateAgentConfig(live, lc, [](agentConfig& c) { c.LibraryPaths["Comics"] = "/c"; });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("not changing it"), std::string::npos) << st.error().text();
  EXPECT_EQ(readAll(lc.cfgPath), damaged);
}

}  // namespace
}  // namespace node

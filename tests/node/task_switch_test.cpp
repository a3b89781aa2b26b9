/*
 * Tests the removal of a task's model files and the local route that switches a task off or on.
 * removeTaskModels runs through a fixture that looks up file lists in a small table and collects
 * each log line. Its cases cover files another task also names, missing files, links and paths
 * that lead out of the models folder, a folder standing where a file should be, and a file that
 * cannot be deleted. TaskDisableTest builds a config store and a prefetch whose disabled list is
 * read live from that store. It posts bodies through the local route table and checks the answer,
 * the saved and in-memory lists, the log and the files that remain.
 */
#include "node/task_switch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/http_request.h"
#include "support/local_table.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace node {
namespace {

namespace fs = std::filesystem;
using testsupport::request;
using Files = std::vector<std::string>;

// Parent folders are created first so nested names such as deep/er/w.bin can be written. The file
// holds n bytes, so its size is exactly the number the removal totals below expect.
void writeBytes(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  // The unnamed stream is closed at the end of this statement, so the bytes are on disk before any
  // size is read.
  std::ofstream(p, std::ios::binary) << std::string(n, 'm');
}

// The catalog's file lists, as a small table: "embed" and "embed_text" share
// one file name.
taskFilesFn filesTable(std::map<std::string, Files> table) {
  // The table is moved into the lambda so it outlives this call. A task missing from the table
  // gets an empty list, and an empty list frees nothing.
  return [table = std::move(table)](std::string_view task) {
    auto it = table.find(std::string(task));
    return it == table.end() ? Files{} : it->second;
  };
}

// vit.onnx.data is listed under embed but some tests never write it. The ocr and outline files
// serve as files that must survive a removal for another task.
const std::map<std::string, Files> kTable = {
    {"embed", {"vit.onnx", "vit.onnx.data", "shared/tokenizer.json", "deep/er/w.bin"}},
    {"embed_text", {"qwen/model.onnx", "shared/tokenizer.json"}},
    {"outline", {"enc.onnx", "dec.onnx"}},
    {"ocr", {"det.onnx"}},
};

class RemoveTaskModelsTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  fs::path models_ = dir_.path() / "models";
  std::vector<std::string> logged_;
  // Defaults to the kTable lookup and appends every log line to logged_, so tests can compare
  // exact messages. The return value is the total bytes freed.
  std::int64_t remove(std::string_view task, const taskFilesFn& files = filesTable(kTable)) {
    return removeTaskModels(models_, task, files, [this](std::string_view l) { logged_.emplace_back(l); });
  }
};

TEST_F(RemoveTaskModelsTest, KeepsFilesAnotherTaskNamesAndCountsWhatWentAway) {
  writeBytes(models_ / "vit.onnx", 1000);
  writeBytes(models_ / "vit.onnx.sha256", 7);
  writeBytes(models_ / "shared/tokenizer.json", 300);
  writeBytes(models_ / "deep/er/w.bin", 24);
  writeBytes(models_ / "enc.onnx", 50);
  // vit.onnx.data is absent: skipped without a word.
  EXPECT_EQ(remove("embed"), 1024);
  EXPECT_FALSE(fs::exists(models_ / "vit.onnx"));
  EXPECT_FALSE(fs::exists(models_ / "deep/er/w.bin"));
  EXPECT_TRUE(fs::exists(models_ / "shared/tokenizer.json"));
  EXPECT_TRUE(fs::exists(models_ / "vit.onnx.sha256"));
  // Emptying a folder does not remove the folder itself.
  EXPECT_TRUE(fs::is_directory(models_ / "deep/er"));
  EXPECT_TRUE(fs::exists(models_ / "enc.onnx"));
  EXPECT_TRUE(logged_.empty());
  // Nothing left: a second request frees nothing.
  EXPECT_EQ(remove("embed"), 0);
}

TEST_F(RemoveTaskModelsTest, NamesOfNoTaskOrAnotherCaseHaveNoFiles) {
  writeBytes(models_ / "det.onnx", 10);
  // The lookup is exact and case-sensitive, so "OCR" frees nothing and only "ocr" frees det.onnx's
  // 10 bytes.
  EXPECT_EQ(remove("OCR"), 0);
  EXPECT_EQ(remove("translate"), 0);
  EXPECT_TRUE(fs::exists(models_ / "det.onnx"));
  EXPECT_EQ(remove("ocr"), 10);
}

TEST_F(RemoveTaskModelsTest, NeverDeletesOutsideTheModelsFolder) {
  const fs::path outside = dir_.path() / "elsewhere";
  writeBytes(outside / "model.onnx", 40);
  writeBytes(outside / "target.onnx", 60);
  writeBytes(dir_.path() / "escape.onnx", 5);
  fs::create_directories(models_);
  // A folder of the models folder that leads out of it, and a file that is a
  // link to a file outside.
  fs::create_directory_symlink(outside, models_ / "qwen");
  fs::create_symlink(outside / "target.onnx", models_ / "enc.onnx");
  writeBytes(models_ / "dec.onnx", 8);
  const auto files = filesTable(
      {{"embed_text", {"qwen/model.onnx", "../escape.onnx", "/etc/hostname"}}, {"outline", {"enc.onnx", "dec.onnx"}}});

  // All three embed_text paths are refused and nothing is freed. Only the first reason is pinned;
  // for the relative escape and the absolute path, only the prefix is checked.
  EXPECT_EQ(remove("embed_text", files), 0);
  EXPECT_TRUE(fs::exists(outside / "model.onnx"));
  EXPECT_TRUE(fs::exists(dir_.path() / "escape.onnx"));
  ASSERT_EQ(logged_.size(), 3u);
  EXPECT_EQ(logged_[0], "local: could not remove qwen/model.onnx: outside the models folder");
  EXPECT_TRUE(logged_[1].starts_with("local: could not remove ../escape.onnx: ")) << logged_[1];
  EXPECT_TRUE(logged_[2].starts_with("local: could not remove /etc/hostname: ")) << logged_[2];

  // The link goes, what it points to stays and is not counted.
  EXPECT_EQ(remove("outline", files), 8);
  // symlink_status looks at the link itself. exists() on the path would follow the link and still
  // find the surviving target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(models_ / "enc.onnx")));
  EXPECT_TRUE(fs::exists(outside / "target.onnx"));
}

TEST_F(RemoveTaskModelsTest, AFolderInAFilesPlaceStays) {
  writeBytes(models_ / "enc.onnx/inner", 70);
  writeBytes(models_ / "dec.onnx", 30);
  // enc.onnx is a folder here, so it is left in place and logged. Only dec.onnx's 30 bytes are
  // counted.
  EXPECT_EQ(remove("outline"), 30);
  EXPECT_TRUE(fs::exists(models_ / "enc.onnx/inner"));
  EXPECT_EQ(logged_, (std::vector<std::string>{"local: could not remove enc.onnx: not a file"}));
}

TEST_F(RemoveTaskModelsTest, AFileThatCannotBeDeletedIsLoggedAndNotCounted) {
  // A read-only folder does not stop root from deleting, so under root this test would not fail as
  // intended.
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes from a read-only folder";
  writeBytes(models_ / "enc.onnx", 70);
  writeBytes(models_ / "ro/dec.onnx", 30);
  const auto files = filesTable({{"outline", {"enc.onnx", "ro/dec.onnx"}}});
  // With only read and execute for the owner, entries in ro can be listed but not unlinked.
  fs::permissions(models_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(remove("outline", files), 70);
  // Permissions are restored before the checks so the temporary folder can be cleaned up
  // afterwards.
  fs::permissions(models_ / "ro", fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(models_ / "ro/dec.onnx"));
  ASSERT_EQ(logged_.size(), 1u);
  // The logged reason carries the underlying error text, including the full path.
  EXPECT_EQ(logged_[0], "local: could not remove ro/dec.onnx: remove " + (models_ / "ro/dec.onnx").string() +
                            ": permission denied");
}

// ---- The route ----

class TaskDisableTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  fs::path models_ = dir_.path() / "models";
  std::string cfgPath_;
  std::shared_ptr<configStore> config_;
  std::shared_ptr<hosting::modelPrefetch> prefetch_;
  testsupport::LogCapture log_;

  // With no path given, a config holding the given disabled list is saved to node.config. With a
  // path given, nothing is saved, so the store starts from what is, or is not, on disk. The
  // prefetch treats every task as present and reads the disabled list from the store's current
  // snapshot.
  void start(const std::vector<std::string>& disabled, const std::string& cfgPath = "") {
    cfgPath_ = cfgPath.empty() ? dir_.str("node.config") : cfgPath;
    config_ = std::make_shared<configStore>(cfgPath_);
    agentConfig c;
    c.ServerURL = "http://lumora.test";
    c.Token = "t";
    c.DisabledTasks = disabled;
    if (cfgPath.empty()) {
      ASSERT_TRUE(config_->save(c));
    }
    hosting::prefetchDeps d;
    d.present = [](const fs::path&, const std::string&) { return true; };
    // The store is captured by shared pointer, so the prefetch keeps it alive and sees each change
    // the route makes.
    d.disabledTasks = [config = config_] { return config->snapshot()->DisabledTasks; };
    prefetch_ = std::make_shared<hosting::modelPrefetch>(std::move(d));
  }
  // Builds a handler set with only taskDisable, wired to the fixture's config, models folder,
  // prefetch and kTable, and serves one request on /task/disable. The remote address defaults to
  // loopback because other addresses are refused.
  corvel::http::ServerResponse post(const std::string& body, const std::string& remote = "127.0.0.1",
                                    const std::string& method = "POST") {
    local::routeHandlers h;
    h.taskDisable = taskDisableHandler({config_, models_.string(), prefetch_, filesTable(kTable)});
    return testsupport::serveOn(testsupport::localTable(h), "/task/disable", request(method, body, remote));
  }
  // Reads the saved file back, separately from the store's memory.
  std::vector<std::string> disabledOnDisk() { return readAgentConfig(cfgPath_)->DisabledTasks; }
};

TEST_F(TaskDisableTest, ChangesTheListAndAnswers) {
  struct Case {
    const char* what;
    std::vector<std::string> before;
    std::string body;
    std::vector<std::string> after;
    std::string answer;
    std::string logLine;
  };
  // "off again" moves an existing entry to the end, keeping one copy. "on" drops every copy. A
  // missing "disabled" counts as switching on, and remove_files then deletes nothing. Unknown keys
  // such as "x" are ignored.
  const Case cases[] = {
      // clang-format off
      {"off", {"ocr"}, R"({"task":"embed","disabled":true})", {"ocr", "embed"},
       R"({"disabled":true,"freed_bytes":0,"task":"embed"})", "local: \"embed\" switched OFF on this machine by its owner"},
      {"off again: once, at the end", {"embed", "ocr"}, R"({"task":"embed","disabled":true})", {"ocr", "embed"},
       R"({"disabled":true,"freed_bytes":0,"task":"embed"})", "local: \"embed\" switched OFF on this machine by its owner"},
      {"on", {"embed", "ocr", "embed"}, R"({"task":"embed","disabled":false})", {"ocr"},
       R"({"disabled":false,"freed_bytes":0,"task":"embed"})", "local: \"embed\" switched back ON by its owner"},
      {"on when not off", {"ocr"}, R"({"task":"outline","remove_files":true})", {"ocr"},
       R"({"disabled":false,"freed_bytes":0,"task":"outline"})", "local: \"outline\" switched back ON by its owner"},
      {"other keys are ignored", {"ocr"}, R"({"task":"embed_text","disabled":true,"remove_files":true,"x":1})",
       {"ocr", "embed_text"}, R"({"disabled":true,"freed_bytes":0,"task":"embed_text"})",
       "local: \"embed_text\" switched OFF on this machine by its owner (model files removed)"},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh models folder, assigned before start and post because post reads
    // models_.
    testsupport::TempDir models;
    models_ = models.path();
    writeBytes(models_ / "enc.onnx", 5);
    writeBytes(models_ / "det.onnx", 5);
    start(c.before);
    auto res = post(c.body);
    EXPECT_EQ(res.status, 200);
    // The answer's keys come out in alphabetical order, followed by a newline.
    EXPECT_EQ(res.body, c.answer + "\n");
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(disabledOnDisk(), c.after);
    EXPECT_EQ(config_->snapshot()->DisabledTasks, c.after);
    EXPECT_EQ(log_.lines().back(), c.logLine);
    // Only a switch off with remove_files deletes files, and only the task's.
    EXPECT_TRUE(fs::exists(models_ / "enc.onnx"));
    EXPECT_TRUE(fs::exists(models_ / "det.onnx"));
  }
}

TEST_F(TaskDisableTest, RemovesTheFilesAndForgetsTheTask) {
  start({});
  writeBytes(models_ / "vit.onnx", 4096);
  writeBytes(models_ / "vit.onnx.data", 100);
  writeBytes(models_ / "shared/tokenizer.json", 9);
  prefetch_->prefetchModels(models_, {"embed", "embed_text"});
  // With present always true, prefetching marks both tasks as done.
  ASSERT_EQ(prefetch_->done(), (std::set<std::string>{"embed", "embed_text"}));

  auto res = post(R"({"task":"embed","disabled":true,"remove_files":true})");
  EXPECT_EQ(res.status, 200);
  // 4096 + 100 = 4196 for vit.onnx and its data. The shared tokenizer stays because embed_text
  // still names it.
  EXPECT_EQ(res.body, "{\"disabled\":true,\"freed_bytes\":4196,\"task\":\"embed\"}\n");
  EXPECT_FALSE(fs::exists(models_ / "vit.onnx"));
  EXPECT_FALSE(fs::exists(models_ / "vit.onnx.data"));
  EXPECT_TRUE(fs::exists(models_ / "shared/tokenizer.json"));
  // Switching embed off with removal also drops it from the prefetch's done set.
  EXPECT_EQ(prefetch_->done(), (std::set<std::string>{"embed_text"}));
  EXPECT_EQ(log_.lines().back(), "local: \"embed\" switched OFF on this machine by its owner (model files removed)");

  // Switching on forgets it too (it may have been noted while off elsewhere).
  prefetch_->prefetchModels(models_, {"embed_text"});
  res = post(R"({"task":"embed_text","disabled":false})");
  EXPECT_EQ(res.status, 200);
  // After embed_text is switched on, its done mark is cleared too, which leaves the set empty.
  EXPECT_TRUE(prefetch_->done().empty());
}

TEST_F(TaskDisableTest, WorksOnTheRunningAgentsConfiguration) {
  start({"ocr"});
  // After beginRun, the change must appear in the config read under the store's mutex as well as
  // in the snapshot and the file.
  config_->beginRun();
  auto res = post(R"({"task":"outline","disabled":true})");
  EXPECT_EQ(res.status, 200);
  {
    std::lock_guard lk(config_->mu());
    EXPECT_EQ(config_->cfgLocked()->DisabledTasks, (std::vector<std::string>{"ocr", "outline"}));
  }
  EXPECT_EQ(config_->snapshot()->DisabledTasks, (std::vector<std::string>{"ocr", "outline"}));
  EXPECT_EQ(disabledOnDisk(), (std::vector<std::string>{"ocr", "outline"}));
}

TEST_F(TaskDisableTest, Refusals) {
  start({"ocr"});
  writeBytes(models_ / "enc.onnx", 5);
  struct Case {
    const char* what;
    std::string body, remote, method;
    int status;
    std::string answer;
  };
  const std::string bad = "task required\n";
  const std::string unknown = "unknown task: the tasks are ocr, outline, embed and embed_text\n";
  const std::string before = testsupport::readAll(cfgPath_);
  // The method is checked before the remote address, since a GET from another computer gets 405,
  // not 403. The remote address is checked before the body. Malformed or wrongly typed input all
  // gets "task required".
  const Case cases[] = {
      {"GET from another computer", "", "192.168.1.5", "GET", 405, "POST only\n"},
      {"another computer", R"({"task":"outline","disabled":true})", "192.168.1.5", "POST", 403,
       "this can only be changed from this computer\n"},
      {"not JSON", "task=outline", "127.0.0.1", "POST", 400, bad},
      {"empty body", "", "127.0.0.1", "POST", 400, bad},
      {"no task", R"({"disabled":true,"remove_files":true})", "127.0.0.1", "POST", 400, bad},
      {"empty task", R"({"task":"","disabled":true})", "127.0.0.1", "POST", 400, bad},
      {"a list", R"(["outline"])", "127.0.0.1", "POST", 400, bad},
      {"task of another type", R"({"task":7,"disabled":true})", "127.0.0.1", "POST", 400, bad},
      {"flag of another type", R"({"task":"outline","disabled":"yes","remove_files":true})", "127.0.0.1", "POST", 400,
       bad},
      // Only the node's four tasks, exactly: other names would only grow
      // the file.
      {"another letter case", R"({"task":"OCR","disabled":true,"remove_files":true})", "127.0.0.1", "POST", 400,
       unknown},
      {"blanks around", R"({"task":" embed ","disabled":true})", "127.0.0.1", "POST", 400, unknown},
      {"no task of the node", R"({"task":"translate","disabled":false})", "127.0.0.1", "POST", 400, unknown},
      {"a long name", R"({"task":")" + std::string(60000, 'a') + R"(","disabled":true})", "127.0.0.1", "POST", 400,
       unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = post(c.body, c.remote, c.method);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  // After every refusal the config file is byte-for-byte unchanged and the task's file still
  // exists.
  EXPECT_EQ(testsupport::readAll(cfgPath_), before);
  EXPECT_EQ(disabledOnDisk(), (std::vector<std::string>{"ocr"}));
  EXPECT_TRUE(fs::exists(models_ / "enc.onnx"));
}

TEST_F(TaskDisableTest, AChangeThatCannotBeSavedDeletesNothing) {
  // The configuration's folder is a file: nothing can be written there.
  writeBytes(dir_.path() / "blocked", 1);
  // blocked is a file, so blocked/node.config cannot be created. Because a path is given, start
  // does not try to save first.
  start({}, dir_.str("blocked/node.config"));
  writeBytes(models_ / "enc.onnx", 5);
  prefetch_->prefetchModels(models_, {"outline"});
  auto res = post(R"({"task":"outline","disabled":true,"remove_files":true})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "could not save the change\n");
  EXPECT_TRUE(fs::exists(models_ / "enc.onnx"));
  // A failed save leaves the files, the prefetch's done set and the in-memory disabled list as
  // they were.
  EXPECT_EQ(prefetch_->done(), (std::set<std::string>{"outline"}));
  EXPECT_TRUE(config_->snapshot()->DisabledTasks.empty());
}

TEST(PrefetchStep, HandsTheAnswersTasksToThePrefetch) {
  std::vector<std::string> looked;
  hosting::prefetchDeps d;
  d.present = [&](const fs::path& dir, const std::string& task) {
    looked.push_back(dir.string() + ":" + task);
    return true;
  };
  auto p = std::make_shared<hosting::modelPrefetch>(std::move(d));
  heartbeatResponse r;
  r.PrefetchTasks = {"outline", "embed"};
  pairedServer server{"http://lumora.test", "t"};
  testsupport::TempDir dir;
  configStore config(dir.str("node.config"));
  claimFlags flags;
  passContext ctx{server, config, flags, {}, 0};
  // prefetchStep returns a callable that takes the heartbeat answer and the pass context. It
  // checks each task in the answer's order against the given folder.
  prefetchStep(p, "/srv/models")(r, ctx);
  EXPECT_EQ(looked, (std::vector<std::string>{"/srv/models:outline", "/srv/models:embed"}));
}

}  // namespace
}  // namespace node

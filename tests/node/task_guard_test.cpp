#include "node/task_guard.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "support/config_file.h"
#include "support/http_request.h"
#include "support/local_table.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace node {
namespace {

using testsupport::loadAgentConfig;
using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::readAll;
using testsupport::request;
using testsupport::TempDir;
using tasks = std::vector<std::string>;

// ---- Task lists ----

TEST(TaskLists, NormalForm) {
  struct Case {
    tasks in, want;
  };
  const Case cases[] = {
      {{}, {}},
      {{""}, {}},
      {{"ocr", "embed", "ocr", ""}, {"embed", "ocr"}},
      // Byte order: upper case before "_" before lower case; bytes above 0x7f last.
      {{"b", "\xC3\xA9", "a", "_", "B"}, {"B", "_", "a", "b", "\xC3\xA9"}},
      {{"embed_text", "embed"}, {"embed", "embed_text"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normTasks(c.in), c.want);
}

TEST(TaskLists, SameAndMissing) {
  EXPECT_TRUE(sameTasks({}, {""}));
  EXPECT_TRUE(sameTasks({"ocr", "embed"}, {"embed", "ocr", "ocr"}));
  EXPECT_FALSE(sameTasks({"ocr"}, {"OCR"}));
  EXPECT_FALSE(sameTasks({"ocr"}, {"ocr", "embed"}));

  EXPECT_EQ(tasksMissing({"ocr"}, {"outline", "ocr", "embed", "embed", ""}), (tasks{"embed", "outline"}));
  EXPECT_EQ(tasksMissing({"ocr", "embed"}, {"ocr"}), tasks{});
  EXPECT_EQ(tasksMissing({}, {}), tasks{});
}

TEST(TaskLists, DisabledLocallyIsExact) {
  agentConfig c;
  c.DisabledTasks = {"embed"};
  EXPECT_TRUE(taskDisabledLocally(c, "embed"));
  EXPECT_FALSE(taskDisabledLocally(c, "EMBED"));
  EXPECT_FALSE(taskDisabledLocally(c, "embed_text"));
}

// ---- The guard ----

class TaskGuardTest : public ::testing::Test {
 protected:
  TaskGuardTest() : path_(dir_.str("node.config")) {}

  // Starts a run whose configuration is `c` (set in place, not saved): the
  // store's run first, then the guard. A test that moved the file gets a
  // store (and guard) of its own.
  agentConfig& start(agentConfig c = {}) {
    if (c.ServerURL.empty()) c.ServerURL = "https://lumora.example";
    if (c.Token.empty()) c.Token = "tok";
    if (config_->path() != path_) {
      config_ = std::make_shared<configStore>(path_);
      guard_ = std::make_shared<taskGuard>(config_);
    }
    config_->beginRun();
    {
      std::lock_guard lk(config_->mu());
      cfg_ = config_->cfgLocked();
      *cfg_ = std::move(c);
    }
    guard_->bind();
    return *cfg_;
  }
  void stop() {
    guard_->release();
    config_->endRun();
  }
  // The run's configuration, copied under its lock.
  agentConfig liveCopy() {
    std::lock_guard lk(config_->mu());
    return *cfg_;
  }
  bool fileExists() const { return std::filesystem::exists(path_); }
  void removeFile() const { std::filesystem::remove(path_); }
  agentConfig file() const { return loadAgentConfig(path_); }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<configStore> config_ = std::make_shared<configStore>(path_);
  std::shared_ptr<taskGuard> guard_ = std::make_shared<taskGuard>(config_);
  agentConfig* cfg_ = nullptr;  // the run's configuration, in the store
};

TEST_F(TaskGuardTest, UnboundLetsEverythingThroughAndChangesNothing) {
  EXPECT_FALSE(guard_->bound());
  EXPECT_TRUE(guard_->accepts("n", "ocr"));
  EXPECT_FALSE(guard_->snapshot().has_value());
  EXPECT_TRUE(guard_->report().allow.empty());
  EXPECT_TRUE(guard_->report().owned.empty());
  EXPECT_TRUE(guard_->outbox().empty());
  EXPECT_FALSE(guard_->setLocal("n", "ocr", false));
  EXPECT_FALSE(guard_->acceptPending("n"));
  guard_->applyDirective("n", "Name", {"ocr"});
  guard_->ackOutbox(1);
  EXPECT_EQ(guard_->nameOf("n"), "n");
  EXPECT_FALSE(fileExists());

  // A run that the guard was not bound to is not used either.
  config_->beginRun();
  {
    std::lock_guard lk(config_->mu());
    config_->cfgLocked()->DisabledTasks = {"ocr"};
  }
  EXPECT_FALSE(guard_->bound());
  EXPECT_TRUE(guard_->accepts("n", "ocr"));
  EXPECT_FALSE(guard_->setLocal("n", "ocr", true));
  EXPECT_FALSE(fileExists());
}

TEST_F(TaskGuardTest, ReleaseDetachesAndForgetsProposalsAndNames) {
  agentConfig c;
  c.TaskAllow["n"] = {"ocr"};
  c.TaskOwned["n"] = true;
  start(c);
  EXPECT_TRUE(guard_->bound());
  guard_->applyDirective("n", "Big GPU", {"ocr", "embed"});
  ASSERT_EQ(guard_->snapshot()->at(0).pending, tasks{"embed"});
  EXPECT_EQ(guard_->nameOf("n"), "Big GPU");

  guard_->release();
  EXPECT_FALSE(guard_->bound());
  EXPECT_TRUE(guard_->accepts("n", "outline"));  // unbound: everything passes
  EXPECT_FALSE(guard_->setLocal("n", "ocr", false));
  EXPECT_EQ(liveCopy().TaskAllow.at("n"), tasks{"ocr"});  // the old object is left alone
  EXPECT_EQ(guard_->nameOf("n"), "n");

  guard_->bind();  // a new run on the same object: no proposal, no names
  EXPECT_FALSE(guard_->acceptPending("n"));
  auto rows = guard_->snapshot();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(rows->at(0).pending.empty());
  EXPECT_TRUE(rows->at(0).name.empty());
}

TEST_F(TaskGuardTest, FollowsTheServerUntilOwned) {
  start();
  guard_->applyDirective("n", "", {"ocr", "embed", "ocr"});
  EXPECT_EQ(liveCopy().TaskAllow.at("n"), (tasks{"embed", "ocr"}));
  ASSERT_TRUE(fileExists());
  EXPECT_EQ(file().TaskAllow.at("n"), (tasks{"embed", "ocr"}));
  EXPECT_EQ(guard_->nameOf("n"), "n");  // an empty name is not recorded

  // The same list in another order changes nothing and saves nothing.
  removeFile();
  guard_->applyDirective("n", "GPU 0", {"embed", "ocr"});
  EXPECT_FALSE(fileExists());
  EXPECT_EQ(guard_->nameOf("n"), "GPU 0");

  // A server that drops a task is followed while the node is not owned.
  guard_->applyDirective("n", "", {"outline"});
  EXPECT_EQ(file().TaskAllow.at("n"), tasks{"outline"});
  EXPECT_FALSE(guard_->accepts("n", "ocr"));
  EXPECT_TRUE(guard_->accepts("n", "outline"));
  EXPECT_EQ(guard_->nameOf("n"), "GPU 0");  // kept when a later name is empty
}

TEST_F(TaskGuardTest, AbsentAndEmptyListsStayDistinctThroughTheFile) {
  start();
  // Always empty or missing: no list at all, every task runs.
  guard_->applyDirective("free", "", {});
  guard_->applyDirective("free", "", {""});
  EXPECT_EQ(liveCopy().TaskAllow.count("free"), 0u);
  EXPECT_FALSE(fileExists());
  EXPECT_TRUE(guard_->accepts("free", "embed_text"));

  // Once a list was adopted, an empty one is kept as an empty list.
  guard_->applyDirective("none", "", {"ocr"});
  guard_->applyDirective("none", "", {});
  EXPECT_EQ(liveCopy().TaskAllow.at("none"), tasks{});
  EXPECT_FALSE(guard_->accepts("none", "ocr"));

  const std::string text = readAll(path_);
  EXPECT_NE(text.find("\"task_allow\": {\n    \"none\": []\n  }"), std::string::npos) << text;
  EXPECT_EQ(text.find("free"), std::string::npos);

  // A new run from the file: still empty for one, still absent for the other.
  stop();
  agentConfig loaded = file();
  ASSERT_EQ(loaded.TaskAllow.count("none"), 1u);
  EXPECT_TRUE(loaded.TaskAllow.at("none").empty());
  EXPECT_EQ(loaded.TaskAllow.count("free"), 0u);
  start(loaded);
  EXPECT_FALSE(guard_->accepts("none", "ocr"));
  EXPECT_TRUE(guard_->accepts("free", "ocr"));
  auto r = guard_->report();
  EXPECT_EQ(r.allow, (std::map<std::string, tasks>{{"none", {}}}));
}

TEST_F(TaskGuardTest, Accepts) {
  agentConfig c;
  c.DisabledTasks = {"embed"};
  c.TaskAllow = {{"listed", {"embed", "ocr"}}, {"empty", {}}, {"owned-listed", {"outline"}}};
  c.TaskOwned = {{"owned-listed", true}, {"owned-bare", true}, {"flag-off", false}};
  start(c);
  struct Case {
    const char* node;
    const char* task;
    bool want;
  };
  const Case cases[] = {
      {"listed", "ocr", true},        {"listed", "embed", false},  // switched off for the computer
      {"listed", "outline", false},   {"empty", "ocr", false},       {"unknown", "ocr", true},
      {"unknown", "embed", false},    {"unknown", "anything", true}, {"owned-listed", "outline", true},
      {"owned-listed", "ocr", false}, {"owned-bare", "ocr", false},  // owned without a list
      {"flag-off", "ocr", true},      {"listed", "OCR", false},
  };
  for (const auto& k : cases) EXPECT_EQ(guard_->accepts(k.node, k.task), k.want) << k.node << " " << k.task;
}

TEST_F(TaskGuardTest, OwnerSwitchThenProposals) {
  agentConfig c;
  c.TaskAllow["n"] = {"ocr", "outline"};
  start(c);
  ASSERT_TRUE(guard_->setLocal("n", "outline", false));
  agentConfig now = liveCopy();
  EXPECT_EQ(now.TaskAllow.at("n"), tasks{"ocr"});
  EXPECT_TRUE(now.TaskOwned.at("n"));
  EXPECT_EQ(now.TaskOutbox, (std::vector<taskEvent>{{"n", "outline", false}}));
  EXPECT_EQ(file(), now);

  // The server's additions wait; what it dropped stays; nothing is saved.
  removeFile();
  guard_->applyDirective("n", "GPU", {"ocr", "outline", "embed"});
  EXPECT_EQ(guard_->snapshot()->at(0).pending, (tasks{"embed", "outline"}));
  EXPECT_EQ(liveCopy().TaskAllow.at("n"), tasks{"ocr"});
  guard_->applyDirective("n", "GPU", {"embed"});
  EXPECT_EQ(liveCopy().TaskAllow.at("n"), tasks{"ocr"});
  EXPECT_EQ(guard_->snapshot()->at(0).pending, tasks{"embed"});  // replaced, not merged
  EXPECT_FALSE(fileExists());
  EXPECT_FALSE(guard_->accepts("n", "embed"));

  // Accepting adopts the proposal; the node stays owned; no event is queued.
  guard_->applyDirective("n", "GPU", {"ocr", "outline", "embed"});
  ASSERT_TRUE(guard_->acceptPending("n"));
  now = liveCopy();
  EXPECT_EQ(now.TaskAllow.at("n"), (tasks{"embed", "ocr", "outline"}));
  EXPECT_TRUE(now.TaskOwned.at("n"));
  EXPECT_EQ(now.TaskOutbox.size(), 1u);
  EXPECT_EQ(file(), now);
  EXPECT_TRUE(guard_->snapshot()->at(0).pending.empty());
  EXPECT_FALSE(guard_->acceptPending("n"));  // nothing left

  // A server that adds nothing new clears a proposal; so does an owner switch.
  guard_->applyDirective("n", "GPU", {"ocr", "embed_text"});
  ASSERT_EQ(guard_->snapshot()->at(0).pending, tasks{"embed_text"});
  guard_->applyDirective("n", "GPU", {"ocr"});
  EXPECT_TRUE(guard_->snapshot()->at(0).pending.empty());
  guard_->applyDirective("n", "GPU", {"embed_text"});
  ASSERT_TRUE(guard_->setLocal("n", "ocr", true));
  EXPECT_TRUE(guard_->snapshot()->at(0).pending.empty());
  EXPECT_FALSE(guard_->acceptPending("n"));
}

TEST_F(TaskGuardTest, SwitchingANodeWithoutAList) {
  start();
  ASSERT_TRUE(guard_->setLocal("on", "embed", true));
  ASSERT_TRUE(guard_->setLocal("off", "embed", false));
  agentConfig now = liveCopy();
  EXPECT_EQ(now.TaskAllow.at("on"), tasks{"embed"});
  EXPECT_EQ(now.TaskAllow.at("off"), tasks{});  // refuses every task
  EXPECT_FALSE(guard_->accepts("off", "embed"));
  EXPECT_FALSE(guard_->accepts("off", "ocr"));
  EXPECT_TRUE(guard_->accepts("on", "embed"));
  // Switching a task on twice keeps it once; every switch is an event.
  ASSERT_TRUE(guard_->setLocal("on", "embed", true));
  EXPECT_EQ(liveCopy().TaskAllow.at("on"), tasks{"embed"});
  EXPECT_EQ(guard_->outbox(),
            (std::vector<taskEvent>{{"on", "embed", true}, {"off", "embed", false}, {"on", "embed", true}}));
}

TEST_F(TaskGuardTest, AckDropsOnlyWhatWasSent) {
  start();
  guard_->setLocal("a", "ocr", false);
  guard_->setLocal("b", "ocr", true);
  guard_->setLocal("a", "embed", true);
  const std::vector<taskEvent> sent = guard_->outbox();  // the heartbeat carries these
  ASSERT_EQ(sent.size(), 3u);
  guard_->setLocal("c", "outline", false);  // while the heartbeat is out

  guard_->ackOutbox(0);
  guard_->ackOutbox(-1);
  EXPECT_EQ(guard_->outbox().size(), 4u);

  guard_->ackOutbox(static_cast<int>(sent.size()));
  const std::vector<taskEvent> left{{"c", "outline", false}};
  EXPECT_EQ(guard_->outbox(), left);
  EXPECT_EQ(file().TaskOutbox, left);

  guard_->setLocal("d", "ocr", true);
  guard_->ackOutbox(10);
  EXPECT_TRUE(guard_->outbox().empty());
  EXPECT_TRUE(file().TaskOutbox.empty());
}

TEST_F(TaskGuardTest, OutboxSurvivesARestart) {
  start();
  guard_->setLocal("a", "ocr", false);
  stop();
  agentConfig loaded = file();
  start(loaded);
  EXPECT_EQ(guard_->outbox(), (std::vector<taskEvent>{{"a", "ocr", false}}));
}

TEST_F(TaskGuardTest, AgentPiecesReportAndAcknowledge) {
  agentConfig c;
  c.TaskAllow = {{"a", {"ocr"}}, {"b", {}}};
  c.TaskOwned = {{"a", true}, {"c", false}};
  c.TaskOutbox = {{"a", "embed", false}, {"a", "ocr", true}};
  start(c);

  heartbeatReport r;
  taskReportSource(guard_)(r);
  r.TaskEvents = taskOutboxSource(guard_)();
  const std::string body = encodeHeartbeatReport(r);
  EXPECT_NE(
      body.find(R"("task_allow":{"a":["ocr"],"b":[]},"task_owned":{"a":true},)"
                R"("task_events":[{"node_id":"a","task":"embed","on":false},{"node_id":"a","task":"ocr","on":true}])"),
      std::string::npos)
      << body;

  guard_->setLocal("b", "outline", true);  // queued after the report was built
  pairedServer server{"https://lumora.example", "tok"};
  claimFlags flags;
  passContext ctx{server, *config_, flags, {}, 2};
  taskAckStep(guard_)(heartbeatResponse{}, ctx);
  EXPECT_EQ(guard_->outbox(), (std::vector<taskEvent>{{"b", "outline", true}}));
}

TEST_F(TaskGuardTest, StatusRows) {
  agentConfig c;
  c.TaskAllow = {{"b", {}}, {"a", {"ocr"}}};
  c.TaskOwned = {{"a", true}, {"c", true}};  // "c" owned without a list
  start(c);
  auto provider = taskStatusProvider(guard_);
  agentConfig none;
  statusInputs in{&none, {}};

  guard_->applyDirective("a", "Big GPU", {"ocr", "embed"});
  guard_->applyDirective("b", "", {});
  guard_->applyDirective("c", "CPU \"main\"", {"ocr"});
  EXPECT_EQ(provider(in).value_or("(none)"),
            R"([{"node_id":"a","name":"Big GPU","allowed":["ocr"],"owned":true,"pending":["embed"]},)"
            R"({"node_id":"b","allowed":[],"owned":false},)"
            R"({"node_id":"c","name":"CPU \"main\"","allowed":[],"owned":true,"pending":["ocr"]}])");

  // Through the node state: the section is the provider's array.
  nodeState st;
  st.setProvider(statusSection::tasks, provider);
  EXPECT_EQ(st.snapshot().tasks, provider(in));

  // Nothing to show, or unbound: the key is left out.
  stop();
  EXPECT_FALSE(provider(in).has_value());
  EXPECT_FALSE(st.snapshot().tasks.has_value());
  start();
  EXPECT_FALSE(provider(in).has_value());
}

// ---- Endpoints ----

struct Answer {
  int status;
  std::string body;
};

class TaskRoutesTest : public TaskGuardTest {
 protected:
  // A good heartbeat answer that lists these nodes has been applied.
  void listed(std::initializer_list<const char*> ids) {
    std::vector<nodeDirective> nodes;
    for (const char* id : ids) {
      nodeDirective d;
      d.NodeID = id;
      nodes.push_back(d);
    }
    guard_->knowNodes(nodes);
  }
  // Through the route table, which makes the method and caller checks.
  local::routeTable table() {
    local::routeHandlers h;
    taskRouteHandlers(h, guard_);
    return testsupport::localTable(h);
  }
  Answer set(const corvel::http::ServerRequest& req) {
    auto res = testsupport::serveOn(table(), "/task/set", req);
    return {res.status, res.body};
  }
  Answer accept(const corvel::http::ServerRequest& req) {
    auto res = testsupport::serveOn(table(), "/task/accept", req);
    return {res.status, res.body};
  }
};

TEST_F(TaskRoutesTest, SetRefusals) {
  start();
  const std::string good = R"({"node_id":"n","task":"ocr","on":true})";
  const std::string big = R"({"node_id":"n","task":"ocr","pad":")" + std::string(64 * 1024, 'x') + "\"}";
  struct Case {
    const char* what;
    corvel::http::ServerRequest req;
    int status;
    std::string body;
  };
  const std::string local403 = "tasks are set from this computer only\n";
  const std::string bad400 = "node_id and task required\n";
  const Case cases[] = {
      {"GET from the LAN", request("GET", good, "192.168.1.5:50000"), 405, "POST only\n"},
      {"LAN caller", request("POST", good, "192.168.1.5:50000"), 403, local403},
      {"host name as peer", request("POST", good, "localhost:50000"), 403, local403},
      {"rebound host name", request("POST", good, "127.0.0.1:50000", "evil.example:9000"), 403, local403},
      {"no Host header", request("POST", good, "127.0.0.1", ""), 403, local403},
      {"not JSON", request("POST", "node_id=n"), 400, bad400},
      {"empty body", request("POST", ""), 400, bad400},
      {"an array", request("POST", "[]"), 400, bad400},
      {"empty task", request("POST", R"({"node_id":"n","task":"","on":true})"), 400, bad400},
      {"no node", request("POST", R"({"task":"ocr"})"), 400, bad400},
      {"wrong type", request("POST", R"({"node_id":"n","task":"ocr","on":"yes"})"), 400, bad400},
      {"body over the cap", request("POST", big), 400, bad400},
  };
  for (const auto& c : cases) {
    auto res = testsupport::serveOn(table(), "/task/set", c.req);
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_EQ(res.body, c.body) << c.what;
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.what;
    EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff") << c.what;
  }
  EXPECT_TRUE(liveCopy().TaskAllow.empty());
  EXPECT_FALSE(fileExists());
}

TEST_F(TaskRoutesTest, SetSwitchesAndLogs) {
  start();
  guard_->applyDirective("gpu-0", "Big GPU", {"ocr", "outline"});
  listed({"gpu-0", "cpu"});
  LogCapture log;

  // IPv4-mapped loopback peer, loopback literal in Host; no "on": off.
  Answer a = set(request("POST", R"({"node_id":"gpu-0","task":"outline"})", "::ffff:127.0.0.1", "127.0.0.1:9000"));
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  EXPECT_TRUE(
      log.has("tasks: \"outline\" switched OFF for node \"Big GPU\" by its owner, on this machine \xE2\x80\x94 "
              "Lumora can no longer change this node's tasks"));
  EXPECT_EQ(liveCopy().TaskAllow.at("gpu-0"), tasks{"ocr"});

  // A node without a name is named by its id; task names are not checked.
  a = set(request("POST", R"({"Node_ID":"cpu","task":"juggling","on":true})", "[::1]:4000", "[::1]:9000"));
  EXPECT_EQ(a.status, 204);
  EXPECT_TRUE(log.hasStarting("tasks: \"juggling\" switched ON for node \"cpu\" by its owner, "));
  EXPECT_EQ(file().TaskOutbox, (std::vector<taskEvent>{{"gpu-0", "outline", false}, {"cpu", "juggling", true}}));
}

TEST_F(TaskRoutesTest, SetWithoutARunningAgentLoop) {
  LogCapture log;
  Answer a = set(request("POST", R"({"node_id":"n","task":"ocr","on":true})"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "not paired yet\n");
  EXPECT_FALSE(log.hasContaining("tasks:"));
  EXPECT_FALSE(fileExists());
}

// A switch is taken only for a node whose server list is in: one made
// before the run's first answer would own the node with that task alone, and
// the server's list would then only be proposed.
TEST_F(TaskRoutesTest, SetOnlyForNodesTheLastAnswerListed) {
  const std::string embedOn = R"({"node_id":"n1","task":"embed","on":true})";
  const std::string ocrOff = R"({"node_id":"n1","task":"ocr","on":false})";
  const std::string unknown = R"({"node_id":"zzz","task":"ocr","on":true})";
  start();
  LogCapture log;
  struct Case {
    const char* what;
    std::function<void()> before;
    std::string body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"before the first answer", [] {}, embedOn, 409, "not connected yet\n"},
      {"an id the answer does not list", [&] { listed({"n1"}); }, unknown, 404,
       "Lumora lists no node with that id for this computer\n"},
      {"a node a later answer dropped", [&] { listed({"n2"}); }, ocrOff, 404,
       "Lumora lists no node with that id for this computer\n"},
      {"an answer that lists no node", [&] { listed({}); }, ocrOff, 404,
       "Lumora lists no node with that id for this computer\n"},
  };
  for (const auto& c : cases) {
    c.before();
    Answer a = set(request("POST", c.body));
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.text) << c.what;
    const agentConfig now = liveCopy();
    EXPECT_TRUE(now.TaskAllow.empty()) << c.what;
    EXPECT_TRUE(now.TaskOwned.empty()) << c.what;
    EXPECT_TRUE(now.TaskOutbox.empty()) << c.what;
  }
  EXPECT_FALSE(fileExists());
  EXPECT_FALSE(log.hasContaining("switched"));

  // Once the answer's lists are in, the switch changes the server's list.
  guard_->applyDirective("n1", "", {"ocr", "embed"});
  listed({"n1"});
  EXPECT_EQ(set(request("POST", ocrOff)).status, 204);
  EXPECT_EQ(file().TaskAllow.at("n1"), tasks{"embed"});

  // A new run knows no node until its own first answer.
  stop();
  start();
  EXPECT_EQ(set(request("POST", embedOn)).status, 409);
}

TEST_F(TaskRoutesTest, SetThatCannotBeSavedAnswers500AndKeepsTheSwitch) {
  testsupport::writeAll(dir_.path() / "file", "x");
  path_ = dir_.str("file/node.config");  // a folder that is a file: every save fails
  start();
  listed({"n"});
  LogCapture log;
  Answer a = set(request("POST", R"({"node_id":"n","task":"ocr","on":false})"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "could not save the change\n");
  EXPECT_TRUE(log.hasStarting("tasks: could not save the change: "));
  EXPECT_EQ(liveCopy().TaskAllow.at("n"), tasks{});
  EXPECT_FALSE(log.hasContaining("switched OFF"));
}

TEST_F(TaskRoutesTest, Accept) {
  agentConfig c;
  c.TaskAllow["n"] = {"ocr"};
  c.TaskOwned["n"] = true;
  const std::string body = R"({"node_id":"n"})";

  // Unbound: nothing is ever pending.
  EXPECT_EQ(accept(request("POST", body)).status, 404);

  start(c);
  struct Case {
    const char* what;
    corvel::http::ServerRequest req;
    int status;
    std::string body;
  };
  const std::string local403 = "task changes are accepted from this computer only\n";
  const Case cases[] = {
      {"GET", request("GET", body, "10.0.0.2:1"), 405, "POST only\n"},
      {"LAN caller", request("POST", body, "10.0.0.2:1"), 403, local403},
      {"rebound host name", request("POST", body, "127.0.0.1:1", "attacker.test"), 403, local403},
      {"empty node", request("POST", R"({"node_id":""})"), 400, "node_id required\n"},
      {"not JSON", request("POST", "{"), 400, "node_id required\n"},
      {"body over the cap", request("POST", R"({"node_id":"n","x":")" + std::string(70000, 'y') + "\"}"), 400,
       "node_id required\n"},
      {"nothing pending", request("POST", body), 404, "no pending task change for that node\n"},
  };
  for (const auto& k : cases) {
    Answer a = accept(k.req);
    EXPECT_EQ(a.status, k.status) << k.what;
    EXPECT_EQ(a.body, k.body) << k.what;
  }

  guard_->applyDirective("n", "Studio PC", {"ocr", "embed"});
  LogCapture log;
  Answer a = accept(request("POST", body));
  EXPECT_EQ(a.status, 204);
  EXPECT_TRUE(log.has("tasks: node \"Studio PC\" adopted Lumora's task list on this machine"));
  EXPECT_EQ(file().TaskAllow.at("n"), (tasks{"embed", "ocr"}));
  EXPECT_EQ(accept(request("POST", body)).status, 404);
}

// Through the real server: the routes are registered, and a client on this
// computer passes the address and Host checks with what it really sends.
TEST_F(TaskRoutesTest, ServedOnTheLocalRouter) {
  start();
  auto routes = table();
  corvel::http::Server server(routes.handler(), testsupport::tableSettings(routes));
  auto port = server.bind("127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().text();
  std::jthread serving([&] { (void)server.serve(); });
  listed({"n"});

  LogCapture quiet;
  httplib::Client client("127.0.0.1", *port);
  client.set_connection_timeout(30s);
  client.set_read_timeout(30s);
  auto r = client.Post("/task/set", R"({"node_id":"n","task":"embed","on":true})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(liveCopy().TaskAllow.at("n"), tasks{"embed"});

  r = client.Post("/task/set", {{"Host", "rebound.example:" + std::to_string(*port)}},
                  R"({"node_id":"n","task":"ocr","on":true})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);

  guard_->applyDirective("n", "", {"embed", "ocr"});
  r = client.Post("/task/accept", R"({"node_id":"n"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(liveCopy().TaskAllow.at("n"), (tasks{"embed", "ocr"}));
  server.stop();
}

// ---- Locking ----

TEST_F(TaskGuardTest, UsesTheLiveConfigurationLock) {
  start();
  std::atomic<bool> done{false};
  std::unique_lock held(config_->mu());
  std::jthread t([&] {
    guard_->setLocal("n", "ocr", true);
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());  // waits for the lock that the other guard and every change share
  held.unlock();
  t.join();
  EXPECT_TRUE(done.load());
}

TEST_F(TaskGuardTest, ManyThreads) {
  start();
  constexpr int kWriters = 6, kSwitches = 60;
  std::atomic<bool> writing{true};
  std::atomic<int> acked{0};
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string id = "node-" + std::to_string(w);
      for (int i = 0; i < kSwitches; ++i) guard_->setLocal(id, "t" + std::to_string(i), i % 2 == 0);
    });
  }
  // The agent loop: report, outbox, acknowledge what was sent, directives.
  std::jthread agent([&] {
    while (writing) {
      heartbeatReport r;
      taskReportSource(guard_)(r);
      int sent = static_cast<int>(taskOutboxSource(guard_)().size());
      guard_->applyDirective("server-node", "S", {"ocr", sent % 2 ? "embed" : "outline"});
      guard_->ackOutbox(sent);
      acked += sent;
    }
  });
  // Work units, the status document and other components' changes.
  std::jthread readers([&] {
    nodeState st;
    st.setProvider(statusSection::tasks, taskStatusProvider(guard_));
    int i = 0;
    // At least one round over the five library names, however soon the
    // writers are done.
    while (writing || i < 5) {
      (void)guard_->accepts("node-" + std::to_string(i % kWriters), "t1");
      (void)st.snapshot();
      (void)guard_->nameOf("server-node");
      (void)config_->update([i](agentConfig& c) { c.LibraryPaths["lib" + std::to_string(i % 5)] = "/x"; });
      ++i;
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writing = false;
  agent.join();
  readers.join();

  const agentConfig now = liveCopy();
  EXPECT_EQ(acked.load() + static_cast<int>(now.TaskOutbox.size()), kWriters * kSwitches);
  // What is left is, per node, the tail of its switches in order.
  std::map<std::string, int> next;
  for (const auto& e : now.TaskOutbox) {
    int i = std::stoi(e.Task.substr(1));
    if (next.count(e.NodeID)) {
      EXPECT_EQ(i, next[e.NodeID]) << e.NodeID;
    }
    next[e.NodeID] = i + 1;
    EXPECT_EQ(e.On, i % 2 == 0);
  }
  for (int w = 0; w < kWriters; ++w) {
    const std::string id = "node-" + std::to_string(w);
    tasks want;
    for (int i = 0; i < kSwitches; i += 2) want.push_back("t" + std::to_string(i));
    EXPECT_EQ(now.TaskAllow.at(id), normTasks(want)) << id;
    EXPECT_TRUE(now.TaskOwned.at(id));
  }
  EXPECT_EQ(now.LibraryPaths.size(), 5u);
  EXPECT_EQ(file(), now);  // the last save wrote the state in memory
}

TEST_F(TaskGuardTest, BindAndReleaseWhileSwitching) {
  start();
  std::atomic<bool> running{true};
  std::atomic<int> applied{0};
  std::vector<std::jthread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        if (guard_->setLocal("n" + std::to_string(w), "ocr", i % 2 == 0)) ++applied;
        (void)guard_->accepts("n", "ocr");
        (void)guard_->snapshot();
      }
    });
  }
  std::jthread churn([&] {
    while (running) {
      guard_->release();
      guard_->bind();
    }
  });
  for (auto& t : threads) t.join();
  running = false;
  churn.join();
  EXPECT_TRUE(guard_->bound());
  EXPECT_EQ(static_cast<int>(guard_->outbox().size()), applied.load());
}

}  // namespace
}  // namespace node

/*
 * Tests the schedule guard, which joins each node's locally stored weekly hours with the hours the
 * server lists in heartbeat answers. A fixture builds a config store on a temp file and a guard
 * whose clock is a settable field. bindWith begins a run, resets the configuration in place and
 * binds the guard, and the tests then feed server answers through apply. Differing server hours
 * become pending proposals that only an owner's accept or set on the local routes turns into
 * entries, and answers that drop nodes prune entries. Route tests go through the route table so
 * method, caller and Host checks run, and the last test loads the shared configuration lock from
 * six threads.
 */
#include "node/schedule_guard.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/task_guard.h"
#include "support/config_file.h"
#include "support/http_request.h"
#include "support/local_table.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wall_clock.h"

namespace node {
namespace {

using testsupport::loadAgentConfig;
using testsupport::request;
using testsupport::wallClock;

// Each schedule text has 168 characters, one per hour of the week from Sunday 00:00. The two
// patterns below bear this out: Monday 09:xx sits at index 33, which is 24 + 9. A text of all 'f'
// is the all-week case used throughout.
const std::string kAllWeek(168, 'f');
const std::string kSundayFirstQuarter = "8" + std::string(167, '0');                 // Sunday 00:00-00:14
const std::string kMonday0930 = std::string(33, '0') + "2" + std::string(134, '0');  // Monday 09:30-09:44

// All week except the first n quarter hours of Sunday.
std::string allWeekBut(int n) {
  std::string t = kAllWeek;
  // Each step covers four quarters: a full hour becomes '0', and a remainder picks a character
  // from "f731". For n=2, t[0] becomes '3'. For n=5, t[0] becomes '0', then n=1 gives t[1]='7'.
  for (std::size_t i = 0; n > 0; ++i, n -= 4) t[i] = n >= 4 ? '0' : "f731"[n];
  return t;
}

// Only id, name and schedule are set; the other nodeDirective fields keep their defaults.
nodeDirective directive(std::string id, std::string name, std::string sched) {
  nodeDirective d;
  d.NodeID = std::move(id);
  d.Name = std::move(name);
  d.Schedule = std::move(sched);
  return d;
}

// Status, body and Content-Type of a route response, copied out so case tables can compare them.
struct reply {
  int status;
  std::string body;
  std::string contentType;
};

class SchedGuardTest : public ::testing::Test {
 protected:
  SchedGuardTest() {
    // The 512-byte cap is what the "over the cap" cases, with a 500-character pad, exceed.
    settings.maxBodyBytes = 512;
    // localNow reads the fixture's clock field on each call, so a test moves time by assigning
    // clock.
    settings.localNow = [this] { return clock; };
    guard = std::make_shared<schedGuard>(config, settings);
  }

  // Begins a run whose configuration (set in place, not saved) holds
  // `schedules`, and binds the guard to it. A test that moved `path` gets a
  // store (and guard) of that file.
  agentConfig& bindWith(std::map<std::string, std::string> schedules = {}) {
    // A test that points path at another file, such as one under a regular file so saving fails,
    // gets a fresh store and guard. Otherwise the same store just begins a new run.
    if (config->path() != path) {
      config = std::make_shared<configStore>(path);
      guard = std::make_shared<schedGuard>(config, settings);
    }
    // beginRun must come before bind: the first test shows a bind with no run begun leaves the
    // guard unbound.
    config->beginRun();
    agentConfig* cfg = nullptr;
    {
      std::lock_guard lk(config->mu());
      cfg = config->cfgLocked();
      *cfg = agentConfig{};
      cfg->ServerURL = "http://lumora.test";
      cfg->Token = "tok";
      cfg->Schedules = std::move(schedules);
    }
    guard->bind();
    // The reference points into the store's live configuration. Tests read it without the lock
    // only when single-threaded; the concurrent test takes mu() first.
    return *cfg;
  }
  std::map<std::string, std::string> schedules() {
    // Copies the entries under the store's lock, since the guard may be changing them.
    std::lock_guard lk(config->mu());
    return config->cfgLocked()->Schedules;
  }
  std::optional<schedInfoJSON> row(const std::string& id) {
    // Returns nullopt both when the guard is unbound and info() is empty, and when no row has that
    // id.
    auto rows = guard->info();
    if (!rows) return std::nullopt;
    for (const auto& r : *rows) {
      if (r.nodeID == id) return r;
    }
    return std::nullopt;
  }
  bool pending(const std::string& id) {
    auto r = row(id);
    return r && r->pendingChange;
  }
  // Through the route table, which makes the method and caller checks.
  local::routeTable table() {
    local::routeHandlers h;
    scheduleRouteHandlers(h, guard);
    return testsupport::localTable(h);
  }
  reply set(const corvel::http::ServerRequest& req) {
    auto res = testsupport::serveOn(table(), "/schedule/set", req);
    return {res.status, res.body, res.get_header_value("Content-Type")};
  }
  reply accept(const corvel::http::ServerRequest& req) {
    auto res = testsupport::serveOn(table(), "/schedule/accept", req);
    return {res.status, res.body, res.get_header_value("Content-Type")};
  }
  reply setHours(const std::string& id, const std::string& sched) {
    // Doubled braces are literal JSON braces for fmt::format. The id and schedule are inserted
    // unescaped, so they must not contain quotes.
    return set(request("POST", fmt::format(R"({{"node_id":"{}","schedule":"{}"}})", id, sched)));
  }
  reply acceptFor(const std::string& id) { return accept(request("POST", fmt::format(R"({{"node_id":"{}"}})", id))); }

  // Declared first because members initialise in declaration order: path and config are built from
  // dir.
  testsupport::TempDir dir;
  std::string path = dir.str("node.config");
  std::shared_ptr<configStore> config = std::make_shared<configStore>(path);
  schedGuardSettings settings;
  // The arguments are weekday, hour and minute, as ActiveAtFollowsTheEntry uses them, so this is
  // Sunday 00:00.
  std::tm clock = wallClock(0, 0, 0);
  std::shared_ptr<schedGuard> guard;
  testsupport::LogCapture logs;
};

TEST_F(SchedGuardTest, UnboundGuardServesAlwaysAndShowsNothing) {
  EXPECT_FALSE(guard->bound());
  guard->bind();  // no run has begun yet
  EXPECT_FALSE(guard->bound());
  // An apply before binding is discarded; after bind, info() lists no row for n1.
  guard->apply({directive("n1", "Attic", kSundayFirstQuarter)});
  EXPECT_TRUE(guard->activeAt("n1", wallClock(3, 12, 0)));
  EXPECT_FALSE(guard->info().has_value());
  std::vector<std::string> libs;
  // Unbound, the status provider returns nothing at all rather than an empty list.
  EXPECT_FALSE(scheduleStatusProvider(guard)(statusInputs{nullptr, libs}).has_value());

  // A run begun without this guard's bind() does not count.
  config->beginRun();
  EXPECT_FALSE(guard->bound());
  // 409 is the "not paired yet" refusal seen in ScheduleSetStoresTheTextAsSent.
  EXPECT_EQ(setHours("n1", "").status, 409);

  guard->bind();
  EXPECT_TRUE(guard->bound());
  ASSERT_TRUE(guard->info().has_value());
  EXPECT_TRUE(guard->info()->empty()) << "the unbound apply left nothing behind";
}

TEST(SameAvailability, EqualTextsOrBothAllWeek) {
  struct availCase {
    std::string a, b;
    bool want;
  };
  const std::string upperMonday = std::string(33, '0') + "A" + std::string(134, '0');
  const std::string lowerMonday = std::string(33, '0') + "a" + std::string(134, '0');
  // Empty, all-'0' and malformed texts all mean always, and always matches all week. A gap of two
  // quarters still matches all week but three do not. Otherwise the texts compare exactly, letter
  // case included.
  const availCase cases[] = {
      {"", "", true},
      {"", kAllWeek, true},
      {kAllWeek, std::string(168, 'F'), true},
      {kAllWeek, allWeekBut(2), true},
      {kAllWeek, allWeekBut(3), false},
      {"", std::string(168, '0'), true},  // all off means always
      {"garbage", "", true},              // malformed means always
      {upperMonday, lowerMonday, false},  // same pattern, other spelling
      {kMonday0930, kMonday0930, true},
      {kMonday0930, kSundayFirstQuarter, false},
      {"", kSundayFirstQuarter, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameAvailability(c.a, c.b), c.want) << c.a.substr(0, 40) << " / " << c.b.substr(0, 40);
    // Each pair is checked in both orders, so the relation must be symmetric.
    EXPECT_EQ(sameAvailability(c.b, c.a), c.want) << "reversed";
  }
}

TEST_F(SchedGuardTest, ServerHoursThatDifferBecomeProposals) {
  struct proposalCase {
    const char* label;
    std::optional<std::string> local;
    std::string server;
    bool proposal;
    int hours = 0;
    bool always = false;
  };
  // A proposal appears only when the server's availability differs from the local entry's, or when
  // the server gives hours and no entry exists. pendingHoursWeek counts whole hours: Sunday's
  // single quarter gives 0, and three missing quarters give 167.
  const proposalCase cases[] = {
      {"no entry, no server hours", std::nullopt, "", false},
      {"no entry, server hours", std::nullopt, kSundayFirstQuarter, true, 0, false},
      {"no entry, server all week", std::nullopt, kAllWeek, true, 168, false},
      {"empty entry, server all week", "", kAllWeek, false},
      {"all week, server two quarters off", kAllWeek, allWeekBut(2), false},
      {"all week, server three quarters off", kAllWeek, allWeekBut(3), true, 167, false},
      {"same text", kMonday0930, kMonday0930, false},
      {"entry, server always", kMonday0930, "", true, 0, true},
      {"malformed entry, server always", std::string(168, 'z'), "", false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> local;
    if (c.local) local["n1"] = *c.local;
    bindWith(local);
    guard->apply({directive("n1", "Attic", c.server)});
    auto r = row("n1");
    ASSERT_TRUE(r.has_value()) << c.label;
    EXPECT_EQ(r->pendingChange, c.proposal) << c.label;
    EXPECT_EQ(r->pendingHoursWeek, c.hours) << c.label;
    EXPECT_EQ(r->pendingAlways, c.always) << c.label;
    EXPECT_EQ(schedules(), local) << c.label << ": the entry is never changed by the server";
    // Released so the next case's bindWith begins a fresh run.
    guard->release();
  }
}

TEST_F(SchedGuardTest, ProposalIsLoggedOnceAndAcceptedOnTheDashboard) {
  bindWith();
  const std::string differ =
      "schedule: Lumora's hours for node \"Attic\" differ from this machine's \xE2\x80\x94 apply them on the dashboard "
      "to update";
  guard->apply({directive("n1", "Attic", kSundayFirstQuarter)});
  // Applying the same proposal twice logs it once.
  guard->apply({directive("n1", "Attic", kSundayFirstQuarter)});
  EXPECT_EQ(logs.count(differ), 1);
  // Without hours of its own the node keeps serving at all times.
  EXPECT_TRUE(guard->activeAt("n1", wallClock(3, 12, 0)));
  // enforced stays false while the node has no entry of its own.
  EXPECT_FALSE(row("n1")->enforced);

  // A changed proposal is logged again and replaces the old one.
  guard->apply({directive("n1", "Attic", kAllWeek)});
  EXPECT_EQ(logs.count(differ), 2);
  EXPECT_EQ(row("n1")->pendingHoursWeek, 168);

  reply r = acceptFor("n1");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // Accepting copies the proposed text into Schedules and saves it, so the file loads back equal
  // to memory.
  EXPECT_EQ(schedules(), (std::map<std::string, std::string>{{"n1", kAllWeek}}));
  EXPECT_EQ(loadAgentConfig(path).Schedules, schedules());
  EXPECT_EQ(logs.count("schedule: node \"Attic\"'s schedule applied on this machine"), 1);
  EXPECT_FALSE(pending("n1"));
  EXPECT_TRUE(row("n1")->enforced);
  EXPECT_EQ(acceptFor("n1").status, 404) << "the proposal is gone once adopted";

  // The server coming back into line drops a proposal.
  guard->apply({directive("n1", "Attic", kMonday0930)});
  EXPECT_TRUE(pending("n1"));
  guard->apply({directive("n1", "Attic", kAllWeek)});
  EXPECT_FALSE(pending("n1"));
}

TEST_F(SchedGuardTest, NodesTheServerDropsLoseTheirHours) {
  // b's and x's server hours differ from their entries, and x has no entry, so both carry
  // proposals.
  bindWith({{"a", kMonday0930}, {"b", kMonday0930}, {"c", ""}});
  guard->apply({directive("a", "A", kMonday0930), directive("b", "B", kAllWeek), directive("c", "C", ""),
                directive("x", "X", kMonday0930)});
  ASSERT_TRUE(pending("b"));
  ASSERT_TRUE(pending("x"));

  // An empty list says nothing about which nodes exist.
  std::filesystem::remove(path);
  guard->apply({});
  EXPECT_EQ(schedules().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing removed, nothing saved";

  // A non-empty list prunes every entry not in it: b and c lose their entries, while x never had
  // one.
  guard->apply({directive("a", "A", kMonday0930)});
  EXPECT_EQ(schedules(), (std::map<std::string, std::string>{{"a", kMonday0930}}));
  EXPECT_EQ(loadAgentConfig(path).Schedules, schedules());
  EXPECT_FALSE(row("b").has_value()) << "entry, proposal and name removed";
  EXPECT_FALSE(row("c").has_value());
  // A node without an entry keeps its proposal and name until the next binding.
  ASSERT_TRUE(row("x").has_value());
  EXPECT_TRUE(row("x")->pendingChange);

  guard->release();
  // A fresh bind starts with no proposals or names, so x's row is gone too.
  guard->bind();
  ASSERT_TRUE(guard->info().has_value());
  EXPECT_TRUE(guard->info()->empty());
}

TEST_F(SchedGuardTest, FailedSaveAfterPruningIsLoggedAndKeptInMemory) {
  // A regular file named file makes its path unusable as a folder, so every save below it fails.
  testsupport::writeAll(dir.path() / "file", "x");
  path = dir.str("file/node.config");  // its folder cannot be made
  bindWith({{"a", ""}, {"b", ""}});
  guard->apply({directive("a", "A", "")});
  // Pruning still takes effect in memory; the failed save is only logged.
  EXPECT_EQ(schedules().size(), 1u);
  EXPECT_EQ(logs.countContaining("schedule: could not persist adopted schedules: "), 1);
}

TEST_F(SchedGuardTest, ActiveAtFollowsTheEntry) {
  bindWith(
      {{"sun", kSundayFirstQuarter}, {"bad", std::string(168, 'z')}, {"off", std::string(168, '0')}, {"empty", ""}});
  for (int wday = 0; wday < 7; ++wday) {
    for (int hour = 0; hour < 24; ++hour) {
      for (int minute : {0, 14, 15, 59}) {
        const std::tm t = wallClock(wday, hour, minute);
        const bool firstQuarter = wday == 0 && hour == 0 && minute < 15;
        EXPECT_EQ(guard->activeAt("sun", t), firstQuarter) << wday << " " << hour << ":" << minute;
        for (const char* always : {"none", "bad", "off", "empty"}) EXPECT_TRUE(guard->activeAt(always, t)) << always;
      }
    }
  }
  // activeNow goes through settings.localNow, the fixture's clock. Sunday 00:07 is inside the
  // first quarter; 00:15 is outside.
  clock = wallClock(0, 0, 7);
  EXPECT_TRUE(guard->activeNow("sun"));
  clock = wallClock(0, 0, 15);
  EXPECT_FALSE(guard->activeNow("sun"));
}

TEST_F(SchedGuardTest, StatusRowsInNameOrder) {
  bindWith({{"n1", kMonday0930}, {"n4", ""}});
  // Rows sort by name with the empty name first, and the two Attic rows come as n1 then n4.
  guard->apply({directive("n2", "Zeta", kSundayFirstQuarter), directive("n1", "Attic", kMonday0930),
                directive("n3", "", ""), directive("n4", "Attic", kMonday0930)});
  std::vector<std::string> libs;
  auto provider = scheduleStatusProvider(guard);

  clock = wallClock(1, 9, 31);
  auto doc = provider(statusInputs{nullptr, libs});
  ASSERT_TRUE(doc.has_value());
  // One Monday quarter counts as 0 whole hours, and 09:31 lies inside it. n4's empty entry is
  // enforced and always, yet it carries a proposal because the server sends Monday hours.
  // pending_change is written only when true.
  const std::string n1 = R"({"node_id":"n1","name":"Attic","enforced":true,"always":false,"hours_week":0,)"
                         R"("active_now":true,"local":")" +
                         kMonday0930 + R"("})";
  const std::string n4 = R"({"node_id":"n4","name":"Attic","enforced":true,"always":true,"hours_week":0,)"
                         R"("active_now":true,"local":"","pending_change":true})";
  EXPECT_EQ(
      *doc,
      std::string("[") +
          R"({"node_id":"n3","name":"","enforced":false,"always":false,"hours_week":0,"active_now":true,"local":""},)" +
          n1 + "," + n4 + "," +
          R"({"node_id":"n2","name":"Zeta","enforced":false,"always":false,"hours_week":0,"active_now":true,)"
          R"("local":"","pending_change":true})" +
          "]");

  // At 09:45 the Monday quarter has ended, while n4's empty entry stays active.
  clock = wallClock(1, 9, 45);
  EXPECT_FALSE(row("n1")->activeNow);
  EXPECT_TRUE(row("n4")->activeNow);
}

TEST_F(SchedGuardTest, ScheduleSetChecksInOrder) {
  bindWith();
  struct setCase {
    const char* label;
    corvel::http::ServerRequest req;
    int status;
    std::string body;
  };
  const std::string ok = R"({"node_id":"n1","schedule":""})";
  const std::string forbidden = "hours can only be changed from this computer\n";
  const std::string noNode = "node_id required\n";
  const std::string badLength = "schedule must be empty (always) or a 168-hour weekly pattern\n";
  // Checks run in this order: method (405 even from the LAN), then caller and Host (403 even with
  // a bad body), then body and node_id (400), then schedule length. A body over the cap, or a
  // schedule that is not a string, answers as if node_id were missing.
  const setCase cases[] = {
      {"GET", request("GET", ok), 405, "POST only\n"},
      {"GET from the LAN", request("GET", ok, "192.168.1.5"), 405, "POST only\n"},
      {"LAN", request("POST", ok, "192.168.1.5"), 403, forbidden},
      {"LAN, bad body", request("POST", "[", "192.168.1.5"), 403, forbidden},
      {"rebound name", request("POST", ok, "127.0.0.1", "evil.example:9000"), 403, forbidden},
      {"no Host", request("POST", ok, "127.0.0.1", ""), 403, forbidden},
      {"mapped LAN", request("POST", ok, "::ffff:192.168.1.5", "127.0.0.1:9000"), 403, forbidden},
      {"empty body", request("POST", ""), 400, noNode},
      {"array", request("POST", "[]"), 400, noNode},
      {"null", request("POST", "null"), 400, noNode},
      {"number id", request("POST", R"({"node_id":5})"), 400, noNode},
      {"empty id", request("POST", R"({"node_id":"","schedule":""})"), 400, noNode},
      {"number schedule", request("POST", R"({"node_id":"n1","schedule":7})"), 400, noNode},
      {"over the cap", request("POST", R"({"node_id":"n1","pad":")" + std::string(500, 'x') + "\"}"), 400, noNode},
      {"100 chars", request("POST", R"({"node_id":"n1","schedule":")" + std::string(100, 'f') + "\"}"), 400, badLength},
      {"169 chars", request("POST", R"({"node_id":"n1","schedule":")" + std::string(169, 'f') + "\"}"), 400, badLength},
      {"short schedule, empty id", request("POST", R"({"node_id":"","schedule":"ff"})"), 400, noNode},
  };
  for (const auto& c : cases) {
    reply r = set(c.req);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.body, c.body) << c.label;
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8") << c.label;
  }
  EXPECT_TRUE(schedules().empty()) << "no refused request changed anything";
  EXPECT_FALSE(std::filesystem::exists(path));

  // Accepted forms: the whole set of this computer's names, trailing JSON ignored.
  guard->apply({directive("v6", "", ""), directive("v4", "", ""), directive("upper", "", "")});
  EXPECT_EQ(set(request("POST", R"({"node_id":"v6","schedule":""})", "::1", "[::1]:9000")).status, 204);
  EXPECT_EQ(set(request("POST", R"({"node_id":"v4","schedule":""} trailing)", "::ffff:127.0.0.1", "127.0.0.1")).status,
            204);
  // The key NODE_ID matches node_id regardless of case, and the Host name LocalHost is accepted
  // too.
  EXPECT_EQ(set(request("POST", R"({"NODE_ID":"upper"})", "127.9.9.9", "LocalHost:9000")).status, 204);
  EXPECT_EQ(schedules(), (std::map<std::string, std::string>{{"upper", ""}, {"v4", ""}, {"v6", ""}}));
}

TEST_F(SchedGuardTest, ScheduleSetStoresTheTextAsSent) {
  // Before any bind, set answers 409 and accept finds no proposal.
  EXPECT_EQ(setHours("n1", kSundayFirstQuarter).status, 409);
  EXPECT_EQ(setHours("n1", kSundayFirstQuarter).body, "not paired yet\n");
  EXPECT_EQ(acceptFor("n1").status, 404);
  EXPECT_EQ(acceptFor("n1").body, "no pending schedule change for that node\n");

  bindWith();
  guard->apply({directive("n1", "Attic", kAllWeek), directive("n9", "", "")});
  ASSERT_TRUE(pending("n1"));

  reply r = setHours("n1", kSundayFirstQuarter);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(pending("n1")) << "setting the hours drops the proposal";
  EXPECT_EQ(loadAgentConfig(path).Schedules, (std::map<std::string, std::string>{{"n1", kSundayFirstQuarter}}));
  // At Sunday 00:15 the stored first-quarter text no longer allows serving.
  EXPECT_FALSE(guard->activeAt("n1", wallClock(0, 0, 15)));
  EXPECT_EQ(logs.count("schedule: node \"Attic\"'s hours set on this machine by its owner"), 1);

  // Only the length is looked at: 168 letters "z" are stored and mean always.
  const std::string zs(168, 'z');
  EXPECT_EQ(setHours("n1", zs).status, 204);
  EXPECT_EQ(schedules().at("n1"), zs);
  EXPECT_TRUE(guard->activeAt("n1", wallClock(0, 0, 15)));
  EXPECT_TRUE(row("n1")->always);

  // An empty text is an entry of its own: enforced, always.
  EXPECT_EQ(setHours("n9", "").status, 204);
  // The log quotes the node's name, which is empty here because n9's answer gave none.
  EXPECT_EQ(logs.count("schedule: node \"\"'s hours set on this machine by its owner"), 1);
  EXPECT_EQ(schedules().at("n9"), "");
  EXPECT_EQ(loadAgentConfig(path).Schedules.count("n9"), 1u);
}

// Hours are set only for a node the run's last answer listed: before the
// first answer nothing is known, and an id the server does not list would
// keep an entry for a node that does not exist (or lose it at the next answer).
TEST_F(SchedGuardTest, ScheduleSetOnlyForNodesTheLastAnswerListed) {
  bindWith();
  const std::string unknown = "Lumora lists no node with that id for this computer\n";
  struct Case {
    const char* label;
    std::optional<std::vector<nodeDirective>> answer;  // applied before the request
    const char* node;
    int status;
    std::string body;
  };
  // Each case runs after the previous case's answer. The second lists n1, the third replaces it
  // with n2, and the fourth lists nothing. So an empty answer still replaces the known nodes even
  // though it prunes no entries.
  const Case cases[] = {
      {"before the first answer", std::nullopt, "n1", 409, "not connected yet\n"},
      {"an id the answer does not list", std::vector{directive("n1", "Attic", "")}, "zzz", 404, unknown},
      {"a node a later answer dropped", std::vector{directive("n2", "Cellar", "")}, "n1", 404, unknown},
      {"an answer that lists no node", std::vector<nodeDirective>{}, "n2", 404, unknown},
  };
  for (const auto& c : cases) {
    if (c.answer) guard->apply(*c.answer);
    reply r = setHours(c.node, kMonday0930);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.body, c.body) << c.label;
    EXPECT_TRUE(schedules().empty()) << c.label;
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(logs.countContaining("hours set on this machine"), 0);

  guard->apply({directive("n2", "Cellar", "")});
  EXPECT_EQ(setHours("n2", kMonday0930).status, 204);
  EXPECT_EQ(loadAgentConfig(path).Schedules, (std::map<std::string, std::string>{{"n2", kMonday0930}}));

  // A new run knows no node until its own first answer.
  guard->release();
  bindWith();
  EXPECT_EQ(setHours("n2", "").status, 409);
}

TEST_F(SchedGuardTest, ScheduleSetThatCannotSaveAnswers500) {
  testsupport::writeAll(dir.path() / "file", "x");
  path = dir.str("file/node.config");
  bindWith();
  guard->apply({directive("n1", "", "")});
  reply r = setHours("n1", kMonday0930);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "could not save the hours\n");
  EXPECT_EQ(schedules().at("n1"), kMonday0930) << "the change stays in effect in memory";
  // No success line is logged when the save fails.
  EXPECT_EQ(logs.countContaining("hours set on this machine"), 0);
}

TEST_F(SchedGuardTest, AcceptChecksInOrder) {
  bindWith();
  guard->apply({directive("n1", "Attic", kMonday0930)});
  const std::string forbidden = "schedule changes are accepted from this computer only\n";
  struct acceptCase {
    const char* label;
    corvel::http::ServerRequest req;
    int status;
    std::string body;
  };
  const std::string ok = R"({"node_id":"n1"})";
  // The order again: method, then caller, then body. A valid body naming a node without a proposal
  // gets 404.
  const acceptCase cases[] = {
      {"GET", request("GET", ok), 405, "POST only\n"},
      {"LAN", request("POST", ok, "10.0.0.2"), 403, forbidden},
      {"rebound name", request("POST", ok, "127.0.0.1", "attacker.example"), 403, forbidden},
      {"bad body", request("POST", "{"), 400, "node_id required\n"},
      {"empty id", request("POST", R"({"node_id":""})"), 400, "node_id required\n"},
      {"over the cap", request("POST", R"({"node_id":"n1","pad":")" + std::string(500, 'x') + "\"}"), 400,
       "node_id required\n"},
      {"other node", request("POST", R"({"node_id":"n2"})"), 404, "no pending schedule change for that node\n"},
  };
  for (const auto& c : cases) {
    reply r = accept(c.req);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.body, c.body) << c.label;
  }
  // None of the refused requests consumed n1's proposal.
  EXPECT_TRUE(pending("n1"));
  EXPECT_EQ(accept(request("POST", ok)).status, 204);
  EXPECT_EQ(schedules().at("n1"), kMonday0930);
}

TEST_F(SchedGuardTest, AcceptThatCannotSaveIsLoggedAndStillApplies) {
  testsupport::writeAll(dir.path() / "file", "x");
  path = dir.str("file/node.config");
  bindWith();
  guard->apply({directive("n1", "Attic", kMonday0930)});
  // Unlike set, accept answers 204 even when the save fails; both the failure and the applied
  // change are logged.
  EXPECT_EQ(acceptFor("n1").status, 204);
  EXPECT_EQ(schedules().at("n1"), kMonday0930);
  EXPECT_EQ(logs.countContaining("schedule: could not persist applied schedule: "), 1);
  EXPECT_EQ(logs.count("schedule: node \"Attic\"'s schedule applied on this machine"), 1);
}

TEST_F(SchedGuardTest, ReleaseForgetsEverythingButTheConfiguration) {
  // cfg refers to the live configuration, still readable after release.
  agentConfig& cfg = bindWith();
  guard->apply({directive("n1", "Attic", kMonday0930)});
  guard->release();
  EXPECT_FALSE(guard->bound());
  EXPECT_FALSE(guard->info().has_value());
  // Released, the guard answers like an unbound one: active for any node, no rows, and 404 and 409
  // from the routes.
  EXPECT_TRUE(guard->activeAt("n1", wallClock(0, 0, 0)));
  EXPECT_EQ(acceptFor("n1").status, 404);
  EXPECT_EQ(setHours("n1", "").status, 409);
  EXPECT_TRUE(cfg.Schedules.empty());
}

// The routes on a real local server, reached over loopback.
TEST_F(SchedGuardTest, RoutesOnTheLocalServer) {
  bindWith();
  auto routes = table();
  corvel::http::Server server(routes.handler(), testsupport::tableSettings(routes));
  // Port 0 lets the system pick a free port, which bind returns.
  auto port = server.bind("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  // serve blocks until stop, so it runs on its own thread and is joined after stop.
  std::jthread serving([&] { (void)server.serve(); });
  guard->apply({directive("n1", "", "")});

  httplib::Client cli("127.0.0.1", *port);
  cli.set_read_timeout(30, 0);
  auto r = cli.Post("/schedule/set", R"({"node_id":"n1","schedule":")" + kMonday0930 + "\"}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  r = cli.Post("/schedule/accept", R"({"node_id":"n1"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "no pending schedule change for that node\n");
  r = cli.Get("/schedule/set");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  // A page whose name was rebound to this computer sends its own name.
  r = cli.Post("/schedule/set", httplib::Headers{{"Host", "evil.example"}}, R"({"node_id":"n2"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  server.stop();
  serving.join();
  // Only the first set, from a loopback client sending its own Host, changed the entries.
  EXPECT_EQ(schedules(), (std::map<std::string, std::string>{{"n1", kMonday0930}}));
}

// Both guards, the agent loop's own changes and other components' changes all
// meet on the one configuration lock; the file always ends up as the
// configuration in memory.
TEST_F(SchedGuardTest, SharesTheLiveConfigurationLockWithTheTaskGuard) {
  agentConfig& cfg = bindWith();
  auto tasks = std::make_shared<taskGuard>(config);
  tasks->bind();
  std::vector<std::string> libs;
  auto provider = scheduleStatusProvider(guard);
  // Sixty rounds for each of the six threads.
  constexpr int kRounds = 60;
  // The owner may set hours only for nodes a heartbeat answer has listed;
  // one answer comes first so the owner's writes never race the first list.
  guard->apply({directive("keep", "Keep", kMonday0930), directive("set", "Set", "")});

  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  auto spawn = [&](auto fn) {
    // Every thread spins on go so all start together and their calls overlap. fn is copied into
    // the thread, and go is taken by reference.
    threads.emplace_back([&go, fn] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) fn(i);
    });
  };
  spawn([&](int i) {
    // Heartbeat answers that propose, agree and prune.
    guard->apply({directive("keep", "Keep", i % 2 ? kAllWeek : kMonday0930), directive("set", "Set", ""),
                  directive("gone" + std::to_string(i % 3), "", "")});
  });
  spawn([&](int) { (void)guard->activeNow("keep"); });
  spawn([&](int) { (void)provider(statusInputs{nullptr, libs}); });
  // "set" is listed in every answer, so the owner's set must succeed in every round.
  spawn([&](int i) { EXPECT_EQ(setHours("set", i % 2 ? kMonday0930 : "").status, 204); });
  spawn([&](int i) {
    // Another component's change under the same lock. Each round adds a distinct library key, so
    // the final count must equal kRounds.
    auto st = config->update([i](agentConfig& c) { c.LibraryPaths["lib" + std::to_string(i)] = "/l"; });
    EXPECT_TRUE(st.has_value());
  });
  spawn([&](int i) {
    tasks->applyDirective("keep", "Keep", i % 2 ? std::vector<std::string>{"ocr"} : std::vector<std::string>{"embed"});
    (void)tasks->accepts("keep", "ocr");
  });
  go = true;
  for (auto& t : threads) t.join();

  // Taken under the lock so the loaded file is compared with a settled configuration.
  std::lock_guard lk(config->mu());
  EXPECT_EQ(cfg.LibraryPaths.size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(cfg.Schedules.count("set"), 1u);
  // The file must equal memory, so the last save wrote the final state.
  EXPECT_EQ(loadAgentConfig(path), cfg);
}

}  // namespace
}  // namespace node

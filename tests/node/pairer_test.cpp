/*
 * Tests the pairer, which holds an unpaired node in pairing mode under a short confirmation code
 * and accepts a POST to /pair carrying a server URL, a token and that code. It also tests
 * supervise(), which runs an agent loop with the saved pairing and goes back to pairing mode when
 * the loop returns. PairingMode runs enterPairing on its own thread and delivers its result
 * through a promise, and ConnLog records every connection report so tests can wait for a code to
 * be shown. call() invokes handlePair directly, and one test serves the same handler over loopback
 * HTTP. Hooks replace the code source, the try limiter, saving and file removal to force failures,
 * races and repeated codes. FakeAgent stands in for the agent loop.
 */
#include "node/pairer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "support/config_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace node {
namespace {

using testsupport::loadAgentConfig;
using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::readAll;
using testsupport::TempDir;
using testsupport::writeAll;

constexpr auto kWait = 30s;  // generous: only a hang reaches it

// Waits on a condition that other threads change under `mu`.
struct Waitable {
  std::mutex mu;
  std::condition_variable cv;
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu);
    // The predicate runs with mu held, so it may read fields the callbacks change under mu; the
    // result is false when kWait passes with the predicate still false.
    return cv.wait_for(lock, kWait, pred);
  }
};

// Checks `pred` every few milliseconds until it holds or kWait has passed.
bool poll(const std::function<bool()>& pred) {
  // A steady clock is used so that changes to the wall clock neither cut the wait short nor
  // stretch it.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The connection states reported, in order.
struct ConnLog : Waitable {
  struct entry {
    std::string conn, code, server, reason;
  };
  // This is appended to from the pairer's threads and guarded by mu.
  std::vector<entry> seen;

  // Each report carries the connection state, the code, the server and a reason; it is appended
  // under mu and wakes every waiter.
  connReport fn() {
    return
        [this](const std::string& conn, const std::string& code, const std::string& server, const std::string& reason) {
          std::lock_guard lock(mu);
          seen.push_back({conn, code, server, reason});
          cv.notify_all();
        };
  }
  // The first report after the first `skip` ones that `pred` accepts.
  std::optional<entry> next(std::size_t skip, const std::function<bool(const entry&)>& pred) {
    std::optional<entry> found;
    // Every wake-up rescans from skip, so a match that arrived before the call is still found;
    // found stays empty if kWait runs out.
    waitFor([&] {
      for (std::size_t i = skip; i < seen.size(); ++i) {
        if (pred(seen[i])) {
          found = seen[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<entry> nextCode(std::size_t skip = 0) {
    // A pairing report with an empty code is skipped, because that is how the pairer reports that
    // it could not make a code.
    return next(skip, [](const entry& e) { return e.conn == "pairing" && !e.code.empty(); });
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// Nothing goes over a socket: the request always targets /pair, and handlePair runs on the calling
// thread before the response is returned.
corvel::http::ServerResponse call(pairer& p, const std::string& method, const std::string& body = "") {
  corvel::http::ServerRequest req;
  req.method = method;
  req.path = "/pair";
  req.body = body;
  corvel::http::ServerResponse res;
  p.handlePair(req, res);
  return res;
}

std::string pairBody(const std::string& server, const std::string& token, const std::string& code) {
  // All three fields are strings here; a case that needs a non-string code writes the JSON by
  // hand.
  return corvel::json::Value{{"server_url", server}, {"token", token}, {"code", code}}.dump();
}

// Codes handed out in order; the last one repeats.
std::function<corvel::Result<std::string>()> codes(std::vector<std::string> list) {
  // The counter sits behind a shared_ptr, so copies of the returned function share one position,
  // and fetch_add gives concurrent callers different indexes.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [list = std::move(list), next]() -> corvel::Result<std::string> {
    std::size_t i = next->fetch_add(1);
    // The index is clamped to the last entry, so {"111111","222222"} yields 111111, then 222222,
    // then 222222 for every later call.
    return list[std::min(i, list.size() - 1)];
  };
}

// A pairer in pairing mode: enterPairing runs on its own thread.
struct PairingMode {
  // dir must come before cfgPath, which is built from it.
  TempDir dir;
  std::string cfgPath = dir.str("node.config");
  ConnLog conn;
  std::shared_ptr<pairer> p;
  std::promise<std::optional<agentConfig>> result;
  std::future<std::optional<agentConfig>> returned = result.get_future();
  // The thread is declared last, so it is destroyed first: its destructor requests a stop and
  // joins enterPairing before p, conn and the promise go away.
  std::jthread thread;

  explicit PairingMode(pairerHooks hooks, pairerSettings settings = {}) {
    // Reports go into conn; the settings and hooks given here decide the code source, the retry
    // delay and the other replaced steps.
    p = std::make_shared<pairer>(std::make_shared<configStore>(cfgPath), conn.fn(), settings, std::move(hooks));
    // enterPairing gets this thread's stop token; the agentConfig it returns on success, or the
    // empty optional it returns when stopped, fulfils the promise.
    thread = std::jthread([this](std::stop_token st) { result.set_value(p->enterPairing(st)); });
  }
  // The code shown first.
  std::string firstCode() {
    auto e = conn.nextCode();
    // An empty string when no code appears within kWait makes the caller's ASSERT_EQ show a
    // readable mismatch.
    return e ? e->code : "";
  }
};

// Every /pair answer, errors included, is expected to carry these headers so that a page from
// another origin can read it.
void expectCORS(const corvel::http::ServerResponse& res) {
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.get_header_value("Access-Control-Allow-Headers"), "Content-Type");
}

TEST(ShortCode, SixUpperCaseHexDigitsHighHalfFirst) {
  // Each byte becomes two upper-case hex digits, high half first: 0xAB, 0x01, 0xF0 gives "AB01F0",
  // and zero bytes keep their zeros.
  EXPECT_EQ(formatCode({0xAB, 0x01, 0xF0}), "AB01F0");
  EXPECT_EQ(formatCode({0x00, 0x00, 0x00}), "000000");
  EXPECT_EQ(formatCode({0xFF, 0x9C, 0x0E}), "FF9C0E");

  std::vector<std::string> made;
  for (int i = 0; i < 16; ++i) {
    auto c = shortCode();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_TRUE(std::regex_match(*c, std::regex("[0-9A-F]{6}"))) << *c;
    made.push_back(*c);
  }
  // Sixteen draws of 24 random bits are not all the same.
  EXPECT_NE(std::count(made.begin(), made.end(), made.front()), 16);
}

TEST(Pair, OutsidePairingMode) {
  TempDir dir;
  ConnLog conn;
  // No enterPairing runs here, so the pairer has no code and every POST is refused.
  auto p = newPairer(std::make_shared<configStore>(dir.str("node.config")), conn.fn());

  // The preflight gets 204 with an empty body even outside pairing mode.
  auto res = call(*p, "OPTIONS");
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  expectCORS(res);

  // A well-formed body is still refused with 409 while no code is live.
  res = call(*p, "POST", pairBody("http://127.0.0.1:8080", "t", "ABCDEF"));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "not in pairing mode\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  expectCORS(res);

  res = call(*p, "GET");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "POST only\n");
  expectCORS(res);
  // None of the three calls may create the config file.
  EXPECT_FALSE(std::filesystem::exists(dir.str("node.config")));
}

TEST(Pair, AnswersInPairingMode) {
  LogCapture log;
  // Only makeCode is replaced; the limiter and saving keep their defaults.
  PairingMode m({.makeCode = codes({"AB12CD"})});
  ASSERT_EQ(m.firstCode(), "AB12CD");

  struct Case {
    std::string method, body;
    int status;
    std::string answer;
  };
  const std::string ok = "http://127.0.0.1:8080/lumora";
  // The table shows the order of the checks: the method first (a PUT with a good body still gets
  // 405), then the body, then the code, then the missing fields, then the URL scheme, then control
  // characters in the token.
  const Case cases[] = {
      {"GET", "", 405, "POST only\n"},
      {"PUT", pairBody(ok, "t", "AB12CD"), 405, "POST only\n"},
      {"POST", "", 400, "bad body\n"},
      {"POST", "not json", 400, "bad body\n"},
      {"POST", "[1,2]", 400, "bad body\n"},
      {"POST", R"({"server_url":"http://x","token":"t","code":123456})", 400, "bad body\n"},
      {"POST", pairBody(ok, std::string(64 * 1024, 't'), "AB12CD"), 400, "bad body\n"},
      {"POST", pairBody(ok, "t", "AB12CE"), 403, "wrong confirmation code\n"},
      {"POST", pairBody(ok, "t", ""), 403, "wrong confirmation code\n"},
      {"POST", pairBody("", "", "nope"), 403, "wrong confirmation code\n"},  // the code is told first
      {"POST", pairBody("", "t", "AB12CD"), 400, "missing server_url or token\n"},
      {"POST", pairBody(ok, "", "AB12CD"), 400, "missing server_url or token\n"},
      {"POST", pairBody("file:///etc/passwd", "t", "AB12CD"), 400,
       "server_url \"file:///etc/passwd\" is not an http or https address\n"},
      {"POST", pairBody(ok, "t\r\nX-Evil: 1", "AB12CD"), 400, "the pairing token contains control characters\n"},
  };
  for (const auto& c : cases) {
    auto res = call(*m.p, c.method, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.body.substr(0, 80);
    EXPECT_EQ(res.body, c.answer) << c.method << " " << c.body.substr(0, 80);
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
    expectCORS(res);
  }
  // None of them ended pairing mode or wrote the file.
  EXPECT_EQ(m.p->currentCode(), "AB12CD");
  EXPECT_FALSE(std::filesystem::exists(m.cfgPath));

  // Lower case with blanks around it is the right code; unknown keys are ignored.
  auto res = call(*m.p, "POST",
                  R"({"server_url":"http://127.0.0.1:8080/lumora","token":"tok-2","code":"  ab12cd\t","extra":[1]})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"server_url\":\"http://127.0.0.1:8080/lumora\",\"status\":\"paired\"}\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  expectCORS(res);
  EXPECT_EQ(readAll(m.cfgPath), "{\n  \"server_url\": \"http://127.0.0.1:8080/lumora\",\n  \"token\": \"tok-2\"\n}");

  // A successful pairing makes enterPairing return the new config, which fulfils the future.
  ASSERT_EQ(m.returned.wait_for(kWait), std::future_status::ready);
  auto got = m.returned.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ServerURL, "http://127.0.0.1:8080/lumora");
  EXPECT_EQ(got->Token, "tok-2");

  // Once paired, pairing mode is over: the same right code now gets 409 and no code is current.
  res = call(*m.p, "POST", pairBody(ok, "t", "AB12CD"));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "not in pairing mode\n");
  expectCORS(res);
  EXPECT_EQ(m.p->currentCode(), "");

  // The pairing banner, then the pairing.
  auto lines = log.lines();
  // The banner must appear as these five consecutive log lines, blank lines before and after
  // included.
  const std::vector<std::string> banner = {"", "  PAIRING MODE — in Lumora: My Nodes → Set up local node",
                                           "  confirmation code: AB12CD", "  waiting on the local /pair endpoint…", ""};
  EXPECT_NE(std::search(lines.begin(), lines.end(), banner.begin(), banner.end()), lines.end());
  EXPECT_TRUE(log.has("paired with \"http://127.0.0.1:8080/lumora\""));
  // The first report is the pairing state with neither a server nor a reason.
  const auto& first = m.conn.seen.front();
  EXPECT_EQ(first.conn, "pairing");
  EXPECT_EQ(first.server, "");
  EXPECT_EQ(first.reason, "");
}

// Wrong codes never replace the code (that would let any page keep the
// owner's pairing failing); the limiter is asked before each comparison and
// its refusal is the answer.
TEST(Pair, WrongCodesKeepTheCodeAndTheLimiterIsAskedFirst) {
  LogCapture log;
  int asked = 0;
  bool allow = true;
  PairingMode m({.makeCode = codes({"AAAAAA", "BBBBBB"}),
                 .admitTry = [&](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
                   ++asked;
                   if (!allow) corvel::http::plainError(res, 429, "slow down");
                   return allow;
                 }});
  ASSERT_EQ(m.firstCode(), "AAAAAA");
  const std::string server = "http://127.0.0.1:8080";
  // With "BBBBBB" queued as the next code, a code replaced after any of these twenty misses would
  // show up in the check below.
  for (int i = 1; i <= 20; ++i) {
    auto r = call(*m.p, "POST", pairBody(server, "t", "000000"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "wrong confirmation code\n");
  }
  EXPECT_EQ(m.p->currentCode(), "AAAAAA");
  EXPECT_EQ(asked, 20);
  // Refused tries are not compared, not even the right code.
  allow = false;
  auto refused = call(*m.p, "POST", pairBody(server, "t", "AAAAAA"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "slow down\n");
  expectCORS(refused);
  EXPECT_EQ(m.p->currentCode(), "AAAAAA");
  // Not in pairing mode and bad bodies are answered without asking.
  EXPECT_EQ(call(*m.p, "POST", "{").status, 400);
  EXPECT_EQ(asked, 21);
  allow = true;
  // The right code is accepted in lower case once the limiter allows it again.
  EXPECT_EQ(call(*m.p, "POST", pairBody(server, "t", "aaaaaa")).status, 200);
  ASSERT_EQ(m.returned.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(m.returned.get());
  EXPECT_FALSE(log.hasContaining("new confirmation code"));
}

// The first request with the right code claims it before saving, so a second
// one arriving while the first is still saving is refused and only one
// pairing is written and handed over.
TEST(Pair, TwoRightRequestsPairOnce) {
  LogCapture log;
  std::promise<void> saving, release;
  auto releaseFuture = release.get_future().share();
  std::atomic<int> saves{0};
  PairingMode* mode = nullptr;  // set before any request can save
  // The first save announces itself and blocks until released; every save then goes through the
  // pairer's own store, so the file is really written.
  pairerHooks hooks{.makeCode = codes({"C0FFEE"}), .saveConfig = [&](const agentConfig& c) -> corvel::Status {
                      if (saves.fetch_add(1) == 0) {
                        saving.set_value();
                        releaseFuture.wait();
                      }
                      return mode->p->store().save(c);
                    }};
  PairingMode m(std::move(hooks));
  mode = &m;
  ASSERT_EQ(m.firstCode(), "C0FFEE");

  // The first request runs on another thread so it can be held inside the save.
  std::future<corvel::http::ServerResponse> first = std::async(
      std::launch::async, [&] { return call(*m.p, "POST", pairBody("http://127.0.0.1:1111", "first", "C0FFEE")); });
  // The second request is sent only once the first is inside the save, which fixes the order of
  // the race.
  ASSERT_EQ(saving.get_future().wait_for(kWait), std::future_status::ready);
  auto second = call(*m.p, "POST", pairBody("http://127.0.0.1:2222", "second", "C0FFEE"));
  // Releasing only after the second answer arrives ensures the second was refused while the first
  // still held the claim.
  release.set_value();

  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "not in pairing mode\n");
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(first.get().status, 200);
  // One save shows that the refused request never reached saving.
  EXPECT_EQ(saves.load(), 1);
  ASSERT_EQ(m.returned.wait_for(kWait), std::future_status::ready);
  auto got = m.returned.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Token, "first");
  EXPECT_EQ(loadAgentConfig(m.cfgPath).Token, "first");
}

TEST(Pair, SaveFailureKeepsTheSameCode) {
  LogCapture log;
  // "BAD000" would only appear in a report if the code were renewed after the failed save.
  PairingMode m({.makeCode = codes({"5AFE00", "BAD000"})});
  ASSERT_EQ(m.firstCode(), "5AFE00");
  // A folder where the file should be: the rename into place fails (even
  // for root).
  std::filesystem::create_directories(m.dir.path() / "node.config" / "sub");

  // The lower-case code passes the code check, so the 500 comes from the save alone.
  auto res = call(*m.p, "POST", pairBody("http://127.0.0.1:8080", "t", "5afe00"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "could not save config\n");
  expectCORS(res);
  EXPECT_EQ(m.p->currentCode(), "5AFE00");
  EXPECT_TRUE(log.hasStarting("pairing: could not save config: "));
  // A zero wait checks at once that enterPairing has not returned after the failed save.
  EXPECT_EQ(m.returned.wait_for(0s), std::future_status::timeout);

  std::filesystem::remove_all(m.dir.path() / "node.config");
  // Once the folder is gone, the same code pairs: the failure did not use up the code.
  res = call(*m.p, "POST", pairBody("http://127.0.0.1:8080", "t", "5AFE00"));
  EXPECT_EQ(res.status, 200);
  ASSERT_EQ(m.returned.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(m.returned.get());
  // The code was never replaced.
  for (const auto& e : m.conn.seen) EXPECT_NE(e.code, "BAD000");
}

// Without a code from the random source nothing is accepted: no built-in
// code stands in, /pair answers 503 until a code could be made.
TEST(Pair, NoCodeWithoutTheRandomSource) {
  LogCapture log;
  std::atomic<bool> sourceBack{false};
  std::atomic<int> attempts{0};
  // The hook counts every attempt and fails until sourceBack is set.
  pairerHooks hooks{.makeCode = [&]() -> corvel::Result<std::string> {
    attempts.fetch_add(1);
    if (!sourceBack) return corvel::fail("reading the random source: function not implemented");
    return std::string("D00D1E");
  }};
  // A 5 ms retry delay lets several attempts happen quickly.
  PairingMode m(std::move(hooks), {.codeRetry = 5ms});

  // While no code can be made, the pairing report has an empty code and a non-empty reason.
  auto failing = m.conn.next(0, [](const ConnLog::entry& e) { return e.conn == "pairing"; });
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->code, "");
  EXPECT_NE(failing->reason, "");
  // It keeps trying.
  ASSERT_TRUE(poll([&] { return attempts.load() >= 3; }));
  EXPECT_EQ(m.p->currentCode(), "");
  // Empty, all-zero and plausible guesses all get 503 with kNoCodeYet, so no value stands in as a
  // code.
  for (std::string guess : {"", "000000", "ABCDEF"}) {
    auto res = call(*m.p, "POST", pairBody("http://127.0.0.1:8080", "t", guess));
    EXPECT_EQ(res.status, 503) << guess;
    EXPECT_EQ(res.body, std::string(kNoCodeYet) + "\n");
    expectCORS(res);
  }
  EXPECT_FALSE(std::filesystem::exists(m.cfgPath));
  EXPECT_TRUE(
      log.hasStarting("pairing: could not make a confirmation code (reading the random source: function not "
                      "implemented)"));

  sourceBack = true;
  // nextCode skips the empty-code reports and waits for the first report that carries a code.
  auto shown = m.conn.nextCode();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->code, "D00D1E");
  EXPECT_TRUE(log.eventually("  confirmation code: D00D1E"));
  EXPECT_EQ(call(*m.p, "POST", pairBody("http://127.0.0.1:8080", "t", "D00D1E")).status, 200);
  ASSERT_EQ(m.returned.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(m.returned.get());
}

TEST(Pair, StopLeavesPairingMode) {
  LogCapture log;
  PairingMode m({.makeCode = codes({"ABCABC"})});
  ASSERT_EQ(m.firstCode(), "ABCABC");
  // The stop reaches enterPairing through the jthread's token; it returns an empty optional and
  // leaves pairing mode, so /pair answers 409.
  m.thread.request_stop();
  ASSERT_EQ(m.returned.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(m.returned.get());
  EXPECT_EQ(call(*m.p, "POST", pairBody("http://127.0.0.1:8080", "t", "ABCABC")).status, 409);
}

// The route served over loopback: a preflight from a foreign page and the
// pairing itself, with the headers that let that page read the answers.
TEST(Pair, OverHTTP) {
  LogCapture log;
  PairingMode m({.makeCode = codes({"F00BA2"})});
  ASSERT_EQ(m.firstCode(), "F00BA2");
  corvel::http::Router router;
  // The handler holds its own shared_ptr to the pairer while the server can still call it.
  router.handle("/pair", [p = m.p](const corvel::http::ServerRequest& q, corvel::http::ServerResponse& s) {
    p->handlePair(q, s);
  });
  corvel::http::Server server(router.handler());
  // Port 0 lets the system pick a free port; bind returns the port chosen.
  auto port = server.bind("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().text();
  std::jthread serving([&] { (void)server.serve(); });

  httplib::Client c("127.0.0.1", *port);
  c.set_read_timeout(30s);
  // The Origin header makes the requests look like they come from a page on another site.
  httplib::Headers foreign = {{"Origin", "https://lumora.example"}};
  auto pre = c.Options("/pair", foreign);
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "*");

  auto wrong = c.Post("/pair", foreign, pairBody("https://lumora.example", "t", "F00BA3"), "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_EQ(wrong->get_header_value("Access-Control-Allow-Origin"), "*");
  // Error answers are expected to carry nosniff as well as the CORS header.
  EXPECT_EQ(wrong->get_header_value("X-Content-Type-Options"), "nosniff");

  auto right = c.Post("/pair", foreign, pairBody("https://lumora.example", "t", "f00ba2"), "application/json");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
  EXPECT_EQ(right->body, "{\"server_url\":\"https://lumora.example\",\"status\":\"paired\"}\n");
  EXPECT_EQ(right->get_header_value("Access-Control-Allow-Origin"), "*");
  // This must come before the scope ends: serving is destroyed before server, and its join waits
  // for serve() to return.
  server.stop();
}

// A fake agent loop: records what it was started with and the relay origin
// at that moment; returns at once (the server removed the node) for the
// first `removals` runs, then runs until stopped.
struct FakeAgent : Waitable {
  struct run {
    agentConfig cfg;
    std::string origin;
    bool fileThere;
  };
  std::vector<run> runs;
  int removals;
  // This is held by reference, so the relay origin must outlive the FakeAgent.
  local::relayOrigin& origin;

  FakeAgent(int removals, local::relayOrigin& origin) : removals(removals), origin(origin) {}

  agentLoop fn() {
    return [this](const std::string& path, const agentConfig& cfg, std::stop_token stop) {
      std::size_t n;
      {
        std::lock_guard lock(mu);
        // The allowed origin and the file's existence are read at the moment the loop starts.
        runs.push_back({cfg, origin.allowedRelayOrigin(), std::filesystem::exists(path)});
        n = runs.size();
        cv.notify_all();
      }
      // n counts runs from 1: with removals 2, runs 1 and 2 return at once and run 3 blocks.
      if (static_cast<int>(n) <= removals) return;
      std::mutex m;
      std::condition_variable_any cv2;
      std::unique_lock lock(m);
      // The predicate is never true, so only a stop request on the token ends this wait.
      cv2.wait(lock, stop, [] { return false; });
    };
  }
  // n counts from 1; the copy is returned, or an empty optional if fewer than n runs start within
  // kWait.
  std::optional<run> waitRun(std::size_t n) {
    if (!waitFor([&] { return runs.size() >= n; })) return std::nullopt;
    std::lock_guard lock(mu);
    return runs[n - 1];
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return runs.size();
  }
};

TEST(Supervise, RemovalDeletesTheFileAndPairsAgain) {
  LogCapture log;
  TempDir dir;
  const std::string cfgPath = dir.str("node.config");
  writeAll(cfgPath, R"({"server_url":"https://first.example/lumora/","token":"t1","library_paths":{"A":"/a"}})");
  ConnLog conn;
  // Building the pairer directly with empty settings uses whatever the defaults are, apart from
  // the code list.
  pairer p(std::make_shared<configStore>(cfgPath), conn.fn(), {}, {.makeCode = codes({"111111", "222222"})});
  local::relayOrigin origin;
  // The first two runs return at once, which supervise treats as the node having been removed.
  FakeAgent agent(2, origin);
  std::jthread sup([&](std::stop_token st) { supervise(p, origin, agent.fn(), st); });

  auto run1 = agent.waitRun(1);
  ASSERT_TRUE(run1);
  EXPECT_EQ(run1->cfg.ServerURL, "https://first.example/lumora/");
  EXPECT_EQ(run1->cfg.LibraryPaths.at("A"), "/a");
  EXPECT_EQ(run1->origin, "https://first.example");

  // Removed: the file is gone, pairing mode shows a code, no origin is allowed.
  auto pairing1 = conn.nextCode();
  ASSERT_TRUE(pairing1);
  EXPECT_EQ(pairing1->code, "111111");
  EXPECT_FALSE(std::filesystem::exists(cfgPath));
  EXPECT_EQ(origin.allowedRelayOrigin(), "");
  EXPECT_TRUE(log.has("agent: this node was removed from Lumora — waiting to pair again"));

  EXPECT_EQ(call(p, "POST", pairBody("http://127.0.0.1:8080/", "t2", "111111")).status, 200);
  auto run2 = agent.waitRun(2);
  ASSERT_TRUE(run2);
  EXPECT_EQ(run2->cfg.ServerURL, "http://127.0.0.1:8080/");
  EXPECT_EQ(run2->cfg.Token, "t2");
  EXPECT_TRUE(run2->cfg.LibraryPaths.empty());  // local settings went with the old file
  EXPECT_EQ(run2->origin, "http://127.0.0.1:8080");
  // The new file is written before the agent loop starts with it.
  EXPECT_TRUE(run2->fileThere);

  // Removed again: a new code this time.
  auto pairing2 = conn.nextCode(1);
  ASSERT_TRUE(pairing2);
  EXPECT_EQ(pairing2->code, "222222");
  EXPECT_EQ(origin.allowedRelayOrigin(), "");
  EXPECT_EQ(call(p, "POST", pairBody("https://third.example:8443", "t3", "222222")).status, 200);
  auto run3 = agent.waitRun(3);
  ASSERT_TRUE(run3);
  EXPECT_EQ(run3->cfg.Token, "t3");
  EXPECT_EQ(run3->origin, "https://third.example:8443");

  // Stopping is not a removal: the file stays.
  sup.request_stop();
  // Joining before the checks makes sure supervise has returned, so the file and the run count are
  // final.
  sup.join();
  EXPECT_TRUE(std::filesystem::exists(cfgPath));
  EXPECT_EQ(agent.count(), 3u);
}

// Start-up serves once the supervisor has settled: pairing mode with its
// code shown (or its reason for having none), or a pairing the agent loop
// runs with. Not before.
TEST(Supervise, SettlesOnceTheCodeIsShownOrThePairingIsFound) {
  LogCapture quiet;
  {
    // Unpaired: not settled while the code is being made.
    std::promise<void> sourceAnswers;
    // A shared_future lets the copied lambda wait on the same answer as the test.
    std::shared_future<void> answers = sourceAnswers.get_future().share();
    PairingMode m({.makeCode = [answers]() -> corvel::Result<std::string> {
      answers.wait();
      return std::string("C0FFEE");
    }});
    // While makeCode is blocked, the pairer must not report settled.
    EXPECT_FALSE(m.p->waitSettled(50ms));
    sourceAnswers.set_value();
    ASSERT_TRUE(m.p->waitSettled(kWait));
    EXPECT_EQ(m.p->currentCode(), "C0FFEE");
    ASSERT_GE(m.conn.size(), 1u) << "settled before the code was shown";
    EXPECT_EQ(m.conn.nextCode()->code, "C0FFEE");
  }
  {
    // No random source: settled with the reason shown, /pair says why.
    PairingMode m({.makeCode = []() -> corvel::Result<std::string> { return corvel::fail("no source"); }},
                  {.codeRetry = 10s});
    ASSERT_TRUE(m.p->waitSettled(kWait));
    ASSERT_GE(m.conn.size(), 1u);
    EXPECT_EQ(call(*m.p, "POST", pairBody("http://127.0.0.1:8080", "t", "000000")).status, 503);
  }
  {
    // Paired: settled when the agent loop starts.
    TempDir dir;
    const std::string cfgPath = dir.str("node.config");
    writeAll(cfgPath, R"({"server_url":"https://lumora.example","token":"t1"})");
    ConnLog conn;
    pairer p(std::make_shared<configStore>(cfgPath), conn.fn());
    local::relayOrigin origin;
    FakeAgent agent(0, origin);
    // Before supervise runs, a paired node is not settled either.
    EXPECT_FALSE(p.waitSettled(20ms));
    std::jthread sup([&](std::stop_token st) { supervise(p, origin, agent.fn(), st); });
    EXPECT_TRUE(p.waitSettled(kWait));
    EXPECT_TRUE(agent.waitRun(1));
    // A paired node that starts its agent loop reports nothing through conn.
    EXPECT_EQ(conn.size(), 0u) << "no pairing mode for a paired node";
  }
}

TEST(Supervise, UndeletableFileStillPairsAgain) {
  LogCapture log;
  TempDir dir;
  const std::string cfgPath = dir.str("node.config");
  writeAll(cfgPath, R"({"server_url":"https://first.example","token":"rejected"})");
  ConnLog conn;
  pairer p(std::make_shared<configStore>(cfgPath), conn.fn(), {}, {.makeCode = codes({"ABC123"})});
  local::relayOrigin origin;
  FakeAgent agent(1, origin);
  supervisorSettings settings{
      .removeConfig = [](const std::string&) { return std::make_error_code(std::errc::permission_denied); }};
  std::jthread sup([&](std::stop_token st) { supervise(p, origin, agent.fn(), st, settings); });

  ASSERT_TRUE(agent.waitRun(1));
  auto pairing = conn.nextCode();
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->code, "ABC123");
  // The rejected pairing is still on disk but is not run again.
  EXPECT_EQ(loadAgentConfig(cfgPath).Token, "rejected");
  EXPECT_EQ(agent.count(), 1u);
  EXPECT_EQ(origin.allowedRelayOrigin(), "");
  // The log line includes the path and the error text of the failed removal.
  EXPECT_TRUE(log.has("agent: could not delete the configuration file (remove " + cfgPath +
                      ": permission denied) — treating this node as unpaired"));

  EXPECT_EQ(call(p, "POST", pairBody("http://127.0.0.1:9999", "fresh", "ABC123")).status, 200);
  auto run2 = agent.waitRun(2);
  ASSERT_TRUE(run2);
  EXPECT_EQ(run2->cfg.Token, "fresh");
  EXPECT_EQ(run2->origin, "http://127.0.0.1:9999");
  // Only a stop is requested here; the jthread's destructor joins supervise at the end of the
  // test.
  sup.request_stop();
}

}  // namespace
}  // namespace node

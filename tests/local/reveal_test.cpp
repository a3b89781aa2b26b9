// POST /reveal over a fake desktop: the answers, what the file manager is
// asked to show, and the order of the window calls around its start.
#include "local/reveal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_desktop.h"
#include "support/http_request.h"
#include "support/temp_dir.h"

namespace local {
namespace {

using Calls = std::vector<std::string>;

// Each test gets a fresh fixture: a temp folder, a desktop that records calls, and two server
// libraries, of which only /data/comics has a local folder.
struct Reveal : ::testing::Test {
  testsupport::TempDir dir;
  // post reads this through its captured this at call time, so reassigning it later (as the link
  // test does) changes where /data/comics maps.
  std::string comics = dir.str("comics");
  // /data/unmapped is listed but has no entry in the paths map, which produces the not_mapped
  // answer.
  std::vector<std::string> libraries = {"/data/comics", "/data/unmapped"};
  // Empty means folders are allowed; any code here makes the handler answer 403 with that code as
  // the reason.
  std::string foldersOff;
  std::shared_ptr<testsupport::FakeDesktop> desktop = std::make_shared<testsupport::FakeDesktop>();

  // The file name holds a hash, an apostrophe and spaces, so the answers show that such paths
  // reach the desktop unescaped.
  Reveal() {
    std::filesystem::create_directories(comics + "/Series One");
    testsupport::writeAll(comics + "/Series One/#1 it's.cbz", "x");
    // With raises off, raiseRevealed gives back an empty task, so the recorded calls hold only
    // reveal lines and no window listings.
    desktop->raises = false;
  }

  // The deps are rebuilt on every post, and every lambda reads fixture fields at call time, so
  // changes made between posts take effect.
  corvel::http::ServerResponse post(const std::string& body) {
    revealDeps deps;
    deps.view = [this] { return std::make_pair(libraries, foldersOff); };
    deps.paths = [this] { return libraryPaths{{"/data/comics", comics}}; };
    deps.foldersOffSentence = [](std::string_view code) { return "sentence for " + std::string(code); };
    deps.desktop = desktop;
    corvel::http::ServerResponse res;
    revealHandler(deps)(testsupport::request("POST", body), res);
    return res;
  }
};

// Empty, blank and non-string paths all give the same 400; a ".." escape is refused as no_library
// rather than resolved; backslashes count as separators.
TEST_F(Reveal, Answers) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"", 400, "path required\n"},
      {R"({"path":"  "})", 400, "path required\n"},
      {R"({"path":7})", 400, "path required\n"},
      {R"({"path":"/elsewhere/x.cbz"})", 404,
       R"({"error":"That file isn't in any library this Corvel knows about.","reason":"no_library"})"
       "\n"},
      {R"({"path":"/data/comics/../etc/passwd"})", 404,
       R"({"error":"That file isn't in any library this Corvel knows about.","reason":"no_library"})"
       "\n"},
      {R"({"path":"/data/unmapped/x.cbz"})", 404,
       "{\"error\":\"The library /data/unmapped has no folder on this computer yet \xE2\x80\x94 set it in Corvel "
       "\xE2\x80\xBA Libraries.\",\"reason\":\"not_mapped\"}\n"},
      {R"({"path":"/data/comics/gone.cbz"})", 404,
       "{\"error\":\"Nothing at " + comics +
           "/gone.cbz \xE2\x80\x94 check the folder set for /data/comics in Corvel "
           "\xE2\x80\xBA Libraries.\",\"reason\":\"missing\"}\n"},
      {R"({"path":"/data/comics/Series One/#1 it's.cbz"})", 200,
       R"({"local":")" + comics +
           R"(/Series One/#1 it's.cbz"})"
           "\n"},
      {R"({"path":"\\data\\comics\\Series One"})", 200,
       R"({"local":")" + comics +
           R"(/Series One"})"
           "\n"},
  };
  // All cases share one desktop, so its call list builds up over the loop and is checked once
  // after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    corvel::http::ServerResponse res = post(c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
  }
  // Only the two good paths reached the file manager: the file to be
  // selected, the folder to be opened.
  EXPECT_EQ(desktop->calls(),
            (Calls{"reveal " + comics + "/Series One/#1 it's.cbz file", "reveal " + comics + "/Series One folder"}));
}

// Links inside a library are followed to their real paths: one that leads
// out of the library is refused, one that stays inside is shown where it
// really is, and a library folder that is itself a link is its target.
TEST_F(Reveal, LinksAreJudgedByTheirRealPaths) {
  namespace fs = std::filesystem;
  // The secret folder sits beside the library, so links into it lead outside the library.
  const std::string secret = dir.str("secret");
  fs::create_directories(secret);
  testsupport::writeAll(secret + "/x.cbz", "x");
  fs::create_directory_symlink(secret, comics + "/outside");
  fs::create_symlink(secret + "/x.cbz", comics + "/linked.cbz");
  fs::create_directory_symlink(comics + "/Series One", comics + "/inner");
  // This link's target never exists, so the request fails as missing, not as no_library.
  fs::create_symlink(comics + "/nowhere.cbz", comics + "/dangling.cbz");
  const std::string noLibrary =
      R"({"error":"That file isn't in any library this Corvel knows about.","reason":"no_library"})"
      "\n";
  // The temp folder may itself be reached through a link, so the expected desktop path is
  // canonical while the JSON answer keeps the mapped spelling.
  const std::string real = fs::canonical(comics).string();
  struct Case {
    std::string path;
    int status;
    std::string answer;
  } cases[] = {
      {"/data/comics/outside", 404, noLibrary},
      {"/data/comics/outside/x.cbz", 404, noLibrary},
      {"/data/comics/linked.cbz", 404, noLibrary},
      {"/data/comics/dangling.cbz", 404,
       "{\"error\":\"Nothing at " + comics +
           "/dangling.cbz \xE2\x80\x94 check the folder set for /data/comics in Corvel "
           "\xE2\x80\xBA Libraries.\",\"reason\":\"missing\"}\n"},
      {"/data/comics/inner/#1 it's.cbz", 200, R"({"local":")" + comics + R"(/inner/#1 it's.cbz"})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    corvel::http::ServerResponse res = post(R"({"path":")" + c.path + R"("})");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
  }
  // Of these five cases only the inner link reaches the file manager.
  EXPECT_EQ(desktop->calls(), (Calls{"reveal " + real + "/Series One/#1 it's.cbz file"}));

  // The library's folder given as a link to the real one.
  const std::string viaLink = dir.str("comics-link");
  fs::create_directory_symlink(comics, viaLink);
  // post reads comics when it runs, so this request maps /data/comics through the link.
  comics = viaLink;
  corvel::http::ServerResponse res = post(R"({"path":"/data/comics/Series One"})");
  EXPECT_EQ(res.status, 200) << res.body;
  // back() is used because the call list still holds the reveal from the loop above.
  EXPECT_EQ(desktop->calls().back(), "reveal " + real + "/Series One folder");
}

// /anything matches no library, yet the answer is 403, which shows the foldersOff check runs
// first.
TEST_F(Reveal, FoldersOffRefusesBeforeLookingAtThePath) {
  foldersOff = "offline";
  corvel::http::ServerResponse res = post(R"({"path":"/anything"})");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, R"({"error":"sentence for offline","reason":"offline"})"
                      "\n");
  EXPECT_TRUE(desktop->calls().empty());
}

TEST_F(Reveal, LaunchFailure) {
  // The failure text is passed through behind a fixed prefix, with status 500 and reason launch.
  desktop->revealAnswer = corvel::fail("exec: \"xdg-open\": executable file not found in $PATH");
  corvel::http::ServerResponse res = post(R"({"path":"/data/comics/Series One"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(
      res.body,
      R"({"error":"Could not open the file manager: exec: \"xdg-open\": executable file not found in $PATH","reason":"launch"})"
      "\n");
}

// The windows are listed before the start, so the window the start opens is
// the new one.
TEST(RaiseRevealed, NewWindowIsRaised) {
  // Each windows call takes the next list. The first list is read when raiseRevealed is called,
  // before the reveal, and window 3 first shows up in the third listing after the start.
  auto d = std::make_shared<testsupport::FakeDesktop>();
  d->windowLists = {{1, 2}, {1, 2}, {1, 2}, {3, 1, 2}};
  std::vector<std::chrono::milliseconds> slept;
  auto task = raiseRevealed(d, raiseSettings{}, [&](std::chrono::milliseconds ms) { slept.push_back(ms); });
  ASSERT_TRUE(task);
  ASSERT_TRUE(d->reveal("/x", false));
  task();
  // The first windows entry comes before the reveal even though the task runs after it, so the
  // listing happens inside raiseRevealed itself.
  EXPECT_EQ(d->calls(), (Calls{"windows", "reveal /x file", "windows", "windows", "windows", "front 3"}));
  using std::chrono::milliseconds;
  EXPECT_EQ(slept,
            (std::vector<milliseconds>{milliseconds(100), milliseconds(100), milliseconds(100), milliseconds(150)}));
}

// With one list, every listing returns 5 and 6, so no new window appears.
TEST(RaiseRevealed, ReusedWindowIsRaisedAfterTheLastRound) {
  auto d = std::make_shared<testsupport::FakeDesktop>();
  d->windowLists = {{5, 6}};
  int sleeps = 0;
  auto task = raiseRevealed(d, raiseSettings{.rounds = 3}, [&](std::chrono::milliseconds) { ++sleeps; });
  task();
  // With rounds = 3 there are four listings after the start and three sleeps, and then 5, the
  // first window in the list, is raised.
  EXPECT_EQ(d->calls(), (Calls{"windows", "windows", "windows", "windows", "windows", "front 5"}));
  EXPECT_EQ(sleeps, 3);

  // This desktop has no lists, so every listing is empty and nothing is raised: one listing at
  // creation plus three for two rounds.
  auto none = std::make_shared<testsupport::FakeDesktop>();
  raiseRevealed(none, raiseSettings{.rounds = 2}, [](std::chrono::milliseconds) {})();
  EXPECT_EQ(none->calls(), (Calls{"windows", "windows", "windows", "windows"}));

  none->raises = false;
  // Without raises, raiseRevealed returns an empty task, which tests false.
  EXPECT_FALSE(raiseRevealed(none));
}

}  // namespace
}  // namespace local

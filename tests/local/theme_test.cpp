// The dashboard look: its filter, its file and the three ways in (heartbeat,
// POST /theme, POST /theme/sync against a fake server).
#include "local/theme.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/gotext.h"
#include "common/json.h"
#include "support/fake_lumora.h"
#include "support/http_request.h"
#include "support/temp_dir.h"

namespace local {
namespace {

using testsupport::FakeAnswer;
using testsupport::request;

const std::string kPaired = "https://lumora.example";

// Each case puts one variable into an empty snapshot, so a refusal leaves no variables at all.
// Names must start with "--" and be lowercase, with 60 characters after the dashes allowed and 61
// refused. Values are trimmed and may be up to 120 characters. A value is refused if it has url(
// in any case, a semicolon, a colon, angle brackets or quotes, or is only blanks.
TEST(SanitizeTheme, Variables) {
  struct Case {
    std::string name, value;
    bool kept;
    // Left empty when the kept value equals the input; only the padded "#ff8800" case needs it,
    // because sanitizing trims its blanks.
    std::string stored = "";  // the kept value when it is not `value`
  } cases[] = {
      {"--accent", "  #ff8800 ", true, "#ff8800"},
      {"--card-bg", "rgba(0, 0, 0, 0.5)", true},
      {"--pad", "calc(100% - 2px)", true},
      {"--Accent", "#fff", false},
      {"accent", "#fff", false},
      {"--", "#fff", false},
      {"--" + std::string(60, 'a'), "1px", true},
      {"--" + std::string(61, 'a'), "1px", false},
      {"--bg", "url(x.png)", false},
      {"--bg", "URL(x.png)", false},
      {"--bg", "uRl(x)", false},
      {"--bg", "red; color: blue", false},
      {"--bg", "a:b", false},
      {"--bg", "<b>", false},
      {"--bg", "\"quoted\"", false},
      {"--bg", std::string(120, 'a'), true},
      {"--bg", std::string(121, 'a'), false},
      {"--bg", "   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " = " + c.value);
    themeSnapshot in;
    in.vars[c.name] = c.value;
    themeSnapshot out = sanitizeTheme(in);
    if (!c.kept) {
      EXPECT_TRUE(out.vars.empty());
      continue;
    }
    // count() is checked before indexing, because operator[] on the output map would insert an
    // empty entry and hide a dropped name.
    ASSERT_EQ(out.vars.count(c.name), 1u);
    EXPECT_EQ(out.vars[c.name], c.stored.empty() ? c.value : c.stored);
  }
}

// 130 variables must be cut to the cap. Among the five classes put in front, the ones with a
// blank, an uppercase letter or 49 characters are dropped. Both "dark" entries stay. The c-series
// then fills the rest: 2 + 38 = 40 entries, ending at c37.
TEST(SanitizeTheme, CapsAndClasses) {
  themeSnapshot in;
  for (int i = 0; i < 130; ++i) in.vars["--v" + std::to_string(i)] = "1px";
  for (int i = 0; i < 41; ++i) in.classes.push_back("c" + std::to_string(i));
  in.classes.insert(in.classes.begin(), {"has blank", "Upper", "dark", "dark", std::string(49, 'x')});
  themeSnapshot out = sanitizeTheme(in);
  // vars is a map, so only the count is checked, not which 130 names survive the cut.
  EXPECT_EQ(out.vars.size(), kThemeMaxVars);
  ASSERT_EQ(out.classes.size(), kThemeMaxClasses);
  EXPECT_EQ(out.classes[0], "dark");
  EXPECT_EQ(out.classes[1], "dark");  // a repeat stays
  EXPECT_EQ(out.classes[2], "c0");
  EXPECT_EQ(out.classes.back(), "c37");
}

// serverAt and syncedAt go through the same check, and a bad stamp becomes empty rather than
// dropping the snapshot. The cases refuse a leap day outside a leap year, hour 24, a missing zone,
// an offset without a colon, a dot with no digits and trailing text.
TEST(SanitizeTheme, TimesMustBeRFC3339) {
  struct Case {
    std::string at;
    bool kept;
  } cases[] = {
      {"2026-12-10T23:32:01Z", true},
      {"2026-12-10T23:32:01+01:00", true},
      {"2026-12-10T23:32:01.125-05:30", true},
      {"2024-02-29T00:00:00Z", true},
      {"2026-12-10", false},
      {"yesterday", false},
      {"2026-12-10T23:32Z", false},
      {"2026-13-10T23:32:01Z", false},
      {"2025-02-29T00:00:00Z", false},
      {"2026-12-10T24:00:00Z", false},
      {"2026-12-10 23:32:01Z", false},
      {"2026-12-10T23:32:01", false},
      {"2026-12-10T23:32:01.Z", false},
      {"2026-12-10T23:32:01+0100", false},
      {"2026-12-10T23:32:01Zjunk", false},
  };
  for (const auto& c : cases) {
    themeSnapshot in;
    in.serverAt = c.at;
    in.syncedAt = c.at;
    in.off = true;
    themeSnapshot out = sanitizeTheme(in);
    EXPECT_EQ(out.serverAt, c.kept ? c.at : "") << c.at;
    EXPECT_EQ(out.syncedAt, c.kept ? c.at : "") << c.at;
    // off passes through untouched whatever happens to the stamps.
    EXPECT_TRUE(out.off);
  }
}

// A store in a temporary folder with a fixed clock.
struct ThemeStore : ::testing::Test {
  // Declared before now and store so that both exist when store's initializer captures this and
  // reads dir.
  testsupport::TempDir dir;
  // A fixed instant that tests move by hand, so written synced_at values are predictable and a
  // rewrite would show in the file.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1'800'000'000);
  // Given a config file path, the store keeps its own file beside it (see the path check below).
  std::shared_ptr<themeStore> store = std::make_shared<themeStore>(dir.str("node.config"), [this] { return now; });
  std::shared_ptr<relayOrigin> relay = std::make_shared<relayOrigin>();

  // With this origin set, the handlers treat posts from kPaired as the paired server's page.
  ThemeStore() { relay->setRelayOrigin(kPaired); }

  // Reads and writes the file directly, bypassing load()'s filter, so tests can see the exact
  // bytes and plant damaged content.
  std::string file() const { return testsupport::readAll(store->path()); }
  void put(const std::string& text) const { testsupport::writeAll(store->path(), text); }
};

TEST_F(ThemeStore, FileFormAndDamagedFiles) {
  EXPECT_EQ(store->path(), dir.str("theme.json"));
  // With no file yet, load() gives the default snapshot rather than an error.
  EXPECT_EQ(store->load(), themeSnapshot{});
  themeSnapshot t;
  t.vars = {{"--z", "1px"}, {"--a", "#000"}};
  t.classes = {"dark"};
  t.serverAt = "2026-12-10T23:32:01Z";
  t.off = true;
  ASSERT_TRUE(store->save(t));
  // Keys come out sorted ("--a" before "--z"), and the empty synced_at is left out of the file.
  EXPECT_EQ(file(),
            R"({"vars":{"--a":"#000","--z":"1px"},"classes":["dark"],"server_at":"2026-12-10T23:32:01Z","off":true})");
  struct stat st {};
  ASSERT_EQ(::stat(store->path().c_str(), &st), 0);
  // Only the permission bits are compared, masked with 0777.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(store->load(), t);

  // What the file holds is filtered on the way in; a field of the wrong type
  // is skipped and the rest kept; a file that is no JSON is the empty theme.
  put(R"j({"vars":{"--a":"url(x)","--b":"#111"},"classes":"dark","off":true})j");
  // "--a" is dropped by the filter, the classes field (a string, not an array) is skipped, and off
  // is still read.
  themeSnapshot read = store->load();
  EXPECT_EQ(read.vars, (std::map<std::string, std::string>{{"--b", "#111"}}));
  EXPECT_TRUE(read.classes.empty());
  EXPECT_TRUE(read.off);
  // Truncated JSON loads as the empty theme, not a partial one.
  put("{\"vars\":");
  EXPECT_EQ(store->load(), themeSnapshot{});
}

// A theme whose file would pass what load() reads back is refused and the
// file on disk stays as it was; one just under the limit is written.
TEST_F(ThemeStore, ASaveOverTheReadLimitIsRefusedBeforeAnythingIsWritten) {
  themeSnapshot small;
  small.classes = {"dark"};
  ASSERT_TRUE(store->save(small));
  const std::string before = file();
  // The encoding of a theme with one empty variable. Padding the value by the limit minus this
  // frame's size gives a file of exactly the limit, and one more byte goes over it.
  const std::string frame = R"({"vars":{"--a":""},"classes":[]})";
  for (const bool over : {true, false}) {
    SCOPED_TRACE(over);
    themeSnapshot big;
    big.vars = {{"--a", std::string(kMaxThemeFileBytes - frame.size() + (over ? 1 : 0), 'a')}};
    auto saved = store->save(big);
    if (over) {
      ASSERT_FALSE(saved);
      // The refusal message names the byte limit.
      EXPECT_NE(saved.error().text().find("over the 524288 bytes it may hold"), std::string::npos)
          << saved.error().text();
      EXPECT_EQ(file(), before);
      // No temporary file was made either.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{}),
                1);
    } else {
      ASSERT_TRUE(saved) << saved.error().text();
      // The accepted theme lands at exactly the limit, so the limit itself is allowed.
      EXPECT_EQ(file().size(), kMaxThemeFileBytes);
    }
  }
}

TEST_F(ThemeStore, HeartbeatLook) {
  themeSnapshot owner;
  owner.off = true;
  ASSERT_TRUE(store->save(owner));
  // Fields in order: vars, classes and the server's stamp. The padded accent should be trimmed and
  // the url() variable dropped.
  themeLook look{{{"--accent", " #123456 "}, {"--bad", "url(a)"}}, {"dark"}, "2026-12-10T23:32:01Z"};
  store->applyFromServer(look);
  themeSnapshot t = store->load();
  EXPECT_EQ(t.vars, (std::map<std::string, std::string>{{"--accent", "#123456"}}));
  EXPECT_EQ(t.classes, std::vector<std::string>{"dark"});
  EXPECT_EQ(t.serverAt, look.at);
  // A heartbeat never touches off; the owner set it before the look arrived.
  EXPECT_TRUE(t.off);  // the owner's switch survives
  EXPECT_FALSE(t.syncedAt.empty());

  // The same stamp again changes nothing, not even synced_at.
  const std::string before = file();
  // The clock moves so that any rewrite would change synced_at and the file bytes; an unchanged
  // file proves nothing was written.
  now += std::chrono::hours(1);
  look.vars = {{"--accent", "#ffffff"}};
  store->applyFromServer(look);
  EXPECT_EQ(file(), before);

  // No look, or one without a stamp: nothing.
  store->applyFromServer(std::nullopt);
  // A look with an empty stamp is ignored even though it has a variable.
  store->applyFromServer(themeLook{{{"--x", "1px"}}, {}, ""});
  EXPECT_EQ(file(), before);

  // A stamp that is no time is never stored, so the look is applied again
  // every time.
  look.at = "v2";
  // "v2" is filtered out of serverAt, so the stored stamp stays empty and never matches later
  // heartbeats.
  store->applyFromServer(look);
  EXPECT_EQ(store->load().vars.at("--accent"), "#ffffff");
  EXPECT_EQ(store->load().serverAt, "");
  look.vars = {{"--accent", "#000000"}};
  store->applyFromServer(look);
  EXPECT_EQ(store->load().vars.at("--accent"), "#000000");
}

TEST_F(ThemeStore, GetWithoutAFile) {
  auto handler = themeHandler(store, relay);
  corvel::http::ServerResponse res;
  handler(request("GET"), res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  // An empty theme encodes only vars and classes, with a trailing newline.
  EXPECT_EQ(res.body, "{\"vars\":{},\"classes\":[]}\n");
}

TEST_F(ThemeStore, PostByOrigin) {
  themeSnapshot current;
  current.vars = {{"--old", "1px"}};
  current.serverAt = "2026-01-01T00:00:00Z";
  current.off = true;
  ASSERT_TRUE(store->save(current));
  auto handler = themeHandler(store, relay);
  // Carries a bad variable, a server_at and off false, to show which parts each caller may change.
  const std::string posted =
      R"({"vars":{"--new":"#abcdef","--evil":"x;y"},"classes":["light"],"server_at":"2030-01-01T00:00:00Z","off":false})";

  // The paired server's page: its look, the owner's off and the stored stamp.
  corvel::http::ServerResponse res;
  // From the paired origin, the filtered vars and classes are taken, but the stored stamp and the
  // owner's off are kept and syncedAt is set.
  handler(request("POST", posted, "127.0.0.1", "127.0.0.1:9000", kPaired), res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}");
  themeSnapshot t = store->load();
  EXPECT_EQ(t.vars, (std::map<std::string, std::string>{{"--new", "#abcdef"}}));
  EXPECT_EQ(t.classes, std::vector<std::string>{"light"});
  EXPECT_EQ(t.serverAt, current.serverAt);
  EXPECT_TRUE(t.off);
  EXPECT_FALSE(t.syncedAt.empty());

  // The dashboard (no Origin, or our own): only off changes.
  for (const std::string origin : {"", "http://127.0.0.1:9000"}) {
    SCOPED_TRACE(origin);
    // Reset before each origin so the check on off starts again from true.
    ASSERT_TRUE(store->save(current));
    corvel::http::ServerResponse dash;
    handler(request("POST", posted, "127.0.0.1", "127.0.0.1:9000", origin), dash);
    EXPECT_EQ(dash.status, 200);
    themeSnapshot d = store->load();
    EXPECT_EQ(d.vars, current.vars);
    EXPECT_EQ(d.serverAt, current.serverAt);
    EXPECT_FALSE(d.off);
  }

  // Anyone else.
  ASSERT_TRUE(store->save(current));
  corvel::http::ServerResponse other;
  // Any other origin is refused, and the stored theme stays identical.
  handler(request("POST", posted, "127.0.0.1", "127.0.0.1:9000", "https://other.example"), other);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "only the Lumora this Corvel is paired with may set its look\n");
  EXPECT_EQ(store->load(), current);
}

TEST_F(ThemeStore, BadPosts) {
  auto handler = themeHandler(store, relay);
  // The value alone fills kThemePostBytes, so the document cannot end within the limit.
  const std::string longObject = R"({"vars":{"--a":")" + std::string(kThemePostBytes, 'a') + R"("}})";
  const std::string cases[] = {"", "not json", "[1]", R"({"vars":[]})", R"({"off":"yes"})", longObject};
  for (const auto& body : cases) {
    corvel::http::ServerResponse res;
    handler(request("POST", body), res);
    EXPECT_EQ(res.status, 400) << body.substr(0, 40);
    EXPECT_EQ(res.body, "bad theme\n");
  }
  // No refused post created the theme file.
  EXPECT_FALSE(std::filesystem::exists(store->path()));
  // A document that ends within the limit is read even with more after it.
  corvel::http::ServerResponse res;
  // The document ends within the limit; the spaces after it are not read.
  handler(request("POST", R"({"off":true})" + std::string(kThemePostBytes, ' ')), res);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(store->load().off);
}

struct ThemeSync : ThemeStore {
  testsupport::FakeLumora lumora;
  // The trailing "//" checks that the sync strips slashes from the address before adding its path.
  themePairing pairing{lumora.baseUrl() + "//", lumora.token()};
  // The pairing is read through a lambda on each call, so tests can change it between posts.
  corvel::http::Handler sync = themeSyncHandler(store, [this] { return pairing; });

  corvel::http::ServerResponse post() {
    corvel::http::ServerResponse res;
    sync(request("POST"), res);
    return res;
  }
};

TEST_F(ThemeSync, UnpairedAsksNothing) {
  // An empty address or an empty token each count as unpaired.
  for (auto p : {themePairing{"", "t"}, themePairing{lumora.baseUrl(), ""}}) {
    pairing = p;
    corvel::http::ServerResponse res = post();
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, "This Corvel is not paired with a Lumora yet.\n");
  }
  // An unpaired sync never reaches the server.
  EXPECT_EQ(lumora.count("/api/node/look"), 0u);
}

// Unlike a heartbeat, a sync applies the look even when its stamp equals the stored one.
TEST_F(ThemeSync, AppliesTheLookEvenWithTheSameStamp) {
  themeSnapshot owner;
  owner.off = true;
  owner.serverAt = "2026-12-10T23:32:01Z";
  ASSERT_TRUE(store->save(owner));
  lumora.enqueue(
      "/api/node/look",
      FakeAnswer::json(
          R"j({"vars":{"--accent":"#010203","--x":"url(y)"},"classes":["dark","Bad"],"at":"2026-12-10T23:32:01Z"})j"));
  corvel::http::ServerResponse res = post();
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  // The reply is the stored theme's encoding plus a newline.
  EXPECT_EQ(res.body, encodeTheme(store->load()) + "\n");
  themeSnapshot t = store->load();
  EXPECT_EQ(t.vars, (std::map<std::string, std::string>{{"--accent", "#010203"}}));
  EXPECT_EQ(t.classes, std::vector<std::string>{"dark"});
  EXPECT_TRUE(t.off);
  // syncedAt is the fixed clock formatted as RFC 3339.
  EXPECT_EQ(t.syncedAt, corvel::rfc3339(now));
  auto seen = lumora.requests("/api/node/look");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/node/look");  // trailing slashes of the address removed
  EXPECT_EQ(seen[0].header("X-Node-Token"), lumora.token());
  EXPECT_EQ(lumora.violationText(), "");
}

TEST_F(ThemeSync, ServerAnswers) {
  // A refusal whose body never ends is judged by its status alone.
  // Bytes that do not compress, so that the first of them arrive at once
  // even when the fake compresses its answer.
  std::string noise(64 * 1024, ' ');
  std::uint32_t x = 12345;
  // A simple multiply-and-add sequence picks characters from the 90 printable codes starting at
  // '!'. The noise has no runs, so it barely compresses.
  for (char& ch : noise) ch = static_cast<char>('!' + ((x = x * 1103515245u + 12345u) >> 16) % 90);
  FakeAnswer endless = FakeAnswer::text(500, noise);
  // Setting a counter here makes the fake repeat the answer without end, so the sync must judge it
  // by status alone.
  endless.endless = std::make_shared<std::atomic<std::size_t>>(0);
  struct Case {
    FakeAnswer answer;
    int status;
    std::string body;
  } cases[] = {
      {FakeAnswer::noContent(), 404,
       "Lumora has no theme for you yet \xE2\x80\x94 open Lumora once and it follows from then on.\n"},
      {FakeAnswer::text(404, "no"), 404, "This Lumora is too old to send its theme \xE2\x80\x94 update Lumora.\n"},
      {FakeAnswer::text(500, "boom"), 502, "Lumora refused: 500 Internal Server Error\n"},
      {FakeAnswer::text(409, "no"), 502, "Lumora refused: 409 Conflict\n"},
      {endless, 502, "Lumora refused: 500 Internal Server Error\n"},
      {FakeAnswer::json("{\"vars\":"), 502, "Lumora's answer could not be read.\n"},
      {FakeAnswer::json(R"({"vars":{"--a":1}})"), 502, "Lumora's answer could not be read.\n"},
      // Only the first 128 KiB are read: a longer document cannot be decoded.
      {FakeAnswer::json(R"({"at":")" + std::string(kLookAnswerBytes, 'a') + "\"}"), 502,
       "Lumora's answer could not be read.\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    lumora.enqueue("/api/node/look", c.answer);
    corvel::http::ServerResponse res = post();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  // No failed answer wrote the theme file.
  EXPECT_FALSE(std::filesystem::exists(store->path()));
}

TEST_F(ThemeSync, UnreachableOrSlowServer) {
  pairing.serverURL = "http://127.0.0.1:1";
  corvel::http::ServerResponse res = post();
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "Lumora could not be reached.\n");

  // An address that cannot be parsed also fails with 502; its message is not checked.
  pairing.serverURL = "not an address";
  res = post();
  EXPECT_EQ(res.status, 502);

  pairing.serverURL = lumora.baseUrl();
  FakeAnswer slow = FakeAnswer::json(R"({"at":"x"})");
  slow.delay = std::chrono::seconds(5);
  lumora.enqueue("/api/node/look", slow);
  // The third argument sets a 200 ms limit, so the 5 s delay makes the request time out, which is
  // reported as unreachable.
  auto quick = themeSyncHandler(
      store, [this] { return pairing; }, themeSyncSettings{std::chrono::milliseconds(200)});
  corvel::http::ServerResponse late;
  quick(request("POST"), late);
  EXPECT_EQ(late.status, 502);
  EXPECT_EQ(late.body, "Lumora could not be reached.\n");
}

}  // namespace
}  // namespace local

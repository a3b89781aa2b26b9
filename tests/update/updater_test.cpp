// The updater against a local stand-in of the published files: the manifest,
// the installer's checksum file and the installer. Time-outs are shortened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "support/digest.h"
#include "support/fake_lumora.h"
#include "support/local_table.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "update/published.h"
#include "update/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeLatch;
using testsupport::FakeLumora;
using testsupport::sha256Of;

const std::string kInstaller = std::string(600 * 1024, 'i') + "end";  // more than two chunks
const std::string kAsset = update::updateAsset("0.3.0");

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Published {
  FakeLumora server{testsupport::FakeLumoraOptions{.tokenPolicy = testsupport::FakeTokenPolicy::ignore}};
  testsupport::TempDir cache;
  bool installable = true;
  std::mutex mu;
  std::vector<std::string> applied;
  // The installer's start fails with this (its signature refused), when set.
  std::string startRefusal;

  std::string manifest(const std::string& latest = "0.3.0") const {
    return fmt::format(R"({{"corvel":{{"latest":"{}","download_base":"{}"}}}})", latest, server.url("/rel/"));
  }
  void publish(const std::string& latest = "0.3.0") {
    server.setDefault("/models.json", FakeAnswer::json(manifest(latest)));
  }

  update::updaterSettings settings() {
    update::updaterSettings s;
    s.manifestURL = server.url("/models.json");
    s.connectTimeout = 2s;
    s.stallTimeout = 700ms;
    s.updateDir = cache.path() / "lumora-corvel-update";
    s.canInstall = [this] { return installable; };
    s.apply = [this](const std::string& path) -> corvel::Status {
      std::lock_guard lock(mu);
      applied.push_back(path);
      if (!startRefusal.empty()) return corvel::fail(startRefusal);
      return corvel::ok();
    };
    return s;
  }
};

// Waits until the state is `state` (or 20 s pass); the last snapshot.
update::updateStatus waitState(const update::updater& u, const std::string& state) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  update::updateStatus s = u.snapshot();
  while (s.State != state && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    s = u.snapshot();
  }
  return s;
}

TEST(UpdateStatus, EveryKeyInOrder) {
  update::updateStatus s;
  s.Current = "0.2.2";
  s.Latest = "0.3.0";
  s.Available = true;
  s.State = "downloading";
  s.Done = 5;
  s.Total = -1;
  s.CheckedAt = "2026-03-01T14:05:09+01:00";
  s.CheckError = "x answered 503";
  EXPECT_EQ(s.json(),
            R"({"current":"0.2.2","latest":"0.3.0","available":true,"can_install":false,"hint":"",)"
            R"("state":"downloading","done":5,"total":-1,"error":"","checked_at":"2026-03-01T14:05:09+01:00",)"
            R"("check_error":"x answered 503"})");
}

TEST(Checksum, FirstFieldOf64Characters) {
  const std::string hex(64, 'a');
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {hex, true},
      {hex + "  " + kAsset + "\n", true},
      {"\n\t " + upper(hex) + "\tname", true},
      {hex.substr(1) + "  name", false},
      {hex + "a", false},
      {"", false},
      {"   \n", false},
  };
  for (const Case& c : cases) {
    auto got = update::parseChecksum(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(upper(*got), upper(hex));
    } else {
      EXPECT_EQ(got.error().text(), "the published checksum is not a sha256");
    }
  }
}

TEST(Manifest, TrimsTheVersionAndTheBase) {
  Published p;
  struct Case {
    std::string body;
    std::string latest, base;
  };
  const Case cases[] = {
      {R"({"corvel":{"latest":" v0.3.0 ","download_base":"https://h.example/rel//"},"other":1})", "0.3.0",
       "https://h.example/rel"},
      {R"({"corvel":{"latest":"0.4.1","download_base":""}} trailing text)", "0.4.1",
       update::defaultDownloadBase("0.4.1")},
      {R"({"other":{"latest":"9"}})", "", ""},
  };
  for (const Case& c : cases) {
    p.server.enqueue("/m", FakeAnswer::json(c.body));
    auto got = update::fetchPublishedCorvel(p.server.url("/m"), 1 << 20, {});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->latest, c.latest) << c.body;
    EXPECT_EQ(got->base, c.base) << c.body;
  }
  EXPECT_EQ(update::defaultDownloadBase("0.4.1"), std::string(update::kReleaseDownloadLocation) + "corvel/v0.4.1");
}

TEST(Manifest, Failures) {
  Published p;
  struct Case {
    FakeAnswer answer;
    std::string error;  // a part of the error text
  };
  const Case cases[] = {
      {FakeAnswer::json(R"({"corvel":{"latest":"0.3.0/../../x"}})"), "is not a version number"},
      {FakeAnswer::json(R"({"corvel":{"latest":"0.3.0?x"}})"), "is not a version number"},
      // A number too large to compare would read as "up to date".
      {FakeAnswer::json(R"({"corvel":{"latest":"0.99999999999999999999.0"}})"), "is not a version number"},
      {FakeAnswer::text(500, "down"), p.server.url("/m") + " answered 500"},
      {FakeAnswer::json("not json"), "invalid character"},
      {FakeAnswer::json(R"({"corvel":"0.3.0"})"), "cannot unmarshal"},
      {FakeAnswer::redirect(302, "http://localhost:1/m"), "updates come over https"},
      {FakeAnswer::redirect(302, "ftp://127.0.0.1/m"), "unsupported protocol scheme"},
  };
  for (const Case& c : cases) {
    p.server.enqueue("/m", c.answer);
    auto got = update::fetchPublishedCorvel(p.server.url("/m"), 1 << 20, {});
    ASSERT_FALSE(got) << c.error;
    EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
  }
  auto plain = update::fetchPublishedCorvel("http://192.0.2.1/models.json", 1 << 20, {});
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().text().find("updates come over https"), std::string::npos);
}

TEST(Manifest, ReadsOnlyUpToItsCap) {
  Published p;
  // A first value within the cap is enough, whatever follows it.
  p.server.serveEndless("/endless", std::string(64 * 1024, ' '));
  p.server.serveFile("/big", R"({"corvel":{"latest":"0.3.0"}})" + std::string(100000, ' ') + "garbage");
  auto big = update::fetchPublishedCorvel(p.server.url("/big"), 4096, {});
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->latest, "0.3.0");
  auto endless = update::fetchPublishedCorvel(p.server.url("/endless"), 1 << 20, {.deadline = 10s});
  EXPECT_FALSE(endless);
  EXPECT_LT(p.server.bytesSent("/endless"), std::size_t{64} << 20);
}

TEST(UpdaterCheck, AvailabilityAndHint) {
  struct Case {
    std::string latest;
    bool installable;
    bool available, canInstall, hint;
  };
  const Case cases[] = {
      {"0.3.0", true, true, true, false},
      {"0.3.0", false, true, false, true},
      {"0.2.2", false, false, false, false},
      {"0.2.2-rc1", true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latest);
    Published p;
    p.installable = c.installable;
    p.publish(c.latest);
    update::updater u("0.2.2", p.settings());
    u.check();
    update::updateStatus s = u.snapshot();
    EXPECT_EQ(s.Latest, c.latest);
    EXPECT_EQ(s.Available, c.available);
    EXPECT_EQ(s.CanInstall, c.canInstall);
    EXPECT_EQ(s.Hint, c.hint ? update::notInstalledHint() : "");
    EXPECT_EQ(s.State, "idle");
    EXPECT_FALSE(s.CheckedAt.empty());
  }
}

TEST(UpdaterCheck, AFailedCheckKeepsTheLastResult) {
  Published p;
  p.publish();
  auto settings = p.settings();
  settings.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1772370309)); };
  update::updater u("0.2.2", settings);
  u.check();
  p.server.setDefault("/models.json", FakeAnswer::text(503, "busy"));
  testsupport::LogCapture log;
  u.check();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"update check: " + p.server.url("/models.json") + " answered 503"});
  update::updateStatus s = u.snapshot();
  EXPECT_EQ(s.Latest, "0.3.0");
  EXPECT_TRUE(s.CanInstall);
  EXPECT_EQ(s.State, "idle");
  EXPECT_TRUE(s.CheckedAt.starts_with("2026-03-01T")) << s.CheckedAt;
  EXPECT_EQ(p.server.count("/models.json"), 2u);
  // The failure and its reason stay in the status until a check succeeds;
  // the installation's error is not touched.
  EXPECT_EQ(s.CheckError, p.server.url("/models.json") + " answered 503");
  EXPECT_EQ(s.Error, "");
  p.publish();
  u.check();
  EXPECT_EQ(u.snapshot().CheckError, "");
}

TEST(UpdaterInstall, DownloadsVerifiesAndStartsTheInstaller) {
  Published p;
  p.publish();
  p.server.serveFile("/rel/" + kAsset, kInstaller);
  p.server.serveFile("/rel/" + kAsset + ".sha256", upper(sha256Of(kInstaller)) + "  " + kAsset + "\n");
  update::updater u("0.2.2", p.settings());

  auto before = u.install();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), update::kNothingToInstall);

  u.check();
  ASSERT_TRUE(u.install());
  update::updateStatus s = waitState(u, "installing");
  EXPECT_EQ(s.State, "installing");
  EXPECT_EQ(s.Done, static_cast<std::int64_t>(kInstaller.size()));
  EXPECT_EQ(s.Total, static_cast<std::int64_t>(kInstaller.size()));
  EXPECT_EQ(s.Error, "");

  const fs::path dir = p.cache.path() / "lumora-corvel-update";
  const fs::path installer = dir / kAsset;
  {
    std::lock_guard lock(p.mu);
    EXPECT_EQ(p.applied, std::vector<std::string>{installer.string()});
  }
  EXPECT_EQ(testsupport::readAll(installer), kInstaller);
  EXPECT_FALSE(fs::exists(installer.string() + ".part"));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = u.install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), update::kAlreadyInProgress);
  // A check later on leaves the installation's state alone.
  u.check();
  EXPECT_EQ(u.snapshot().State, "installing");
}

TEST(UpdaterInstall, RefusesWhatThisCopyCannotInstall) {
  struct Case {
    std::string latest;
    bool installable;
  };
  for (const Case& c : {Case{"0.2.2", true}, Case{"0.1.0", true}, Case{"0.3.0", false}}) {
    Published p;
    p.installable = c.installable;
    p.publish(c.latest);
    update::updater u("0.2.2", p.settings());
    u.check();
    auto st = u.install();
    ASSERT_FALSE(st) << c.latest;
    EXPECT_EQ(st.error().text(), update::kNothingToInstall);
    EXPECT_EQ(u.snapshot().State, "idle");
  }
}

TEST(UpdaterInstall, FailuresEndInErrorAndMayBeRetried) {
  const std::string sha = sha256Of(kInstaller);
  struct Case {
    const char* name;
    FakeAnswer checksum;
    FakeAnswer installer;
    std::string error;              // "{base}" stands for the download base; "*..." for a part of the text
    std::uint64_t cap = 0;          // the installer's size bound, when not the default
    std::string startRefusal = "";  // the installer matched and its start failed so
  };
  const std::string refused =
      std::string(update::kUntrustedInstaller) + ": it is signed by \"Someone Else\", not by \"Lumora\"";
  const Case cases[] = {
      {"short checksum", FakeAnswer::text(200, sha.substr(1) + "  x"), FakeAnswer::bytes(kInstaller),
       "could not get the published checksum for 0.3.0: the published checksum is not a sha256"},
      {"no checksum", FakeAnswer::text(404, "no"), FakeAnswer::bytes(kInstaller),
       "could not get the published checksum for 0.3.0: {base}/" + kAsset + ".sha256 answered 404"},
      {"no installer", FakeAnswer::text(200, sha), FakeAnswer::text(404, "no"),
       "could not download version 0.3.0: {base}/" + kAsset + " answered 404"},
      {"mismatch", FakeAnswer::text(200, sha), FakeAnswer::bytes(kInstaller + "x"),
       std::string(update::kChecksumMismatch)},
      {"redirect to plain http", FakeAnswer::text(200, sha), FakeAnswer::redirect(302, "http://localhost:1/i"),
       "*updates come over https"},
      {"larger than its bound", FakeAnswer::text(200, sha), FakeAnswer::bytes(kInstaller),
       "could not download version 0.3.0: the installer is larger than 1024 bytes", 1024},
      // Refused at its start (its signature, a start that failed): removed,
      // so no runnable file of a refused update stays behind.
      {"refused at its start", FakeAnswer::text(200, sha), FakeAnswer::bytes(kInstaller), refused, 0, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Published q;
    q.publish();
    q.startRefusal = c.startRefusal;
    q.server.enqueue("/rel/" + kAsset + ".sha256", c.checksum);
    q.server.enqueue("/rel/" + kAsset, c.installer);
    auto settings = q.settings();
    if (c.cap != 0) settings.maxInstallerBytes = c.cap;
    update::updater u("0.2.2", settings);
    u.check();
    testsupport::LogCapture log;
    ASSERT_TRUE(u.install());
    update::updateStatus s = waitState(u, "error");
    ASSERT_EQ(s.State, "error");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"update to \"0.3.0\" failed: " + s.Error});
    std::string want = c.error;
    if (auto at = want.find("{base}"); at != std::string::npos) want.replace(at, 6, q.server.url("/rel"));
    if (want.starts_with('*')) {
      EXPECT_NE(s.Error.find(want.substr(1)), std::string::npos) << s.Error;
    } else {
      EXPECT_EQ(s.Error, want);
    }
    EXPECT_FALSE(fs::exists(q.cache.path() / "lumora-corvel-update" / kAsset));
    {
      std::lock_guard lock(q.mu);
      EXPECT_EQ(q.applied.size(), c.startRefusal.empty() ? 0u : 1u);
      q.startRefusal.clear();
    }

    if (c.cap != 0) continue;  // the bound still holds for the next attempt
    // The next attempt starts afresh and may succeed.
    q.server.setDefault("/rel/" + kAsset + ".sha256", FakeAnswer::text(200, sha));
    q.server.serveFile("/rel/" + kAsset, kInstaller);
    ASSERT_TRUE(u.install());
    EXPECT_EQ(waitState(u, "installing").Error, "");
  }
}

TEST(UpdaterInstall, AStalledServerEndsInErrorAndAnAnswerWithoutLengthShowsMinusOne) {
  Published p;
  p.publish();
  auto latch = std::make_shared<FakeLatch>();
  FakeAnswer held = FakeAnswer::text(200, sha256Of(kInstaller));
  held.hold = latch;
  p.server.enqueue("/rel/" + kAsset + ".sha256", held);
  p.server.setDefault("/rel/" + kAsset + ".sha256", FakeAnswer::text(200, sha256Of(kInstaller)));
  update::updater u("0.2.2", p.settings());
  u.check();
  ASSERT_TRUE(u.install());
  const auto start = std::chrono::steady_clock::now();
  update::updateStatus s = waitState(u, "error");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(s.State, "error");
  EXPECT_NE(s.Error.find("no data received for 700ms"), std::string::npos) << s.Error;
  latch->release();

  // Without Content-Length: total -1 while done grows; a check meanwhile
  // keeps "downloading".
  auto gate = std::make_shared<FakeLatch>();
  FakeAnswer chunked = FakeAnswer::bytes(kInstaller);
  chunked.omitContentLength = true;
  chunked.hold = gate;
  p.server.enqueue("/rel/" + kAsset, chunked);
  auto settings = p.settings();
  settings.stallTimeout = 20s;
  update::updater v("0.2.2", settings);
  v.check();
  ASSERT_TRUE(v.install());
  ASSERT_TRUE(gate->waitWaiting(1));
  v.check();
  EXPECT_EQ(v.snapshot().State, "downloading");
  gate->release();
  update::updateStatus done = waitState(v, "installing");
  EXPECT_EQ(done.Total, -1);
  EXPECT_EQ(done.Done, static_cast<std::int64_t>(kInstaller.size()));
}

TEST(UpdaterInstall, TheUpdateFolderMustBeThisUsersOwn) {
  Published p;
  p.publish();
  p.server.serveFile("/rel/" + kAsset, kInstaller);
  p.server.serveFile("/rel/" + kAsset + ".sha256", sha256Of(kInstaller));
  testsupport::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), p.cache.path() / "lumora-corvel-update");
  update::updater u("0.2.2", p.settings());
  u.check();
  ASSERT_TRUE(u.install());
  update::updateStatus s = waitState(u, "error");
  EXPECT_NE(s.Error.find("is not a folder of this user"), std::string::npos) << s.Error;
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // A folder of ours that others could read is made private.
  fs::remove(p.cache.path() / "lumora-corvel-update");
  fs::create_directory(p.cache.path() / "lumora-corvel-update");
  fs::permissions(p.cache.path() / "lumora-corvel-update", fs::perms::all);
  ASSERT_TRUE(u.install());
  EXPECT_EQ(waitState(u, "installing").State, "installing");
  EXPECT_EQ(fs::status(p.cache.path() / "lumora-corvel-update").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace

namespace {

TEST(UpdaterSettings, ManifestAddressFromTheEnvironment) {
  struct Case {
    std::string value;
    std::string used;
  };
  const std::string builtIn(update::kDefaultManifestURL);
  const Case cases[] = {
      {"", builtIn},
      {"https://mirror.example/models.json", "https://mirror.example/models.json"},
      {"http://127.0.0.1:8123/models.json", "http://127.0.0.1:8123/models.json"},
      {"http://mirror.example/models.json", builtIn},
      {"http://localhost:8123/models.json", builtIn},
      {"https://user:secret@mirror.example/models.json", builtIn},
      {"file:///etc/passwd", builtIn},
  };
  for (const Case& c : cases) {
    auto env = [&](const char* name) { return std::string(name) == update::kManifestURLEnv ? c.value : std::string(); };
    update::updaterSettings s = update::updaterSettingsFromEnv(env, [] { return true; });
    EXPECT_EQ(s.manifestURL, c.used) << c.value;
    EXPECT_EQ(s.updateDir.filename(), "lumora-corvel-update");
    EXPECT_EQ(s.publisher, update::kProductPublisher);
  }
}

TEST(UpdaterSettings, PublisherFromTheEnvironment) {
  EXPECT_EQ(update::kProductPublisher, "Lumora");
  struct Case {
    std::string value;
    std::string used;
    std::vector<std::string> logged;
  };
  const std::string longest(64, 'p');
  const Case cases[] = {
      {"Corvel Test Publisher",
       "Corvel Test Publisher",
       {"update: installers must be signed by \"Corvel Test Publisher\" (CORVEL_UPDATE_PUBLISHER)"}},
      {longest, longest, {"update: installers must be signed by \"" + longest + "\" (CORVEL_UPDATE_PUBLISHER)"}},
      {longest + "p", "Lumora", {"update: ignoring CORVEL_UPDATE_PUBLISHER: longer than 64 bytes"}},
  };
  for (const Case& c : cases) {
    auto env = [&](const char* name) { return std::string(name) == update::kPublisherEnv ? c.value : std::string(); };
    testsupport::LogCapture log;
    update::updaterSettings s = update::updaterSettingsFromEnv(env, [] { return true; });
    EXPECT_EQ(s.publisher, c.used) << c.value;
    EXPECT_EQ(log.lines(), c.logged);
  }
}

TEST(UpdaterSettings, StallBoundFromTheEnvironment) {
  struct Case {
    std::string value;
    std::chrono::milliseconds used;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"", 60s, {}},
      {"1000", 1s, {"update: a transfer ends after 1s without data (CORVEL_UPDATE_STALL_MS)"}},
      {"2500", 2500ms, {"update: a transfer ends after 2.5s without data (CORVEL_UPDATE_STALL_MS)"}},
      {"60000", 60s, {"update: a transfer ends after 1m0s without data (CORVEL_UPDATE_STALL_MS)"}},
      // Only shorter than the default, and never so short that a slow link fails.
      {"60001", 60s, {"update: ignoring CORVEL_UPDATE_STALL_MS=\"60001\": not 1000 to 60000 milliseconds"}},
      {"999", 60s, {"update: ignoring CORVEL_UPDATE_STALL_MS=\"999\": not 1000 to 60000 milliseconds"}},
      {"5s", 60s, {"update: ignoring CORVEL_UPDATE_STALL_MS=\"5s\": not 1000 to 60000 milliseconds"}},
      {"-2000", 60s, {"update: ignoring CORVEL_UPDATE_STALL_MS=\"-2000\": not 1000 to 60000 milliseconds"}},
      {"99999999999999999999",
       60s,
       {"update: ignoring CORVEL_UPDATE_STALL_MS=\"99999999999999999999\": not 1000 to 60000 milliseconds"}},
  };
  for (const Case& c : cases) {
    auto env = [&](const char* name) { return std::string(name) == update::kStallEnv ? c.value : std::string(); };
    testsupport::LogCapture log;
    update::updaterSettings s = update::updaterSettingsFromEnv(env, [] { return true; });
    EXPECT_EQ(s.stallTimeout, c.used) << c.value;
    EXPECT_EQ(log.lines(), c.logged) << c.value;
  }
}

}  // namespace

namespace {

TEST(UpdaterRun, ChecksAtOnceAndThenEveryInterval) {
  Published p;
  p.publish();
  auto settings = p.settings();
  settings.checkEvery = 150ms;
  {
    update::updater u("0.2.2", settings);
    u.start();
    ASSERT_TRUE(p.server.waitFor("/models.json", 1, 2s));
    EXPECT_TRUE(p.server.waitFor("/models.json", 3, 10s));
    EXPECT_EQ(waitState(u, "idle").Latest, "0.3.0");
  }
  // Stopped with the updater.
  const std::size_t after = p.server.count("/models.json");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(p.server.count("/models.json"), after);
}

}  // namespace

namespace {

// The three routes through the route table: a caller elsewhere is refused
// before its method is looked at; this computer gets 405 for a method other
// than POST on the two that change something.
TEST(UpdateRoutes, CallerFirstThenMethod) {
  Published p;
  p.publish();
  update::updater u("0.2.2", p.settings());
  local::routeHandlers h;
  h.updateStatus = [&](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    u.handleStatus(req, res);
  };
  h.updateCheck = [&](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    u.handleCheck(req, res);
  };
  h.updateInstall = [&](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    u.handleInstall(req, res);
  };
  const local::routeTable table = testsupport::localTable(h);
  struct Case {
    const char* method;
    const char* path;
    const char* remote;
    int status;
    std::string body;  // the whole body, or "{" for a status document
  };
  const Case cases[] = {
      {"GET", "/update/check", "192.168.1.20", 403, "local only\n"},
      {"GET", "/update/install", "192.168.1.20", 403, "local only\n"},
      {"POST", "/update/install", "192.168.1.20", 403, "local only\n"},
      {"GET", "/update/status", "192.168.1.20", 403, "local only\n"},
      {"GET", "/update/check", "127.0.0.1", 405, "POST only\n"},
      {"GET", "/update/install", "127.0.0.1", 405, "POST only\n"},
      {"POST", "/update/install", "127.0.0.1", 409, std::string(update::kNothingToInstall) + "\n"},
      {"GET", "/update/status", "127.0.0.1", 200, "{"},
  };
  for (const Case& c : cases) {
    corvel::http::ServerRequest req;
    req.method = c.method;
    req.remote_addr = c.remote;
    req.set_header("Host", "127.0.0.1:8090");
    corvel::http::ServerResponse res = testsupport::serveOn(table, c.path, req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " from " << c.remote;
    if (c.body == "{") {
      EXPECT_TRUE(res.body.starts_with("{\"current\":\"0.2.2\"")) << res.body;
    } else {
      EXPECT_EQ(res.body, c.body) << c.method << " " << c.path << " from " << c.remote;
    }
  }
  EXPECT_EQ(p.server.count("/models.json"), 0u);  // no check was asked for by these
}

}  // namespace

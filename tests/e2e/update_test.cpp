// The self-update of a whole node against a local stand-in of the published
// manifest, checksum and installer, on copies of the program laid out as
// installed or portable. The installer is a shell script that records the
// arguments it was started with.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "e2e/install_layout.h"
#include "e2e/node_harness.h"
#include "support/digest.h"
#include "support/fake_lumora.h"
#include "support/temp_dir.h"
#include "update/published.h"
#include "update/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeLatch;
using testsupport::FakeLumora;

// The asset name for version 0.3.0, matching the manifest's latest "v0.3.0"; the site serves the
// installer and its checksum under /rel/ by this name, and downloaded() looks for it in the cache.
const std::string kAsset = update::updateAsset("0.3.0");

// One node running from a copied program against a fake site; the installer script writes each
// argument it gets, one a line, to argsFile, so a test can tell whether and how it was started.
struct UpdateNode {
  FakeLumora site{testsupport::FakeLumoraOptions{.tokenPolicy = testsupport::FakeTokenPolicy::ignore}};
  e2e::CopiedProgram copy;
  testsupport::TempDir cache;
  e2e::Node n;
  // Built from cache, which is declared above it; the members are built in declaration order, so
  // cache must stay before this line.
  fs::path argsFile = cache.path() / "installer-args";
  std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile.string() + "'\n";

  explicit UpdateNode(e2e::layoutKind kind) : copy(kind) {
    // The manifest names v0.3.0 as latest and the site's /rel/ as the download base, so the node
    // fetches the asset and its .sha256 from there.
    site.setDefault("/models.json",
                    FakeAnswer::json(R"({"corvel":{"latest":"v0.3.0","download_base":")" + site.url("/rel/") + "\"}}"));
  }
  // insert_or_assign overrides any caller value for the manifest URL and cache home, so a caller's
  // env can add settings such as the stall time but cannot redirect these two.
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    n.binary = copy.exe.string();
    env.insert_or_assign(update::kManifestURLEnv, site.url("/models.json"));
    env.insert_or_assign("XDG_CACHE_HOME", cache.str());
    n.start({}, std::move(env));
  }
  fs::path downloaded() const { return cache.path() / "lumora-corvel-update" / kAsset; }

  // On a body that does not parse it records a failure and returns an empty value, so the caller's
  // checks fail on missing fields.
  corvel::json::Value status() {
    auto doc = corvel::json::parse(n.call("GET", "/update/status").body);
    EXPECT_TRUE(doc);
    return doc ? *doc : corvel::json::Value{};
  }
  // Polls /update/status until `ready` holds or `limit` passes.
  template <class Pred>
  corvel::json::Value waitStatus(Pred ready, std::chrono::seconds limit = 30s) {
    // The status is read once before any sleep, so a state already reached returns at once; at the
    // deadline the last status is returned and the caller's expectations report the failure.
    auto deadline = std::chrono::steady_clock::now() + limit;
    corvel::json::Value s = status();
    while (!ready(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      s = status();
    }
    return s;
  }
  // checked_at turns non-empty once the node's first manifest check has finished.
  corvel::json::Value waitChecked() {
    return waitStatus([](const corvel::json::Value& s) { return !s.value("checked_at", "").empty(); });
  }
  corvel::json::Value waitState(const std::string& state, std::chrono::seconds limit = 30s) {
    return waitStatus([&](const corvel::json::Value& s) { return s.value("state", "") == state; }, limit);
  }
};

TEST(UpdateE2E, AnInstalledCopyDownloadsVerifiesAndStartsTheInstaller) {
  UpdateNode u(e2e::layoutKind::installed);
  u.site.serveFile("/rel/" + kAsset, u.installer);
  // The checksum in the "digest, two spaces, name" form.
  u.site.serveFile("/rel/" + kAsset + ".sha256", testsupport::sha256Of(u.installer) + "  " + kAsset + "\n");
  u.start();

  corvel::json::Value s = u.waitChecked();
  EXPECT_EQ(s["current"], "0.2.2");
  EXPECT_EQ(s["latest"], "0.3.0");
  EXPECT_EQ(s["available"], true);
  EXPECT_EQ(s["can_install"], true);
  EXPECT_EQ(s["hint"], "");

  auto get = u.n.call("GET", "/update/install");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "POST only\n");
  // The page posts an empty JSON object.
  auto res = u.n.call("POST", "/update/install", "{}");
  ASSERT_EQ(res.status, 200) << res.body;
  auto answer = corvel::json::parse(res.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["state"], "downloading");

  s = u.waitState("installing");
  EXPECT_EQ(s["state"], "installing");
  // done equals the installer's size: the whole file came down before installing began.
  EXPECT_EQ(s["done"], static_cast<std::int64_t>(u.installer.size()));
  // The installer starts on its own after the state turns "installing", so its arguments file is
  // polled for up to 20 s.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (testsupport::readAll(u.argsFile).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(testsupport::readAll(u.argsFile), "/VERYSILENT\n/SUPPRESSMSGBOXES\n/NOOPEN\n");
  EXPECT_EQ(testsupport::readAll(u.downloaded()), u.installer);

  // A second install while one is under way is refused with 409.
  auto again = u.n.call("POST", "/update/install");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, std::string(update::kAlreadyInProgress) + "\n");
}

TEST(UpdateE2E, AWrongChecksumRemovesTheDownload) {
  UpdateNode u(e2e::layoutKind::installed);
  u.site.serveFile("/rel/" + kAsset, u.installer);
  // The digest of other bytes, so the downloaded file cannot match it.
  u.site.serveFile("/rel/" + kAsset + ".sha256", testsupport::sha256Of(u.installer + "tampered") + "\n");
  u.start();
  ASSERT_EQ(u.waitChecked()["can_install"], true);
  ASSERT_EQ(u.n.call("POST", "/update/install").status, 200);
  corvel::json::Value s = u.waitState("error");
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["error"], update::kChecksumMismatch);
  EXPECT_FALSE(fs::exists(u.downloaded()));
  // The installer never ran: its arguments file was not written.
  EXPECT_TRUE(testsupport::readAll(u.argsFile).empty());
}

TEST(UpdateE2E, APortableCopyGetsTheHintAndCannotInstall) {
  // No asset is served here; the check still reports the update, but this layout cannot install
  // it.
  UpdateNode u(e2e::layoutKind::portable);
  u.start();
  corvel::json::Value s = u.waitChecked();
  EXPECT_EQ(s["available"], true);
  EXPECT_EQ(s["can_install"], false);
  EXPECT_EQ(s["hint"], update::notInstalledHint());

  auto res = u.n.call("POST", "/update/install");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, std::string(update::kNothingToInstall) + "\n");
  // A check on request answers once it is done.
  EXPECT_EQ(u.n.call("GET", "/update/check").status, 405);
  auto check = u.n.call("POST", "/update/check", "{}");
  EXPECT_EQ(check.status, 200);
  // Two manifest reads: the one at start and the one asked for above.
  EXPECT_EQ(u.site.count("/models.json"), 2u);
}

// The installer's server answers nothing: the installation ends in "error"
// once the no-progress time-out has passed (one minute unless shortened, as
// here).
TEST(UpdateE2E, AStalledDownloadEndsInError) {
  UpdateNode u(e2e::layoutKind::installed);
  auto latch = std::make_shared<FakeLatch>();
  FakeAnswer held = FakeAnswer::bytes(u.installer);
  held.hold = latch;
  u.site.enqueue("/rel/" + kAsset, held);
  u.site.serveFile("/rel/" + kAsset + ".sha256", testsupport::sha256Of(u.installer));
  // A 3000 ms stall limit, which the error message gives as "3s".
  u.start({{update::kStallEnv, "3000"}});
  ASSERT_EQ(u.waitChecked()["can_install"], true);
  ASSERT_EQ(u.n.call("POST", "/update/install").status, 200);
  // The request is held by the site, so the state is seen mid-download.
  ASSERT_TRUE(latch->waitWaiting(1));
  EXPECT_EQ(u.status()["state"], "downloading");
  corvel::json::Value s = u.waitState("error", 60s);
  EXPECT_EQ(s["state"], "error");
  EXPECT_NE(s.value("error", "").find("no data received for 3s"), std::string::npos) << s.dump();
  // The held answer is let go only after the error has been seen.
  latch->release();
}

}  // namespace

// How a copy of the program runs on Windows, through the node's own routes:
// an installed copy is known by the uninstaller ("unins000.exe") beside the
// executable, in a folder whose name is not ASCII and holds a blank and an
// apostrophe, and /uninstall starts that uninstaller (a stand-in that
// records what it was given) with no arguments.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "local/install_status.h"
#include "platform/autostart.h"
#include "support/http_request.h"
#include "support/local_table.h"
#include "support/temp_dir.h"
#include "windows/fake_programs.h"

namespace {

namespace fs = std::filesystem;

// The four layouts a copy can have. copyOf turns each one into files beside the executable, and
// only the two installed kinds get unins000.exe.
enum class kind { installed, installedAndPortable, portable, lone };

// A copy of the program: corvel.exe in "Zoë's Apps", with what its kind
// leaves beside it.
struct copyOf {
  // This member must stay first. Members are initialised in declaration order, folder is built
  // from dir and exe from folder, so moving dir lower would use it before it is built.
  testsupport::TempDir dir;
  fs::path folder = dir.path() / corvel::pathFromUtf8("Zo\xC3\xAB's Apps");
  fs::path exe = folder / "corvel.exe";

  // The kinds differ only in what sits beside corvel.exe: unins000.exe for installed, that plus a
  // models folder for installedAndPortable, a node.config holding {} for portable, and nothing for
  // lone. The executable and the uninstaller are both copies of CORVEL_FAKE_PROGRAM, so
  // fakePrograms can report a start of either.
  explicit copyOf(kind k) {
    fs::create_directories(folder);
    fs::copy_file(fs::path(CORVEL_FAKE_PROGRAM), exe);
    if (k == kind::installed || k == kind::installedAndPortable) {
      fs::copy_file(fs::path(CORVEL_FAKE_PROGRAM), folder / "unins000.exe");
    }
    if (k == kind::installedAndPortable) fs::create_directories(folder / "models");
    if (k == kind::portable) std::ofstream(folder / "node.config") << "{}";
  }
  // The data directory is dir/data, outside the copy's folder. Version and platform are fixed
  // values, so the status reply can be checked field by field.
  local::installEnv env() const {
    return {.exePath = corvel::utf8Path(exe),
            .dataDir = corvel::utf8Path(dir.path() / "data"),
            .version = "9.8.7",
            .platform = "windows",
            .autostartFile = platform::autostartFile()};
  }
};

// Only the status, uninstall and autostart handlers go into the table. Every other member of
// routeHandlers keeps its default. The install handlers get dataDir/models as the models folder
// and node.config as the config name.
local::routeTable routesFor(const local::installEnv& env) {
  local::installHandlers ih =
      local::installRouteHandlers(env, corvel::utf8Path(fs::path(env.dataDir) / "models"), "node.config");
  local::routeHandlers h;
  h.installStatus = ih.status;
  h.uninstall = ih.uninstall;
  h.autostart = ih.autostart;
  return testsupport::localTable(h);
}

corvel::http::ServerResponse call(const local::routeTable& table, const std::string& method, const std::string& path,
                                  const std::string& remote = "127.0.0.1", const std::string& body = "") {
  return testsupport::serveOn(table, path, testsupport::request(method, body, remote, "127.0.0.1:9000"));
}

TEST(WindowsInstall, TheUninstallerBesideTheExecutableIsStartedWithNoArguments) {
  copyOf copy(kind::installed);
  testsupport::fakePrograms fakes({});
  const local::routeTable table = routesFor(copy.env());

  auto res = call(table, "POST", "/uninstall");
  ASSERT_EQ(res.status, 200) << res.body;
  // The reply is exactly this JSON with a trailing newline.
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  const nlohmann::json run = fakes.firstRun("unins000");
  // argsOf gives an empty list, so nothing follows the program on its command line. The check
  // below compares the whole command line.
  EXPECT_EQ(testsupport::argsOf(run), std::vector<std::string>{});
  // The program itself is named by its whole path, quoted for its blank.
  const std::string cmdline = run.value("cmdline", "");
  EXPECT_EQ(cmdline, "\"" + corvel::utf8Path(copy.folder / "unins000.exe") + "\"");
}

TEST(WindowsInstall, EachKindOfCopyIsReportedAndOnlyAnInstalledOneStartsItsUninstaller) {
  struct row {
    const char* name;
    kind k;
    bool installed, portable;
    std::string hint;
    int uninstallStatus;
  };
  // installedAndPortable still counts as installed, because its uninstaller is beside it: the
  // uninstall succeeds and no hint is given. The two kinds without unins000.exe get 409 and their
  // own hint in the status.
  const std::vector<row> rows = {
      {"installed", kind::installed, true, false, "", 200},
      {"installed and portable", kind::installedAndPortable, true, true, "", 200},
      {"portable", kind::portable, false, true, std::string(local::kPortableHint), 409},
      {"lone file", kind::lone, false, false, std::string(local::kLoneBinaryHint), 409},
  };
  // Each row builds its own copy, fakes and table, so a start recorded for one row is never
  // counted in the next.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    copyOf copy(r.k);
    testsupport::fakePrograms fakes({});
    const local::routeTable table = routesFor(copy.env());

    auto status = call(table, "GET", "/install/status");
    ASSERT_EQ(status.status, 200) << status.body;
    const nlohmann::json doc = nlohmann::json::parse(status.body);
    EXPECT_EQ(doc["installed"], r.installed);
    EXPECT_EQ(doc["portable"], r.portable);
    // can_uninstall and autostart support both follow installed exactly; portable has no effect on
    // either.
    EXPECT_EQ(doc["can_uninstall"], r.installed);
    EXPECT_EQ(doc["uninstall_hint"], r.hint);
    EXPECT_EQ(doc["platform"], "windows");
    EXPECT_EQ(doc["exe_path"], corvel::utf8Path(copy.exe));

    auto autostart = call(table, "GET", "/autostart");
    ASSERT_EQ(autostart.status, 200) << autostart.body;
    EXPECT_EQ(nlohmann::json::parse(autostart.body)["supported"], r.installed);

    auto res = call(table, "POST", "/uninstall");
    EXPECT_EQ(res.status, r.uninstallStatus) << res.body;
    if (r.installed) {
      EXPECT_EQ(fakes.firstRun("unins000").value("args", nlohmann::json::array()), nlohmann::json::array());
    } else {
      // A refused uninstall answers with kNothingToUninstall whatever the kind, while the status
      // reply carries the hint for that kind.
      EXPECT_EQ(res.body, std::string(local::kNothingToUninstall) + "\n");
    }
  }
}

TEST(WindowsInstall, TheUninstallerIsNotStartedForAnotherComputerOrAnotherMethod) {
  copyOf copy(kind::installed);
  testsupport::fakePrograms fakes({});
  const local::routeTable table = routesFor(copy.env());

  // A non-loopback caller gets 403 and a GET gets 405. Neither one starts the uninstaller, as the
  // count of one below shows.
  EXPECT_EQ(call(table, "POST", "/uninstall", "192.168.1.20").status, 403);
  EXPECT_EQ(call(table, "GET", "/uninstall").status, 405);
  // A start that did happen is seen by now: the recorded one below is the
  // only one.
  ASSERT_EQ(call(table, "POST", "/uninstall").status, 200);
  fakes.firstRun("unins000");
  EXPECT_EQ(fakes.runs("unins000").size(), 1u);
}

TEST(WindowsInstall, OnlyAnInstalledCopyWritesTheRunValueWithItsOwnQuotedPath) {
  // Only reg is faked here, and its runs are read back below.
  testsupport::fakePrograms fakes({"reg"});
  // reg query's answer when the value is there.
  fakes.behave("    Lumora Corvel    REG_SZ    x\r\n", "", 0, false);

  copyOf lone(kind::lone);
  // A lone copy is refused before any reg command runs, so the fake records none.
  auto refused = call(routesFor(lone.env()), "POST", "/autostart", "127.0.0.1", "{\"on\":true}");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.body, std::string(local::kNoAutostart) + "\n");
  EXPECT_TRUE(fakes.runs("reg").empty());

  copyOf copy(kind::installed);
  auto res = call(routesFor(copy.env()), "POST", "/autostart", "127.0.0.1", "{\"on\":true}");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"supported\":true,\"on\":true}\n");
  const auto runs = fakes.runs("reg");
  ASSERT_FALSE(runs.empty());
  // The Run value goes under HKCU with /f, so an existing value is overwritten. Its data quotes
  // the executable's path, whose folder has a blank and an apostrophe, and then adds --service.
  EXPECT_EQ(testsupport::argsOf(runs.front()),
            (std::vector<std::string>{"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                      "Lumora Corvel", "/t", "REG_SZ", "/d",
                                      "\"" + corvel::utf8Path(copy.exe) + "\" --service", "/f"}));
}

TEST(WindowsInstall, AnUninstallerThatCannotStartIsAFailureWithItsReason) {
  // This is a lone copy plus a file named unins000.exe. That file alone makes the copy count as
  // installed, so the uninstall goes on to a start that Windows refuses.
  copyOf copy(kind::lone);
  // Not a program: Windows refuses to start it.
  std::ofstream(copy.folder / "unins000.exe") << "not a program";
  testsupport::fakePrograms fakes({});
  const local::routeTable table = routesFor(copy.env());

  auto res = call(table, "POST", "/uninstall");
  // A failed start is 500, not 409, and the body names the uninstaller's file.
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_NE(res.body.find("unins000.exe"), std::string::npos) << res.body;
}

}  // namespace

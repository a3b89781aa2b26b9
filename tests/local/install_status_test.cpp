// Install status, uninstall and start at sign-in, on small folder layouts:
// an installed copy (the uninstaller beside the executable), a portable one
// (models or node.config beside it) and a lone executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/json.h"
#include "local/install_status.h"
#include "support/local_table.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::readAll;
using testsupport::writeAll;

// Each case pairs a path with a folder. underDir resolves ".." as text and ignores a trailing
// slash. A shared prefix with no separator after it, as in "comicsX", does not count as inside. An
// empty path or an empty folder gives false.
TEST(UnderDir, LexicalContainment) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  const Case cases[] = {
      {"/data/comics", "/data/comics", true},
      {"/data/comics/", "/data/comics", true},
      {"/data/comics/models", "/data/comics", true},
      {"/data/comics/a/../models", "/data/comics", true},
      {"/data/comicsX", "/data/comics", false},
      {"/data/comics/../other", "/data/comics", false},
      {"/data", "/data/comics", false},
      {"/elsewhere/models", "/data/comics", false},
      {"", "/data/comics", false},
      {"/data/comics", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(local::underDir(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
  }
}

// The folder holds top (10 bytes) and a/b/deep (1000 bytes). It also holds a directory link,
// a/link, to another folder that holds 5000 bytes. The expected 1010 shows the link is not
// followed. A missing folder gives 0 instead of failing.
TEST(DirBytes, AddsFilesOnceAndFollowsNoLinks) {
  testsupport::TempDir t;
  fs::create_directories(t.path() / "a" / "b");
  writeAll(t.path() / "top", std::string(10, 'x'));
  writeAll(t.path() / "a" / "b" / "deep", std::string(1000, 'y'));
  testsupport::TempDir other;
  writeAll(other.path() / "big", std::string(5000, 'z'));
  // The link's target is a separate TempDir, so following the link would add its 5000 bytes and
  // the total would be 6010.
  fs::create_directory_symlink(other.path(), t.path() / "a" / "link");
  EXPECT_EQ(local::dirBytes(t.path()), 1010);
  EXPECT_EQ(local::dirBytes(t.path() / "missing"), 0);
}

// A copy of the program in a folder of its own, in one of the three layouts.
struct Layout {
  // installed puts the unins000.exe uninstaller beside the executable, and portable puts a models
  // folder beside it. both adds the two, and lone adds neither.
  enum Kind { installed, portable, both, lone };
  testsupport::TempDir dir;
  // exe and data are initialised from dir in declaration order, so dir must stay declared before
  // them.
  fs::path exe = dir.path() / "corvel";
  fs::path data = dir.path() / "data";

  explicit Layout(Kind k) {
    // The data folder is created for every kind; only the uninstaller and the models folder depend
    // on the kind.
    writeAll(exe, "#!/bin/sh\n");
    fs::create_directories(data);
    if (k == installed || k == both) writeAll(dir.path() / "unins000.exe", "");
    if (k == portable || k == both) fs::create_directories(dir.path() / "models");
  }
  // autostartFile lies inside the layout's own folder, under config/autostart. The autostart tests
  // therefore write and delete entries there, not in the user's real autostart folder.
  local::installEnv env() const {
    return {.exePath = exe.string(),
            .dataDir = data.string(),
            .version = "9.8.7",
            .platform = "linux",
            .autostartFile = (dir.path() / "config" / "autostart" / "lumora-corvel.desktop").string()};
  }
};

// installed follows the uninstaller and portable follows the models folder beside the executable.
// canUninstall always equals installed. A hint appears only when there is no uninstaller: one text
// for a portable copy and another for a lone executable.
TEST(InstallStatus, ThreeLayouts) {
  struct Case {
    Layout::Kind kind;
    bool installed, portable;
    std::string_view hint;
  };
  const Case cases[] = {
      {Layout::installed, true, false, ""},
      {Layout::both, true, true, ""},
      {Layout::portable, false, true, local::kPortableHint},
      {Layout::lone, false, false, local::kLoneBinaryHint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Layout l(c.kind);
    local::installStatus s = local::currentInstallStatus(l.env(), (l.data / "models").string(), "node.config");
    EXPECT_EQ(s.installed, c.installed);
    EXPECT_EQ(s.portable, c.portable);
    EXPECT_EQ(s.canUninstall, c.installed);
    EXPECT_EQ(s.uninstallHint, c.hint);
    // The config name given is the bare "node.config", so configPath is expected to be resolved
    // against the current working directory.
    EXPECT_EQ(s.configPath, (fs::current_path() / "node.config").string());
  }
}

// dataBytes counts the data folder: 7 config bytes plus 100 model bytes gives 107. The models
// folder is added only when it lies outside data. The outside case is therefore 107 + 40 = 147,
// and the inside case does not count its 100 bytes twice.
TEST(InstallStatus, ModelsInsideTheDataFolderCountOnce) {
  Layout l(Layout::installed);
  fs::create_directories(l.data / "models");
  writeAll(l.data / "node.config", std::string(7, 'c'));
  writeAll(l.data / "models" / "m.onnx", std::string(100, 'm'));
  testsupport::TempDir elsewhere;
  writeAll(elsewhere.path() / "m.onnx", std::string(40, 'm'));

  local::installStatus inside = local::currentInstallStatus(l.env(), (l.data / "models").string(), "");
  EXPECT_TRUE(inside.modelsInsideData);
  EXPECT_EQ(inside.dataBytes, 107);
  local::installStatus outside = local::currentInstallStatus(l.env(), elsewhere.str(), "");
  EXPECT_FALSE(outside.modelsInsideData);
  EXPECT_EQ(outside.dataBytes, 147);
}

// The expected text fixes both the key names and their order. portable and uninstall_hint still
// appear at their defaults, false and empty.
TEST(InstallStatus, EveryKeyInOrder) {
  local::installStatus s;
  s.installed = true;
  s.platform = "linux";
  s.exePath = "/opt/corvel/corvel";
  s.dataDir = "/home/u/.local/share/Lumora Corvel";
  s.modelsDir = "/home/u/.local/share/Lumora Corvel/models";
  s.configPath = "/home/u/.local/share/Lumora Corvel/node.config";
  s.dataBytes = 1234;
  s.version = "0.2.2";
  s.canUninstall = true;
  s.modelsInsideData = true;
  EXPECT_EQ(
      s.json(),
      R"({"installed":true,"portable":false,"platform":"linux","exe_path":"/opt/corvel/corvel",)"
      R"("data_dir":"/home/u/.local/share/Lumora Corvel","models_dir":"/home/u/.local/share/Lumora Corvel/models",)"
      R"("config_path":"/home/u/.local/share/Lumora Corvel/node.config","data_bytes":1234,"version":"0.2.2",)"
      R"("can_uninstall":true,"uninstall_hint":"","models_inside_data":true})");
}

// The three routes through the route table, as a program on this computer
// calls them.
struct Routes {
  // table is built in the initializer by a lambda called at once, so the route table is complete
  // before the first call.
  local::routeTable table;
  explicit Routes(const local::installEnv& env)
      : table([&] {
          // Only the three install handlers are copied into h; its other members stay
          // default-constructed.
          local::installHandlers ih = local::installRouteHandlers(env, "models", "node.config");
          local::routeHandlers h;
          h.installStatus = ih.status;
          h.uninstall = ih.uninstall;
          h.autostart = ih.autostart;
          return testsupport::localTable(h);
        }()) {}

  // remote defaults to the loopback address, and tests pass another address to reach the
  // local-only refusal. The Host header is the same for every call.
  corvel::http::ServerResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                         const std::string& remote = "127.0.0.1") {
    corvel::http::ServerRequest req;
    req.method = method;
    req.body = body;
    req.remote_addr = remote;
    req.set_header("Host", "127.0.0.1:8090");
    return testsupport::serveOn(table, path, req);
  }
};

// An installed copy supports autostart. POST with {"on":true} writes an entry whose Exec line
// quotes the executable and adds --service, and {"on":false} deletes the entry. A lone executable
// gets 409 with kNoAutostart, no file is written, and GET reports supported false.
TEST(InstallRoutes, AutostartWritesAndRemovesTheEntryOnlyWhenInstalled) {
  Layout installed(Layout::installed);
  Routes r(installed.env());
  const fs::path entry = installed.env().autostartFile;

  EXPECT_EQ(r.call("GET", "/autostart").body, "{\"supported\":true,\"on\":false}\n");
  auto on = r.call("POST", "/autostart", R"({"on":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "{\"supported\":true,\"on\":true}\n");
  EXPECT_NE(readAll(entry).find("Exec=\"" + installed.exe.string() + "\" --service\n"), std::string::npos)
      << readAll(entry);
  auto off = r.call("POST", "/autostart", R"({"on":false})");
  EXPECT_EQ(off.body, "{\"supported\":true,\"on\":false}\n");
  EXPECT_FALSE(fs::exists(entry));

  // The four bodies are empty, truncated JSON, a non-boolean on, and an array in place of an
  // object. Each must get 400 and the same plain text.
  for (const char* bad : {"", "{", R"({"on":"yes"})", "[true]"}) {
    auto res = r.call("POST", "/autostart", bad);
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(res.body, "bad request\n");
  }

  Layout lone(Layout::lone);
  Routes l(lone.env());
  auto refused = l.call("POST", "/autostart", R"({"on":true})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, std::string(local::kNoAutostart) + "\n");
  EXPECT_FALSE(fs::exists(lone.env().autostartFile));
  EXPECT_EQ(l.call("GET", "/autostart").body, "{\"supported\":false,\"on\":false}\n");
}

// The uninstaller is replaced by a script that writes its argument count to a marker file. This
// shows both that it was started and how many arguments it received.
TEST(InstallRoutes, UninstallStartsTheUninstallerOfAnInstalledCopy) {
  Layout installed(Layout::installed);
  const fs::path marker = installed.dir.path() / "ran";
  const fs::path uninstaller = installed.dir.path() / "unins000.exe";
  writeAll(uninstaller, "#!/bin/sh\necho \"$#\" > '" + marker.string() + "'\n");
  fs::permissions(uninstaller, fs::perms::owner_all);
  Routes r(installed.env());

  // GET answers 405; only POST starts the uninstaller.
  EXPECT_EQ(r.call("GET", "/uninstall").status, 405);
  auto res = r.call("POST", "/uninstall");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  // The answer can arrive before the script has written the marker. The test therefore polls every
  // 20 ms, for at most 10 s, instead of reading the marker once.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (readAll(marker).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(readAll(marker), "0\n");  // started with no arguments

  Layout portable(Layout::portable);
  Routes p(portable.env());
  // A portable copy has no uninstaller, so POST answers 409 with kNothingToUninstall.
  auto refused = p.call("POST", "/uninstall");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, std::string(local::kNothingToUninstall) + "\n");
}

// With owner read and write only, the script cannot be executed. The 500 body carries the start
// error as "fork/exec <path>: permission denied".
TEST(InstallRoutes, AnUninstallerThatCannotStartAnswers500) {
  Layout installed(Layout::installed);
  const fs::path uninstaller = installed.dir.path() / "unins000.exe";
  writeAll(uninstaller, "#!/bin/sh\n");
  fs::permissions(uninstaller, fs::perms::owner_read | fs::perms::owner_write);  // not runnable
  Routes r(installed.env());
  auto res = r.call("POST", "/uninstall");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "fork/exec " + uninstaller.string() + ": permission denied\n");
}

TEST(InstallRoutes, OtherComputersAreRefused) {
  Layout installed(Layout::installed);
  Routes r(installed.env());
  for (const char* path : {"/install/status", "/autostart"}) {
    auto res = r.call("GET", path, "", "192.168.1.20");
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, "local only\n");
  }
  for (const char* method : {"POST", "GET"}) {
    auto res = r.call(method, "/uninstall", "", "192.168.1.20");
    EXPECT_EQ(res.status, 403) << method;
    EXPECT_EQ(res.body, "local only\n") << method;
  }
  auto status = corvel::json::parse(r.call("GET", "/install/status").body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["installed"], true);
  EXPECT_EQ((*status)["version"], "9.8.7");
}

}  // namespace

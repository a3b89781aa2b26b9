// The Windows installer, whole: under Wine, in a Wine prefix made fresh for
// the test, the signed installer of version A is run silently, the node it
// starts reports itself installed and switches its start at sign-in; a
// loopback stand-in for the release site (the fake Lumora) publishes version
// B, which the node downloads, checks and starts; B's installer stops A,
// installs B and starts it, keeping the settings and models. An installer of
// a later version signed by another publisher is then refused and removed.
// Then the silent uninstall removes the program, its Run value, Apps entry
// and shortcut, and keeps the models and settings. Last, an installer run
// while a node does not stop gives up after its bounded wait and changes
// nothing.
//
// tests/windows/CMakeLists.txt registers it for the windows preset, run
// through tests/e2e/in_netns.sh, tests/e2e/wine/wine_session.sh and
// tests/windows/with_xvfb.sh (the node's session window, which the installer
// asks to stop, needs a display), with these variables set:
//   CORVEL_WINE64                  the wine64 program
//   CORVEL_WINDOWS_SESSION_HELPER  runs a program on a desktop of its own
//   CORVEL_TRUST_ROOT              adds a certificate to the trusted roots
//   CORVEL_STUBBORN_SESSION        a session window that ignores a close
//   CORVEL_INSTALLER_FIXTURE       tests/windows/installer_fixture.sh's folder
//   CORVEL_VERSION_A, CORVEL_VERSION_B, CORVEL_VERSION_C  the three versions
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "e2e/node_harness.h"
#include "support/fake_lumora.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;
namespace fs = std::filesystem;
namespace json = corvel::json;
namespace http = corvel::http;

const std::string kUninstallKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\LumoraCorvel)";
const std::string kRunKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
const std::string kDesktop = "corvel-installer-test";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string installerName(const std::string& version) {
  return "Lumora-Corvel-" + version + "-Setup-windows-amd64.exe";
}

// The prefix's folders, as this machine names them.
struct winFolders {
  fs::path prefix = env("WINEPREFIX");
  fs::path user = prefix / "drive_c" / "users" / ::getpwuid(::getuid())->pw_name;
  fs::path localAppData = user / "AppData" / "Local";
  fs::path program = localAppData / "Programs" / "Lumora Corvel";
  fs::path data = localAppData / "Lumora Corvel";
  fs::path shortcut =
      user / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Lumora Corvel.lnk";
};

// Runs a program under Wine, bounded; its exit status (-1: still running
// at the end, then ended) and output.
struct ran {
  int status = -1;
  std::string out;
};
ran runWine(std::vector<std::string> args, std::chrono::seconds timeout = 120s) {
  args.insert(args.begin(), env("CORVEL_WINE64"));
  testsupport::ChildProcess p(args);
  const auto status = p.wait(timeout);
  if (!status) p.kill();
  return {status.value_or(-1), p.out() + p.err()};
}

// The data of a registry value, or nothing when it is not there.
std::optional<std::string> regValue(const std::string& key, const std::string& name) {
  const ran r = runWine({"reg", "query", key, "/v", name});
  if (r.status != 0) return std::nullopt;
  const auto at = r.out.find("REG_");
  if (at == std::string::npos) return std::nullopt;
  auto start = r.out.find_first_not_of(' ', r.out.find(' ', at));
  auto end = r.out.find_first_of("\r\n", start);
  return r.out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// One request to the node, bounded; nothing when it does not answer.
std::optional<http::Response> ask(int port, const std::string& method, const std::string& path,
                                  const std::string& body = "") {
  http::Request r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  r.body = body;
  if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
  r.timeout = 10s;
  auto res = http::send(std::move(r));
  if (!res) return std::nullopt;
  return *res;
}

// The answer as JSON; an empty object (and a failure) when there is none.
json::Value askJson(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  auto res = ask(port, method, path, body);
  if (!res) {
    ADD_FAILURE() << method << " " << path << ": no answer";
    return json::Value::object();
  }
  EXPECT_EQ(res->status, 200) << path << ": " << res->body;
  auto doc = json::parse(res->body);
  EXPECT_TRUE(doc && doc->is_object()) << res->body;
  return doc && doc->is_object() ? *doc : json::Value::object();
}

// Waits until `done` holds, looking every quarter second.
template <class F>
bool waitUntil(F done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(250ms);
  }
  return true;
}

// The node's /update/status once its "current" is `version`.
std::optional<json::Value> waitForVersion(int port, const std::string& version, std::chrono::seconds timeout) {
  std::optional<json::Value> got;
  waitUntil(
      [&] {
        auto res = ask(port, "GET", "/update/status");
        if (!res || res->status != 200) return false;
        auto doc = json::parse(res->body);
        if (doc && doc->value("current", "") == version) got = *doc;
        return got.has_value();
      },
      timeout);
  return got;
}

// The command lines (entries split at NUL) of this namespace's processes
// that run the installed program.
std::vector<std::string> nodeCommandLines() {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line;
    for (const std::string& a : e2e::procList(static_cast<pid_t>(std::stol(pid)), "cmdline")) {
      if (a.empty()) continue;
      line += (line.empty() ? "" : " ") + a;
    }
    if (line.find(R"(\Lumora Corvel\corvel.exe)") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Publishes a release folder of tests/windows/installer_fixture.sh on the
// fake: the installer and its checksum under /releases/<version>/, and the
// manifest naming them.
void publish(FakeLumora& fake, const fs::path& folder, const std::string& version) {
  const std::string name = installerName(version);
  auto installer = corvel::readFile(folder / name);
  auto sum = corvel::readFile(folder / (name + ".sha256"));
  ASSERT_TRUE(installer && sum) << folder;
  // The form the updater reads: 64 hexadecimal digits, two blanks, the name.
  ASSERT_TRUE(std::regex_match(
      *sum, std::regex("[0-9a-f]{64}  " + std::regex_replace(name, std::regex(R"(\.)"), R"(\.)") + "\n")))
      << *sum;
  const std::string base = "/releases/" + version;
  fake.serveFile(base + "/" + name, *installer);
  fake.serveFile(base + "/" + name + ".sha256", *sum);
  fake.serveFile("/models.json",
                 R"({"corvel":{"latest":")" + version + R"(","download_base":")" + fake.url(base) + R"(//"}})");
}

TEST(WineInstaller, InstallsUpdatesRefusesAForeignPublisherAndUninstalls) {
  for (const char* name : {"CORVEL_WINE64", "CORVEL_WINDOWS_SESSION_HELPER", "CORVEL_TRUST_ROOT",
                           "CORVEL_STUBBORN_SESSION", "CORVEL_INSTALLER_FIXTURE", "CORVEL_VERSION_A",
                           "CORVEL_VERSION_B", "CORVEL_VERSION_C", "WINEPREFIX", "DISPLAY"}) {
    ASSERT_FALSE(env(name).empty()) << name << " is not set (run this test through the windows preset)";
  }
  const fs::path fixture = env("CORVEL_INSTALLER_FIXTURE");
  const std::string a = env("CORVEL_VERSION_A"), b = env("CORVEL_VERSION_B"), c = env("CORVEL_VERSION_C");
  const std::string helper = env("CORVEL_WINDOWS_SESSION_HELPER");
  const winFolders win;
  ASSERT_FALSE(fs::exists(win.program)) << "the Wine prefix is not fresh: " << win.prefix;

  // The releaser's throw-away root is trusted here, as a real root is on an
  // owner's computer.
  const ran trusted = runWine({env("CORVEL_TRUST_ROOT"), "Z:" + (fixture / "root.der").string()});
  ASSERT_EQ(trusted.status, 0) << trusted.out;

  // The owner's settings (paired with the stand-in) and models, from before.
  FakeLumora fake;
  fake.setToken("T1");
  fake.setDefault("/api/node/heartbeat", FakeAnswer::json(R"({"machine_id":"m","nodes":[]})"));
  fs::create_directories(win.data / "models");
  const std::string config = R"({"server_url":")" + fake.baseUrl() + R"(","token":"T1"})";
  ASSERT_TRUE(corvel::writeFileAtomic(win.data / "node.config", config, 0600));
  ASSERT_TRUE(corvel::writeFileAtomic(win.data / "models" / "kept.onnx", "model bytes", 0644));
  // The settings as the node keeps them: its pairing (the node may write
  // the file anew in its own form).
  const auto pairing = [&] {
    auto doc = json::parse(corvel::readFile(win.data / "node.config").value_or(""));
    if (!doc) return std::string("(no settings)");
    return doc->value("server_url", "") + " " + doc->value("token", "");
  };
  const std::string paired = fake.baseUrl() + " T1";

  // The node the installer starts listens on a port of the test's and reads
  // the stand-in's manifest; the installer passes on its environment.
  const int port = testsupport::freePort();
  ::setenv("OCR_NODE_ADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::setenv("CORVEL_MANIFEST_URL", fake.url("/models.json").c_str(), 1);

  // Version A, silently, for this user; without /NOOPEN the node is started
  // with --open. On its own desktop (the session helper's), where the later
  // installers find the node's window.
  {
    const ran install = runWine({helper, "on-desktop", kDesktop, "Z:" + (fixture / "a" / installerName(a)).string(),
                                 "/VERYSILENT", "/SUPPRESSMSGBOXES", "/CURRENTUSER"});
    ASSERT_EQ(install.status, 0) << install.out;
  }
  ASSERT_TRUE(waitForVersion(port, a, 120s)) << "version A never answered";
  EXPECT_TRUE(fake.waitFor("/api/node/heartbeat", 1, 60s));
  {
    const std::vector<std::string> lines = nodeCommandLines();
    ASSERT_EQ(lines.size(), 1u) << joined(lines);
    EXPECT_TRUE(lines[0].ends_with(R"(\corvel.exe --open)")) << lines[0];
  }
  auto status = askJson(port, "GET", "/install/status");
  EXPECT_EQ(status.value("installed", false), true) << status.dump();
  EXPECT_EQ(status.value("portable", true), false) << status.dump();
  EXPECT_EQ(status.value("can_uninstall", false), true) << status.dump();
  EXPECT_EQ(status.value("version", ""), a);
  EXPECT_TRUE(status.value("exe_path", "").ends_with(R"(\AppData\Local\Programs\Lumora Corvel\corvel.exe)"))
      << status.dump();
  auto shippedRuntime = corvel::readFile(win.program / "runtime" / "onnxruntime.dll");
  auto packageRuntime = corvel::readFile(CORVEL_ORT_WINDOWS_LIBRARY);
  ASSERT_TRUE(shippedRuntime && packageRuntime);
  EXPECT_TRUE(*shippedRuntime == *packageRuntime) << "the shipped runtime is not the package's";
  // The program and the uninstaller carry the publisher's signature (the
  // uninstaller was signed before it was packed).
  for (const char* file : {"corvel.exe", "unins000.exe"}) {
    testsupport::ChildProcess verify({"/usr/bin/osslsigncode", "verify", "-CAfile", (fixture / "root.pem").string(),
                                      "-in", (win.program / file).string()});
    EXPECT_EQ(verify.wait(60s), 0) << file << ": " << verify.out() << verify.err();
    EXPECT_NE(verify.out().find("Subject: /CN=Lumora/O=Lumora"), std::string::npos) << file << ": " << verify.out();
  }
  EXPECT_TRUE(fs::exists(win.program / "licences" / "onnxruntime-LICENSE.txt"));
  EXPECT_TRUE(fs::exists(win.shortcut));
  EXPECT_EQ(regValue(kUninstallKey, "DisplayName"), "Lumora Corvel");
  EXPECT_EQ(regValue(kUninstallKey, "DisplayVersion"), a);
  EXPECT_EQ(regValue(kUninstallKey, "Publisher"), "Lumora");
  const std::string exeWin =
      R"(C:\users\)" + win.user.filename().string() + R"(\AppData\Local\Programs\Lumora Corvel\)";
  EXPECT_EQ(regValue(kUninstallKey, "UninstallString"), "\"" + exeWin + "unins000.exe\"");
  EXPECT_EQ(regValue(kUninstallKey, "QuietUninstallString"), "\"" + exeWin + "unins000.exe\" /S");
  EXPECT_EQ(regValue(kUninstallKey, "DisplayIcon"), exeWin + "corvel.exe,0");
  EXPECT_TRUE(regValue(kUninstallKey, "EstimatedSize").has_value());

  // Start at sign-in: on, off, and on again (the uninstaller removes it).
  for (const bool on : {true, false, true}) {
    auto sw = askJson(port, "POST", "/autostart", on ? R"({"on":true})" : R"({"on":false})");
    EXPECT_EQ(sw.value("supported", false), true) << sw.dump();
    EXPECT_EQ(sw.value("on", !on), on) << sw.dump();
    const auto run = regValue(kRunKey, "Lumora Corvel");
    if (on) {
      EXPECT_EQ(run, "\"" + exeWin + "corvel.exe\" --service");
    } else {
      EXPECT_FALSE(run.has_value()) << *run;
    }
  }

  // Version B is published; the node finds it, downloads it, checks its
  // checksum and signature and starts its installer, which stops A and
  // starts B (with /NOOPEN: without --open).
  publish(fake, fixture / "b", b);
  ASSERT_FALSE(HasFatalFailure());
  auto checked = askJson(port, "POST", "/update/check");
  ASSERT_EQ(checked.value("latest", ""), b) << checked.dump();
  ASSERT_EQ(checked.value("can_install", false), true) << checked.dump();
  auto started = askJson(port, "POST", "/update/install");
  EXPECT_EQ(started.value("state", ""), "downloading") << started.dump();
  auto updated = waitForVersion(port, b, 180s);
  ASSERT_TRUE(updated) << "version B never answered; the log:\n"
                       << corvel::readFile(win.data / "corvel.log").value_or("(none)");
  EXPECT_EQ(updated->value("state", ""), "idle") << updated->dump();
  {
    const std::vector<std::string> lines = nodeCommandLines();
    ASSERT_EQ(lines.size(), 1u) << "A still runs beside B:\n" << joined(lines);
    EXPECT_TRUE(lines[0].ends_with(R"(\corvel.exe)")) << lines[0];
  }
  auto log = corvel::readFile(win.data / "corvel.log");
  ASSERT_TRUE(log);
  EXPECT_EQ(e2e::countOf(*log, "Lumora Corvel stopped\n"), 1) << "A did not stop cleanly:\n" << *log;
  EXPECT_LT(log->find("Lumora Corvel stopped\n"), log->find("  Lumora Corvel " + b)) << *log;
  EXPECT_EQ(askJson(port, "GET", "/install/status").value("version", ""), b);
  EXPECT_EQ(regValue(kUninstallKey, "DisplayVersion"), b);
  EXPECT_EQ(pairing(), paired) << "the settings changed";
  EXPECT_EQ(corvel::readFile(win.data / "models" / "kept.onnx").value_or(""), "model bytes");
  EXPECT_TRUE(regValue(kRunKey, "Lumora Corvel").has_value()) << "the update switched start at sign-in off";

  // Version C, signed by another publisher under the same trusted root: the
  // node refuses to start it and removes it; B goes on.
  publish(fake, fixture / "foreign", c);
  ASSERT_FALSE(HasFatalFailure());
  checked = askJson(port, "POST", "/update/check");
  ASSERT_EQ(checked.value("can_install", false), true) << checked.dump();
  askJson(port, "POST", "/update/install");
  json::Value refused;
  EXPECT_TRUE(waitUntil(
      [&] {
        auto res = ask(port, "GET", "/update/status");
        auto doc = json::parse(res ? res->body : "");
        if (!doc || !doc->is_object()) return false;
        refused = *doc;
        return refused.value("state", "") == "error";
      },
      60s))
      << refused.dump();
  EXPECT_EQ(refused.value("current", ""), b) << refused.dump();
  EXPECT_EQ(refused.value("error", "").find("does not match its published checksum"), std::string::npos)
      << refused.dump();
  std::vector<fs::path> kept;
  for (fs::recursive_directory_iterator it(win.user), end; it != end; ++it) {
    if (it->path().filename() == installerName(c)) kept.push_back(it->path());
  }
  EXPECT_TRUE(kept.empty()) << "the refused installer is still there: " << kept.front();
  std::this_thread::sleep_for(2s);  // time for a wrongly started installer to show itself
  EXPECT_EQ(regValue(kUninstallKey, "DisplayVersion"), b);

  // The silent uninstall: the node stops; program, Run value, Apps entry and
  // shortcut go; models and settings stay. The uninstaller runs on from a
  // copy of itself, so what it leaves is waited for.
  const ran uninstall = runWine({helper, "on-desktop", kDesktop, "Z:" + (win.program / "unins000.exe").string(), "/S"});
  EXPECT_EQ(uninstall.status, 0) << uninstall.out;
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(win.program) && !fs::exists(win.shortcut); }, 120s))
      << "left behind: " << win.program;
  EXPECT_TRUE(waitUntil([&] { return nodeCommandLines().empty(); }, 30s)) << joined(nodeCommandLines());
  EXPECT_FALSE(regValue(kRunKey, "Lumora Corvel").has_value());
  EXPECT_FALSE(regValue(kUninstallKey, "DisplayName").has_value());
  EXPECT_EQ(pairing(), paired);
  EXPECT_EQ(corvel::readFile(win.data / "models" / "kept.onnx").value_or(""), "model bytes");

  // A node that does not stop: the installer waits for it, bounded, then
  // gives up with its own exit status before it has written anything.
  testsupport::ChildProcess stubborn(
      {env("CORVEL_WINE64"), helper, "on-desktop", kDesktop, env("CORVEL_STUBBORN_SESSION")});
  ASSERT_TRUE(stubborn.waitForStderr("ready", 60s)) << stubborn.err();
  const auto before = std::chrono::steady_clock::now();
  const ran blocked = runWine({helper, "on-desktop", kDesktop, "Z:" + (fixture / "a" / installerName(a)).string(),
                               "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NOOPEN", "/CURRENTUSER"});
  EXPECT_EQ(blocked.status, 3) << blocked.out;
  EXPECT_GE(std::chrono::steady_clock::now() - before, 15s) << "it did not wait for the node";
  EXPECT_FALSE(fs::exists(win.program)) << "files were written while the node ran";
  EXPECT_FALSE(regValue(kUninstallKey, "DisplayName").has_value());
  EXPECT_TRUE(nodeCommandLines().empty()) << joined(nodeCommandLines());
}

}  // namespace

// Whole-program tests of start-up: the built binary with temporary
// configuration folders, inside a private network namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "platform/socket.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::readAll;
using testsupport::TempDir;
namespace fs = std::filesystem;

// The binary under test comes from the build definition. These tests start it directly, without
// the node harness.
const std::string kBinary = CORVEL_BINARY;

// Each test gets its own per-user data folder so nothing touches the real one.
std::map<std::string, std::optional<std::string>> isolatedEnv(const TempDir& home) {
  // HOME points at a fresh folder and XDG_DATA_HOME is removed, so the data folder falls back to
  // HOME/.local/share (see the help test). The OCR_* variables are removed so the runner's
  // environment cannot change the defaults that the tests check.
  return {{"HOME", home.str()},
          {"XDG_DATA_HOME", std::nullopt},
          {"OCR_MODELS_DIR", std::nullopt},
          {"OCR_ORT_LIB", std::nullopt},
          {"OCR_NODE_ADDR", std::nullopt},
          {"OCR_EXECUTION_PROVIDER", std::nullopt},
          {"OCR_NODE_CONFIG", std::nullopt}};
}

// The exit status within 30 s, or -1 if wait gives no value. A hung program then fails the
// comparison instead of blocking the test.
int statusOf(ChildProcess& p) { return p.wait(30s).value_or(-1); }

TEST(Startup, VersionPrintsTheVersionTextAndTouchesNoFile) {
  TempDir home;
  // --version is handled even though it comes before a --config in a folder that does not exist.
  // It exits 0 and writes nothing to stderr.
  ChildProcess p({kBinary, "--version", "--config", "/nonexistent/x/node.config"}, isolatedEnv(home));
  EXPECT_EQ(statusOf(p), 0);
  // The pattern is "Lumora Corvel 0.2.2 (linux/amd64, X)". X is one run of non-spaces, optionally
  // followed by 1 to 12 lower-case hex characters and "-dirty".
  EXPECT_TRUE(std::regex_match(
      p.out(), std::regex(R"(Lumora Corvel 0\.2\.2 \(linux/amd64, [^ ]+( [0-9a-f]{1,12}(-dirty)?)?\)\n)")))
      << p.out();
  EXPECT_EQ(p.err(), "");

  TempDir cfg;
  // With --version after --config, no log file is made beside the configuration, and the home
  // folder stays empty.
  ChildProcess q({kBinary, "--config", cfg.str("node.config"), "--version"}, isolatedEnv(home));
  EXPECT_EQ(statusOf(q), 0);
  EXPECT_FALSE(fs::exists(cfg.path() / "corvel.log"));
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(Startup, HelpListsTheOptionsWithResolvedDefaults) {
  TempDir home;
  auto env = isolatedEnv(home);
  // OCR_NODE_ADDR is set but empty, yet the -addr default is still ":9000". An empty value
  // therefore counts as unset.
  env["OCR_NODE_ADDR"] = "";
  ChildProcess p({kBinary, "--help"}, env);
  EXPECT_EQ(statusOf(p), 0);
  std::string err = p.err();
  // The usage text goes to stderr and starts with the binary path exactly as it was given; stdout
  // stays empty.
  EXPECT_EQ(err.rfind("Usage of " + kBinary + ":\n", 0), 0u) << err;
  EXPECT_NE(err.find("  -addr string\n    \tlisten address (default \":9000\")\n"), std::string::npos) << err;
  // Per-user layout: the data folder under the home folder.
  std::string data = home.str(".local/share/Lumora Corvel");
  EXPECT_NE(err.find("(default \"" + data + "/node.config\")"), std::string::npos) << err;
  EXPECT_NE(err.find("(default \"" + data + "/models\")"), std::string::npos) << err;
  EXPECT_EQ(p.out(), "");
}

TEST(Startup, MalformedCommandLinesExitTwo) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  // Each complaint must be the first thing on stderr, followed by the usage text, and the exit
  // status is 2.
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope\nUsage of "},
      {{"--service=maybe"}, "invalid boolean value \"maybe\" for -service: parse error\nUsage of "},
      {{"--addr"}, "flag needs an argument: -addr\nUsage of "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess p(argv, isolatedEnv(home));
    EXPECT_EQ(statusOf(p), 2) << c.args[0];
    EXPECT_EQ(p.err().rfind(c.complaint, 0), 0u) << p.err();
  }
}

// --server without --token exits 1 before any configuration is written.
TEST(Startup, ServerWithoutTokenIsFatal) {
  TempDir home, cfg;
  ChildProcess p({kBinary, "--config", cfg.str("node.config"), "--server", "http://x"}, isolatedEnv(home));
  EXPECT_EQ(statusOf(p), 1);
  EXPECT_NE(p.err().find("pairing: --server and --token must be given together (or use --pair)\n"), std::string::npos)
      << p.err();
  EXPECT_FALSE(fs::exists(cfg.path() / "node.config"));
}

TEST(Startup, BadPairCodeIsFatalAndKeepsTheOldFile) {
  TempDir home, cfg;
  testsupport::writeAll(cfg.path() / "node.config", "{\"server_url\":\"http://s\",\"token\":\"t\"}");
  // The bad code stops start-up with status 1. The error names byte 3, the '*' counted from zero.
  // The existing file is left byte for byte as it was.
  ChildProcess p({kBinary, "--config", cfg.str("node.config"), "--pair", "not*base64"}, isolatedEnv(home));
  EXPECT_EQ(statusOf(p), 1);
  EXPECT_NE(p.err().find("pairing: bad pair code: illegal base64 data at input byte 3\n"), std::string::npos)
      << p.err();
  EXPECT_EQ(readAll(cfg.path() / "node.config"), "{\"server_url\":\"http://s\",\"token\":\"t\"}");
}

TEST(Startup, PairsServesAndASecondCopyCannotListen) {
  TempDir home, cfg;
  int port = testsupport::freePort();
  ASSERT_NE(port, 0);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::string path = cfg.str("node.config");
  // This start pairs from the command line. The configuration is then written as indented JSON
  // with mode 0600, before or while the program listens.
  std::vector<std::string> argv = {kBinary,   "--config", path,        "--server", "http://127.0.0.1:9",
                                   "--token", "T",        "--service", "--addr",   addr};
  ChildProcess first(argv, isolatedEnv(home));
  std::string listening =
      "Lumora Corvel listening on " + addr + " (models=" + home.str(".local/share/Lumora Corvel/models") + " ep=cpu)\n";
  // The listening line is logged once the socket is bound. The second wait makes sure connections
  // are accepted before anything else is checked.
  ASSERT_TRUE(first.waitForStderr(listening, 30s)) << first.err();
  ASSERT_TRUE(testsupport::waitForListener(port, 30s)) << first.err();
  EXPECT_EQ(readAll(path), "{\n  \"server_url\": \"http://127.0.0.1:9\",\n  \"token\": \"T\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the saved token file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string err = first.err();
  EXPECT_NE(err.find("  Lumora Corvel 0.2.2\n"), std::string::npos);
  EXPECT_NE(err.find("  runtime: cpu\n"), std::string::npos);
  EXPECT_NE(err.find("paired with \"http://127.0.0.1:9\" (saved to " + path + ")\n"), std::string::npos);
  EXPECT_NE(err.find("dashboard at http://127.0.0.1:" + std::to_string(port) + "/\n"), std::string::npos);
  // With multiline matching, one stderr line must be a "YYYY/MM/DD HH:MM:SS" stamp followed by the
  // indented banner line. The find checks above only match the ends of such stamped lines.
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d   Lumora Corvel 0\.2\.2$)", std::regex::multiline)))
      << err;
  // The log file beside the configuration holds the same lines.
  std::string logged = readAll(cfg.path() / "corvel.log");
  // The log file beside the configuration holds the same listening line.
  EXPECT_NE(logged.find(listening), std::string::npos) << logged;

  // Still running: it serves until killed.
  EXPECT_FALSE(first.wait(300ms).has_value());

  // The first copy keeps the address for the whole test, so any retries by the second copy fail.
  // It exits 1 with the bind error and a hint naming the dashboard address.
  ChildProcess second({kBinary, "--config", path, "--service", "--addr", addr}, isolatedEnv(home));
  EXPECT_EQ(statusOf(second), 1);
  EXPECT_NE(second.err().find("  Lumora Corvel 0.2.2\n"), std::string::npos);
  EXPECT_NE(second.err().find("listen: listen tcp " + addr + ": bind: address already in use\n"), std::string::npos)
      << second.err();
  // The owner is told what to do about it.
  EXPECT_NE(second.err().find("listen: the address \"" + addr +
                              "\" is in use by another program \xE2\x80\x94 perhaps another Corvel is running (its "
                              "dashboard would be at http://" +
                              addr + "/); quit that one, or start this one on a free address with --addr"),
            std::string::npos)
      << second.err();
}

// A program that a killed copy started may hold its listening socket for a
// moment: the next start tries the address again for a few seconds instead
// of giving up at once.
TEST(Startup, AnAddressInUseIsTriedAgainForAFewSeconds) {
  TempDir home, cfg;
  const int port = testsupport::freePort();
  ASSERT_NE(port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // The address is held before the node starts. It is let go only after the node reports "trying
  // again", so the test sees a retry that is then followed by a bind.
  auto holder = platform::Listener::open(addr, "127.0.0.1", port);
  ASSERT_TRUE(holder) << holder.error().text();
  ChildProcess p({kBinary, "--config", cfg.str("node.config"), "--service", "--addr", addr}, isolatedEnv(home));
  ASSERT_TRUE(p.waitForStderr("trying again", 30s)) << p.err();
  holder->reset();
  EXPECT_TRUE(p.waitForStderr("listening on " + addr, 30s)) << p.err();
  EXPECT_TRUE(testsupport::waitForListener(port, 30s)) << p.err();
  // The node stays running, and it never printed the in-use hint, which belongs only to a final
  // failure.
  EXPECT_FALSE(p.wait(200ms).has_value()) << p.err();
  EXPECT_EQ(p.err().find("is in use by another program"), std::string::npos) << p.err();
}

TEST(Startup, PortableLayoutBesideTheExecutable) {
  TempDir home, app;
  // A models folder beside a copy of the executable makes that folder the default for both the
  // models and node.config, instead of the folders under HOME.
  fs::copy_file(kBinary, app.path() / "corvel");
  fs::create_directory(app.path() / "models");
  ChildProcess p({app.str("corvel"), "--help"}, isolatedEnv(home));
  EXPECT_EQ(statusOf(p), 0);
  EXPECT_NE(p.err().find("(default \"" + app.str("models") + "\")"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("(default \"" + app.str("node.config") + "\")"), std::string::npos) << p.err();
}

TEST(Startup, MissingLogFolderFallsBackToConsole) {
  TempDir home;
  int port = testsupport::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  // Without --config, the default data folder under the fresh HOME does not exist. Opening the log
  // file fails, the node logs to the console and still listens.
  ChildProcess p({kBinary, "--service", "--addr", addr}, isolatedEnv(home));
  std::string cfgDir = home.str(".local/share/Lumora Corvel");
  ASSERT_TRUE(p.waitForStderr("listening on", 30s)) << p.err();
  EXPECT_NE(p.err().find("log file (open " + cfgDir +
                         "/corvel.log: no such file or directory) \xE2\x80\x94 logging to console only\n"),
            std::string::npos)
      << p.err();
  // Logging never creates the folder (the model downloads may, later).
  EXPECT_FALSE(fs::exists(fs::path(cfgDir) / "corvel.log"));
}

// A fake desktop opener first on PATH records what the node asks it to open.
struct FakeOpener {
  // The script appends its arguments to the record file. owner_all makes it executable.
  TempDir bin;
  std::string record;
  FakeOpener() : record(bin.str("opened")) {
    testsupport::writeAll(bin.path() / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + record + "'\n");
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  }
  // The fake bin folder is put first so it is found before any system xdg-open. If PATH is unset,
  // /usr/bin:/bin follows it.
  std::string path() const { return bin.str() + ":" + platformPath(); }
  static std::string platformPath() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }
  // Empty until the opener has been run at least once.
  std::string opened() const { return fs::exists(record) ? readAll(record) : ""; }
};

TEST(Startup, FirstRunOpensTheDashboardOnce) {
  TempDir home, cfg;
  FakeOpener opener;
  int port = testsupport::freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto env = isolatedEnv(home);
  env["PATH"] = opener.path();
  // Not a service and not paired, so this counts as a first run. The dashboard URL is logged and
  // handed to the opener.
  ChildProcess p({kBinary, "--config", cfg.str("node.config"), "--addr", addr}, env);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  ASSERT_TRUE(p.waitForStderr("opening the dashboard at " + url + "\n", 30s)) << p.err();
  // Up to 200 polls of 50 ms, about 10 s, for the record to appear. It must then hold the URL
  // exactly once.
  for (int i = 0; i < 200 && opener.opened().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(opener.opened(), url + "\n");
}

TEST(Startup, ServiceModeAndAPairedStartDoNotOpenTheDashboard) {
  TempDir home;
  FakeOpener opener;
  auto env = isolatedEnv(home);
  env["PATH"] = opener.path();
  {
    TempDir cfg;
    int port = testsupport::freePort();
    // --open does not override --service. The 1.5 s pause gives an opener time to be logged if one
    // were started.
    ChildProcess service({kBinary, "--config", cfg.str("node.config"), "--service", "--open", "--addr",
                          "127.0.0.1:" + std::to_string(port)},
                         env);
    ASSERT_TRUE(service.waitForStderr("listening on", 30s)) << service.err();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(service.err().find("opening the dashboard"), std::string::npos);
  }
  {
    TempDir cfg;
    int port = testsupport::freePort();
    // A start paired by --server and --token is not a first run, so the dashboard is not opened.
    ChildProcess paired({kBinary, "--config", cfg.str("node.config"), "--server", "http://127.0.0.1:9", "--token", "T",
                         "--addr", "127.0.0.1:" + std::to_string(port)},
                        env);
    ASSERT_TRUE(paired.waitForStderr("listening on", 30s)) << paired.err();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(paired.err().find("opening the dashboard"), std::string::npos);
  }
  // Neither start ran the fake opener.
  EXPECT_EQ(opener.opened(), "");
}

}  // namespace

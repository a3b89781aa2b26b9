// Whole-program tests of the owner's desktop: a library folder set and a
// comic shown in the file manager, the folder window one at a time, and the
// theme pulled from the server. The desktop programs are small fakes first
// on PATH that record their arguments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

#include "common/files.h"
#include "e2e/node_harness.h"
#include "node/config.h"
#include "platform/desktop.h"
#include "support/config_file.h"
#include "support/eventually.h"
#include "support/fake_lumora.h"
#include "support/loopback_socket.h"

namespace {

namespace fs = std::filesystem;
using e2e::Node;
using testsupport::eventually;
using testsupport::FakeAnswer;
using testsupport::FakeLumora;

// A folder of fake programs; each writes its arguments, one a line, to
// "<name>.args" beside itself (and its process id to "<name>.pid") before
// running `body`.
struct FakePrograms {
  testsupport::TempDir dir;
  void add(const std::string& name, const std::string& body) {
    const std::string text = "#!/bin/sh\nd=$(dirname \"$0\")\necho $$ > \"$d/" + name +
                             ".pid\"\nprintf '%s\\n' \"$@\" > \"$d/" + name + ".tmp\" && mv \"$d/" + name +
                             ".tmp\" \"$d/" + name + ".args\"\n" + body;
    ASSERT_TRUE(corvel::writeFileAtomic(dir.path() / name, text, 0755));
  }
  std::string args(const std::string& name) const { return testsupport::readAll(dir.path() / (name + ".args")); }
  bool ran(const std::string& name) const { return fs::exists(dir.path() / (name + ".args")); }
  std::string path() const { return dir.str() + ":/usr/bin:/bin"; }
};

TEST(Desktop, RevealShowsTheMappedFileInTheFileManager) {
  FakeLumora fake;
  fake.setDefault("/api/node/heartbeat",
                  FakeAnswer::json(R"({"machine_id":"m","nodes":[],"libraries":["/srv/comics","/srv/other"]})"));
  FakePrograms progs;
  progs.add("gdbus", "exit 0\n");
  progs.add("xdg-open", "exit 0\n");
  Node n;
  const fs::path comics = n.home.path() / "My Comics";
  fs::create_directories(comics / "Series");
  testsupport::writeAll(comics / "Series" / "#1 it's.cbz", "not run");
  n.start({"--server", fake.baseUrl(), "--token", fake.token()}, {{"PATH", progs.path()}});
  ASSERT_TRUE(eventually([&] { return n.status()["libraries"].size() == 2; })) << n.status().dump();

  // The owner links the library; the mapping is kept in the configuration
  // and shows in /status.
  auto set =
      n.call("POST", "/library/set", R"({"library":"/srv/comics","local":")" + comics.string() + R"(/Series/.."})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(testsupport::loadAgentConfig(n.cfgPath()).LibraryPaths.at("/srv/comics"), comics.string());
  auto rows = n.status()["libraries"];
  EXPECT_EQ(rows, corvel::json::parse(R"([{"library":"/srv/comics","local":")" + comics.string() +
                                      R"(","found":true},{"library":"/srv/other","found":false}])")
                      .value());

  auto shown = n.call("POST", "/reveal", R"({"path":"/srv/comics/Series/#1 it's.cbz"})");
  EXPECT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.body, R"({"local":")" + comics.string() +
                            R"(/Series/#1 it's.cbz"})"
                            "\n");
  ASSERT_TRUE(eventually([&] { return progs.ran("gdbus"); }));
  EXPECT_EQ(progs.args("gdbus"),
            "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n/org/freedesktop/FileManager1\n"
            "--method\norg.freedesktop.FileManager1.ShowItems\n['" +
                platform::fileURI(comics.string() + "/Series/#1 it's.cbz") + "']\n\n");
  EXPECT_NE(progs.args("gdbus").find("/My%20Comics/Series/%231%20it%27s.cbz"), std::string::npos);
  EXPECT_FALSE(progs.ran("xdg-open"));

  // A path that climbs out of its library is refused before anything starts.
  fs::remove(progs.dir.path() / "gdbus.args");
  auto out = n.call("POST", "/reveal", R"({"path":"/srv/comics/../../etc/passwd"})");
  EXPECT_EQ(out.status, 404);
  EXPECT_NE(out.body.find("\"reason\":\"no_library\""), std::string::npos) << out.body;
  auto unmapped = n.call("POST", "/reveal", R"({"path":"/srv/other/x.cbz"})");
  EXPECT_EQ(unmapped.status, 404);
  EXPECT_NE(unmapped.body.find("\"reason\":\"not_mapped\""), std::string::npos) << unmapped.body;
  EXPECT_FALSE(progs.ran("gdbus"));
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

// Sends a folder-window request on a connection of its own and leaves it
// open; the descriptor.
int openPick(int port) {
  int fd = testsupport::connectLoopback(port);
  const std::string body = R"({"title":"Link Manga"})";
  const std::string req = "POST /library/pick HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
  if (fd >= 0) (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

TEST(Desktop, OneFolderWindowAtATimeAndItClosesWithItsCaller) {
  FakePrograms progs;
  progs.add("zenity", "sleep 120\n");
  Node n;
  n.start({}, {{"PATH", progs.path()}, {"DISPLAY", ":77"}, {"WAYLAND_DISPLAY", std::nullopt}});

  int first = openPick(n.port);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(eventually([&] { return progs.ran("zenity"); })) << n.proc->err();
  EXPECT_EQ(progs.args("zenity"), "--file-selection\n--directory\n--title=Link Manga\n");
  const pid_t picker = std::stoi(testsupport::readAll(progs.dir.path() / "zenity.pid"));
  ASSERT_EQ(::kill(picker, 0), 0);

  auto second = n.call("POST", "/library/pick", "{}");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "A folder window is already open.\n");
  EXPECT_EQ(::kill(picker, 0), 0) << "the first window was touched";

  // The browser goes away: the window is closed and the next one may open.
  ::close(first);
  EXPECT_TRUE(eventually([&] { return ::kill(picker, 0) != 0; })) << "the folder window outlived its caller";
  progs.add("zenity", "echo '/home/me//Manga/'\n");
  auto third = n.call("POST", "/library/pick", "{}");
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "{\"path\":\"/home/me/Manga\"}\n");
}

TEST(Desktop, NoFolderWindowWithoutZenityOrDisplay) {
  FakePrograms progs;  // no zenity among them
  const std::string text =
      "{\"error\":\"this computer has no folder window Corvel can open \xE2\x80\x94 type the folder's path "
      "instead\"}\n";
  {
    Node n;
    n.start({}, {{"PATH", progs.dir.str()}, {"DISPLAY", ":77"}});
    auto res = n.call("POST", "/library/pick", "{}");
    EXPECT_EQ(res.status, 501);
    EXPECT_EQ(res.body, text);
  }
  progs.add("zenity", "echo /x\n");
  Node n;
  n.start({}, {{"PATH", progs.path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  auto res = n.call("POST", "/library/pick", "{}");
  EXPECT_EQ(res.status, 501);
  EXPECT_EQ(res.body, text);
  EXPECT_FALSE(progs.ran("zenity"));
}

TEST(Desktop, ThemeFollowsTheServer) {
  FakeLumora fake;
  fake.setDefault("/api/node/heartbeat",
                  FakeAnswer::json(R"({"machine_id":"m","nodes":[],"look":{"vars":{"--accent":"#102030",)"
                                   R"("--bad":"red;x"},"classes":["dark"],"at":"2026-12-01T10:00:00Z"}})"));
  Node n;
  n.start({"--server", fake.baseUrl(), "--token", fake.token()});
  ASSERT_TRUE(eventually([&] { return fs::exists(n.cfg.path() / "theme.json"); }));
  auto theme = n.call("GET", "/theme");
  auto doc = corvel::json::parse(theme.body);
  ASSERT_TRUE(doc) << theme.body;
  EXPECT_EQ((*doc)["vars"].dump(), R"({"--accent":"#102030"})");
  EXPECT_EQ((*doc)["classes"].dump(), R"(["dark"])");
  EXPECT_EQ((*doc)["server_at"], "2026-12-01T10:00:00Z");

  // The owner switches it off; a pull brings the server's newer look and
  // keeps the switch.
  EXPECT_EQ(n.call("POST", "/theme", R"({"off":true})").status, 200);
  fake.enqueue("/api/node/look",
               FakeAnswer::json(R"({"vars":{"--accent":"#405060"},"classes":[],"at":"2026-12-02T10:00:00Z"})"));
  auto pulled = n.call("POST", "/theme/sync");
  EXPECT_EQ(pulled.status, 200) << pulled.body;
  auto after = corvel::json::parse(pulled.body);
  ASSERT_TRUE(after) << pulled.body;
  EXPECT_EQ((*after)["vars"].dump(), R"({"--accent":"#405060"})");
  EXPECT_EQ((*after)["off"], true);
  EXPECT_EQ(fake.requests("/api/node/look").size(), 1u);
  EXPECT_TRUE(fake.violations().empty()) << fake.violationText();
}

}  // namespace

// POST /library/pick over a fake desktop.
#include "local/folder_picker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/fake_desktop.h"
#include "support/http_request.h"
#include "support/temp_dir.h"

namespace local {
namespace {

TEST(FolderPicker, Title) {
  const std::string max(120, 't');
  const std::pair<std::string, std::string> cases[] = {
      {"  Link Manga  ", "Link Manga"}, {"", "Choose a folder"},
      {"   ", "Choose a folder"},       {max, max},
      {max + "t", "Choose a folder"},   {"say \"hi\"", "Choose a folder"},
      {"it's", "Choose a folder"},      {"$HOME", "Choose a folder"},
      {"a`b`", "Choose a folder"},      {"two\nlines", "Choose a folder"},
      {"cr\rhere", "Choose a folder"},  {"Bücher", "Bücher"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pickTitle(in), want) << in;
}

struct Picker : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<testsupport::FakeDesktop> desktop = std::make_shared<testsupport::FakeDesktop>();
  corvel::http::Handler handler = libraryPickHandler(desktop);

  corvel::http::ServerResponse post(const std::string& body) {
    corvel::http::ServerResponse res;
    handler(testsupport::request("POST", body), res);
    return res;
  }
};

TEST_F(Picker, Answers) {
  struct Case {
    corvel::Result<std::string> picked;
    int status;
    std::string answer;
  } cases[] = {
      {std::string("/home/me//Comics/./new/"), 200, "{\"path\":\"/home/me/Comics/new\"}\n"},
      {std::string(), 200, "{\"cancelled\":true}\n"},
      {corvel::fail(platform::errNoFolderWindow), 501,
       "{\"error\":\"this computer has no folder window Corvel can open \xE2\x80\x94 type the folder's path "
       "instead\"}\n"},
      {corvel::fail("exit status 5"), 500, "{\"error\":\"The folder window could not be opened: exit status 5\"}\n"},
  };
  for (auto& c : cases) {
    desktop->pickAnswer = c.picked;
    corvel::http::ServerResponse res = post("{}");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res.body, c.answer);
  }
}

TEST_F(Picker, StartAndTitleFromTheBody) {
  testsupport::writeAll(dir.str("file"), "x");
  const std::string folder = dir.str();
  post(R"({"start":"  )" + folder + R"(  ","title":"Where is Manga?"})");
  post(R"({"start":")" + dir.str("file") + R"(","title":"x$"})");
  post(R"({"start":5,"title":"Only the title"})");
  post("not json at all");
  post(R"({"title":"Too long body"})" + std::string(kPickBodyBytes, ' '));
  EXPECT_EQ(desktop->calls(),
            (std::vector<std::string>{"pick Where is Manga? " + folder, "pick Choose a folder ", "pick Only the title ",
                                      "pick Choose a folder ", "pick Choose a folder "}));
}

TEST_F(Picker, OneWindowAtATime) {
  desktop->holdPicks = true;
  desktop->pickAnswer = std::string("/chosen");
  corvel::http::ServerResponse first;
  std::thread t([&] { handler(testsupport::request("POST", "{}"), first); });
  ASSERT_TRUE(desktop->waitPicking());
  corvel::http::ServerResponse second = post("{}");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "A folder window is already open.\n");
  desktop->releasePick();
  t.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"path\":\"/chosen\"}\n");
  // Free again once the first has answered.
  EXPECT_EQ(post("{}").status, 200);
}

}  // namespace
}  // namespace local

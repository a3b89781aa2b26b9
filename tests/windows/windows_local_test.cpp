// Library folders on Windows: a folder is named from its drive, cleaned by
// Windows' rules, and a server path turns into a local path with "\"
// between its folders, whatever the folder's name is written in.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/json.h"
#include "local/libraries.h"
#include "local/reveal.h"
#include "platform/real_path.h"
#include "local/theme.h"
#include "support/fake_desktop.h"
#include "support/http_request.h"
#include "support/temp_dir.h"

namespace local {
namespace {

namespace fs = std::filesystem;
using corvel::utf8Path;

// A folder name with letters of three scripts: the ANSI code page holds
// none of them whole.
const std::string kUnicodeName =
    "\xC3\x9C"
    "ber \xE6\x97\xA5\xE6\x9C\xAC \xCE\xB1\xCE\xB2";

std::string setBody(const std::string& library, const std::string& folder) {
  corvel::json::Value doc = corvel::json::Value::object();
  doc["library"] = library;
  doc["local"] = folder;
  return doc.dump();
}

corvel::http::ServerResponse post(const corvel::http::Handler& handler, const std::string& body) {
  corvel::http::ServerResponse res;
  handler(testsupport::request("POST", body), res);
  return res;
}

TEST(WindowsLibraries, AFolderIsCleanedByWindowsRulesAndMustStartFromTheDrive) {
  testsupport::TempDir tmp;
  const std::string base = utf8Path(tmp.path());
  fs::create_directories(corvel::pathFromUtf8(base + "\\" + kUnicodeName));
  libraryPaths stored;
  auto handler = librarySetHandler([&](const std::function<void(libraryPaths&)>& change) -> corvel::Status {
    change(stored);
    return corvel::ok();
  });

  // Mixed separators, "." and "..", a trailing separator: stored as Windows
  // writes the folder.
  const std::string messy = base + "/Comics\\..\\.\\" + kUnicodeName + "\\";
  corvel::http::ServerResponse res = post(handler, setBody("/srv/comics", messy));
  EXPECT_EQ(res.status, 200) << res.body;
  const std::string cleaned = base + "\\" + kUnicodeName;
  EXPECT_EQ(stored, (libraryPaths{{"/srv/comics", cleaned}}));

  for (const std::string& notFromTheDrive :
       {std::string("Comics"), std::string("\\Comics"), base.substr(0, 2) + "Comics", std::string("/srv/comics")}) {
    SCOPED_TRACE(notFromTheDrive);
    corvel::http::ServerResponse refused = post(handler, setBody("/srv/other", notFromTheDrive));
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("\"reason\":\"not_absolute\""), std::string::npos) << refused.body;
  }
  EXPECT_EQ(stored.size(), 1u);
}

TEST(WindowsLibraries, AServerPathBecomesAWindowsPathInItsFolder) {
  testsupport::TempDir tmp;
  const std::string folder = utf8Path(tmp.path()) + "\\" + kUnicodeName;
  fs::create_directories(corvel::pathFromUtf8(folder + "\\sub"));
  ASSERT_TRUE(corvel::writeFileAtomic(corvel::pathFromUtf8(folder + "\\sub\\" + kUnicodeName + ".cbz"), "x", 0644));
  const libraryPaths paths = {{"/data/comics", folder + "\\"}};

  resolvedPath found = localPathFor({"/data/comics"}, paths, "/data/comics/sub/" + kUnicodeName + ".cbz");
  EXPECT_FALSE(found.err) << found.err->text();
  EXPECT_EQ(found.local, folder + "\\sub\\" + kUnicodeName + ".cbz");

  resolvedPath missing = localPathFor({"/data/comics"}, paths, "\\data\\comics\\sub\\gone.cbz");
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(missing.err->is(errMissing)) << missing.err->text();
  EXPECT_EQ(missing.local, folder + "\\sub\\gone.cbz");

  resolvedPath climbing = localPathFor({"/data/comics"}, paths, "/data/comics/sub/../../x.cbz");
  ASSERT_TRUE(climbing.err);
  EXPECT_TRUE(climbing.err->is(errNoLibrary)) << climbing.err->text();

  const std::vector<libraryJSON> rows = librarySnapshot({"/data/comics"}, {{"/data/comics", folder}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].found);
}

// The look is kept beside the configuration, in a folder the store makes.
TEST(WindowsTheme, TheLookIsSavedAndReadBesideTheConfigurationUnderAUnicodeFolder) {
  testsupport::TempDir tmp;
  const std::string cfgPath = utf8Path(tmp.path()) + "\\" + kUnicodeName + "\\node.config";
  themeStore store(cfgPath);
  EXPECT_EQ(store.path(), utf8Path(tmp.path()) + "\\" + kUnicodeName + "\\theme.json");
  themeSnapshot look;
  look.vars = {{"--accent", "#123456"}};
  look.classes = {"dark"};
  ASSERT_TRUE(store.save(look));
  EXPECT_TRUE(fs::is_regular_file(corvel::pathFromUtf8(store.path())));
  EXPECT_EQ(themeStore(cfgPath).load(), look);
}

// /reveal judges a path by where the system says it leads (the handle's
// final path), not by its text: links that lead out of the library are
// refused, one that stays inside is shown where it really is. The links are
// Unix ones that the build made (see CMakeLists.txt).
TEST(WindowsReveal, ALinkOutOfTheLibraryIsRefused) {
  const fs::path fixture = fs::absolute(CORVEL_REVEAL_FIXTURE_DIR);
  const std::string library = utf8Path(fixture / "library");
  auto desktop = std::make_shared<testsupport::FakeDesktop>();
  desktop->raises = false;
  revealDeps deps;
  deps.view = [] { return std::make_pair(std::vector<std::string>{"/srv/comics"}, std::string()); };
  deps.paths = [&] { return libraryPaths{{"/srv/comics", library}}; };
  deps.foldersOffSentence = [](std::string_view code) { return std::string(code); };
  deps.desktop = desktop;
  const corvel::http::Handler handler = revealHandler(deps);
  const std::string noLibrary =
      R"({"error":"That file isn't in any library this Corvel knows about.","reason":"no_library"})"
      "\n";
  for (const std::string away : {"away.cbz", "away-folder", "away-folder/secret.cbz"}) {
    SCOPED_TRACE(away);
    corvel::http::ServerResponse res = post(handler, R"({"path":"/srv/comics/)" + away + R"("})");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, noLibrary);
  }
  EXPECT_TRUE(desktop->calls().empty());

  corvel::http::ServerResponse inside = post(handler, R"({"path":"/srv/comics/also-series/inside.cbz"})");
  EXPECT_EQ(inside.status, 200) << inside.body;
  auto real = platform::realPath(fixture / "library" / "series" / "inside.cbz");
  ASSERT_TRUE(real) << real.error().text();
  EXPECT_EQ(utf8Path(*real).substr(0, 2), utf8Path(fixture).substr(0, 2));  // a drive path, "\\?\" taken off
  EXPECT_EQ(desktop->calls(), (std::vector<std::string>{"reveal " + utf8Path(*real) + " file"}));
}

}  // namespace
}  // namespace local

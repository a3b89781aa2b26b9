// Library folders: the path rules, the status rows and POST /library/set.
#include "local/libraries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/http_request.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace local {
namespace {

// slashPath trims spaces, turns backslashes into slashes and drops a trailing slash, so "/"
// becomes empty; inner doubled slashes stay. cleanPath resolves "." and ".." as text. A ".." at
// the root is dropped, while a leading ".." of a relative path is kept. A leading "//" becomes
// "/", and an empty or fully cancelled path gives ".".
TEST(LibraryPaths, SlashAndClean) {
  const std::pair<std::string, std::string> slashed[] = {
      {" /data/comics/ ", "/data/comics"}, {"\\\\nas\\comics\\", "//nas/comics"}, {"/", ""}, {"a//b", "a//b"}};
  for (const auto& [in, want] : slashed) EXPECT_EQ(slashPath(in), want) << in;
  const std::pair<std::string, std::string> cleaned[] = {
      {"/a/./b//c/../d/", "/a/b/d"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"//nas/comics", "/nas/comics"},
      {"/", "/"},
      {"", "."},
      {"a/..", "."},
  };
  for (const auto& [in, want] : cleaned) EXPECT_EQ(cleanPath(in), want) << in;
}

// The Windows build's rules, tested here as text.
TEST(LibraryPaths, WindowsCleanAndAbsolute) {
  // cleanWindowsPath writes backslashes. It treats a drive letter or a \\server\share prefix as a
  // root that ".." cannot climb above. It keeps a trailing separator only on a bare root. "D:"
  // with no separator is drive-relative, so it cleans to "D:.", and ".." may remain after it.
  const std::pair<std::string, std::string> cleaned[] = {
      {"D:\\Comics\\..\\Manga\\", "D:\\Manga"},
      {"D:/Comics//./x/", "D:\\Comics\\x"},
      {"d:\\..\\..\\a", "d:\\a"},
      {"D:\\", "D:\\"},
      {"D:", "D:."},
      {"D:a\\..\\..\\b", "D:..\\b"},
      {"\\\\nas\\comics\\..\\..\\x", "\\\\nas\\comics\\x"},
      {"//nas/comics/", "\\\\nas\\comics\\"},
      {"\\\\nas\\comics", "\\\\nas\\comics"},
      {"\\Comics\\.", "\\Comics"},
      {"a\\..\\..\\b", "..\\b"},
      {"", "."},
  };
  for (const auto& [in, want] : cleaned) EXPECT_EQ(cleanWindowsPath(in), want) << in;

  // A path is absolute only with a drive letter followed by a separator, or with a UNC prefix
  // naming both a server and a share. A bare drive, a drive-relative path, a rooted path without a
  // drive, a Unix path and "\\nas" alone all give false.
  const std::pair<std::string, bool> absolute[] = {
      {"D:\\Comics", true},     {"D:/Comics", true}, {"D:\\", true},      {"\\\\nas\\comics", true},
      {"//nas/comics/x", true}, {"D:", false},       {"D:Comics", false}, {"\\Comics", false},
      {"/data/comics", false},  {"Comics", false},   {"\\\\nas", false},  {"", false},
  };
  for (const auto& [in, want] : absolute) EXPECT_EQ(isAbsoluteWindowsPath(in), want) << in;
}

// Roots are compared with slashes unified and trailing separators dropped, and a match must end at
// a separator. The longest match wins, and the earlier of two equal roots wins, returned as
// written. Matching is case sensitive. Here the empty and "/" roots match nothing, and rest keeps
// an extra leading slash.
TEST(LibraryPaths, LibraryFor) {
  const std::vector<std::string> roots = {"/data/comics", "/data/comics/manga", "", "/",
                                          "D:\\Books\\",  "/data/comics/manga/"};
  struct Case {
    std::string path;
    bool found;
    std::string root, rest;
  } cases[] = {
      {"/data/comics/a.cbz", true, "/data/comics", "a.cbz"},
      {"/data/comics/manga/b/c.cbz", true, "/data/comics/manga", "b/c.cbz"},  // the longest root, the earlier one
      {"/data/comics", true, "/data/comics", ""},
      {"/data/comics/", true, "/data/comics", ""},
      {"/data/comicsX/a.cbz", false, "", ""},
      {"/Data/comics/a.cbz", false, "", ""},
      {"D:/Books/x.cbz", true, "D:\\Books\\", "x.cbz"},
      {"/data/comics//x.cbz", true, "/data/comics", "/x.cbz"},
      {"/other/x.cbz", false, "", ""},
  };
  for (const auto& c : cases) {
    libraryMatch m = libraryFor(roots, c.path);
    EXPECT_EQ(m.found, c.found) << c.path;
    EXPECT_EQ(m.root, c.root) << c.path;
    EXPECT_EQ(m.rest, c.rest) << c.path;
  }
}

TEST(LibraryPaths, LocalPathFor) {
  testsupport::TempDir dir;
  const std::string comics = dir.str("comics"), manga = dir.str("manga");
  std::filesystem::create_directories(comics + "/sub");
  std::filesystem::create_directories(manga);
  testsupport::writeAll(comics + "/a.cbz", "x");
  testsupport::writeAll(comics + "/sub/b.cbz", "x");
  // secret.cbz sits beside comics, outside every library folder. The ".." cases would therefore
  // reach a real file if they were allowed to climb out.
  testsupport::writeAll(dir.str("secret.cbz"), "x");
  // /data/unmapped is listed but has no mapping, /data/empty maps to an empty folder, and
  // /srv/extra is mapped but not listed. The /data/comics mapping ends in a slash, which the
  // expected local paths do not carry.
  const std::vector<std::string> server = {"/data/comics", "/data/unmapped", "/data/comics/manga"};
  const libraryPaths paths = {
      {"/data/comics", comics + "/"}, {"/data/comics/manga", manga}, {"/data/empty", ""}, {"/srv/extra", comics}};
  struct Case {
    std::string path;
    const corvel::Error* err;  // null: resolved
    std::string local, library;
  } cases[] = {
      {"/data/comics/a.cbz", nullptr, comics + "/a.cbz", "/data/comics"},
      {"\\data\\comics\\sub\\b.cbz", nullptr, comics + "/sub/b.cbz", "/data/comics"},
      {"/data/comics", nullptr, comics, "/data/comics"},
      {"/data/comics//a.cbz", nullptr, comics + "/a.cbz", "/data/comics"},
      {"/data/comics///sub//b.cbz", nullptr, comics + "/sub/b.cbz", "/data/comics"},
      {"/srv/extra/a.cbz", nullptr, comics + "/a.cbz", "/srv/extra"},  // a mapped name the server did not list
      {"/data/comics/./a.cbz", nullptr, comics + "/a.cbz", "/data/comics"},
      {"/data/comics/../secret.cbz", &errNoLibrary, "", "/data/comics"},
      {"/data/comics/sub/../../secret.cbz", &errNoLibrary, "", "/data/comics"},
      {"/data/comics/..\\secret.cbz", &errNoLibrary, "", "/data/comics"},
      {"/data/comics/..", &errNoLibrary, "", "/data/comics"},
      {"/data/comicsX/a.cbz", &errNoLibrary, "", ""},
      {"/elsewhere/a.cbz", &errNoLibrary, "", ""},
      {"/data/unmapped/a.cbz", &errNotMapped, "", "/data/unmapped"},
      {"/data/empty/a.cbz", &errNotMapped, "", "/data/empty"},
      {"/data/comics/manga/gone.cbz", &errMissing, manga + "/gone.cbz", "/data/comics/manga"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Separators are unified, slash runs collapse and "." is removed. A path that climbs out of
    // its library gets errNoLibrary but still names the library, while a path under no library
    // leaves library empty. A missing file gets errMissing yet still reports its local path.
    resolvedPath r = localPathFor(server, paths, c.path);
    if (c.err == nullptr) {
      EXPECT_FALSE(r.err) << r.err->text();
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_TRUE(r.err->is(*c.err)) << r.err->text();
    }
    // local and library are checked on failures too, so the errors must carry them as well.
    EXPECT_EQ(r.local, c.local);
    EXPECT_EQ(r.library, c.library);
  }
}

// Server names give one row each, in first-listed order; duplicates and the empty name are
// dropped. Mapped names the server did not list follow, here C, and the empty mapping key is
// dropped. found needs an existing folder. encodeLibraryRows leaves out local when it is empty.
TEST(LibraryPaths, StatusRows) {
  testsupport::TempDir dir;
  const libraryPaths paths = {{"C", dir.str()}, {"A", dir.str("gone")}, {"", dir.str()}};
  auto rows = librarySnapshot({"B", "A", "B", ""}, paths);
  const std::vector<libraryJSON> want = {{"B", "", false}, {"A", dir.str("gone"), false}, {"C", dir.str(), true}};
  EXPECT_EQ(rows, want);
  EXPECT_EQ(encodeLibraryRows(rows), R"([{"library":"B","found":false},{"library":"A","local":")" + dir.str("gone") +
                                         R"(","found":false},{"library":"C","local":")" + dir.str() +
                                         R"(","found":true}])");
  EXPECT_TRUE(librarySnapshot({}, {}).empty());
}

TEST(LibrarySet, Answers) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.str("Manga"));
  testsupport::writeAll(dir.str("file"), "x");
  libraryPaths stored = {{"Old", "/somewhere"}};
  bool failSave = false;
  // The handler passes its change to this save function. The fake applies it to stored, or returns
  // a failure without applying it when failSave is set.
  auto handler = librarySetHandler([&](const std::function<void(libraryPaths&)>& change) -> corvel::Status {
    if (failSave) return corvel::fail("disk full");
    change(stored);
    return corvel::ok();
  });
  auto post = [&](const std::string& body) {
    corvel::http::ServerResponse res;
    handler(testsupport::request("POST", body), res);
    return res;
  };
  const std::string comics = dir.str("Comics");
  // A body that is not JSON, a blank name or a non-string name gives "library required". A
  // relative folder gives the not_absolute reason. The folder is trimmed and cleaned as text:
  // Comics never exists, yet Comics/../Manga resolves to Manga. A missing folder or a file gives
  // missing, with the cleaned path in the message.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"nope", 400, "library required\n"},
      {R"({"library":"  ","local":"/x"})", 400, "library required\n"},
      {R"({"library":5})", 400, "library required\n"},
      {R"({"library":"L","local":"relative/dir"})", 400,
       "{\"error\":\"Use the folder's full path, starting from the drive \xE2\x80\x94 for example "
       "D:\\\\Comics.\",\"reason\":\"not_absolute\"}\n"},
      {R"({"library":"L","local":")" + comics + R"(/../Nothing/"})", 400,
       R"({"error":"There is no folder at )" + dir.str("Nothing") +
           R"( on this computer.","reason":"missing"})"
           "\n"},
      {R"({"library":"L","local":")" + dir.str("file") + R"("})", 400,
       R"({"error":"There is no folder at )" + dir.str("file") +
           R"( on this computer.","reason":"missing"})"
           "\n"},
      {R"({"library":" L ","local":" )" + comics + R"(/../Manga/ "})", 200,
       R"({"library":" L ","local":")" + dir.str("Manga") +
           R"("})"
           "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    corvel::http::ServerResponse res = post(c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
  }
  // The name is stored as sent; an empty folder removes the mapping.
  EXPECT_EQ(stored, (libraryPaths{{"Old", "/somewhere"}, {" L ", dir.str("Manga")}}));
  // An empty local removes the mapping, and the answer echoes the empty value.
  corvel::http::ServerResponse removed = post(R"({"library":"Old","local":""})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "{\"library\":\"Old\",\"local\":\"\"}\n");
  EXPECT_EQ(stored, (libraryPaths{{" L ", dir.str("Manga")}}));

  // Once saving fails, even removing a name that is not stored answers 500 with a plain message.
  failSave = true;
  corvel::http::ServerResponse failed = post(R"({"library":"X","local":""})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "could not save the change\n");
}

// The library's name comes from the request: it reaches the log quoted, so
// a line feed in it cannot add a line of its own.
TEST(LibrarySet, TheNameIsLoggedQuoted) {
  // The name holds a line feed, and the captured log must still be one line. In that line the name
  // appears in quotes with the line feed escaped as backslash and n, followed by the folder.
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.str("Comics"));
  libraryPaths stored;
  auto handler = librarySetHandler([&](const std::function<void(libraryPaths&)>& change) -> corvel::Status {
    change(stored);
    return corvel::ok();
  });
  testsupport::LogCapture log;
  corvel::http::ServerResponse res;
  handler(testsupport::request("POST", R"({"library":"x\n2026/01/01 00:00:00 paired with evil","local":")" +
                                           dir.str("Comics") + R"("})"),
          res);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"local: library \"x\\n2026/01/01 00:00:00 paired with evil\" \xE2\x86\x92 \"" +
                                                   dir.str("Comics") + "\" on this computer"}));
}

// What the configuration keeps of library folders is bounded: a name or a
// folder path over its bound, or one library past the count, is refused
// with its reason and nothing changes; at the bounds, and for a library
// already mapped or a removal at the count, the change goes through.
TEST(LibrarySet, NamesPathsAndTheirCountAreBounded) {
  testsupport::TempDir dir;
  const std::string folder = dir.str("Comics");
  std::filesystem::create_directories(folder);
  libraryPaths stored;
  // stored starts one short of kMaxLibraries, so the first new name that succeeds reaches the
  // count.
  for (std::size_t i = 0; i + 1 < kMaxLibraries; ++i) stored["Lib" + std::to_string(i)] = "/old";
  auto handler = librarySetHandler([&](const std::function<void(libraryPaths&)>& change) -> corvel::Status {
    change(stored);
    return corvel::ok();
  });
  // The body is built with the JSON writer so long names and paths are escaped. If finishing
  // fails, the body is empty.
  auto post = [&](const std::string& name, const std::string& local) {
    corvel::json::Writer w;
    w.beginObject().field("library", name).field("local", local).endObject();
    corvel::http::ServerResponse res;
    handler(testsupport::request("POST", std::move(w).finish().value_or("")), res);
    return res;
  };
  // The path's bound is checked on the cleaned path, before the folder is
  // looked up (this one does not exist).
  const std::string longPath = "/" + std::string(kMaxLibraryFolderBytes, 'x');
  struct Case {
    std::string what, name, local;
    int status;
    std::string reason;  // "" for a success
  };
  // The cases run in order on the same stored. longPath is one byte over the bound and fails even
  // for the existing Lib0. The name at the bound fills the last place, so "Extra" is then refused.
  // Replacing Lib0 and removing Lib1 at the count go through, and after that "Extra" fits.
  const Case cases[] = {
      {"name over the bound", std::string(kMaxLibraryNameBytes + 1, 'n'), folder, 400, "too_long"},
      {"path over the bound", "Lib0", longPath, 400, "too_long"},
      {"name at the bound fills the last place", std::string(kMaxLibraryNameBytes, 'n'), folder, 200, ""},
      {"one past the count", "Extra", folder, 400, "too_many"},
      {"an existing library at the count", "Lib0", folder, 200, ""},
      {"a removal at the count", "Lib1", "", 200, ""},
      {"then a new one fits", "Extra", folder, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const libraryPaths before = stored;
    corvel::http::ServerResponse res = post(c.name, c.local);
    EXPECT_EQ(res.status, c.status) << res.body;
    // Successes are checked by status only. Each refusal must carry its reason and a non-empty
    // error, and must leave stored unchanged.
    if (c.reason.empty()) continue;
    auto doc = corvel::json::parse(res.body);
    ASSERT_TRUE(doc) << res.body;
    EXPECT_EQ(doc->value("reason", ""), c.reason);
    EXPECT_FALSE(doc->value("error", "").empty());
    EXPECT_EQ(stored, before);
  }
  // The count ends at kMaxLibraries: start one short, add one with the bound-length name, remove
  // Lib1, then add Extra.
  EXPECT_EQ(stored.size(), kMaxLibraries);
  EXPECT_EQ(stored["Lib0"], folder);
  EXPECT_EQ(stored["Extra"], folder);
  EXPECT_FALSE(stored.contains("Lib1"));
}

}  // namespace
}  // namespace local

// Folders from outside (a library's folder, the folder window's start and
// answer) must lie on this computer's own drives: a name on another computer
// is refused by its text before any file call, and a drive the system
// reaches over the network by its kind. Built for both systems.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "local/folder_picker.h"
#include "local/libraries.h"
#include "support/fake_desktop.h"
#include "support/http_request.h"
#include "support/temp_dir.h"

namespace local {
namespace {

namespace fs = std::filesystem;

// An existing folder spelled as a name the system looks up elsewhere, which
// still reaches the folder when handed to a file call: "//tmp/x" is "/tmp/x"
// on Linux; "\\?\Z:\x" is "Z:\x" on Windows.
std::string networkSpelling(const std::string& folder) {
#ifdef _WIN32
  return "\\\\?\\" + folder;
#else
  return "/" + folder;
#endif
}

// A drive query that answers `remote` for every path and notes each one.
struct DriveQuery {
  bool remote = false;
  std::vector<std::string> asked;
  networkDriveQuery query() {
    return [this](std::string_view path) {
      asked.emplace_back(path);
      return remote;
    };
  }
};

TEST(LocalFolders, NetworkNamesAreKnownByTheirText) {
  const std::pair<std::string, bool> cases[] = {
      {"\\\\host\\share\\Comics", true},
      {"//host/share/Comics", true},
      {"\\/host/share", true},
      {"/\\host\\share", true},
      {"\\\\?\\UNC\\host\\share", true},
      {"\\\\?\\C:\\Comics", true},
      {"\\\\.\\pipe\\x", true},
      {"\\?"
       "?\\UNC\\host\\share",
       true},
      {"/?"
       "?/UNC/host/share",
       true},
      {"  \\\\host\\share", true},
      {"D:\\Comics", false},
      {"D:/Comics//Manga", false},
      {"\\Comics", false},
      {"/data/comics", false},
      {"Comics\\\\host", false},
      {"\\?", false},
      {"", false},
  };
  for (const auto& [path, network] : cases) EXPECT_EQ(isNetworkPathText(path), network) << path;
}

TEST(LocalFolders, OnlyThisComputersOwnDrivesAreLocal) {
  testsupport::TempDir dir;
  const std::string here = corvel::utf8Path(dir.path());
  DriveQuery drives;
  // Network text and relative paths are refused without asking about a drive.
  for (const std::string& path : {networkSpelling(here), std::string("\\\\host\\share"), std::string("Comics")}) {
    EXPECT_FALSE(isLocalDrivePath(path, drives.query())) << path;
  }
  EXPECT_TRUE(drives.asked.empty());
  EXPECT_TRUE(isLocalDrivePath(here, drives.query()));
  drives.remote = true;
  EXPECT_FALSE(isLocalDrivePath(here, drives.query()));
  EXPECT_EQ(drives.asked, (std::vector<std::string>{here, here}));
  // The system's own answer: the test folder is on a local drive.
  EXPECT_TRUE(isLocalDrivePath(here));
}

corvel::http::ServerResponse post(const corvel::http::Handler& handler, const std::string& body) {
  corvel::http::ServerResponse res;
  handler(testsupport::request("POST", body), res);
  return res;
}

std::string setBody(const std::string& folder) {
  corvel::json::Value doc = corvel::json::Value::object();
  doc["library"] = "/srv/comics";
  doc["local"] = folder;
  return doc.dump();
}

const std::string kNotLocal =
    "{\"error\":\"Corvel only uses folders on this computer's own drives, not on a network share or a network drive "
    "\xE2\x80\x94 copy or sync the library to a folder here, for example D:\\\\Comics.\",\"reason\":\"not_local\"}\n";

TEST(LocalFolders, ALibraryFolderElsewhereIsRefusedBeforeItIsLookedAt) {
  testsupport::TempDir dir;
  const std::string here = corvel::utf8Path(dir.path());
  libraryPaths stored;
  DriveQuery drives;
  auto handler = librarySetHandler(
      [&](const std::function<void(libraryPaths&)>& change) -> corvel::Status {
        change(stored);
        return corvel::ok();
      },
      drives.query());
  for (const std::string& folder : {networkSpelling(here), std::string("\\\\host\\share\\Comics"),
                                    std::string("//host/share"), std::string("\\\\?\\UNC\\host\\share\\Comics")}) {
    corvel::http::ServerResponse res = post(handler, setBody(folder));
    EXPECT_EQ(res.status, 400) << folder;
    EXPECT_EQ(res.body, kNotLocal) << folder;
  }
  EXPECT_TRUE(drives.asked.empty());

  drives.remote = true;
  corvel::http::ServerResponse mapped = post(handler, setBody(here));
  EXPECT_EQ(mapped.status, 400);
  EXPECT_EQ(mapped.body, kNotLocal);
  EXPECT_TRUE(stored.empty());

  drives.remote = false;
  EXPECT_EQ(post(handler, setBody(here)).status, 200);
  EXPECT_EQ(stored, (libraryPaths{{"/srv/comics", here}}));
}

TEST(LocalFolders, TheFolderWindowNeitherStartsNorAnswersElsewhere) {
  testsupport::TempDir dir;
  const std::string here = corvel::utf8Path(dir.path());
  auto desktop = std::make_shared<testsupport::FakeDesktop>();
  DriveQuery drives;
  auto handler = libraryPickHandler(desktop, drives.query());
  auto pick = [&](const std::string& start) {
    corvel::json::Value doc = corvel::json::Value::object();
    doc["start"] = start;
    doc["title"] = "T";
    return post(handler, doc.dump());
  };
  desktop->pickAnswer = std::string();
  pick(networkSpelling(here));
  pick("\\\\host\\share");
  drives.remote = true;
  pick(here);
  drives.remote = false;
  pick(here);
  EXPECT_EQ(desktop->calls(), (std::vector<std::string>{"pick T ", "pick T ", "pick T ", "pick T " + here}));

  for (const std::string& chosen : {networkSpelling(here), std::string("\\\\host\\share\\Comics")}) {
    desktop->pickAnswer = chosen;
    corvel::http::ServerResponse res = pick("");
    EXPECT_EQ(res.status, 400) << chosen;
    EXPECT_EQ(res.body, kNotLocal) << chosen;
  }
  desktop->pickAnswer = here;
  drives.remote = true;
  corvel::http::ServerResponse mapped = pick("");
  EXPECT_EQ(mapped.status, 400);
  EXPECT_EQ(mapped.body, kNotLocal);
  drives.remote = false;
  corvel::http::ServerResponse chosen = pick("");
  EXPECT_EQ(chosen.status, 200);
  EXPECT_EQ(chosen.body, "{\"path\":" + corvel::json::Value(here).dump() + "}\n");
}

// A folder kept from before (the configuration is a file on disk) that names
// another computer is treated as no folder and never looked at.
TEST(LocalFolders, AKeptFolderElsewhereCountsAsNone) {
  testsupport::TempDir dir;
  const std::string here = corvel::utf8Path(dir.path());
  fs::create_directories(dir.path() / "sub");
  const libraryPaths paths = {{"/srv/comics", networkSpelling(here)}};
  const std::vector<libraryJSON> rows = librarySnapshot({"/srv/comics"}, paths);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].found);
  resolvedPath r = localPathFor({"/srv/comics"}, paths, "/srv/comics/sub");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->is(errNotMapped)) << r.err->text();
  EXPECT_TRUE(r.local.empty());
}

}  // namespace
}  // namespace local

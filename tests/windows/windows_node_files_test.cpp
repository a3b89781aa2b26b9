// The node's own files in folders whose names the ANSI code page cannot
// hold: every path the node takes as UTF-8 text must reach the file system
// as the same name, never as the code page's reading of its bytes.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/files.h"
#include "node/config.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using corvel::pathFromUtf8;
using corvel::utf8Path;

// Letters of three scripts, and the same name as the file system shows it.
const std::string kUnicodeName =
    "\xC3\x9C"
    "ber \xE6\x97\xA5\xE6\x9C\xAC \xCE\xB1\xCE\xB2";
const std::wstring kWideName = L"\u00DCber \u65E5\u672C \u03B1\u03B2";

// The names of the entries of `dir`, as the system spells them.
std::vector<std::wstring> entryNames(const fs::path& dir) {
  std::vector<std::wstring> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().wstring());
  }
  return names;
}

TEST(WindowsNodeFiles, TheConfigurationIsSavedAndReadUnderAUnicodeFolder) {
  testsupport::TempDir tmp;
  // The folder does not exist yet: saving makes it.
  const std::string cfgPath = utf8Path(tmp.path()) + "\\" + kUnicodeName + "\\node.config";
  node::agentConfig c;
  c.ServerURL = "http://127.0.0.1:8080";
  c.Token = "secret";
  c.LibraryPaths = {{"/comics", "D:\\" + kUnicodeName}};
  ASSERT_TRUE(node::saveAgentConfig(cfgPath, c));

  EXPECT_EQ(entryNames(tmp.path()), std::vector<std::wstring>{kWideName});
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / kWideName / L"node.config"));
  auto back = node::readAgentConfig(cfgPath);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->ServerURL, c.ServerURL);
  EXPECT_EQ(back->Token, c.Token);
  EXPECT_EQ(back->LibraryPaths, c.LibraryPaths);
}

TEST(WindowsNodeFiles, ADamagedConfigurationUnderAUnicodeFolderIsSetAside) {
  testsupport::TempDir tmp;
  const fs::path dir = tmp.path() / kWideName;
  fs::create_directories(dir);
  ASSERT_TRUE(corvel::writeFileAtomic(dir / L"node.config", "{not json", 0600));

  auto store = std::make_shared<node::configStore>(utf8Path(dir / L"node.config"));
  EXPECT_EQ(store->snapshot()->ServerURL, "");
  node::agentConfig c;
  c.ServerURL = "http://127.0.0.1:8080";
  ASSERT_TRUE(store->save(c));

  // The damaged file is kept beside the new one, in the same folder.
  bool keptAside = false;
  for (const std::wstring& name : entryNames(dir)) {
    if (name.starts_with(L"node.config.damaged-")) {
      keptAside = true;
      auto text = corvel::readFile(dir / name);
      ASSERT_TRUE(text) << text.error().text();
      EXPECT_EQ(*text, "{not json");
    }
  }
  EXPECT_TRUE(keptAside);
  auto back = node::readAgentConfig(utf8Path(dir / L"node.config"));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->ServerURL, c.ServerURL);
}

}  // namespace

// The sign-in entry: Exec quoting by the Desktop Entry rules, and the file
// written and removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/autostart.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each case gives the Exec text an argument must become: the path in double quotes, a backslash
// before each quote, dollar, backquote and backslash, every backslash then doubled again by the
// entry's string escaping, and % doubled, while ; & | < > * ? stay as they are.
TEST(DesktopExecArg, QuotesByTheDesktopEntryRules) {
  struct Case {
    std::string arg;
    std::string written;
  };
  const Case cases[] = {
      {"/opt/corvel/corvel", R"("/opt/corvel/corvel")"},
      {"/home/a b/corvel", R"("/home/a b/corvel")"},
      {R"(/x/"q"/c)", R"("/x/\\"q\\"/c")"},
      {"/x/$HOME/`id`/c", R"("/x/\\$HOME/\\`id\\`/c")"},
      {R"(/x/back\slash)", R"("/x/back\\\\slash")"},
      {"/x/100%/c", R"("/x/100%%/c")"},
      {"/x/;&|<>*?/c", R"("/x/;&|<>*?/c")"},
  };
  for (const Case& c : cases) {
    auto got = platform::desktopExecArg(c.arg);
    ASSERT_TRUE(got) << c.arg;
    EXPECT_EQ(*got, c.written) << c.arg;
  }
  // Newline, tab and carriage return have no written form, so these give an empty result; a
  // newline would let the argument start a new key line.
  for (const std::string& bad : {std::string("/x/line\nExec=evil"), std::string("/x/\tc"), std::string("/x/\rc")}) {
    EXPECT_FALSE(platform::desktopExecArg(bad)) << bad;
  }
}

TEST(Autostart, OnWritesTheEntryOffRemovesIt) {
  testsupport::TempDir t;
  // Neither folder under the temp dir exists yet, so turning autostart on has to create them.
  const std::string file = (t.path() / "cfg" / "autostart" / "lumora-corvel.desktop").string();
  EXPECT_FALSE(platform::autostartEnabled(file));
  ASSERT_TRUE(platform::setAutostart(file, true, "/opt/my corvel/corvel"));
  EXPECT_TRUE(platform::autostartEnabled(file));
  const std::string entry = testsupport::readAll(file);
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n")) << entry;
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=\"/opt/my corvel/corvel\" --service\n"), std::string::npos) << entry;
  ASSERT_TRUE(platform::setAutostart(file, false, ""));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(platform::setAutostart(file, false, ""));  // nothing left to remove
  // An argument that cannot be quoted makes setAutostart fail and leaves no file behind.
  EXPECT_FALSE(platform::setAutostart(file, true, "/x/a\nb"));
  EXPECT_FALSE(fs::exists(file));
}

TEST(Autostart, FileFollowsXdgConfigHome) {
  // The old value is put back at the end, with an empty one treated as unset, so later tests see
  // the environment they started with.
  const std::string saved = platform::getenv("XDG_CONFIG_HOME");
  ::setenv("XDG_CONFIG_HOME", "/cfg/here", 1);
  EXPECT_EQ(platform::autostartFile(), "/cfg/here/autostart/lumora-corvel.desktop");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(platform::autostartFile(), platform::getenv("HOME") + "/.config/autostart/lumora-corvel.desktop");
  if (saved.empty()) {
    ::unsetenv("XDG_CONFIG_HOME");
  } else {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  }
}

}  // namespace

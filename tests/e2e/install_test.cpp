// Install status and start at sign-in of a whole node, run from a copy of
// the program laid out as installed or as a lone download.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/install_layout.h"
#include "e2e/node_harness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Case {
  e2e::layoutKind kind;
  bool installed;
  int postStatus;
};

TEST(InstallE2E, AutostartEntryOnlyForAnInstalledCopy) {
  for (const Case& c : {Case{e2e::layoutKind::installed, true, 200}, Case{e2e::layoutKind::lone, false, 409}}) {
    SCOPED_TRACE(c.installed ? "installed" : "lone");
    e2e::CopiedProgram copy(c.kind);
    testsupport::TempDir xdg;
    e2e::Node n;
    n.binary = copy.exe.string();
    n.start({}, {{"XDG_CONFIG_HOME", xdg.str()}});

    auto status = corvel::json::parse(n.call("GET", "/install/status").body);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["installed"], c.installed);
    EXPECT_EQ((*status)["can_uninstall"], c.installed);
    EXPECT_EQ((*status)["exe_path"], copy.exe.string());
    EXPECT_EQ((*status)["platform"], "linux");

    const fs::path entry = xdg.path() / "autostart" / "lumora-corvel.desktop";
    auto on = n.call("POST", "/autostart", R"({"on":true})");
    EXPECT_EQ(on.status, c.postStatus) << on.body;
    if (c.installed) {
      EXPECT_EQ(on.body, "{\"supported\":true,\"on\":true}\n");
      EXPECT_NE(testsupport::readAll(entry).find("\nExec=\"" + copy.exe.string() + "\" --service\n"), std::string::npos)
          << testsupport::readAll(entry);
    } else {
      EXPECT_EQ(on.body, "this copy was not installed, so it cannot start at sign-in\n");
      EXPECT_FALSE(fs::exists(entry));
      // The page posts an empty JSON object: the answer is the handler's, not a refused body.
      auto un = n.call("POST", "/uninstall", "{}");
      EXPECT_EQ(un.status, 409) << un.body;
    }
  }
}

}  // namespace

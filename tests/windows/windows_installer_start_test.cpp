// The update's installer start on Windows: an installer that is unsigned or
// signed under a root this computer does not trust is never started, and the
// reason reads as the update status shows it. (A trusted signature is
// accepted only from the product's publisher: windows_signature_test.cpp.)
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/windows_text.h"
#include "support/temp_dir.h"
#include "update/updater.h"
#include "windows/beside_test.h"

namespace {

namespace fs = std::filesystem;
using corvel::win::narrow;
using testsupport::besideTest;

TEST(WindowsInstallerStart, AnInstallerWithoutATrustedSignatureIsNotStarted) {
  testsupport::TempDir dir;
  struct refusalCase {
    std::string what;
    fs::path source;
    std::string reason;
  };
  const std::vector<refusalCase> cases = {
      {"unsigned", besideTest(CORVEL_SHOW_ARGS), "it is not signed ("},
      {"signed under a root not trusted", besideTest(CORVEL_SIGNATURE_DIR "/foreign.exe"),
       "its signature does not lead to a root this computer trusts ("},
  };
  for (const refusalCase& c : cases) {
    const fs::path installer = dir.path() / L"Lumora-Corvel-9.9.9-Setup-windows-amd64.exe";
    std::error_code ec;
    fs::copy_file(c.source, installer, fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << c.what;
    auto started = update::applyUpdate(narrow(installer.native()), update::kProductPublisher);
    ASSERT_FALSE(started) << c.what << ": the installer was started";
    EXPECT_EQ(started.error().text().rfind(std::string(update::kUntrustedInstaller) + ": " + c.reason, 0), 0u)
        << c.what << ": " << started.error().text();
    // Not held or running: the file can be replaced at once.
    EXPECT_TRUE(::DeleteFileW(installer.c_str())) << c.what;
  }
}

}  // namespace

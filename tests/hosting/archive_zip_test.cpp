// Runtime zips (the win-x64 release and win_amd64 wheels) taken apart by
// extractArchiveLibs, in both builds: the zip reader in the Windows build,
// libarchive on Linux. The archives are read from an open file that has no
// name any more, as a download is.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "hosting/archive.h"
#include "platform/file.h"
#include "platform/runtime_names.h"
#include "support/temp_dir.h"
#include "zip/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readAll;
using testsupport::TempDir;
using ziptest::entry;

// The names in `folder` (flat).
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  // The error_code overloads make a missing or unreadable folder give an empty set instead of
  // throwing; the loop stops at the first error.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// The bytes written to a file whose name is removed at once, as the runtime
// download leaves them.
platform::openFile nameless(const fs::path& folder, const std::string& bytes) {
  // EXPECT rather than ASSERT because gtest's ASSERT macros need a void function. On failure an
  // empty openFile is returned, and extraction then fails in the test.
  auto file = platform::openFile::createAnonymous(folder, "ort-", ".zip");
  EXPECT_TRUE(file) << file.error().text();
  if (!file) return {};
  EXPECT_TRUE(file->writeAll(bytes));
  return std::move(*file);
}

class RuntimeZip : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(out_); }
  corvel::Result<int> extract(const std::string& zip, std::string_view libDir,
                              const hosting::archiveLimits& limits = {}) {
    // The file exists only for this call. extractArchiveLibs reads it through the open handle,
    // since its name is already gone.
    platform::openFile file = nameless(dir_.path(), zip);
    return hosting::extractArchiveLibs(file, out_, libDir, limits);
  }
  TempDir dir_;
  fs::path out_ = dir_.path() / "out";
};

TEST_F(RuntimeZip, TheWindowsReleaseGivesItsDllsAndNothingElse) {
  const std::string root = "onnxruntime-win-x64-1.26.0/";
  const std::string zip = ziptest::buildZip({
      entry::deflated(root + "LICENSE", "licence"),
      entry::deflated(root + "include/onnxruntime_c_api.h", "header"),
      entry::deflated(root + "lib/onnxruntime.dll", std::string(3000, 'o')),
      entry::stored(root + "lib/onnxruntime_providers_shared.dll", "shared"),
      entry::deflated(root + "lib/onnxruntime.lib", "import library"),
      entry::deflated(root + "lib/onnxruntime.pdb", "symbols"),
  });
  // ortArchiveLibDir is the Windows release's marker. Of the six entries only the two DLLs are
  // taken, one deflated and one stored; the import library, symbols, licence and header are
  // skipped, so the count is 2.
  auto n = extract(zip, platform::windowsRuntimeNames.ortArchiveLibDir);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(namesIn(out_), (std::set<std::string>{"onnxruntime.dll", "onnxruntime_providers_shared.dll"}));
  EXPECT_EQ(readAll(out_ / "onnxruntime.dll"), std::string(3000, 'o'));
  EXPECT_EQ(readAll(out_ / "onnxruntime_providers_shared.dll"), "shared");
}

TEST_F(RuntimeZip, AWheelGivesTheDllsUnderItsBinFolder) {
  const std::string zip = ziptest::buildZip({
      entry::deflated("nvidia/cudnn/bin/cudnn64_9.dll", "cudnn"),
      entry::deflated("nvidia/cudnn/bin/cudnn_graph64_9.dll", "graph"),
      entry::deflated("nvidia/cudnn/include/cudnn.h", "header"),
      entry::deflated("nvidia/cudnn/lib/x64/cudnn.lib", "import library"),
      entry::deflated("nvidia_cudnn_cu12-9.1.0.70.dist-info/RECORD", "record"),
  });
  // Under wheelLibDir only the DLLs in bin/ count. The .lib under lib/x64, the header and the
  // dist-info RECORD are skipped.
  auto n = extract(zip, platform::windowsRuntimeNames.wheelLibDir);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(namesIn(out_), (std::set<std::string>{"cudnn64_9.dll", "cudnn_graph64_9.dll"}));
  EXPECT_EQ(readAll(out_ / "cudnn64_9.dll"), "cudnn");
}

// Same caps as the tgz and zip case above: 600 + 600 = 1200 fits exactly, and the skipped header's
// 5000 bytes do not count toward it.
TEST_F(RuntimeZip, WhatItUnpacksIsCappedAndNoCutOffLibraryIsLeft) {
  const std::string zip = ziptest::buildZip({
      entry::deflated("pkg/lib/a.dll", std::string(600, 'a')),
      entry::deflated("pkg/include/skipped.h", std::string(5000, 'h')),
      entry::deflated("pkg/lib/b.dll", std::string(600, 'b')),
  });
  struct tc {
    hosting::archiveLimits limits;
    std::string want;  // empty: extracted
    std::set<std::string> left;
  };
  const tc cases[] = {
      {{.maxBytes = 1200, .maxMembers = 3}, "", {"a.dll", "b.dll"}},
      {{.maxBytes = 1199, .maxMembers = 3},
       "archive unpacks to more than 1199 bytes (at member \"pkg/lib/b.dll\")",
       {"a.dll"}},
      {{.maxBytes = 100, .maxMembers = 3}, "archive unpacks to more than 100 bytes (at member \"pkg/lib/a.dll\")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    fs::remove_all(out_);
    fs::create_directories(out_);
    auto n = extract(zip, "lib/", c.limits);
    if (c.want.empty()) {
      ASSERT_TRUE(n) << n.error().text();
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().text(), c.want);
    }
    EXPECT_EQ(namesIn(out_), c.left);
  }
  // The member cap comes last, outside the loop. Three entries against maxMembers 2 give the count
  // error.
  auto tooMany = extract(zip, "lib/", {.maxBytes = 1200, .maxMembers = 2});
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().text(), "archive holds more than 2 members");
}

TEST_F(RuntimeZip, DamagedDataFailsAndLeavesNoLibraryBehind) {
  entry bad = entry::deflated("pkg/lib/bad.dll", std::string(4000, 'x'));
  // A wrong CRC lets the entry inflate but fails its check. The test then requires that no partial
  // bad.dll remains.
  bad.crc = 0x12345678;
  const std::string zip = ziptest::buildZip({bad});
  auto n = extract(zip, "lib/");
  ASSERT_FALSE(n);
  EXPECT_FALSE(fs::exists(out_ / "bad.dll"));

  // 4096 'z' bytes hold no zip structure at all, and the output folder stays empty.
  auto notZip = extract(std::string(4096, 'z'), "lib/");
  ASSERT_FALSE(notZip);
  EXPECT_TRUE(namesIn(out_).empty());
}

}  // namespace

/*
 * Checks the version text: the revision suffix, the full version line against a pattern, the
 * startup banner lines and the device list log.
 */
#include "node/version.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/log_capture.h"

namespace node {
namespace {

TEST(Version, SuffixFromRevision) {
  // An empty revision gives no suffix even when dirty. Otherwise the suffix is a space and at most
  // the first 12 characters, plus "-dirty" when the flag is set. Shorter revisions are kept whole.
  EXPECT_EQ(vcsSuffix("", true), "");
  EXPECT_EQ(vcsSuffix("0123456789abcdef", false), " 0123456789ab");
  EXPECT_EQ(vcsSuffix("0123456789abcdef", true), " 0123456789ab-dirty");
  EXPECT_EQ(vcsSuffix("abc", false), " abc");
}

TEST(Version, StringNamesProductPlatformAndToolchain) {
  std::string v = versionString();
  EXPECT_TRUE(
      std::regex_match(v, std::regex(R"(Lumora Corvel 0\.2\.2 \(linux/amd64, [^ ,()]+( [0-9a-f]{1,12}(-dirty)?)?\))")))
      << v;
}

TEST(Version, BannerLines) {
  testsupport::LogCapture log;
  // An empty runtime name is shown as cpu, and each banner is framed by blank lines.
  banner("");
  banner("cuda");
  std::vector<std::string> want = {"", "  Lumora Corvel 0.2.2", "  runtime: cpu",  "",
                                   "", "  Lumora Corvel 0.2.2", "  runtime: cuda", ""};
  EXPECT_EQ(log.lines(), want);
}

TEST(Version, DeviceListShowsMemoryOnlyForGpusThatReportIt) {
  testsupport::LogCapture log;
  std::vector<models::AIMachineDevice> devs = {
      {0, "NVIDIA RTX 4090", 24564, "cuda", "gpu", true, 0},
      {1, "Mystery GPU", 0, "cuda", "gpu", false, 2450},
      {0, "CPU (8 cores)", 0, "cpu", "cpu", true, 0},
  };
  // Memory in MB is shown only for the entry with a non-zero MB value; the entry reporting 0 and
  // the CPU entry show just their runtime.
  logDevices(devs);
  std::vector<std::string> want = {"agent: detected 3 device(s):", "  - NVIDIA RTX 4090 [cuda, 24564 MB]",
                                   "  - Mystery GPU [cuda]", "  - CPU (8 cores) [cpu]"};
  EXPECT_EQ(log.lines(), want);
}

}  // namespace
}  // namespace node

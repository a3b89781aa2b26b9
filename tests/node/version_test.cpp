#include "node/version.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/log.h"

namespace node {
namespace {

TEST(Version, SuffixFromRevision) {
  EXPECT_EQ(vcsSuffix("", true), "");
  EXPECT_EQ(vcsSuffix("0123456789abcdef", false), " 0123456789ab");
  EXPECT_EQ(vcsSuffix("0123456789abcdef", true), " 0123456789ab-dirty");
  EXPECT_EQ(vcsSuffix("abc", false), " abc");
}

TEST(Version, StringNamesProductPlatformAndToolchain) {
  std::string v = versionString();
  EXPECT_TRUE(std::regex_match(v, std::regex(R"(Lumora Corvel 0\.2\.2 \(linux/amd64, [^ ,()]+( [0-9a-f]{1,12}(-dirty)?)?\))")))
      << v;
}

struct Captured {
  std::vector<std::string> lines;
  Captured() {
    corvel::log::setTestSink([this](std::string_view l) { lines.emplace_back(l.substr(20)); }, false);
  }
  ~Captured() { corvel::log::setTestSink(nullptr); }
};

TEST(Version, BannerLines) {
  Captured c;
  banner("");
  banner("cuda");
  std::vector<std::string> want = {"\n", "  Lumora Corvel 0.2.2\n", "  runtime: cpu\n", "\n",
                                   "\n", "  Lumora Corvel 0.2.2\n", "  runtime: cuda\n", "\n"};
  EXPECT_EQ(c.lines, want);
}

TEST(Version, DeviceListShowsMemoryOnlyForGpusThatReportIt) {
  Captured c;
  std::vector<models::AIMachineDevice> devs = {
      {0, "NVIDIA RTX 4090", 24564, "cuda", "gpu", true, 0},
      {1, "Mystery GPU", 0, "cuda", "gpu", false, 2450},
      {0, "CPU (8 cores)", 0, "cpu", "cpu", true, 0},
  };
  logDevices(devs);
  std::vector<std::string> want = {"agent: detected 3 device(s):\n", "  - NVIDIA RTX 4090 [cuda, 24564 MB]\n",
                                   "  - Mystery GPU [cuda]\n", "  - CPU (8 cores) [cpu]\n"};
  EXPECT_EQ(c.lines, want);
}

}  // namespace
}  // namespace node

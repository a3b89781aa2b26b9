// The version order and the strict version pattern, as tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "update/version_order.h"

namespace {

using update::newerVersion;

// Each pair is checked in both orders, so a case with both flags false means the two versions rank
// equal or one is unreadable: "1.2" and "1.2.0" tie, build text after a plus is ignored, and
// "V1.0.0" or "" never counts as newer.
TEST(NewerVersion, Order) {
  struct Case {
    const char* a;
    const char* b;
    bool aNewer;
    bool bNewer;
  };
  // A release outranks its own pre-release ("1.0.0" over "1.0.0-rc1"), pre-release digit runs
  // compare as numbers ("rc.10" over "rc.2"), and a lowercase leading v and surrounding whitespace
  // are accepted.
  const Case cases[] = {
      {"0.3.0", "0.2.2", true, false},
      {"1.10.0", "1.9.0", true, false},
      {"2", "1.99", true, false},
      {"1.2", "1.2.0", false, false},
      {"v1.0.0", "1.0.0-rc1", true, false},
      {"1.0.0", "1.0.0-rc1", true, false},
      {"1.0.0-rc.10", "1.0.0-rc.2", true, false},
      {"1.0.0-beta", "1.0.0-alpha", true, false},
      {"1.0.0-alpha.1", "1.0.0-alpha", true, false},
      {"1.0.0+build.5", "1.0.0", false, false},
      {"1.0.0-rc.01", "1.0.0-rc.1", false, false},
      {"1.0.0-rc1+b2", "1.0.0-rc1+b1", false, false},
      {" 0.3.0\t", "0.2.2", true, false},
      {"0.2.10", "0.2.9-rc1", true, false},
      {"1.0.0-rc.99999999999999999999", "1.0.0-rc.9", true, false},
      {"V1.0.0", "0.0.1", false, false},
      {"x", "0.0.1", false, false},
      {"", "0.0.1", false, false},
      {"1..0", "0.0.1", false, false},
      {"1.0.", "0.0.1", false, false},
      {"99999999999999999999.0", "0.0.1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newerVersion(c.a, c.b), c.aNewer) << c.a << " vs " << c.b;
    // The swapped call catches an order that would call each side newer than the other.
    EXPECT_EQ(newerVersion(c.b, c.a), c.bNewer) << c.b << " vs " << c.a;
  }
}

// Numbers are read up to the first dash or space; a leading zero run is allowed, so
// "00009223372036854775807" still gives INT64_MAX, while one more than INT64_MAX gives no result.
TEST(VersionNumbers, Parts) {
  using nums = std::optional<std::vector<std::int64_t>>;
  struct Case {
    const char* v;
    nums want;
  };
  const Case cases[] = {
      {"0.2.2", nums{{0, 2, 2}}},
      {"v007.1", nums{{7, 1}}},
      {"1.2 rc", nums{{1, 2}}},
      {"1.2-rc.1+x", nums{{1, 2}}},
      {"9223372036854775807", nums{{INT64_MAX}}},
      {"00009223372036854775807", nums{{INT64_MAX}}},
      {"9223372036854775808", std::nullopt},
      {"1.99999999999999999999", std::nullopt},
      {"vv1", std::nullopt},
      {"V1", std::nullopt},
      {"1.a", std::nullopt},
      {"", std::nullopt},
      {"-rc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(update::versionNumbers(c.v), c.want) << c.v;
}

// The suffix runs from the first dash to the first plus; in "1.0+b-1" the plus comes first, so the
// suffix is empty.
TEST(VersionSuffix, AfterTheFirstDashBeforeBuildText) {
  struct Case {
    const char* v;
    const char* want;
  };
  const Case cases[] = {
      {"1.0.0", ""}, {"1.0.0-rc.1", "rc.1"}, {"1.0.0-rc 1", "rc 1"}, {"1.0.0-a-b+c-d", "a-b"}, {"1.0+b-1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(update::versionSuffix(c.v), c.want) << c.v;
}

// Digit runs compare by value, so "rc.2" is less than "rc.10", "01" and "1" are each not less than
// the other, and a prefix sorts first ("alpha" before "alpha.1").
TEST(NaturalLess, DigitRunsAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"rc.2", "rc.10", true},    {"rc.10", "rc.2", false},    {"alpha", "beta", true},
      {"alpha", "alpha.1", true}, {"alpha.1", "alpha", false}, {"a", "a", false},
      {"01", "1", false},         {"1", "01", false},          {"", "a", true},
      {"a1b", "a1c", true},       {"\xff", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(update::naturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// Refused: a leading v, path or URL characters, spaces, empty or trailing parts, underscores, a
// second plus and non-ASCII bytes.
TEST(StrictVersion, OnlySafeNames) {
  struct Case {
    const char* v;
    bool ok;
  };
  const Case cases[] = {
      {"0.3.0", true},         {"1", true},
      {"1.0.0-rc.1", true},    {"1.0.0-rc-1+build.5", true},
      {"10.20.30+b", true},    {"", false},
      {"v1.0.0", false},       {"1.0.0/../../x", false},
      {"1.0.0\\x", false},     {"1.0.0 rc", false},
      {"1.0.0?x", false},      {"1.0.0#x", false},
      {"1..0", false},         {"1.0.0-rc..1", false},
      {".1", false},           {"1.", false},
      {"1.0.0-", false},       {"1.0.0+", false},
      {"1.0.0-rc_1", false},   {"1.0.0+a+b", false},
      {"1.0.0-%2e%2e", false}, {"1.0.0-\xc3\xa9", false},
      // Every number must be one that the version order can read.
      {"9223372036854775807", true}, {"9223372036854775808", false},
      {"1.99999999999999999999-rc.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(update::isStrictVersion(c.v), c.ok) << c.v;
  // Seventy ones in the second part are far past INT64_MAX, so the name is refused even though
  // every character is allowed.
  EXPECT_FALSE(update::isStrictVersion("1." + std::string(70, '1')));
}

}  // namespace

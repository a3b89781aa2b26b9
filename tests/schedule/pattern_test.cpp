/*
 * Tests how a 168-digit hex text becomes the 672 quarter-hour slots of a week from Sunday 00:00,
 * each digit one hour with its most significant bit the first quarter. It also tests how Parse
 * rejects texts of the wrong length or with bad bytes, giving exact messages. slotIndex turns
 * wall-clock fields, or an instant read in the process's local zone, into a slot. The LocalZone
 * fixture sets TZ for a test and restores it, so summer-time jumps and other zones can be traced
 * to their slots.
 */
#include "schedule/pattern.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "schedule/week_hours.h"
#include "support/wall_clock.h"

#ifdef _WIN32
// The time-zone fixture is skipped on Windows; these let it compile there.
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

namespace schedule {
namespace {

using std::chrono::sys_days;
using namespace std::chrono;
using testsupport::wallClock;

// A 168-digit text that is `fill` everywhere except `digit` at `pos`.
std::string textWith(std::size_t pos, char digit, char fill = '0') {
  // For example, textWith(33, '2') turns on only the third quarter of hour 33.
  std::string t(kTextLength, fill);
  t[pos] = digit;
  return t;
}

TEST(Parse, TextForms) {
  struct parseCase {
    const char* label;
    std::string text;
    std::optional<std::string> err;  // nullopt: parses
  };
  const std::string bad10 = textWith(10, 'g');
  const parseCase cases[] = {
      {"empty", "", std::nullopt},
      {"167", std::string(167, 'f'), "schedule: pattern must be 168 hex chars or empty, got 167"},
      {"169", std::string(169, 'f'), "schedule: pattern must be 168 hex chars or empty, got 169"},
      {"1", "f", "schedule: pattern must be 168 hex chars or empty, got 1"},
      {"all zero", std::string(168, '0'), std::nullopt},
      {"upper", std::string(168, 'F'), std::nullopt},
      {"g at 10", bad10, "schedule: invalid hex char 'g'"},
      {"blank", textWith(0, ' '), "schedule: invalid hex char ' '"},
      {"quote", textWith(167, '\''), "schedule: invalid hex char '\\''"},
      {"double quote", textWith(1, '"'), "schedule: invalid hex char '\"'"},
      {"backslash", textWith(5, '\\'), "schedule: invalid hex char '\\\\'"},
      {"nul", textWith(3, '\0'), "schedule: invalid hex char '\\x00'"},
      {"tab", textWith(3, '\t'), "schedule: invalid hex char '\\t'"},
      {"del", textWith(3, '\x7f'), "schedule: invalid hex char '\\x7f'"},
      // Bytes, not characters: the first byte of "é" is U+00C3 as a character.
      {"utf-8", std::string(80, '0') + "\xC3\xA9" + std::string(86, '0'), "schedule: invalid hex char '\xC3\x83'"},
      {"c1 byte", textWith(7, '\x85'), "schedule: invalid hex char '\\u0085'"},
      // The length counts bytes: 167 digits and a two-byte character are 169.
      {"multibyte length", std::string(167, '0') + "\xC3\xA9",
       "schedule: pattern must be 168 hex chars or empty, got 169"},
  };
  // An err of nullopt means the text must parse. Otherwise the exact error text is compared.
  for (const auto& c : cases) {
    auto p = Parse(c.text);
    if (!c.err) {
      EXPECT_TRUE(p.has_value()) << c.label << ": " << (p ? "" : p.error().text());
    } else {
      ASSERT_FALSE(p.has_value()) << c.label;
      EXPECT_EQ(p.error().text(), *c.err) << c.label;
    }
  }
}

TEST(Parse, DigitsFillTheirHourMostSignificantBitFirst) {
  // The empty text and the all-zero text are both empty. Upper and lower case give equal patterns.
  EXPECT_TRUE(Parse("")->IsEmpty());
  EXPECT_TRUE(Parse(std::string(168, '0'))->IsEmpty());
  EXPECT_EQ(*Parse(std::string(168, 'F')), *Parse(std::string(168, 'f')));
  EXPECT_EQ(Parse(std::string(168, 'f'))->slotsOn(), kSlots);

  struct bitCase {
    std::size_t digit;
    char value;
    std::vector<int> slots;
  };
  // The slot is digit*4 plus the bit's place counted from the left. For example, digit 33 '2'
  // (0010) gives 33*4+2=134, and digit 100 'A' (1010) gives 400 and 402.
  const bitCase cases[] = {
      {0, '8', {0}},          {0, 'f', {0, 1, 2, 3}}, {0, '1', {3}},          {33, '2', {134}},  // Monday 09:30-09:44
      {167, '4', {669}},      {167, '1', {671}},      {100, 'A', {400, 402}}, {100, 'a', {400, 402}},
      {100, '5', {401, 403}}, {24, 'C', {96, 97}},  // Monday 00:00-00:29
  };
  for (const auto& c : cases) {
    auto p = Parse(textWith(c.digit, c.value));
    ASSERT_TRUE(p.has_value());
    std::vector<int> on;
    // Every slot that is on is collected, so a stray extra bit also fails the case.
    for (int i = 0; i < kSlots; ++i) {
      if (p->slot(i)) on.push_back(i);
    }
    EXPECT_EQ(on, c.slots) << "digit " << c.digit << " = " << c.value;
  }
}

TEST(HexNibble, EveryDigitAndSomeOthers) {
  const std::string digits = "0123456789abcdef";
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(hexNibble(digits[v]).value(), v);
    EXPECT_EQ(hexNibble(static_cast<char>(std::toupper(digits[v]))).value(), v);
  }
  // These characters sit just outside the digit ranges: '/' and ':' around 0-9, '@' and '`' before
  // A and a, and g/G after f/F. The message shows each one as it is.
  for (char c : std::string("gGzZ/:@`x-")) {
    auto r = hexNibble(c);
    ASSERT_FALSE(r.has_value()) << c;
    EXPECT_EQ(r.error().text(), std::string("schedule: invalid hex char '") + c + "'");
  }
}

TEST(SlotIndex, WallClockFields) {
  struct slotCase {
    int wday, hour, minute, slot;
  };
  // The slot is wday*96 + hour*4 + minute/15. For example, Monday 09:31 gives 96+36+2=134, and
  // minutes 0-14 share a slot.
  const slotCase cases[] = {
      {0, 0, 0, 0},
      {0, 0, 14, 0},
      {0, 0, 15, 1},
      {0, 0, 59, 3},
      {0, 1, 0, 4},
      {1, 9, 31, 134},
      {1, 9, 29, 133},
      {1, 0, 0, 96},
      {6, 23, 45, 671},
      {6, 23, 59, 671},
      {3, 12, 44, 3 * 96 + 12 * 4 + 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slotIndex(wallClock(c.wday, c.hour, c.minute)), c.slot) << c.wday << " " << c.hour << ":" << c.minute;
  }
  // A hand-made time out of range stays inside the week.
  EXPECT_EQ(slotIndex(wallClock(7, 24, 60)), 671);
  EXPECT_EQ(slotIndex(wallClock(-1, -1, -1)), 0);
}

TEST(Pattern, IsActiveReadsTheSlotOfTheTime) {
  // Only slot 134 is on. So 09:44 is inside, 09:45 is the next slot, and Tuesday 09:31 is 96 slots
  // later.
  auto p = Parse(textWith(33, '2'));  // Monday 09:30-09:44 only
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->IsActive(wallClock(1, 9, 31)));
  EXPECT_TRUE(p->IsActive(wallClock(1, 9, 44)));
  EXPECT_FALSE(p->IsActive(wallClock(1, 9, 29)));
  EXPECT_FALSE(p->IsActive(wallClock(1, 9, 45)));
  EXPECT_FALSE(p->IsActive(wallClock(2, 9, 31)));  // another day, same time
  EXPECT_FALSE(p->IsEmpty());
}

// The process's zone is switched for a test and put back afterwards.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows C runtime reads no POSIX time-zone rules from TZ";
#endif
    // saved_ stays nullopt when TZ is unset, so TearDown removes TZ instead of setting it.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  // tzset after the change makes the C library read TZ again. Without it, later tests would keep
  // this test's zone.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // tzset is needed after setenv, since the C library's local-time conversion uses the rules
  // loaded by tzset.
  static void use(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // The calendar date plus hours and minutes is taken as a UTC instant.
  static system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, SlotsFollowTheLocalWallClockAcrossSummerTime) {
  // US Eastern rules written out, so no zone database is needed. In 2024
  // clocks went forward on Sunday 10 March (02:00 -> 03:00) and back on
  // Sunday 3 November (02:00 -> 01:00).
  use("EST5EDT,M3.2.0,M11.1.0");
  struct instantCase {
    const char* label;
    system_clock::time_point t;
    int slot;
  };
  // 06:59 UTC less 5 h is Sunday 01:59 EST, slot 1*4+3=7. 07:00 UTC less 4 h is 03:00 EDT, slot
  // 12, so slots 8-11 never occur that morning. Both 01:30s on 3 November give slot 6.
  const instantCase cases[] = {
      {"01:59 EST before the jump", utc(2024, 3, 10, 6, 59), 7},
      {"03:00 EDT right after it", utc(2024, 3, 10, 7, 0), 12},
      {"Monday 09:31 EDT", utc(2024, 3, 11, 13, 31), 134},
      {"01:30 EDT, first time", utc(2024, 11, 3, 5, 30), 6},
      {"01:30 EST, second time", utc(2024, 11, 3, 6, 30), 6},
      {"02:00 EST after the fall back", utc(2024, 11, 3, 7, 0), 8},
      {"Saturday 23:59 EST", utc(2024, 11, 10, 4, 59), 671},
      {"Sunday 00:00 EST", utc(2024, 11, 10, 5, 0), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(slotIndex(c.t), c.slot) << c.label;

  // The skipped hour 02:00-02:59 is never reached: a pattern serving only
  // then is idle all that Sunday.
  auto twoAM = Parse(textWith(2, 'f'));
  ASSERT_TRUE(twoAM.has_value());
  // This steps every minute from 00:00 EST to 05:00 EDT.
  for (auto t = utc(2024, 3, 10, 5, 0); t < utc(2024, 3, 10, 9, 0); t += minutes(1)) {
    EXPECT_FALSE(twoAM->IsActive(t)) << system_clock::to_time_t(t);
  }
  // The repeated hour 01:00-01:59 is served twice under the same flags.
  auto oneAM = Parse(textWith(1, 'f'));
  ASSERT_TRUE(oneAM.has_value());
  // 05:10 UTC is 01:10 EDT, 06:10 UTC is 01:10 EST, and 07:10 UTC is 02:10 EST.
  EXPECT_TRUE(oneAM->IsActive(utc(2024, 11, 3, 5, 10)));
  EXPECT_TRUE(oneAM->IsActive(utc(2024, 11, 3, 6, 10)));
  EXPECT_FALSE(oneAM->IsActive(utc(2024, 11, 3, 7, 10)));
}

TEST_F(LocalZone, OneInstantFallsInTheSlotOfEachZone) {
  const auto t = utc(2024, 6, 1, 22, 50);  // Saturday 22:50 UTC
  use("UTC0");
  // In UTC this is 6*96+88+3=667. IST is 5:30 ahead, so Sunday 04:20 gives 16+1=17.
  EXPECT_EQ(slotIndex(t), 6 * 96 + 22 * 4 + 3);
  use("IST-5:30");  // Sunday 04:20
  EXPECT_EQ(slotIndex(t), 0 * 96 + 4 * 4 + 1);
}

}  // namespace
}  // namespace schedule

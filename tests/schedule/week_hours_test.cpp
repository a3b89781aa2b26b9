/*
 * Tests weekHours, which reduces a pattern text to an hour count and a second field, and
 * effectivePattern, which picks the pattern served. Texts that are empty, of the wrong length,
 * with a bad digit or all off give 0 hours with the second field true, and serve the full week.
 * Any other text counts its quarter hours, rounded to the nearest hour with halves going up.
 */
#include "schedule/week_hours.h"

#include <gtest/gtest.h>

#include <string>

namespace schedule {
namespace {

// A text with the first n quarter hours of the week on.
std::string firstSlotsOn(int n) {
  // n drops by 4 per digit. Whole hours become 'f', and a last partial hour takes 1-3 leading bits
  // from kRuns. For example, n=6 gives "fc" then zeros, and n=670 gives 167 'f' then 'c'.
  std::string t(kTextLength, '0');
  for (std::size_t i = 0; i < kTextLength && n > 0; ++i, n -= 4) {
    static constexpr char kRuns[] = "08ce";  // 0, 1, 2, 3 leading bits
    t[i] = n >= 4 ? 'f' : kRuns[n];
  }
  return t;
}

TEST(FirstSlotsOn, BuildsWhatItSays) {
  for (int n : {0, 1, 2, 3, 4, 5, 670, 672}) EXPECT_EQ(Parse(firstSlotsOn(n))->slotsOn(), n) << n;
  // Slots 5 and 6 check the edge of the partial digit.
  EXPECT_TRUE(Parse(firstSlotsOn(6))->slot(5));
  EXPECT_FALSE(Parse(firstSlotsOn(6))->slot(6));
}

TEST(WeekHours, CountsAndAlways) {
  struct hoursCase {
    const char* label;
    std::string text;
    weeklyHours want;
  };
  std::string badChar(kTextLength, 'f');
  badChar[10] = 'g';
  // The counts fit (quarters+2)/4: 1 gives 0, 2 gives 1, 5 gives 1, 6 gives 2, 669 gives 167 and
  // 670 gives 168. A single quarter is 0 hours with the second field false.
  const hoursCase cases[] = {
      {"empty", "", {0, true}},
      {"167 chars", std::string(167, 'f'), {0, true}},
      {"169 chars", std::string(169, 'f'), {0, true}},
      {"bad char", badChar, {0, true}},
      {"all off", std::string(kTextLength, '0'), {0, true}},
      {"1 quarter", firstSlotsOn(1), {0, false}},
      {"2 quarters", firstSlotsOn(2), {1, false}},
      {"5 quarters", firstSlotsOn(5), {1, false}},
      {"6 quarters", firstSlotsOn(6), {2, false}},
      {"670 quarters", firstSlotsOn(670), {168, false}},
      {"669 quarters", firstSlotsOn(669), {167, false}},
      {"all week upper", std::string(kTextLength, 'F'), {168, false}},
      {"all week lower", std::string(kTextLength, 'f'), {168, false}},
      {"only Sunday 00:00", "8" + std::string(kTextLength - 1, '0'), {0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(weekHours(c.text), c.want) << c.label;
}

TEST(EffectivePattern, MeaninglessTextsServeAllWeek) {
  std::string badChar(kTextLength, '8');
  badChar[10] = 'g';
  // 167 '8's is the wrong length. The bad-character text and the all-zero text also fall back.
  for (const std::string& text : {std::string(), std::string(167, '8'), badChar, std::string(kTextLength, '0')}) {
    EXPECT_EQ(effectivePattern(text), fullWeekPattern()) << text.size();
  }
  EXPECT_EQ(fullWeekPattern().slotsOn(), kSlots);

  // A text with one quarter on is kept as it is, not widened.
  Pattern sundayQuarter = effectivePattern("8" + std::string(kTextLength - 1, '0'));
  EXPECT_EQ(sundayQuarter.slotsOn(), 1);
  EXPECT_TRUE(sundayQuarter.slot(0));
}

}  // namespace
}  // namespace schedule

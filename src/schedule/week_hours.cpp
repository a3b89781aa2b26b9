/*
 * Turns a stored hours text into the pattern to enforce and the weekly hours to show, treating
 * unparsable or all-off text as always serving.
 */
#include "schedule/week_hours.h"

namespace schedule {

Pattern effectivePattern(std::string_view text) {
  auto p = Parse(text);
  if (!p || p->IsEmpty()) return fullWeekPattern();
  return *p;
}

weeklyHours weekHours(std::string_view text) {
  auto p = Parse(text);
  if (!p || p->IsEmpty()) return {0, true};
  // Rounds to the nearest hour: 6 quarters give (6 + 2) / 4 = 2 hours, 5 give 1.
  return {(p->slotsOn() + 2) / kSlotsPerHour, false};
}

}  // namespace schedule

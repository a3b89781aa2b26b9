// What a stored serving-hours text means to the node: the pattern it
// enforces and the hours per week it shows. An empty, malformed or all-off
// text means the node serves at all times.
#pragma once

#include <string_view>

#include "schedule/pattern.h"

namespace schedule {

// The pattern to enforce: fullWeekPattern() for an empty, unparsable or
// all-off text, the parsed pattern otherwise.
Pattern effectivePattern(std::string_view text);

struct weeklyHours {
  int hours = 0;        // on-time rounded to whole hours, half hours up
  bool always = false;  // the text means at all times
  bool operator==(const weeklyHours&) const = default;
};

// (0, always) for an empty, unparsable or all-off text; otherwise
// ((quarter hours on + 2) / 4, not always).
weeklyHours weekHours(std::string_view text);

}  // namespace schedule

// Local wall-clock times for serving-hours tests.
#pragma once

#include <ctime>

namespace testsupport {

// A local time with only the weekday (0 = Sunday), hour and minute set.
inline std::tm wallClock(int wday, int hour, int minute) {
  std::tm t{};
  t.tm_wday = wday;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

}  // namespace testsupport

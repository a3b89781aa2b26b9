// The serving-hours pattern text: a text that parses is 168 hex digits (or
// empty) and sets exactly the quarter hours its digits name; any other text
// fails with a message of the documented forms.
#include <string>

#include "common/error.h"
#include "fuzz_target.h"
#include "schedule/pattern.h"

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzText(data, size);
  auto p = schedule::Parse(text);
  if (!p) {
    const std::string& m = p.error().text();
    fuzzCheck(m.starts_with("schedule: pattern must be 168 hex chars or empty, got ") ||
                  m.starts_with("schedule: invalid hex char "),
              "pattern error form");
    return 0;
  }
  fuzzCheck(text.empty() || text.size() == 168, "only 168 digits or the empty text parse");
  int on = 0;
  for (char c : text) on += __builtin_popcount(*schedule::hexNibble(c));
  fuzzCheck(p->slotsOn() == on, "one quarter hour per set bit");
  return 0;
}

/*
 * Maps local wall-clock times to quarter-hour slots of the week and reads the hex text form into a
 * Pattern. Parse takes one digit per hour through hexNibble, whose error quotes the bad byte via
 * quoteByte, and sets that hour's four slots from the digit's bits. The instant overload of
 * slotIndex converts through localTime and then uses the tm overload, so both IsActive overloads
 * give the same slot.
 */
#include "schedule/pattern.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "common/gotext.h"
#include "common/system_io.h"

namespace schedule {
namespace {

// A byte as a quoted character literal, the way the server's tooling quotes
// a single character: 'g', '\'', '"', '\n', '\x00', '\u0085', 'é'. The byte
// stands for the character of the same number.
std::string quoteByte(unsigned char b) {
  std::string utf8;
  corvel::appendRune(utf8, b);
  const std::string q = corvel::goQuote(utf8);
  // goQuote wraps its result in double quotes, and a character literal needs single ones instead.
  std::string inner = q.substr(1, q.size() - 2);  // without the double quotes
  // Inside double quotes a '"' is escaped and a '\'' is not; a single-quoted literal needs the
  // reverse, so both are swapped.
  if (inner == "\\\"") {
    inner = "\"";
  } else if (inner == "'") {
    inner = "\\'";
  }
  return "'" + inner + "'";
}

}  // namespace

int slotIndex(const std::tm& local) {
  const int day = std::clamp(local.tm_wday, 0, 6);
  const int hour = std::clamp(local.tm_hour, 0, 23);
  const int minute = std::clamp(local.tm_min, 0, 59);
  // Monday 13:47 gives 1 × 96 + 13 × 4 + 47 / 15 = 96 + 52 + 3 = 151.
  return day * kSlotsPerDay + hour * kSlotsPerHour + minute / 15;
}

std::tm localTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  return corvel::sysio::localTime(secs).tm;
}

int slotIndex(std::chrono::system_clock::time_point t) { return slotIndex(localTime(t)); }

corvel::Result<std::uint8_t> hexNibble(char c) {
  if (const int v = corvel::hexValue(c); v >= 0) return static_cast<std::uint8_t>(v);
  return corvel::fail(fmt::format("schedule: invalid hex char {}", quoteByte(static_cast<unsigned char>(c))));
}

corvel::Result<Pattern> Parse(std::string_view text) {
  Pattern p;
  if (text.empty()) return p;
  if (text.size() != kTextLength) {
    return corvel::fail(
        fmt::format("schedule: pattern must be {} hex chars or empty, got {}", kTextLength, text.size()));
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto v = hexNibble(text[i]);
    if (!v) return corvel::fail(v.error());
    const int first = static_cast<int>(i) * kSlotsPerHour;
    // Digit i covers slots 4i to 4i+3: an 'a' (binary 1010) at i = 1 turns on slots 4 and 6.
    for (int q = 0; q < kSlotsPerHour; ++q) p.setSlot(first + q, (*v & (8 >> q)) != 0);
  }
  return p;
}

const Pattern& fullWeekPattern() {
  static const Pattern full = [] {
    Pattern p;
    for (int i = 0; i < kSlots; ++i) p.setSlot(i, true);
    return p;
  }();
  return full;
}

}  // namespace schedule

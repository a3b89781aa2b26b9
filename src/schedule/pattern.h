// A node's weekly serving hours: one week of quarter hours, each on or off,
// repeated every week on the computer's local wall clock.
//
// Text form: empty, or 168 hexadecimal digits (either letter case), one per
// hour of the week from Sunday 00:00. The four bits of a digit, most
// significant first, are that hour's quarters 00-14, 15-29, 30-44 and 45-59;
// a set bit lets the node serve in that quarter hour.
#pragma once

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "common/error.h"

namespace schedule {

inline constexpr int kSlotsPerHour = 4;
inline constexpr int kSlotsPerDay = 24 * kSlotsPerHour;
inline constexpr int kSlots = 7 * kSlotsPerDay;     // 672
inline constexpr std::size_t kTextLength = 7 * 24;  // 168 hex digits

// The quarter hour of the week of a local wall-clock time: weekday × 96 +
// hour × 4 + minute ÷ 15, with Sunday as weekday 0. Fields outside their
// range (a hand-made tm) are clamped into it.
int slotIndex(const std::tm& local);
// The same for an instant, read on this process's local clock (TZ).
int slotIndex(std::chrono::system_clock::time_point t);

// The local wall-clock time of an instant (localtime_r).
std::tm localTime(std::chrono::system_clock::time_point t);

class Pattern {
 public:
  // Every quarter hour off.
  Pattern() = default;

  bool IsActive(const std::tm& local) const { return bits_.test(static_cast<std::size_t>(slotIndex(local))); }
  bool IsActive(std::chrono::system_clock::time_point t) const {
    return bits_.test(static_cast<std::size_t>(slotIndex(t)));
  }
  // True when no quarter hour is on.
  bool IsEmpty() const { return bits_.none(); }

  // Slot access; slot must be in [0, kSlots).
  bool slot(int i) const { return bits_.test(static_cast<std::size_t>(i)); }
  void setSlot(int i, bool on) { bits_.set(static_cast<std::size_t>(i), on); }
  // How many quarter hours are on.
  int slotsOn() const { return static_cast<int>(bits_.count()); }

  bool operator==(const Pattern&) const = default;

 private:
  std::bitset<kSlots> bits_;
};

// The value of one hex digit; otherwise the error
// "schedule: invalid hex char 'g'" (the byte quoted as a character literal).
corvel::Result<std::uint8_t> hexNibble(char c);

// Parses the text form. The empty text is the all-off pattern. A text of any
// other length than 168 bytes, or with a byte that is not a hex digit, is an
// error ("schedule: pattern must be 168 hex chars or empty, got N", or the
// hexNibble error of the first bad byte).
corvel::Result<Pattern> Parse(std::string_view text);

// Every quarter hour on: what a node without hours of its own obeys.
const Pattern& fullWeekPattern();

}  // namespace schedule

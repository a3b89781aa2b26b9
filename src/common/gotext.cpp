/*
 * Text helpers that reproduce Go's standard formatting and parsing: UTF-8 decoding and encoding,
 * quoting, durations, RFC 3339 times, form escaping, space trimming and boolean parsing.
 * decodeRune underlies the quoting, the trimming and the repair of invalid UTF-8, with
 * decodeLastRune for the right end. isPrint, backed by the sorted kNotPrint table, decides what
 * goQuote escapes, and goDuration builds its text right to left in a fixed buffer with putInt and
 * putFrac. An invalid byte always decodes as U+FFFD with width 1, which callers tell apart from a
 * real U+FFFD, three bytes wide.
 */
#include "common/gotext.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iterator>

#include "common/system_io.h"

namespace corvel {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

// The last rune of `s`, as utf8.DecodeLastRuneInString finds it.
DecodedRune decodeLastRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  const std::size_t end = s.size();
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // A rune has at most four bytes, so the scan back over continuation bytes stops four bytes from
  // the end.
  const std::size_t lim = end >= 4 ? end - 4 : 0;
  std::size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune r = decodeRune(s.substr(start));
  // The lead byte found must account for every byte to the end. For "é" (C3 A9) the scan stops at
  // C3, which decodes with width 2, so the rune is kept; a stray A9 alone gives U+FFFD with width
  // 1.
  if (start + static_cast<std::size_t>(r.width) != end) return {kReplacement, 1};
  return r;
}

// unicode.IsSpace.
bool isSpace(char32_t r) {
  switch (r) {
    // clang-format off
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
      // clang-format on
  }
}

struct Range {
  char32_t lo, hi;
};

// Code points that are not printable in Go's sense (unicode.IsPrint): the
// categories Cc, Cf, Cs, Co, Zs (except U+0020), Zl and Zp as of Unicode 15,
// the non-characters, and the blocks of unassigned code points that stay
// unassigned across Unicode versions. Other unassigned code points count as
// printable here, where Go would escape them.
constexpr Range kNotPrint[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF},    {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0x3FFFF}, {0x40000, 0xDFFFF},
    {0xE0000, 0xE00FF}, {0xE01F0, 0xFFFFFFFF},
};

// Writes `v` (non-negative) as decimal digits ending just before `w`, as the
// duration formatter builds its text from the right. Returns the new start.
std::size_t putInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    // Digits come out lowest first, so each one is written one place further left: 305 writes 5,
    // then 0, then 3.
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Writes the fraction v / 10^prec (".25") ending before `w`, leaving out
// trailing zeros and the point itself when the fraction is zero. `v` becomes
// the integer part.
std::size_t putFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    // For v = 1500000 and prec 6, the low digits 0,0,0,0,0,5 are read. The zeros before the first
    // non-zero digit are dropped, which gives ".5" and leaves v = 1.
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

}  // namespace

DecodedRune decodeRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const DecodedRune bad{kReplacement, 1};
  // Bytes past the end read as zero, which no continuation test accepts, so a cut-off sequence is
  // invalid.
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  // C0 and C1 could only encode ASCII again in two bytes, so two-byte sequences start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!isContinuation(at(1))) return bad;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (at(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 needs a second byte of A0 or more to rule out overlong forms, and ED allows at most 9F to
    // keep out the surrogates D800 to DFFF.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!isContinuation(at(1), lo, hi) || !isContinuation(at(2))) return bad;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs a second byte of 90 or more to rule out overlong forms, and F4 allows at most 8F to
    // keep the result at or below U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!isContinuation(at(1), lo, hi) || !isContinuation(at(2)) || !isContinuation(at(3))) return bad;
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F)), 4};
  }
  return bad;
}

void appendRune(std::string& out, char32_t r) {
  // Values that UTF-8 cannot carry, surrogates and anything past U+10FFFF, are written as U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isPrint(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return true;
  // The first range whose upper end is at or above r.
  const auto* it = std::lower_bound(std::begin(kNotPrint), std::end(kNotPrint), r,
                                    [](const Range& range, char32_t v) { return range.hi < v; });
  // The table is sorted and its ranges do not overlap. r is printable when no range reaches it or
  // when it falls in the gap before the range found: 0xAD hits {0xAD,0xAD}, while 0xA1 lies before
  // that range and is printable.
  return it == std::end(kNotPrint) || r < it->lo;
}

std::string goDuration(std::chrono::nanoseconds d) {
  // Largest text: "-2562047h47m16.854775808s".
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  // Negating the minimum count as a signed value would overflow; the unsigned complement gives
  // exactly 2^63.
  if (neg) u = ~u + 1;  // two's complement magnitude, also right for the minimum

  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    // Below a second the unit shrinks: "1.5ms", "2µs", "7ns".
    buf[--w] = 's';
    int prec = 0;
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN, two bytes
      buf[--w] = '\xC2';
    } else {
      // 1,500,000 ns gets six fraction digits in milliseconds and is printed "1.5ms".
      prec = 6;
      buf[--w] = 'm';
    }
    w = putFrac(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // From one second up, nine fraction digits leave whole seconds in u, then minutes and hours
    // follow: 5,400,000,000,000 ns gives "1h30m0s".
    w = putFrac(buf, w, u, 9);
    w = putInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {  // hours are the largest unit: days vary in length
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = decodeRune(s);
    const char32_t r = d.rune;
    // A real U+FFFD has width 3 and is printed as it is. Only an undecodable byte is escaped, as
    // \x followed by two hex digits.
    if (d.width == 1 && r == kReplacement) {  // an invalid byte
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0xF];
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s.substr(0, static_cast<std::size_t>(d.width)));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kLowerHex[(r >> 4) & 0xF];
            out += kLowerHex[r & 0xF];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
          }
      }
    }
    s.remove_prefix(static_cast<std::size_t>(d.width));
  }
  out += '"';
  return out;
}

std::string goList(const std::vector<std::int64_t>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Form encoding: only letters, digits and -_.~ stay as they are. A blank becomes '+' and every
  // other byte becomes %XX in upper-case hex, so "a b&c" gives "a+b%26c".
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // Texts of unequal size are never equal, and checking that first keeps std::equal from reading
  // past the end of b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string_view trimSpaceView(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = decodeRune(s);
    if (!isSpace(d.rune)) break;  // an invalid byte decodes to U+FFFD: not space
    s.remove_prefix(static_cast<std::size_t>(d.width));
  }
  while (!s.empty()) {
    // The right end is decoded backwards, so a multi-byte space such as U+3000 is removed whole.
    const DecodedRune d = decodeLastRune(s);
    if (!isSpace(d.rune)) break;
    s.remove_suffix(static_cast<std::size_t>(d.width));
  }
  return s;
}

std::string trimSpace(std::string_view s) { return std::string(trimSpaceView(s)); }

std::string rfc3339(std::chrono::system_clock::time_point t) {
  // Whole seconds, rounded towards the past as Go's time does before 1970 too.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const auto tt = static_cast<std::time_t>(secs);
  // The time is broken down in the computer's local zone, and that zone's offset is written after
  // it.
  const sysio::localClock local = sysio::localTime(tt);
  const std::tm& tm = local.tm;
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  std::string out = year < 0 ? fmt::format("-{:04d}", -year) : fmt::format("{:04d}", year);
  out +=
      fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset = local.utcOffsetSeconds;
  // A zero offset is written as "Z" rather than "+00:00".
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // Minutes truncated towards zero; an offset of a few seconds reads "+00:00".
  long zone = offset / 60;
  char sign = '+';
  // An offset of -12600 s gives -210 minutes, written "-03:30".
  if (zone < 0) {
    sign = '-';
    zone = -zone;
  }
  out += fmt::format("{}{:02d}:{:02d}", sign, zone / 60, zone % 60);
  return out;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = decodeRune(s);
    // Each undecodable byte becomes its own U+FFFD, three bytes long, so two bad bytes in a row
    // give two replacements.
    if (d.width == 1 && d.rune == kReplacement) {
      appendRune(out, kReplacement);
    } else {
      out.append(s.substr(0, static_cast<std::size_t>(d.width)));
    }
    s.remove_prefix(static_cast<std::size_t>(d.width));
  }
  return out;
}

std::optional<std::chrono::milliseconds> millisecondsIn(std::string_view value, std::chrono::milliseconds lo,
                                                        std::chrono::milliseconds hi) {
  // Nine digits stay well inside the range of the count.
  if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t ms = 0;
  for (char c : value) ms = ms * 10 + (c - '0');
  // Both bounds are inclusive: "1500" with bounds 100 and 60000 gives 1500 ms. Signs, blanks and
  // empty text have already been refused above.
  if (ms < lo.count() || ms > hi.count()) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

bool parseGoBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  // Only these exact spellings count. When nothing matches, out is left untouched and false is
  // returned, so "yes" and " true" both fail.
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

}  // namespace corvel

/*
 * Checks the helpers in common/gotext.h that reproduce Go's text output and parsing (durations,
 * quoting, rune handling, URL escaping, trimming, RFC 3339 times, boolean parsing) against tables
 * of inputs and expected strings. Most tests loop over a local Case array with EXPECT_EQ and
 * stream the input into the failure message, so a failing row can be identified. The time tests
 * share the LocalZone fixture, which changes the process-wide TZ variable and must restore it in
 * TearDown so that later tests see the original zone.
 */
#include "common/gotext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#ifdef _WIN32
// The time-zone fixture is skipped on Windows; these let it compile there.
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
// Setting a variable to an empty value with _putenv_s removes it from the environment, which gives
// the effect of unsetenv.
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

namespace corvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Below 1µs the value prints as plain nanoseconds, below 1s as a fraction of µs or ms, and from
// one minute on as h/m/s with trailing fraction zeros dropped; for example, 4min+5001ms gives
// 4m5.001s. The int64 minimum, whose magnitude does not fit in int64, must print one nanosecond
// more than the maximum.
TEST(GoDuration, MatchesGoDurationString) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // Pairs such as 999ns/1000ns and 999'999'999ns/1s sit on each side of a unit change.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {2ns, "2ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {850ms, "850ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1234ms, "1.234s"},
      {3300ms, "3.3s"},
      {59'999'999'900ns, "59.9999999s"},
      {60s, "1m0s"},
      {2min, "2m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {100h, "100h0m0s"},
      {-1ns, "-1ns"},
      {-1500ns, "-1.5µs"},
      {-3s, "-3s"},
      {-(2min + 500ms), "-2m0.5s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    // The raw count is streamed so that a failing row shows its nanoseconds.
    EXPECT_EQ(goDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

TEST(GoQuote, MatchesStrconvQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\tb", R"("a\tb")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\"\\", R"("\"\\")"},
      {"'", R"("'")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x04\x1b", R"("\x04\x1b")"},
      {"\x7f", R"("\x7f")"},
      // Invalid UTF-8: each bad byte as \x.. in lower-case hex.
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      // Printable non-ASCII stays as it is.
      {"héllo ☺ 日本語 😀", "\"héllo ☺ 日本語 😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      // Not printable: C1 controls, spaces other than U+0020, format
      // characters, separators, private use.
      {"\xc2\x85", R"("\u0085")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u200e", R"("\u200b\u200e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U000e0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(goQuote(c.in), c.want) << c.want;
  }
}

// Each row sits on or next to the edge of a printable range, so an off-by-one at any edge flips
// exactly one expectation; values past U+10FFFF are not printable.
TEST(IsPrint, TableEdges) {
  struct Case {
    char32_t r;
    bool want;
  };
  const Case cases[] = {
      {U' ', true},    {U'~', true},     {0x1F, false},     {0x7F, false},     {0x9F, false},   {0xA0, false},
      {0xA1, true},    {0xAC, true},     {0xAD, false},     {0xAE, true},      {0x1FFF, true},  {0x2000, false},
      {0x200F, false}, {0x2010, true},   {0x2027, true},    {0x202F, false},   {0x2030, true},  {0x3000, false},
      {0x3001, true},  {0xD7FF, true},   {0xD800, false},   {0xF8FF, false},   {0xF900, true},  {0xFEFF, false},
      {0xFFFD, true},  {0xFFFE, false},  {0x1F600, true},   {0x1FFFF, false},  {0x20000, true}, {0x50000, false},
      {0xE0100, true}, {0xF0000, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& c : cases) {
    // The rune is printed in hex so that a failure reads like the table.
    EXPECT_EQ(isPrint(c.r), c.want) << std::hex << static_cast<std::uint32_t>(c.r);
  }
}

// Bad input decodes as U+FFFD with width 1, so a caller can skip one byte and continue. Empty
// input gives U+FFFD with width 0, which lets a loop detect the end. Overlong forms, surrogates,
// values above U+10FFFF and a broken continuation all count as a single bad byte, even when the
// later bytes look valid.
TEST(DecodeRune, GoRules) {
  struct Case {
    std::string in;
    char32_t rune;
    int width;
  };
  const Case cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\x80", 0xFFFD, 1},
      {"\xc3", 0xFFFD, 1},              // truncated
      {"\xc1\xbf", 0xFFFD, 1},          // overlong two-byte
      {"\xe0\x9f\xbf", 0xFFFD, 1},      // overlong three-byte
      {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1},  // overlong four-byte
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xe2\x28\xa1", 0xFFFD, 1},  // bad continuation
  };
  for (const auto& c : cases) {
    const DecodedRune d = decodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << goQuote(c.in);
    EXPECT_EQ(d.width, c.width) << goQuote(c.in);
  }
}

// Valid runes take one to four bytes. The surrogate 0xD800 and 0x110000 cannot be encoded, so each
// appends the three bytes of U+FFFD; this is why the expected string ends with two copies of those
// bytes.
TEST(AppendRune, EncodesAndReplacesInvalid) {
  std::string out;
  appendRune(out, U'A');
  appendRune(out, 0xE9);
  appendRune(out, 0x20AC);
  appendRune(out, 0x1F600);
  appendRune(out, 0xD800);
  appendRune(out, 0x110000);
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

// Elements are joined by single spaces inside brackets, as %v prints an int64 slice; the int64
// minimum checks a value whose negation overflows.
TEST(GoList, FormatsLikePercentV) {
  EXPECT_EQ(goList({}), "[]");
  EXPECT_EQ(goList({7}), "[7]");
  EXPECT_EQ(goList({1, 1, 256, 256}), "[1 1 256 256]");
  EXPECT_EQ(goList({-5, std::numeric_limits<std::int64_t>::min()}), "[-5 -9223372036854775808]");
}

// Letters, digits and - _ . ~ pass through and a space becomes '+'. Every other byte becomes %
// plus two upper-case hex digits, including NUL and each byte of a multi-byte character; for
// example, '%' turns into %25.
TEST(QueryEscape, MatchesURLQueryEscape) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"one two", "one+two"},
      {"10%", "10%25"},
      {" ?&=#+%!<>#\"{}|\\^[]`☺\t:/@$'()*,;",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryEscape(c.in), c.want) << c.in;
  }
}

// Unicode white space is trimmed from both ends while interior runs are kept. The rows with
// invalid bytes check that a stray byte is kept, and that scanning from the right does not take a
// lone continuation byte for the tail of a multi-byte space.
TEST(TrimSpace, MatchesStringsTrimSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\n \t\t\r\r\n\n ", ""},
      {" \t\r\n x\t\t\r\r\n\n ", "x"},
      {"\v\fx\v\f", "x"},
      {"\u2000\t\r\n x\t\t\r\r\ny\n \u3000", "x\t\t\r\r\ny"},
      {"1 \t\r\n2", "1 \t\r\n2"},
      {"\u0085\u00a0x\u1680\u200a\u2028\u2029\u202f\u205f", "x"},
      // Not white space: zero-width space, Mongolian vowel separator, BOM.
      {"\u200bx\u180e", "\u200bx\u180e"},
      {"\ufeffx", "\ufeffx"},
      // Invalid UTF-8 is never space, and a bad byte next to a real space
      // sequence does not hide it.
      {" x\x80", "x\x80"},
      {" x\xc0", "x\xc0"},
      {"x \xc0\xc0 ", "x \xc0\xc0"},
      {"x \xc0", "x \xc0"},
      {"x ☺\xc0\xc0 ", "x ☺\xc0\xc0"},
      {"x ☺ ", "x ☺"},
      {"\x80\xe2\x80\xa8", "\x80"},
      {"\xa8x", "\xa8x"},  // a lone continuation byte of U+2028
      {"x\x80\x80\x80\x80\x80\u3000", "x\x80\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << goQuote(c.in);
  }
}

// Only A-Z and a-z compare without case. '@'/'`' and '['/'{' differ by the same 0x20 bit as letter
// pairs, so they catch folding by that bit alone. Each pair is checked in both orders for
// symmetry, and strings of different length are unequal.
TEST(EqualFoldASCII, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Node_ID", "node_id", true},
      {"GZIP", "gzip", true},
      {"ABCdef09", "abcDEF09", true},
      {"", "", true},
      {"node_id", "node_i", false},
      {"node-id", "node_id", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFoldASCII(c.a, c.b), c.want) << c.a << " ~ " << c.b;
    EXPECT_EQ(equalFoldASCII(c.b, c.a), c.want) << c.b << " ~ " << c.a;
  }
}

// Both cases of a-f map to 10..15, and any other byte, including NUL and bytes with the high bit
// set, maps to -1.
TEST(HexValue, DigitsOfBothCasesAndNothingElse) {
  // The bytes just outside each range ('/' ':' '@' 'G' '`' 'g') must not count.
  const std::string_view digits = "0123456789abcdefABCDEF";
  const int want[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hexValue(digits[i]), want[i]) << digits[i];
  // sizeof others - 1 drops the array's terminating NUL but keeps the embedded \0, which a
  // C-string view would cut off.
  constexpr char others[] = "/:@G`g x\0\xC3\xFF";
  for (char c : std::string_view(others, sizeof others - 1)) EXPECT_EQ(hexValue(c), -1) << int(c);
}

// The view form returns a slice of the caller's string rather than a new string, so its data
// pointer is the input's pointer plus the two leading spaces, and the input must outlive the view.
TEST(TrimSpace, ViewPointsIntoInput) {
  const std::string s = "  abc\u3000";
  const std::string_view v = trimSpaceView(s);
  EXPECT_EQ(v, "abc");
  EXPECT_EQ(v.data(), s.data() + 2);
}

// Sets TZ for one test and restores it afterwards.
class LocalZone : public ::testing::Test {
 protected:
  // On Windows the skip happens first, so nothing is saved there.
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows C runtime reads no POSIX time-zone rules from TZ";
#endif
    // getenv returns null when TZ is unset, which leaves saved_ empty so that TearDown removes the
    // variable instead of setting it to an empty string.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library reread TZ; without it, local-time conversion could keep the zone
    // of the last case.
    tzset();
  }
  // Switches the process-wide zone and must run before the formatting call it is meant to affect.
  static void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // The extra part may be negative, which is how the rows check that sub-second parts are dropped.
  static std::chrono::system_clock::time_point at(std::int64_t unixSeconds, std::chrono::milliseconds extra = {}) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)) + extra;
  }

 private:
  // Empty means that TZ was unset at SetUp.
  std::optional<std::string> saved_;
};

// POSIX TZ strings count offsets west-positive, so "CET-1" prints +01:00, "<-0330>3:30" prints
// -03:30, and UTC prints as Z. The row 500 ms before the epoch expects 23:59:59 of the previous
// day, so truncation goes towards the past, not towards zero.
TEST_F(LocalZone, Rfc3339UsesLocalOffset) {
  struct Case {
    const char* tz;
    std::int64_t secs;
    std::chrono::milliseconds extra;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", 1796945521, {}, "2026-12-10T23:32:01Z"},
      {"CET-1", 1796945521, {}, "2026-12-11T00:32:01+01:00"},
      {"<-0330>3:30", 1796945521, {}, "2026-12-10T20:02:01-03:30"},
      {"<+0545>-5:45", 1709168523, {}, "2024-02-29T06:47:03+05:45"},
      // Summer time from a POSIX rule (no time zone files needed).
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782907200, {}, "2026-07-01T14:00:00+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1796945521, {}, "2026-12-11T00:32:01+01:00"},
      // Whole seconds: the fraction is dropped, towards the past.
      {"UTC0", 1796945521, std::chrono::milliseconds(999), "2026-12-10T23:32:01Z"},
      {"UTC0", 0, std::chrono::milliseconds(-500), "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    // The zone is set inside the loop because each row may name a different one.
    use(c.tz);
    EXPECT_EQ(rfc3339(at(c.secs, c.extra)), c.want) << c.tz << " " << c.secs;
  }
}

// Replacement is per invalid byte, not per broken sequence. A two-byte prefix of a three-byte
// sequence gives two U+FFFD, and a four-byte value above U+10FFFF gives four. NUL is valid and is
// kept.
TEST(ToValidUTF8, OneReplacementPerInvalidByte) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"abc ☺ 😀", "abc ☺ 😀"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x80", r + r},                  // truncated sequence: two bad bytes
      {"\xed\xa0\x80", r + r + r},          // surrogate
      {"\xc0\xaf", r + r},                  // overlong
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xef\xbf\xbd", r},                  // a real U+FFFD stays one
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toValidUTF8(c.in), c.want) << goQuote(c.in);
  }
}

// Only the strconv.ParseBool spellings are accepted, with no trimming and no mixed case other than
// the capitalised form. On failure out must keep its earlier value, which is why it starts as true
// in the last loop.
TEST(ParseGoBool, AcceptsStrconvSpellingsOnly) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool out = false;
    EXPECT_TRUE(parseGoBool(s, out)) << s;
    EXPECT_TRUE(out) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool out = true;
    EXPECT_TRUE(parseGoBool(s, out)) << s;
    EXPECT_FALSE(out) << s;
  }
  for (const char* s : {"", "yes", "no", "tRUE", "TRue", " true", "true ", "10", "on"}) {
    bool out = true;
    EXPECT_FALSE(parseGoBool(s, out)) << s;
    EXPECT_TRUE(out) << "unchanged on failure: " << s;
  }
}

}  // namespace
}  // namespace corvel

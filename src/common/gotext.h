// Text conventions shared with the Lumora server and its logs: durations,
// quoting, list formatting, query escaping, white-space trimming and times,
// each written the way the server's own tooling writes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// "0s", "850ms", "1.234s", "2m0s", "1h2m3s", "1.5µs", "-3s".
std::string goDuration(std::chrono::nanoseconds d);

// A double-quoted literal with escapes, as %q writes a text ("\"a\\tb\"").
std::string goQuote(std::string_view s);

// %v of a list of integers: "[1 1 256 256]".
std::string goList(const std::vector<std::int64_t>& v);

// Query-component escaping: space as "+", unreserved bytes kept, the rest %XX.
std::string queryEscape(std::string_view s);

// Removes leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);
std::string_view trimSpaceView(std::string_view s);

// Whether two strings are equal ignoring the case of ASCII letters only.
bool equalFoldASCII(std::string_view a, std::string_view b);

// ASCII letters in lower case; every other byte (UTF-8 included) as it is.
constexpr char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowerASCII(std::string_view s);

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3339 with the local offset ("2026-12-10T23:32:01+01:00"; "Z" at zero
// offset), whole seconds.
std::string rfc3339(std::chrono::system_clock::time_point t);

// Replaces every invalid UTF-8 sequence with U+FFFD: one U+FFFD per byte
// that does not start a valid sequence, as a Go range loop and Go's JSON
// decoder see it (not one per run, as strings.ToValidUTF8 does).
std::string toValidUTF8(std::string_view s);

// Strict boolean parsing of "1 t T TRUE true True 0 f F FALSE false False".
bool parseGoBool(std::string_view s, bool& out);

// The whole milliseconds `value` names in plain digits (no sign, space or
// unit), or nullopt when it names none or lies outside [lo, hi].
std::optional<std::chrono::milliseconds> millisecondsIn(std::string_view value, std::chrono::milliseconds lo,
                                                        std::chrono::milliseconds hi);

// UTF-8 helpers with Go's rules (utf8.DecodeRuneInString): overlong forms,
// surrogates and values above U+10FFFF are invalid.
struct DecodedRune {
  char32_t rune;  // U+FFFD when the sequence is invalid
  int width;      // bytes consumed: 1 for an invalid byte, 0 for empty input
};
DecodedRune decodeRune(std::string_view s);
// Appends the UTF-8 form of `r` (U+FFFD for a surrogate or a value above U+10FFFF).
void appendRune(std::string& out, char32_t r);
// Go's unicode.IsPrint, approximated from a table of the non-printable code
// points: controls, format characters, spaces other than U+0020, line and
// paragraph separators, surrogates, private use, non-characters and the
// unassigned planes.
bool isPrint(char32_t r);

}  // namespace corvel

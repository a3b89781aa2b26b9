// Version texts and their order.
//
// A version is a dotted list of decimal numbers, optionally with a leading
// "v", a pre-release suffix after "-" and build text after "+". Versions are
// compared by their numbers (a missing position counts as 0), then by the
// suffix: a release is newer than any pre-release of the same numbers, and
// two pre-releases compare in natural text order ("rc.10" after "rc.2").
// Build text never matters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace update {

// The numbers of a version: white space trimmed, one leading lower-case "v"
// dropped, the text before the first "-", "+" or blank split at "."; none
// when a part is not a decimal integer (an empty part included) or is too
// large for 64 bits.
std::optional<std::vector<std::int64_t>> versionNumbers(std::string_view v);

// The pre-release suffix: after trimming and dropping any build text ("+"
// on), the text after the first "-"; empty when there is none.
std::string versionSuffix(std::string_view v);

// The run of ASCII digits at the start of `s`, and the rest.
std::pair<std::string_view, std::string_view> leadingDigits(std::string_view s);

// Natural text order: digit runs compare as numbers, other bytes as unsigned
// values; a text that runs out first is the smaller.
bool naturalLess(std::string_view a, std::string_view b);

// Whether `a` is newer than `b`; false when either is no valid version.
bool newerVersion(std::string_view a, std::string_view b);

// Whether `v` (without a leading "v") is safe to place in a file name and an
// address: digits and dots ("1", "0.3.0"), each number within 64 bits, an
// optional "-" pre-release and "+" build part of ASCII letters, digits, dots
// and dashes, no "..", at most 64 characters in all.
bool isStrictVersion(std::string_view v);

}  // namespace update

/*
 * Parses and orders version texts. versionNumbers and versionSuffix split a version into its
 * numbers and its pre-release text; newerVersion compares the numbers, padding the shorter list
 * with zeros, then the suffixes through naturalLess. isStrictVersion checks a version's whole
 * shape on its own. Both versionNumbers and isStrictVersion refuse numbers beyond 64 bits through
 * digitsValue, while naturalLess reads over-long runs as the largest value.
 */
#include "update/version_order.h"

#include <algorithm>
#include <limits>

#include "common/gotext.h"

namespace update {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of digits as a number; none when it does not fit in 64 bits.
std::optional<std::int64_t> digitsValue(std::string_view digits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Refuses before n * 10 + d could exceed kMax: with n = 922337203685477580, d = 7 passes and d
    // = 8 is refused.
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// A run of digits as a number; the largest value when it does not fit.
std::int64_t readDigits(std::string_view digits) {
  // Saturating makes two over-long runs compare equal, so naturalLess goes on to the text after
  // them.
  return digitsValue(digits).value_or(std::numeric_limits<std::int64_t>::max());
}

bool isSuffixChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

}  // namespace

std::optional<std::vector<std::int64_t>> versionNumbers(std::string_view v) {
  std::string_view t = corvel::trimSpaceView(v);
  if (t.starts_with('v')) t.remove_prefix(1);
  // "1.2-rc+b" keeps "1.2"; a blank also ends the numbers.
  t = t.substr(0, t.find_first_of("-+ "));
  std::vector<std::int64_t> out;
  for (;;) {
    const std::size_t dot = t.find('.');
    const std::string_view part = t.substr(0, dot);
    // An empty part refuses "1..2", "1.", ".1" and an empty text; the length check refuses parts
    // such as "2a".
    if (part.empty() || leadingDigits(part).first.size() != part.size()) return std::nullopt;
    const std::optional<std::int64_t> n = digitsValue(part);
    if (!n) return std::nullopt;
    out.push_back(*n);
    if (dot == std::string_view::npos) return out;
    t.remove_prefix(dot + 1);
  }
}

std::string versionSuffix(std::string_view v) {
  std::string_view t = corvel::trimSpaceView(v);
  // Build text goes first, so "1.0+b-5" has no suffix.
  t = t.substr(0, t.find('+'));
  const std::size_t dash = t.find('-');
  return dash == std::string_view::npos ? std::string() : std::string(t.substr(dash + 1));
}

std::pair<std::string_view, std::string_view> leadingDigits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  return {s.substr(0, n), s.substr(n)};
}

bool naturalLess(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [da, ra] = leadingDigits(a);
    auto [db, rb] = leadingDigits(b);
    if (!da.empty() && !db.empty()) {
      const std::int64_t na = readDigits(da), nb = readDigits(db);
      if (na != nb) return na < nb;
      a = ra;
      b = rb;
      continue;
    }
    const auto ca = static_cast<unsigned char>(a.front()), cb = static_cast<unsigned char>(b.front());
    if (ca != cb) return ca < cb;
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  // Equal texts give false; a text that is a prefix of the other is the smaller.
  return a.empty() && !b.empty();
}

bool newerVersion(std::string_view a, std::string_view b) {
  const auto na = versionNumbers(a), nb = versionNumbers(b);
  if (!na || !nb) return false;
  const std::size_t n = std::max(na->size(), nb->size());
  for (std::size_t i = 0; i < n; ++i) {
    // So "1.2" and "1.2.0" have equal numbers.
    const std::int64_t x = i < na->size() ? (*na)[i] : 0, y = i < nb->size() ? (*nb)[i] : 0;
    if (x != y) return x > y;
  }
  const std::string sa = versionSuffix(a), sb = versionSuffix(b);
  if (sa == sb) return false;
  // A release beats any pre-release: "1.0" is newer than "1.0-rc.1".
  if (sa.empty()) return true;
  if (sb.empty()) return false;
  // "rc.10" against "rc.2" reads 10 against 2, so "rc.10" is newer.
  return naturalLess(sb, sa);
}

bool isStrictVersion(std::string_view v) {
  if (v.empty() || v.size() > 64 || v.find("..") != std::string_view::npos) return false;
  // The numbers: digits separated by single dots, neither first nor last,
  // each within 64 bits (so that versionNumbers reads it and it can be
  // compared).
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    while (i < v.size() && isDigit(v[i])) ++i;
    if (i == start || !digitsValue(v.substr(start, i - start))) return false;
    if (i < v.size() && v[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  // "-pre-release" then "+build", each non-empty.
  for (char mark : {'-', '+'}) {
    if (i < v.size() && v[i] == mark) {
      const std::size_t start = ++i;
      while (i < v.size() && isSuffixChar(v[i])) ++i;
      if (i == start) return false;
    }
  }
  // Any text left over, such as a blank or a second "-" part after "+", fails.
  return i == v.size();
}

}  // namespace update

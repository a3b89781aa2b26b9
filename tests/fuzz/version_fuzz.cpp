// Version texts and their order, on two texts split at the first NUL byte:
// the order is a strict order (never both ways, never a text newer than
// itself), naturalLess likewise; a version that counts as strict is safe in
// a file name. The published checksum file's text is read too.
#include <string>

#include "fuzz_target.h"
#include "update/published.h"
#include "update/version_order.h"

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view all = fuzzText(data, size);
  const std::size_t cut = all.find('\0');
  const std::string_view a = all.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view{} : all.substr(cut + 1);

  for (std::string_view v : {a, b}) {
    (void)update::versionNumbers(v);
    (void)update::versionSuffix(v);
    if (update::isStrictVersion(v)) {
      fuzzCheck(v.size() <= 64 && v.find("..") == std::string_view::npos &&
                    v.find_first_not_of("0123456789.-+abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
                        std::string_view::npos,
                "a strict version holds only what a file name and an address may");
      fuzzCheck(update::versionNumbers(v).has_value(), "a strict version has numbers");
    }
    if (auto sum = update::parseChecksum(v)) fuzzCheck(sum->size() == 64, "a checksum has 64 characters");
    auto [digits, rest] = update::leadingDigits(v);
    fuzzCheck(digits.size() + rest.size() == v.size(), "leadingDigits splits the text");
    fuzzCheck(!update::newerVersion(v, v), "no version is newer than itself");
    fuzzCheck(!update::naturalLess(v, v), "naturalLess is irreflexive");
  }
  fuzzCheck(!(update::newerVersion(a, b) && update::newerVersion(b, a)), "newerVersion is asymmetric");
  fuzzCheck(!(update::naturalLess(a, b) && update::naturalLess(b, a)), "naturalLess is asymmetric");
  if (update::newerVersion(a, b)) {
    fuzzCheck(update::versionNumbers(a) && update::versionNumbers(b), "only valid versions compare");
  }
  return 0;
}

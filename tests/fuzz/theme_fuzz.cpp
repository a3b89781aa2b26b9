// theme.json and the server's look: a theme document is decoded strictly
// and leniently, filtered, written in the file's form and read back, which
// must give the filtered theme again; whatever passes the filter keeps to
// the filter's rules (no "url(", ";", quotes or other markup in a value).
#include <string>

#include "common/json.h"
#include "fuzz_target.h"
#include "local/theme.h"

namespace {

void checkFiltered(const local::themeSnapshot& t) {
  fuzzCheck(t.vars.size() <= local::kThemeMaxVars && t.classes.size() <= local::kThemeMaxClasses, "filter caps");
  for (const auto& [name, value] : t.vars) {
    fuzzCheck(name.starts_with("--") && name.size() <= 62, "variable names");
    fuzzCheck(value.find_first_of(";:\"'<>{}\\") == std::string::npos, "variable values hold no markup");
  }
  if (!t.syncedAt.empty()) fuzzCheck(local::isRFC3339(t.syncedAt), "synced_at is a time");
  if (!t.serverAt.empty()) fuzzCheck(local::isRFC3339(t.serverAt), "server_at is a time");
}

}  // namespace

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzText(data, size);
  (void)local::isRFC3339(text);
  auto doc = corvel::json::parse(text);
  if (!doc) return 0;
  (void)local::decodeLook(*doc);
  for (bool strict : {true, false}) {
    auto t = local::decodeTheme(*doc, strict);
    if (!t) {
      fuzzCheck(strict, "lenient decoding reads any document");
      continue;
    }
    const local::themeSnapshot clean = local::sanitizeTheme(*t);
    checkFiltered(clean);
    fuzzCheck(local::sanitizeTheme(clean) == clean, "the filter keeps what it let through");
    auto reread = corvel::json::parse(local::encodeTheme(clean));
    fuzzCheck(reread.has_value(), "the file's form is JSON");
    auto back = local::decodeTheme(*reread, true);
    fuzzCheck(back.has_value() && *back == clean, "a filtered theme reads back the same");
  }
  return 0;
}

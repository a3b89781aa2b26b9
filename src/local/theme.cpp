/*
 * Keeps the server's look (named variables, class names, an off switch and two timestamps) in
 * theme.json beside the configuration and serves it locally. Looks that come from outside pass
 * through sanitizeTheme before being saved, and load sanitizes what it reads back. themeHandler
 * answers GET with the stored snapshot. On POST it lets the paired server's page replace the look,
 * while this server's own pages only switch it off or on. themeSyncHandler fetches the look from
 * the paired server and stores it through applyLook.
 */
#include "local/theme.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "http/http_client.h"
#include "local/guards.h"

namespace local {
namespace {

namespace json = corvel::json;

// Two hyphens, then 1 to 60 lower-case letters, digits or hyphens: "--accent" passes, "--Accent"
// fails.
const std::regex& varPattern() {
  static const std::regex re("^--[a-z0-9-]{1,60}$");
  return re;
}
const std::regex& valuePattern() {
  // Quotes, ';', ':', '/' and braces never match, so "rgb(1, 2, 3)" passes and "red;" does not.
  static const std::regex re(R"(^[#a-zA-Z0-9 .,%()\-]{1,120}$)");
  return re;
}
const std::regex& classPattern() {
  static const std::regex re("^[a-z0-9-]{1,48}$");
  return re;
}

// Reads `n` decimal digits at `at`.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // Bounds are checked first, so a short string fails without reading past its end; "0123" read
  // from 0 for 4 gives 123.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int daysIn(int year, int month) {
  // month must already be 1 to 12, as isRFC3339 checks first; a year divisible by 100 but not by
  // 400 is not leap.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

themeSnapshot fromLook(const themeLook& look) {
  // off and syncedAt stay at their defaults for the caller to set.
  themeSnapshot t;
  t.vars = look.vars;
  t.classes = look.classes;
  t.serverAt = look.at;
  return t;
}

// The first error of a strict decode, or nothing.
corvel::Status keep(corvel::Status s, bool strict, corvel::Status& first) {
  // Only the first failure is recorded, and only when strict; s is returned either way so the
  // caller still decides whether to take the field.
  if (!s && strict && first) first = std::unexpected(s.error());
  return s;
}

}  // namespace

// Fixed layout: year, month, day, upper-case 'T', hour, minute, second, an optional fraction of at
// least one digit, then 'Z' or a signed hh:mm. A lower-case 'z', second 60 and a missing zone are
// refused.
bool isRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || se > 59) return false;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t end = at + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end == at + 1) return false;
    at = end;
  }
  std::string_view zone = s.substr(at);
  if (zone == "Z") return true;
  int oh, om;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2, oh) && zone[3] == ':' &&
         digits(zone, 4, 2, om) && oh <= 23 && om <= 59;
}

themeSnapshot sanitizeTheme(const themeSnapshot& in) {
  // Built from empty, so only passing fields survive; each stamp is kept only if valid, and the
  // caps count kept entries, not rejected ones.
  themeSnapshot out;
  out.off = in.off;
  if (isRFC3339(in.serverAt)) out.serverAt = in.serverAt;
  if (isRFC3339(in.syncedAt)) out.syncedAt = in.syncedAt;
  for (const auto& [name, raw] : in.vars) {
    if (out.vars.size() >= kThemeMaxVars) break;
    std::string value = corvel::trimSpace(raw);
    if (!std::regex_match(name, varPattern()) || !std::regex_match(value, valuePattern())) continue;
    // Letters and parentheses pass the value pattern, so url( references are refused here, in any
    // letter case.
    if (corvel::lowerASCII(value).find("url(") != std::string::npos) continue;
    out.vars.emplace(name, std::move(value));
  }
  for (const auto& c : in.classes) {
    if (out.classes.size() >= kThemeMaxClasses) break;
    if (std::regex_match(c, classPattern())) out.classes.push_back(c);
  }
  return out;
}

std::string encodeTheme(const themeSnapshot& t) {
  // vars and classes are always written; stamps are left out when empty and off when false. A
  // writer failure gives "{}".
  json::Writer w;
  w.beginObject().key("vars").beginObject();
  for (const auto& [k, v] : t.vars) w.field(k, v);
  w.endObject().key("classes").beginArray();
  for (const auto& c : t.classes) w.string(c);
  w.endArray();
  if (!t.syncedAt.empty()) w.field("synced_at", t.syncedAt);
  if (!t.serverAt.empty()) w.field("server_at", t.serverAt);
  if (t.off) w.field("off", true);
  w.endObject();
  return std::move(w).finish().value_or("{}");
}

corvel::Result<themeSnapshot> decodeTheme(const json::Value& doc, bool strict) {
  // Lenient, a wrong-typed field is skipped and keeps its default; strict, the first failure is
  // returned. vars and classes are taken only when read whole.
  themeSnapshot t;
  if (doc.is_null()) return t;
  if (!doc.is_object()) {
    if (strict) return corvel::fail("json: cannot unmarshal " + json::kindName(doc) + " into a theme");
    return t;
  }
  corvel::Status first = corvel::ok();
  std::map<std::string, std::string> vars;
  if (keep(json::readStringMap(doc, "vars", vars), strict, first)) t.vars = std::move(vars);
  std::vector<std::string> classes;
  if (keep(json::readStringList(doc, "classes", classes), strict, first)) t.classes = std::move(classes);
  keep(json::readString(doc, "synced_at", t.syncedAt), strict, first);
  keep(json::readString(doc, "server_at", t.serverAt), strict, first);
  keep(json::readBool(doc, "off", t.off), strict, first);
  if (!first) return corvel::propagate(first);
  return t;
}

corvel::Result<themeLook> decodeLook(const json::Value& doc) {
  // Always strict: the first bad field fails the whole look.
  themeLook look;
  if (doc.is_null()) return look;
  if (!doc.is_object()) return corvel::fail("json: cannot unmarshal " + json::kindName(doc) + " into a look");
  if (auto s = json::readStringMap(doc, "vars", look.vars); !s) return corvel::propagate(s);
  if (auto s = json::readStringList(doc, "classes", look.classes); !s) return corvel::propagate(s);
  if (auto s = json::readString(doc, "at", look.at); !s) return corvel::propagate(s);
  return look;
}

themeStore::themeStore(const std::string& configPath, clock now)
    : path_(corvel::utf8Path(corvel::pathFromUtf8(configPath).parent_path() / "theme.json")), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

themeSnapshot themeStore::load() const {
  // A failed read or parse gives an empty snapshot; a readable file is decoded leniently and
  // sanitized, so a hand-edited one keeps what is valid.
  corvel::Result<std::string> text;
  {
    std::lock_guard lock(mu_);
    text = corvel::readFile(corvel::pathFromUtf8(path_), kMaxThemeFileBytes);
  }
  if (!text) return {};
  auto doc = json::parseFirst(*text);
  if (!doc) return {};
  return sanitizeTheme(decodeTheme(*doc, false).value_or(themeSnapshot{}));
}

corvel::Status themeStore::save(const themeSnapshot& t) const {
  // Writes t as given, without sanitizing, and refuses anything over the limit load reads with.
  const std::string data = encodeTheme(t);
  if (data.size() > kMaxThemeFileBytes) {
    return corvel::fail(fmt::format("the look would make {} {} bytes, over the {} bytes it may hold", path_,
                                    data.size(), kMaxThemeFileBytes));
  }
  std::lock_guard lock(mu_);
  const std::filesystem::path dir = corvel::pathFromUtf8(path_).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec) && !std::filesystem::create_directories(dir, ec) && ec) {
      return corvel::fail(corvel::pathError("mkdir", dir, ec.value()));
    }
  }
  return corvel::writeFileAtomic(corvel::pathFromUtf8(path_), data, 0644);
}

std::string themeStore::nowStamp() const { return corvel::rfc3339(now_()); }

corvel::Status themeStore::applyLook(const themeLook& look) {
  // The stored off switch is kept and syncedAt is set now; look.at survives as serverAt only if it
  // is a valid stamp.
  const themeSnapshot current = load();
  themeSnapshot next = sanitizeTheme(fromLook(look));
  next.off = current.off;
  next.syncedAt = nowStamp();
  return save(next);
}

void themeStore::applyFromServer(const std::optional<themeLook>& look) {
  // Nothing is done without a look or stamp, or when the stored serverAt already equals it; a save
  // error is dropped.
  if (!look || look->at.empty()) return;
  if (load().serverAt == look->at) return;
  (void)applyLook(*look);
}

corvel::http::Handler themeHandler(std::shared_ptr<themeStore> store, std::shared_ptr<const relayOrigin> relay) {
  return [store, relay](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    if (req.method == "GET") {
      corvel::http::writeJson(res, 200, encodeTheme(store->load()));
      return;
    }
    const std::string origin = req.get_header_value("Origin");
    std::string_view body(req.body);
    // Only the first kThemePostBytes bytes are parsed, and decoding is strict, so one wrongly
    // typed field gives 400.
    body = body.substr(0, kThemePostBytes);
    auto doc = json::parseFirst(body);
    corvel::Result<themeSnapshot> posted = doc ? decodeTheme(*doc, true) : std::unexpected(doc.error());
    if (!posted) {
      corvel::http::plainError(res, 400, "bad theme");
      return;
    }
    themeSnapshot current = store->load();
    const std::string relayOrigin = relay ? relay->allowedRelayOrigin() : std::string();
    themeSnapshot next;
    // A non-empty Origin is required so an empty relay origin while unpaired never matches an
    // Origin-less caller. The pushed look replaces vars and classes; off and serverAt stay as
    // stored.
    if (!origin.empty() && origin == relayOrigin) {
      // The paired server's page pushes its look.
      next = sanitizeTheme(*posted);
      next.off = current.off;
      next.serverAt = current.serverAt;
      next.syncedAt = store->nowStamp();
    } else if (origin.empty() || originIsOurs(origin, req.get_header_value("Host"), relayOrigin)) {
      // The dashboard switches the server's look on or off.
      next = std::move(current);
      // Only off changes; posted vars and classes are ignored.
      next.off = posted->off;
    } else {
      corvel::http::plainError(res, 403, "only the Lumora this Corvel is paired with may set its look");
      return;
    }
    if (auto saved = store->save(next); !saved) {
      corvel::http::plainError(res, 500, saved.error().text());
      return;
    }
    res.status = 200;
    res.set_content("{\"ok\":true}", "application/json");
  };
}

// Answers 409 when unpaired, and 502 when the server is unreachable, refuses or sends an
// unreadable look. On success it answers the stored snapshot after sanitizing.
corvel::http::Handler themeSyncHandler(std::shared_ptr<themeStore> store, std::function<themePairing()> pairing,
                                       themeSyncSettings settings) {
  return [store, pairing, settings](const corvel::http::ServerRequest&, corvel::http::ServerResponse& res) {
    const themePairing p = pairing ? pairing() : themePairing{};
    if (p.serverURL.empty() || p.token.empty()) {
      corvel::http::plainError(res, 409, "This Corvel is not paired with a Lumora yet.");
      return;
    }
    // All trailing slashes go, so the joined path has exactly one.
    std::string base = p.serverURL;
    while (base.ends_with('/')) base.pop_back();

    namespace http = corvel::http;
    http::Request r;
    r.method = "GET";
    r.url = base + "/api/node/look";
    r.headers.emplace_back("X-Node-Token", p.token);
    r.sensitiveHeaders = {"X-Node-Token"};
    r.sameOriginOnly = true;
    r.timeout = settings.timeout;
    int status = 0;
    std::string body;
    bool cut = false;
    r.onResponse = [&](int s, const http::Headers&) -> corvel::Status {
      status = s;
      return corvel::ok();
    };
    r.onBody = [&](std::string_view chunk) {
      // A non-200 body is abandoned at its first chunk; cut marks the stop as deliberate so the
      // failure it causes in send is not taken for an unreachable server.
      if (status != 200) {
        cut = true;  // only the status is used
        return false;
      }
      // Keeps at most what is left below kLookAnswerBytes: were the cap 100, with 90 held a
      // 30-byte chunk adds 10 and reading stops.
      body.append(chunk.substr(0, kLookAnswerBytes - body.size()));
      if (body.size() < kLookAnswerBytes) return true;
      cut = true;  // the rest is not read
      return false;
    };
    // The request ends as soon as the local caller goes away.
    http::CancelToken cancel;
    r.cancel = &cancel;
    http::onClientGone watch([&cancel] { cancel.cancel(); });
    auto sent = http::send(std::move(r));
    if (!sent && !cut) {
      corvel::http::plainError(res, 502, "Lumora could not be reached.");
      return;
    }
    switch (status) {
      case 200: {
        auto doc = json::parseFirst(body);
        corvel::Result<themeLook> look = doc ? decodeLook(*doc) : std::unexpected(doc.error());
        if (!look) {
          corvel::http::plainError(res, 502, "Lumora's answer could not be read.");
          return;
        }
        if (auto saved = store->applyLook(*look); !saved) {
          corvel::http::plainError(res, 500, saved.error().text());
          return;
        }
        corvel::http::writeJson(res, 200, encodeTheme(store->load()));
        return;
      }
      // 204 (no look yet) and 404 from the server both become 404, each with its own advice.
      case 204:
        corvel::http::plainError(
            res, 404, "Lumora has no theme for you yet \xE2\x80\x94 open Lumora once and it follows from then on.");
        return;
      case 404:
        corvel::http::plainError(res, 404, "This Lumora is too old to send its theme \xE2\x80\x94 update Lumora.");
        return;
      default:
        corvel::http::plainError(res, 502,
                                 "Lumora refused: " + std::to_string(status) + " " + http::statusText(status));
    }
  };
}

}  // namespace local

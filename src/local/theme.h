// The dashboard's look, taken from the owner's Lumora server: CSS custom
// properties and body classes, kept in "theme.json" beside the configuration
// file. Everything that enters it is filtered (sanitizeTheme): only
// "--name" variables with plain values (no "url(", ";", ":", quotes or
// markup can pass the value pattern) and plain class names stay.
//
// Three ways in: the look of each heartbeat answer (applyFromServer, on the
// agent loop), a push from the paired server's page (POST /theme from the
// relay origin), and a pull (POST /theme/sync, GET <server>/api/node/look).
// The owner's "off" switch (POST /theme from the dashboard) survives all of
// them.
//
// Concurrency: load and save each hold the store's lock for one file access.
// A change is load, modify, save; concurrent changes interleave and the last
// save wins.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/http_server.h"
#include "common/json.h"
#include "local/relay_origin.h"

namespace local {

// The theme file, and the answer of GET /theme and POST /theme/sync.
struct themeSnapshot {
  std::map<std::string, std::string> vars;
  std::vector<std::string> classes;
  std::string syncedAt;  // "synced_at", left out when empty
  std::string serverAt;  // "server_at", left out when empty
  bool off = false;      // left out when false
  bool operator==(const themeSnapshot&) const = default;
};

// The look the server sends (heartbeat answer, /api/node/look).
struct themeLook {
  std::map<std::string, std::string> vars;
  std::vector<std::string> classes;
  std::string at;  // the server's version stamp
};

inline constexpr std::size_t kThemeMaxVars = 120;
inline constexpr std::size_t kThemeMaxClasses = 40;
inline constexpr std::size_t kThemePostBytes = 65536;
inline constexpr std::size_t kLookAnswerBytes = 131072;
// The largest theme file that is read back; a save past it is refused and
// the file stays as it was.
inline constexpr std::size_t kMaxThemeFileBytes = kLookAnswerBytes * 4;
// The body cap of the /theme route: the handler reads the first 64 KiB and
// answers a longer document as a bad theme, so the cap leaves room past that.
inline constexpr std::size_t kThemeCap = 256 * 1024;

// Whether `s` is an RFC 3339 time: date, "T", time with seconds and an
// optional fraction, then "Z" or a +hh:mm / -hh:mm offset; fields in range.
bool isRFC3339(std::string_view s);

// The filter: variables whose name matches ^--[a-z0-9-]{1,60}$ and whose
// value, trimmed, matches ^[#a-zA-Z0-9 .,%()\-]{1,120}$ without "url(" (any
// case), at most 120; classes matching ^[a-z0-9-]{1,48}$ in order, at most
// 40 (repeats kept); the two times only when they are RFC 3339; off as is.
themeSnapshot sanitizeTheme(const themeSnapshot& in);

// The file's form: compact JSON, vars sorted, no line feed.
std::string encodeTheme(const themeSnapshot& t);
// Reads a theme document. Strict: a value that is not an object (or null),
// or a field of the wrong type, is an error. Lenient: such fields are skipped
// and the rest kept. Not filtered.
corvel::Result<themeSnapshot> decodeTheme(const corvel::json::Value& doc, bool strict);
// Reads a look: vars (text to text), classes (texts), at (text).
corvel::Result<themeLook> decodeLook(const corvel::json::Value& doc);

class themeStore {
 public:
  using clock = std::function<std::chrono::system_clock::time_point()>;
  // The file is "theme.json" in the folder of `configPath`.
  explicit themeStore(const std::string& configPath, clock now = {});

  const std::string& path() const { return path_; }
  // The filtered file; a missing, unreadable or damaged file is the empty
  // theme.
  themeSnapshot load() const;
  // Writes the snapshot as it is (callers filter first), creating the folder
  // (0755) when missing; the file is replaced whole, mode 0644. A snapshot
  // whose file would pass kMaxThemeFileBytes is refused before anything is
  // written.
  corvel::Status save(const themeSnapshot& t) const;
  // The heartbeat's look: nothing when absent, when its stamp is empty or
  // equals the stored server_at; otherwise applyLook. Failures are dropped.
  void applyFromServer(const std::optional<themeLook>& look);
  // Stores the filtered look with the current off and synced_at = now.
  corvel::Status applyLook(const themeLook& look);
  // synced_at for a change now.
  std::string nowStamp() const;

 private:
  std::string path_;
  clock now_;
  mutable std::mutex mu_;
};

// GET and POST /theme (the route table has checked the caller and method).
// GET: the theme. POST: from the relay origin the posted look (filtered;
// off, server_at kept, synced_at now); from the dashboard (no Origin or our
// own) only its off; anyone else 403.
corvel::http::Handler themeHandler(std::shared_ptr<themeStore> store, std::shared_ptr<const relayOrigin> relay);

// The pairing a pull talks to; empty fields when unpaired or unreadable.
struct themePairing {
  std::string serverURL;
  std::string token;
};

struct themeSyncSettings {
  std::chrono::milliseconds timeout{15000};  // the whole request to the server
};

// POST /theme/sync (the route table has checked the caller and method).
corvel::http::Handler themeSyncHandler(std::shared_ptr<themeStore> store, std::function<themePairing()> pairing,
                                       themeSyncSettings settings = {});

}  // namespace local

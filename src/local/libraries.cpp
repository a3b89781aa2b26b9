/*
 * Maps the server's library names to folders on this computer. It cleans path text in Windows or
 * slash style and tests whether a path is absolute, on a network, or on a local drive. A server
 * path is matched to its longest library root and resolved to a local path that must stay inside
 * the mapped folder. The file also encodes the mappings as JSON rows and provides the handler that
 * sets or removes one mapping. Paths are judged as text first, and only paths that pass
 * isLocalDrivePath reach filesystem calls.
 */
#include "local/libraries.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "common/files.h"
#include "common/gotext.h"
#include "common/json.h"
#include "common/log.h"

namespace local {

// These sentinels are what localPathFor leaves in resolvedPath.err.
const corvel::Error errNoLibrary = corvel::Error::sentinel("no_library");
const corvel::Error errNotMapped = corvel::Error::sentinel("not_mapped");
const corvel::Error errMissing = corvel::Error::sentinel("missing");

namespace {

bool isFolder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(corvel::pathFromUtf8(path), ec);
}

// A mapped folder from the configuration: a folder on this computer's own
// drives, else nothing is looked at.
bool isLocalFolder(const std::string& path) { return isLocalDrivePath(path) && isFolder(path); }

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Whether `path` (cleaned) is `folder` (cleaned) or lies below it. A folder
// that ends in a separator is a root (such as / or D:\).
bool within(std::string_view path, std::string_view folder) {
  // A root such as "/" matches any path that starts with it.
  if (folder.ends_with(kSeparator)) return path.starts_with(folder);
  // With folder "/a/b", the path "/a/b/c" is inside and "/a/bc" is not. The index is in range
  // because a path that starts with folder and is not equal to it is longer than it.
  return path == folder || (path.starts_with(folder) && path[folder.size()] == kSeparator);
}

bool isWindowsSeparator(char c) { return c == '\\' || c == '/'; }

// The length of the volume name at the start of `path`: 2 for a drive
// ("D:"), the whole of "\\server\share" for a network share, else 0.
std::size_t windowsVolumeLength(std::string_view path) {
  // A drive letter gives 2 even when nothing follows, as in "D:".
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) return 2;
  // A share needs at least five characters, two leading separators and a non-separator third
  // character.
  if (path.size() < 5 || !isWindowsSeparator(path[0]) || !isWindowsSeparator(path[1]) || isWindowsSeparator(path[2])) {
    return 0;
  }
  std::size_t n = 3;
  while (n < path.size() && !isWindowsSeparator(path[n])) ++n;  // the server
  // A server with no share after it, or an empty share name, is not a volume. For "\\srv\share\x"
  // the function returns 10, covering "\\srv\share".
  if (n + 1 >= path.size() || isWindowsSeparator(path[n + 1])) return 0;
  ++n;
  while (n < path.size() && !isWindowsSeparator(path[n])) ++n;  // the share
  return n;
}

// Lexical cleaning of the part after any volume name: `separators` split
// elements, `sep` joins them.
std::string cleanElements(std::string_view path, std::string_view separators, char sep) {
  // A leading separator makes the result rooted, so it starts with `sep`.
  const bool rooted = !path.empty() && separators.find(path[0]) != std::string_view::npos;
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  // The loop runs to size inclusive, so the last element is read. Doubled or trailing separators
  // give empty elements, which are skipped.
  while (from <= path.size()) {
    std::size_t to = path.find_first_of(separators, from);
    if (to == std::string_view::npos) to = path.size();
    std::string_view e = path.substr(from, to - from);
    from = to + 1;
    if (e.empty() || e == ".") continue;
    // A ".." removes the element before it. At a root it is dropped, so "/../x" becomes "/x". In a
    // relative path it is kept, so "a/../../b" becomes "../b".
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? std::string(1, sep) : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

std::string slashPath(std::string_view path) {
  std::string s = corvel::trimSpace(path);
  // Trailing slashes are all removed, so "/" alone becomes empty and is then skipped as a root by
  // libraryFor.
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.ends_with('/')) s.pop_back();
  return s;
}

std::string cleanSlashPath(std::string_view path) { return cleanElements(path, "/", '/'); }

std::string cleanWindowsPath(std::string_view path) {
  const std::size_t vol = windowsVolumeLength(path);
  std::string volume(path.substr(0, vol));
  std::replace(volume.begin(), volume.end(), '/', '\\');
  const std::string_view rest = path.substr(vol);
  // A share's name alone stays as it is; a drive alone is the drive's
  // current folder.
  if (rest.empty()) return vol > 2 ? volume : volume + ".";
  return volume + cleanElements(rest, "\\/", '\\');
}

bool isAbsoluteWindowsPath(std::string_view path) {
  const std::size_t vol = windowsVolumeLength(path);
  if (vol == 0) return false;
  if (vol > 2) return true;  // a network share
  // "D:\x" is absolute, but "D:x" is relative to that drive's current folder.
  return path.size() > vol && isWindowsSeparator(path[vol]);
}

std::string cleanPath(std::string_view path) {
#ifdef _WIN32
  return cleanWindowsPath(path);
#else
  return cleanSlashPath(path);
#endif
}

bool isAbsolutePath(std::string_view path) {
#ifdef _WIN32
  return isAbsoluteWindowsPath(path);
#else
  return path.starts_with('/');
#endif
}

bool isNetworkPathText(std::string_view path) {
  const std::string p = corvel::trimSpace(path);
  if (p.size() >= 2 && isWindowsSeparator(p[0]) && isWindowsSeparator(p[1])) return true;
  return p.size() >= 4 && isWindowsSeparator(p[0]) && p[1] == '?' && p[2] == '?' && isWindowsSeparator(p[3]);
}

bool isLocalDrivePath(std::string_view path, const networkDriveQuery& networkDrive) {
  if (isNetworkPathText(path) || !isAbsolutePath(path)) return false;
  // When no query is given, only the text tests decide.
  return !networkDrive || !networkDrive(path);
}

void writeNotLocalFolder(corvel::http::ServerResponse& res) {
  writeRevealError(res, 400, "not_local",
                   "Corvel only uses folders on this computer's own drives, not on a network share or a network "
                   "drive \xE2\x80\x94 copy or sync the library to a folder here, for example D:\\Comics.");
}

libraryMatch libraryFor(const std::vector<std::string>& roots, std::string_view serverPath) {
  const std::string p = slashPath(serverPath);
  libraryMatch best;
  std::size_t bestLen = 0;
  for (const auto& root : roots) {
    const std::string r = slashPath(root);
    if (r.empty()) continue;
    // A root matches whole elements only: "Comics" matches "Comics" and "Comics/x", but not
    // "ComicsOld".
    const bool match = p == r || (p.starts_with(r) && p.size() > r.size() && p[r.size()] == '/');
    // The longest matching root wins, and a tie keeps the earlier one. With roots "A" and "A/B",
    // the path "A/B/c" gives root "A/B" and rest "c".
    if (!match || (best.found && r.size() <= bestLen)) continue;
    // The root is stored as it was given, not slash-normalised, because localPathFor looks it up
    // in the map by that exact text.
    best = libraryMatch{root, p.size() == r.size() ? std::string() : p.substr(r.size() + 1), true};
    bestLen = r.size();
  }
  return best;
}

resolvedPath localPathFor(const std::vector<std::string>& serverLibraries, const libraryPaths& paths,
                          std::string_view serverPath) {
  std::vector<std::string> roots = serverLibraries;
  // Mapped names are added so that a mapping still resolves after the server stops listing its
  // library.
  for (const auto& [name, folder] : paths) roots.push_back(name);
  resolvedPath out;
  libraryMatch m = libraryFor(roots, serverPath);
  if (!m.found) {
    out.err = errNoLibrary;
    return out;
  }
  out.library = m.root;
  auto it = paths.find(m.root);
  // The mapped folder from the configuration must be non-empty and pass isLocalDrivePath before it
  // is joined or looked at.
  if (it == paths.end() || it->second.empty() || !isLocalDrivePath(it->second)) {
    out.err = errNotMapped;
    return out;
  }
  std::size_t from = 0;
  // Any ".." element in the rest is refused before joining, and the refusal is reported as
  // errNoLibrary.
  while (from <= m.rest.size()) {
    std::size_t to = m.rest.find('/', from);
    if (to == std::string::npos) to = m.rest.size();
    if (std::string_view(m.rest).substr(from, to - from) == "..") {
      out.err = errNoLibrary;
      return out;
    }
    from = to + 1;
  }
  // Joined as text, so a rest that starts with "/" still lies in the folder.
  const std::string folder = cleanPath(it->second);
  out.local = cleanPath(it->second + "/" + m.rest);
  // The cleaned result is checked again against the cleaned folder, and a path that lands outside
  // it is cleared.
  if (!within(out.local, folder)) {
    out.local.clear();
    out.err = errNoLibrary;
    return out;
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link counts as present. A missing entry still
  // returns its local path, together with errMissing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(corvel::pathFromUtf8(out.local), ec)))
    out.err = errMissing;
  return out;
}

std::vector<libraryJSON> librarySnapshot(const std::vector<std::string>& serverLibraries, const libraryPaths& paths) {
  std::vector<libraryJSON> rows;
  auto add = [&](const std::string& name) {
    if (name.empty()) return;
    // Each name appears once: first the server's libraries in their order, then mapped names the
    // server did not list.
    if (std::any_of(rows.begin(), rows.end(), [&](const libraryJSON& r) { return r.library == name; })) return;
    auto it = paths.find(name);
    std::string folder = it == paths.end() ? std::string() : it->second;
    // found is true only for a local-drive path that is a directory, and an unmapped name is never
    // found.
    const bool found = isLocalFolder(folder);
    rows.push_back(libraryJSON{name, std::move(folder), found});
  };
  for (const auto& name : serverLibraries) add(name);
  for (const auto& [name, folder] : paths) add(name);  // the map is in byte order
  return rows;
}

std::string encodeLibraryRows(const std::vector<libraryJSON>& rows) {
  corvel::json::Writer w;
  w.beginArray();
  for (const auto& r : rows) {
    w.beginObject().field("library", r.library);
    // Rows without a mapped folder leave out the "local" key.
    if (!r.local.empty()) w.field("local", r.local);
    w.field("found", r.found).endObject();
  }
  w.endArray();
  return std::move(w).finish().value_or("[]");
}

void writeRevealError(corvel::http::ServerResponse& res, int status, std::string_view reason,
                      std::string_view sentence) {
  corvel::json::Writer w;
  w.beginObject().field("error", sentence).field("reason", reason).endObject();
  corvel::http::writeJson(res, status, std::move(w).finish().value_or("{}"));
}

corvel::http::Handler librarySetHandler(libraryPathsChange change, networkDriveQuery networkDrive) {
  return [change, networkDrive](const corvel::http::ServerRequest& req, corvel::http::ServerResponse& res) {
    auto doc = corvel::json::parseFirst(req.body);
    std::string library, localText;
    // Both fields must be strings, and an empty "local" removes the mapping. The name is checked
    // trimmed but stored as sent.
    if (!doc || !doc->is_object() || !corvel::json::readString(*doc, "library", library) ||
        !corvel::json::readString(*doc, "local", localText) || corvel::trimSpace(library).empty()) {
      corvel::http::plainError(res, 400, "library required");
      return;
    }
    if (library.size() > kMaxLibraryNameBytes) {
      writeRevealError(
          res, 400, "too_long",
          fmt::format("That library's name is too long to keep (at most {} bytes).", kMaxLibraryNameBytes));
      return;
    }
    std::string folder = corvel::trimSpace(localText);
    if (!folder.empty()) {
      // Another computer's folder is refused before the path is cleaned or
      // handed to any file call.
      if (isNetworkPathText(folder)) {
        writeNotLocalFolder(res);
        return;
      }
      // The length limit applies to the cleaned path, which is also the path that is stored.
      folder = cleanPath(folder);
      if (folder.size() > kMaxLibraryFolderBytes) {
        writeRevealError(
            res, 400, "too_long",
            fmt::format("That folder's path is too long to keep (at most {} bytes).", kMaxLibraryFolderBytes));
        return;
      }
      if (!isAbsolutePath(folder)) {
        writeRevealError(res, 400, "not_absolute",
                         "Use the folder's full path, starting from the drive \xE2\x80\x94 for example D:\\Comics.");
        return;
      }
      if (!isLocalDrivePath(folder, networkDrive)) {
        writeNotLocalFolder(res);
        return;
      }
      if (!isFolder(folder)) {
        writeRevealError(res, 400, "missing", "There is no folder at " + folder + " on this computer.");
        return;
      }
    }
    bool tooMany = false;
    // An existing name may be replaced even at the limit; only a new name beyond kMaxLibraries is
    // refused.
    auto saved = change([&](libraryPaths& paths) {
      if (folder.empty()) {
        paths.erase(library);
      } else if (paths.contains(library) || paths.size() < kMaxLibraries) {
        paths[library] = folder;
      } else {
        tooMany = true;  // left as it is
      }
    });
    // Refusing a new name leaves the paths unchanged while the change still reports success, so
    // that case is answered 400 here.
    if (saved && tooMany) {
      writeRevealError(res, 400, "too_many",
                       fmt::format("This computer already keeps folders for {} libraries \xE2\x80\x94 remove one "
                                   "before adding another.",
                                   kMaxLibraries));
      return;
    }
    if (!saved) {
      corvel::http::plainError(res, 500, "could not save the change");
      return;
    }
    corvel::log::logf("local: library {} \xE2\x86\x92 {} on this computer", corvel::goQuote(library),
                      corvel::goQuote(folder));
    corvel::json::Writer w;
    w.beginObject().field("library", library).field("local", folder).endObject();
    corvel::http::writeJson(res, 200, std::move(w).finish().value_or("{}"));
  };
}

}  // namespace local

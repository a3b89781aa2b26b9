// The server's libraries on this computer: the owner maps each library (the
// server's root folder for it) to a local folder ("library_paths" in the
// configuration), and a server file path then resolves to a local path that
// never leaves its library's folder.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/http_server.h"
#include "platform/real_path.h"

namespace local {

// Resolution errors, told apart with is().
extern const corvel::Error errNoLibrary;  // "no_library"
extern const corvel::Error errNotMapped;  // "not_mapped"
extern const corvel::Error errMissing;    // "missing"

// One library row of the status document.
struct libraryJSON {
  std::string library;
  std::string local;  // left out when empty
  bool found = false;
  bool operator==(const libraryJSON&) const = default;
};

using libraryPaths = std::map<std::string, std::string>;

// White space trimmed, "\" turned into "/", trailing "/" removed ("/" alone
// becomes "").
std::string slashPath(std::string_view path);

// A path cleaned lexically by the rules of the system the program is built
// for (cleanSlashPath on Linux, cleanWindowsPath on Windows), and whether it
// is absolute there (starts with "/"; on Windows a drive and a separator, or
// a \\server\share name).
std::string cleanPath(std::string_view path);
bool isAbsolutePath(std::string_view path);

// The two systems' rules, both built everywhere. cleanSlashPath: repeated
// "/" collapsed, "." elements dropped, ".." elements resolved (above the
// root they are dropped), no trailing "/" except for the root itself; ""
// becomes ".". cleanWindowsPath: the same with "\" and "/" both separating
// and "\" written, after the volume name ("D:" or "\\server\share"),
// which is kept: "D:\Comics\..\Manga\" becomes "D:\Manga", "D:" becomes
// "D:.".
std::string cleanSlashPath(std::string_view path);
std::string cleanWindowsPath(std::string_view path);
bool isAbsoluteWindowsPath(std::string_view path);

// Whether a path names a place on another computer by its text alone: it
// starts with two separators of either kind ("\\server\share",
// "//server/share", and the "\\?\" and "\\.\" forms, which hold
// "\\?\UNC\server\share"), or with the system's object prefix "\??\"
// (leading white space ignored). Handed to any file call, such a path makes
// Windows contact that computer with the owner's credentials, so a path
// from outside is checked with this before it is touched at all. The same
// on both systems.
bool isNetworkPathText(std::string_view path);

// Whether an absolute path's drive is one reached over the network
// (platform::onNetworkDrive; tests give a stand-in).
using networkDriveQuery = std::function<bool(std::string_view path)>;

// Whether a folder path from outside (trimmed) lies on this computer's own
// drives and may be handed to a file call: not network text, absolute by
// this system's rules, and not on a network drive. Only the drive's kind is
// asked for.
bool isLocalDrivePath(std::string_view path, const networkDriveQuery& networkDrive = platform::onNetworkDrive);

// The answer to a folder that is not on this computer's own drives: the
// JSON error 400 with reason "not_local".
void writeNotLocalFolder(corvel::http::ServerResponse& res);

struct libraryMatch {
  std::string root;  // as given in the list
  std::string rest;  // the server path after the root and one "/"
  bool found = false;
};

// The root a server path lies under: the longest slashed root that equals
// the slashed path or is followed in it by "/" (byte for byte), the earlier
// one among equally long roots. "/data/comicsX" is not under "/data/comics".
libraryMatch libraryFor(const std::vector<std::string>& roots, std::string_view serverPath);

struct resolvedPath {
  std::string local;    // the local path; set with errMissing too
  std::string library;  // the library's name; set once a library matched
  std::optional<corvel::Error> err;
};

// A server path as a local path: the roots are the server's libraries, then
// every mapped name. Errors: errNoLibrary when no root matches or the rest
// holds a ".." element; errNotMapped when the library has no folder;
// errMissing when nothing exists at the local path. A library folder that
// is not on this computer's own drives (isLocalDrivePath) counts as none
// (errNotMapped) and is never touched. The local path is the
// folder and the rest joined as text and cleaned, and must still lie in the
// folder (a rest starting with "/" or "//" stays inside).
resolvedPath localPathFor(const std::vector<std::string>& serverLibraries, const libraryPaths& paths,
                          std::string_view serverPath);

// The status rows: each server library in order, then each mapped name not
// among them in byte order; empty names and repeats skipped. found: the
// folder is set, on this computer's own drives and an existing folder.
std::vector<libraryJSON> librarySnapshot(const std::vector<std::string>& serverLibraries, const libraryPaths& paths);
// The rows as one JSON array.
std::string encodeLibraryRows(const std::vector<libraryJSON>& rows);

// The JSON error answer of /library/set and /reveal:
// {"error": sentence, "reason": reason} and a line feed.
void writeRevealError(corvel::http::ServerResponse& res, int status, std::string_view reason,
                      std::string_view sentence);

// Changes library_paths in the configuration (saved before it returns).
using libraryPathsChange = std::function<corvel::Status(const std::function<void(libraryPaths&)>& change)>;

// What node.config keeps of library folders, so that it stays well within
// what the node reads back: a library name and a folder path of at most
// these many bytes, and at most this many mapped libraries.
inline constexpr std::size_t kMaxLibraryNameBytes = 1024;
inline constexpr std::size_t kMaxLibraryFolderBytes = 4096;
inline constexpr std::size_t kMaxLibraries = 64;

// POST /library/set (the route table has checked the caller and method):
// {"library": name, "local": folder}; an empty folder removes the mapping.
// A name or cleaned folder over its bound answers the JSON error 400
// "too_long", a new mapping past kMaxLibraries 400 "too_many", a folder on
// another computer or a network drive 400 "not_local" (found before any
// file call on the folder); nothing is changed then.
corvel::http::Handler librarySetHandler(libraryPathsChange change,
                                        networkDriveQuery networkDrive = platform::onNetworkDrive);

}  // namespace local

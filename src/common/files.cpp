/*
 * Path and file helpers: Go-worded error texts, cleanup of temporary files left by interrupted
 * atomic saves, and checks on relative paths and Windows names that come from outside. The file
 * also holds a bounded walk over a folder and a UTC stamp for file names. Directory failures end
 * the cleanup and the walk quietly instead of throwing.
 */
#include "common/files.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/log.h"
#include "common/system_io.h"

// The calls that differ between operating systems (reading, writing and
// replacing files, error texts) are in system_io_linux.cpp and
// system_io_windows.cpp.

namespace corvel {
namespace fs = std::filesystem;

// For "/etc/node.config" the prefix is ".node.config.tmp-".
std::string atomicTempPrefix(const fs::path& path) { return "." + utf8Path(path.filename()) + ".tmp-"; }

std::string errnoText(int err) {
  const char* text = sysio::errnoDescription(err);
  if (text == nullptr || *text == '\0') return fmt::format("errno {}", err);
  std::string s(text);
  // Go's wording starts in lower case, while the system text may start with a capital.
  s[0] = lowerASCII(s[0]);
  return s;
}

Error pathError(std::string_view op, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, utf8Path(path), errnoText(err)));
}

std::vector<fs::path> removeAtomicWriteLeftovers(const fs::path& path) {
  std::vector<fs::path> removed;
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent, so the working folder is searched in that case.
  if (dir.empty()) dir = ".";
  const std::string prefix = atomicTempPrefix(path);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const std::string name = utf8Path(e.path().filename());
    // Both the exact length and the prefix must match, so a name with a longer or shorter tail is
    // kept.
    if (name.size() != prefix.size() + atomicTempSuffixLength || !name.starts_with(prefix)) continue;
    std::error_code typeEc;
    // is_regular_file follows links, so the symlink test keeps a link to a regular file from being
    // removed.
    if (!e.is_regular_file(typeEc) || e.is_symlink(typeEc)) continue;
    std::error_code rmEc;
    if (fs::remove(e.path(), rmEc) && !rmEc) removed.push_back(e.path());
  }
  return removed;
}

void removeInterruptedSaves(const fs::path& path, std::string_view who) {
  if (path.empty()) return;
  for (const fs::path& p : removeAtomicWriteLeftovers(path)) {
    log::logf("{}: removed {}, left by an interrupted save", who, utf8Path(p));
  }
}

Result<fs::path> safeJoin(const fs::path& base, std::string_view rel) {
  auto refuse = [&] { return fail(fmt::format("unsafe path {}", goQuote(rel))); };
  // An empty name, or one that starts with '/', is refused before the segment walk.
  if (rel.empty() || rel.front() == '/') return refuse();
  // Control characters (NUL included) have no place in a file name from outside.
  if (rel.find('\\') != std::string_view::npos ||
      std::any_of(rel.begin(), rel.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return refuse();
  }
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = rel.find('/', start);
    std::string_view seg = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Splits on '/': "a//b" and "a/" give an empty segment and "a/../b" gives a ".." segment, and
    // each of these is refused.
    if (seg.empty() || seg == "." || seg == "..") return refuse();
    // "C:x" names a drive on Windows; refuse it everywhere so the rule is one.
    if (first && seg.find(':') != std::string_view::npos) return refuse();
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The checked text is converted from UTF-8, so non-ASCII names keep their letters on Windows.
  return base / pathFromUtf8(rel);
}

std::string_view windowsNameProblem(std::string_view name) {
  if (name.find(':') != std::string_view::npos) return "holds a colon";
  if (name.ends_with('.') || name.ends_with(' ')) return "ends in a dot or a blank";
  // Only the part before the first dot counts, with trailing blanks dropped: "Con .txt" folds to
  // "con".
  std::string_view base = name.substr(0, name.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  const std::string b = windowsFoldedName(base);
  static constexpr std::string_view kDevices[] = {"con", "prn", "aux", "nul"};
  bool device = std::find(std::begin(kDevices), std::end(kDevices), b) != std::end(kDevices);
  if (!device && (b.starts_with("com") || b.starts_with("lpt"))) {
    // The three letters must be followed by exactly one digit or by one two-byte superscript.
    const std::string_view n = std::string_view(b).substr(3);
    // A digit, or the superscripts one, two and three in UTF-8.
    device = (n.size() == 1 && n[0] >= '0' && n[0] <= '9') || n == "\xC2\xB9" || n == "\xC2\xB2" || n == "\xC2\xB3";
  }
  return device ? "is a device name on Windows" : "";
}

std::string windowsFoldedName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void forEachRegularFile(const fs::path& folder, const std::function<void(const fs::directory_entry&)>& fn) {
  constexpr int kMaxDepth = 8;
  constexpr std::size_t kMaxEntries = 100000;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  std::size_t seen = 0;
  // Every entry counts towards the limit, folders included; an iteration error ends the walk.
  for (fs::recursive_directory_iterator end; !ec && it != end && seen < kMaxEntries; it.increment(ec), ++seen) {
    // Folders at depth eight are listed but not entered.
    if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
    std::error_code typeEc;
    // symlink_status does not follow links, so a link to a regular file is never passed to fn.
    if (it->symlink_status(typeEc).type() == fs::file_type::regular && !typeEc) fn(*it);
  }
}

std::string fileStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The day part gives the year, month and day. The time since that midnight gives the hours,
  // minutes and whole seconds, so any fraction of a second is dropped.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(t - day)};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

}  // namespace corvel

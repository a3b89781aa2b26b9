/*
 * Picks out the archive members that are runtime libraries and gives each its flat file name, then
 * streams one member's bytes into a new file; the path-based extractArchiveLibs opens the archive
 * and passes it to the descriptor-based one.
 */
#include "hosting/archive.h"

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "platform/file.h"

namespace hosting {
namespace fs = std::filesystem;

bool isSharedLib(std::string_view name) {
  // ".so" is matched anywhere, so versioned names such as "libx.so.1" count.
  return name.ends_with(".dll") || name.find(".so") != std::string_view::npos || name.ends_with(".dylib");
}

std::optional<std::string> libMemberFileName(std::string_view memberName, std::string_view libDir) {
  if (memberName.find(libDir) == std::string_view::npos) return std::nullopt;
  // The three-character view keeps the NUL byte, which a plain string literal would stop at.
  if (memberName.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return std::nullopt;
  std::size_t slash = memberName.rfind('/');
  std::string_view last = slash == std::string_view::npos ? memberName : memberName.substr(slash + 1);
  // For example, "pkg/lib/libx.so.1" with libDir "lib/" yields "libx.so.1"; a name ending in "/"
  // leaves last empty and is skipped.
  if (last.empty() || last == "." || last == ".." || !isSharedLib(last)) return std::nullopt;
  return std::string(last);
}

corvel::Status writeLib(const fs::path& path, const byteReader& read) {
  auto file = platform::openFile::createNoFollow(path);
  if (!file) return corvel::propagate(file);
  std::vector<char> buf(std::size_t{1} << 16);
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) return corvel::propagate(n);
    if (*n == 0) break;
    if (auto st = file->writeAll(std::string_view(buf.data(), *n)); !st) return st;
  }
  // Closing last lets a failed close become the result instead of being lost.
  return file->close();
}

corvel::Result<int> extractArchiveLibs(const fs::path& archivePath, const fs::path& folder, std::string_view libDir,
                                       const archiveLimits& limits) {
  auto file = platform::openFile::openForReading(archivePath);
  if (!file) return corvel::propagate(file);
  return extractArchiveLibs(*file, folder, libDir, limits);
}

}  // namespace hosting

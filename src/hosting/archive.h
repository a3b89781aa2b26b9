// Taking the shared libraries out of a runtime archive (tar.gz or zip),
// member by member, into one flat folder.
//
// Only what a runtime folder needs is ever written: a member counts when its
// name contains the archive's library folder marker ("lib/") and its last
// name element is a shared-library name. It is written as a regular file
// under that last element only, so no member can place a file outside the
// folder. Links are never created, names that are empty, "." or "..", or that
// contain a backslash, a colon or NUL are skipped, and a member larger than
// 4 GiB is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace hosting {

// The largest archive member that is extracted.
inline constexpr std::uint64_t maxLibMemberBytes = std::uint64_t{4} << 30;

// A shared-library file name: ends with ".dll", contains ".so" anywhere, or
// ends with ".dylib".
bool isSharedLib(std::string_view name);

// The file name under which an archive member is extracted, or nothing when
// the member is not taken: its name must contain `libDir`, must not contain a
// backslash, a colon or NUL, and its last element (split at "/") must be a
// shared-library name other than "." and "..".
std::optional<std::string> libMemberFileName(std::string_view memberName, std::string_view libDir);

// Reads up to `n` bytes into `buf`; 0 at the end of the data.
using byteReader = std::function<corvel::Result<std::size_t>(char* buf, std::size_t n)>;

// Creates `path` or truncates an existing file (permissions 0666 before the
// process mask), copies everything `read` gives into it and closes it. A
// symbolic link at `path` is refused, never followed. The file is written in
// place, without a temporary name.
corvel::Status writeLib(const std::filesystem::path& path, const byteReader& read);

// Extracts the library members of the archive open on `fd` (read from its
// start) into `folder`, which must exist. Returns how many members were
// written; the first open, read or write failure ends the extraction (files
// written before it stay).
corvel::Result<int> extractArchiveLibs(int fd, const std::filesystem::path& folder, std::string_view libDir);

// The same for an archive file.
corvel::Result<int> extractArchiveLibs(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                       std::string_view libDir);

}  // namespace hosting

// Taking the shared libraries out of a runtime archive (tar.gz or zip),
// member by member, into one flat folder.
//
// Only what a runtime folder needs is ever written: a member counts when its
// name contains the archive's library folder marker ("lib/") and its last
// name element is a shared-library name. It is written as a regular file
// under that last element only, so no member can place a file outside the
// folder. Links are never created, names that are empty, "." or "..", or that
// contain a backslash, a colon or NUL are skipped. What one archive may
// unpack is capped (archiveLimits): the bytes written in all and the members
// read; past either the extraction fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace platform {
class openFile;
}

namespace hosting {

// What one archive may unpack. The largest real archives are the GPU build
// of ONNX Runtime and NVIDIA's cuDNN and cuBLAS packages, whose libraries
// come to about 1 to 1.5 GiB each and which hold a few hundred members at
// most; the caps leave room for growth without letting a small archive fill
// the disk.
struct archiveLimits {
  std::uint64_t maxBytes = std::uint64_t{4} << 30;  // bytes written, all members together
  std::uint32_t maxMembers = 10000;                 // members read, skipped ones included
};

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

// Extracts the library members of the archive in `file` (read from its
// start) into `folder`, which must exist: a gzip-compressed tar or a zip on
// Linux (libarchive), a zip in the Windows build (src/zip, which refuses the
// whole archive when any member is a link or has an unsafe name). Returns how
// many members were written; the first open, read or write failure ends the
// extraction (files written before it stay, a cut-off one is removed), and so
// does going past a limit:
//   "archive unpacks to more than <n> bytes (at member <name>)"
//   "archive holds more than <n> members"
corvel::Result<int> extractArchiveLibs(const platform::openFile& file, const std::filesystem::path& folder,
                                       std::string_view libDir, const archiveLimits& limits = {});

// The same for an archive file.
corvel::Result<int> extractArchiveLibs(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                       std::string_view libDir, const archiveLimits& limits = {});

}  // namespace hosting

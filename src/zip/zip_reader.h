// Reading zip archives (the Windows runtime release and Python wheels):
// the central directory, then members stored or deflated, each checked
// against its CRC-32 and stated size as it is read.
//
// Nothing from the file is trusted before it is bounded. The central
// directory must lie inside the file and is read whole only below a fixed
// size; the members are capped in number (archiveLimits.maxMembers); every
// member name must pass the safe-join rules (no absolute names, drive
// letters, backslashes, empty, "." or ".." elements, no control characters)
// and Windows' name rules (no element a device name such as "NUL.dll", none
// ending in a dot or a blank, no colon: common/files.h windowsNameProblem);
// links and other special files, encrypted members, other compression
// methods, split archives and zip64 are refused when the archive is opened,
// and so are members whose data (local header, name and packed bytes) would
// overlap another member's: each member's bytes are its own.
// What one archive may unpack in all is capped: at most the sum of its
// members' stated sizes, and never more than maxBytes. A member whose stated
// size goes past what is left is refused before any byte is inflated, and a
// member that inflates past its stated size is stopped there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace platform {
class openFile;
}

namespace zip {

// The same bounds as the runtime archives of the Linux build.
struct archiveLimits {
  std::uint64_t maxBytes = std::uint64_t{4} << 30;  // bytes unpacked, all members read together
  std::uint32_t maxMembers = 10000;                 // members in the central directory
};

struct member {
  std::string name;          // as stored, forward slashes; a folder's ends with "/"
  std::uint64_t size = 0;    // unpacked
  std::uint64_t packed = 0;  // as stored in the file
  std::uint16_t method = 0;  // 0 stored, 8 deflated
  std::uint32_t crc = 0;
  std::uint64_t header = 0;   // where its local header starts
  std::uint64_t dataEnd = 0;  // its data must end here: the next member's header or the directory
  bool folder = false;
};

// Receives a member's bytes in order; a failure ends the read.
using byteSink = std::function<corvel::Status(std::string_view)>;

class reader {
 public:
  // Opens `path` and reads its central directory. Errors:
  //   "open <path>: <reason>", "not a zip archive (no end of central directory)",
  //   "archive holds more than <n> members", "zip member <name>: unsafe path <name>",
  //   "zip member <name> is a link", "zip member <name>: <element> is a device
  //   name on Windows", "zip member <name>: data overlaps member <other>", ...
  //   (each refused kind above).
  static corvel::Result<reader> open(const std::filesystem::path& path, const archiveLimits& limits = {});
  // The same over a file already open for reading, which must outlive the
  // reader (a downloaded file that no longer has a name).
  static corvel::Result<reader> open(const platform::openFile& file, const archiveLimits& limits = {});

  const std::vector<member>& members() const { return members_; }

  // Gives the unpacked bytes of `m` (one of members()) to `sink`. Errors:
  //   "archive unpacks to more than <n> bytes (at member <name>)",
  //   "zip member <name>: CRC mismatch", "zip member <name>: data is truncated",
  //   "zip member <name>: unpacks to more than its stated <n> bytes", ...
  corvel::Status read(const member& m, const byteSink& sink);

 private:
  reader() = default;
  static corvel::Result<reader> openOver(std::shared_ptr<const platform::openFile> file, const archiveLimits& limits);
  corvel::Status readAt(std::uint64_t offset, char* buf, std::size_t n);

  std::shared_ptr<const platform::openFile> file_;
  std::uint64_t fileSize_ = 0;
  std::uint64_t dataEnd_ = 0;  // where the central directory starts: member data lies before it
  archiveLimits limits_;
  std::uint64_t budget_ = 0;    // what all reads together may unpack
  std::uint64_t unpacked_ = 0;  // bytes given to sinks so far, all members
  std::vector<member> members_;
};

// Extracts the members for which `pick` gives a file name into `folder`
// (which must exist), each as a regular file directly in it: the name must
// be one path element that passes the safe-join rules and Windows' name
// rules. Folders are passed over. Two members picked under one name (letter
// case ignored, as Windows compares names) refuse the archive before any file
// is written. Returns how many files were written; the first failure ends the
// extraction (files written before it stay, a cut-off one is removed).
using memberPicker = std::function<std::optional<std::string>(std::string_view memberName)>;
corvel::Result<int> extractFlat(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                const memberPicker& pick, const archiveLimits& limits = {});
// The same over a reader already open.
corvel::Result<int> extractFlat(reader& archive, const std::filesystem::path& folder, const memberPicker& pick);

}  // namespace zip

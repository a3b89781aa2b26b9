// Files opened by descriptor, where the whole-file helpers of common/files.h
// do not fit: written piece by piece, or read by a library that takes a
// descriptor; and folders made under a name no other process can take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace platform {

// An open file; closed when it goes. Errors name the path it was opened
// with, as Go's path errors do ("write /a/b: no space left on device").
class openFile {
 public:
  openFile() = default;
  openFile(openFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  openFile& operator=(openFile&& o) noexcept;
  openFile(const openFile&) = delete;
  openFile& operator=(const openFile&) = delete;
  ~openFile();

  // Creates `path` (with `mode` less the umask) or empties it, for writing. A
  // symbolic link at `path` is refused, never followed.
  static corvel::Result<openFile> createNoFollow(const std::filesystem::path& path, unsigned mode = 0666);
  // Opens an existing file for reading.
  static corvel::Result<openFile> openForReading(const std::filesystem::path& path);
  // A new file in `folder` named `prefix` + six random characters + `suffix`,
  // for reading and writing, whose name is removed at once: it goes when it
  // is closed, also when the process dies.
  static corvel::Result<openFile> createAnonymous(const std::filesystem::path& folder, std::string_view prefix,
                                                  std::string_view suffix);

  // Writes all of `data` at the file's position.
  corvel::Status writeAll(std::string_view data);

  // Reads exactly `n` bytes from `offset` on, whatever the file position,
  // and leaves the position where it was; an error when the file ends first
  // ("read <path>: unexpected end of file") or the read fails.
  corvel::Status readAt(std::uint64_t offset, char* buf, std::size_t n) const;

  // The file's size in bytes now.
  corvel::Result<std::uint64_t> size() const;

  // Closes the file, reporting a failure to (a delayed write error).
  corvel::Status close();

  // The path the file was opened with (for an anonymous file: the name it
  // had before it was removed).
  const std::filesystem::path& path() const { return path_; }

  // The descriptor, for a library that reads it; stays owned here.
  int descriptor() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }

 private:
  openFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Makes a new folder in `parent` named `prefix` + six random characters,
// open to its owner only, and returns its path. An error names the path
// tried ("mkdir /a/b/prefixXXXXXX: permission denied").
corvel::Result<std::filesystem::path> makeUniqueFolder(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace platform

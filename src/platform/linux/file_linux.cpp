// Files opened by descriptor (Linux).
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "common/files.h"
#include "platform/file.h"

namespace platform {

// Any descriptor already held is closed before taking o's, and o is left at -1 so its destructor
// closes nothing; self-assignment is skipped because it would close the descriptor being kept.
openFile& openFile::operator=(openFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

openFile::~openFile() {
  if (fd_ >= 0) ::close(fd_);
}

corvel::Result<openFile> openFile::createNoFollow(const std::filesystem::path& path, unsigned mode) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the data
  // never lands on the link's target; O_TRUNC empties an existing file, and mode applies only when
  // the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return corvel::fail(corvel::pathError("open", path, errno));
  return openFile(fd, path);
}

corvel::Result<openFile> openFile::openForReading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return corvel::fail(corvel::pathError("open", path, errno));
  return openFile(fd, path);
}

corvel::Result<openFile> openFile::createAnonymous(const std::filesystem::path& folder, std::string_view prefix,
                                                   std::string_view suffix) {
  // mkostemps fills in the six X characters in place and leaves suffix.size() trailing characters
  // alone; for example, prefix "up-" and suffix ".tmp" give folder/up-XXXXXX.tmp with the Xs
  // replaced.
  std::string name = (folder / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return corvel::fail(corvel::pathError("open", name, errno));
  ::unlink(name.c_str());
  // The name was removed just above, so the file has no directory entry and is gone once the
  // descriptor closes; the name is kept for error text.
  return openFile(fd, name);
}

corvel::Result<std::filesystem::path> makeUniqueFolder(const std::filesystem::path& parent, std::string_view prefix) {
  std::string name = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) return corvel::fail(corvel::pathError("mkdir", name, errno));
  return std::filesystem::path(name);
}

corvel::Status openFile::writeAll(std::string_view data) {
  while (!data.empty()) {
    // A short write is normal: the written bytes are dropped from the front and the rest is
    // written again, and EINTR retries.
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return corvel::fail(corvel::pathError("write", path_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return corvel::ok();
}

corvel::Status openFile::close() {
  if (fd_ < 0) return corvel::ok();
  const int rc = ::close(fd_);
  // fd_ is cleared even when close fails, so the descriptor is never closed twice; a later close()
  // returns ok.
  fd_ = -1;
  if (rc != 0) return corvel::fail(corvel::pathError("close", path_, errno));
  return corvel::ok();
}

corvel::Status openFile::readAt(std::uint64_t offset, char* buf, std::size_t n) const {
  while (n > 0) {
    const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return corvel::fail(corvel::pathError("read", path_, errno));
    }
    // pread reads at an explicit offset and does not move the file position; running out of data
    // before n bytes is an error. For example, 10 bytes at offset 95 of a 100-byte file read 5,
    // then get 0 and fail.
    if (got == 0) return corvel::fail(fmt::format("read {}: unexpected end of file", corvel::utf8Path(path_)));
    buf += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return corvel::ok();
}

corvel::Result<std::uint64_t> openFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return corvel::fail(corvel::pathError("stat", path_, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace platform

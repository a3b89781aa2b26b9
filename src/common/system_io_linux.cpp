// The bottom layer's operating-system calls (Linux): files by descriptor,
// the log's file and console, local calendar time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "common/system_io.h"

namespace corvel {
namespace fs = std::filesystem;

namespace {

// A temporary file that is closed and removed unless it was committed.
class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor; returns errno on failure, 0 on success.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  int fd_;
  bool committed_ = false;
};

// Flushes a folder's entries to disk; failures are ignored (not every file
// system supports it, and the rename has already happened).
void syncFolder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}


}  // namespace

std::string utf8Path(const fs::path& path) { return path.string(); }

fs::path pathFromUtf8(std::string_view text) { return fs::path(std::string(text)); }

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}


Status writeFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = (dir / (atomicTempPrefix(path) + std::string(atomicTempSuffixLength, 'X'))).string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  TempFile tmp(std::move(name), fd);
  // Errors name the file being replaced: the temporary one is gone by the
  // time anyone reads them.

  if (int err = writeAll(tmp.fd(), data)) return fail(pathError("write", path, err));
  // fchmod is not subject to the umask, so the mode is exactly the one asked for.
  if (::fchmod(tmp.fd(), static_cast<mode_t>(mode & 07777)) != 0) return fail(pathError("chmod", path, errno));
  if (::fsync(tmp.fd()) != 0) return fail(pathError("sync", path, errno));
  if (int err = tmp.close()) return fail(pathError("close", path, err));
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    return fail(fmt::format("rename {} {}: {}", tmp.path(), path.string(), errnoText(errno)));
  }
  tmp.commit();
  syncFolder(dir);
  return ok();
}

Result<std::string> readFile(const fs::path& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), maxBytes) + 1);
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > maxBytes - out.size()) {
      return fail(fmt::format("read {}: file is larger than {} bytes", path.string(), maxBytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace sysio {

const char* errnoDescription(int err) { return ::strerrordesc_np(err); }

localClock localTime(std::time_t t) {
  localClock c;
  if (::localtime_r(&t, &c.tm) == nullptr) {
    ::gmtime_r(&t, &c.tm);
    return c;
  }
  c.utcOffsetSeconds = c.tm.tm_gmtoff;
  return c;
}

Result<appendFile> openForAppend(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(pathError("open", path, errno));
  return appendFile{fd};
}

void appendWhole(appendFile f, std::string_view text) {
  // A short write (a full disk, a signal) is finished with further writes
  // rather than dropped.
  (void)writeAll(static_cast<int>(f), text);
}

void closeAppendFile(appendFile f) { ::close(static_cast<int>(f)); }

void writeStandardError(std::string_view text) { (void)writeAll(STDERR_FILENO, text); }

void writeStandardOutput(std::string_view text) { (void)writeAll(STDOUT_FILENO, text); }

}  // namespace sysio
}  // namespace corvel

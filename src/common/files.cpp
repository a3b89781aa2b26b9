#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/log.h"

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

// writeFileAtomic's temporary files for `path` are named this plus six
// characters chosen by mkostemp.
std::string tempPrefix(const fs::path& path) { return "." + path.filename().string() + ".tmp-"; }
constexpr std::size_t kTempSuffixLength = 6;

}  // namespace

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

std::string errnoText(int err) {
  const char* text = ::strerrordesc_np(err);
  if (text == nullptr || *text == '\0') return fmt::format("errno {}", err);
  std::string s(text);
  s[0] = lowerASCII(s[0]);
  return s;
}

Error pathError(std::string_view op, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), errnoText(err)));
}

Status writeFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = (dir / (tempPrefix(path) + std::string(kTempSuffixLength, 'X'))).string();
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

std::vector<fs::path> removeAtomicWriteLeftovers(const fs::path& path) {
  std::vector<fs::path> removed;
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = tempPrefix(path);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const std::string name = e.path().filename().string();
    if (name.size() != prefix.size() + kTempSuffixLength || !name.starts_with(prefix)) continue;
    std::error_code typeEc;
    if (!e.is_regular_file(typeEc) || e.is_symlink(typeEc)) continue;
    std::error_code rmEc;
    if (fs::remove(e.path(), rmEc) && !rmEc) removed.push_back(e.path());
  }
  return removed;
}

void removeInterruptedSaves(const fs::path& path, std::string_view who) {
  if (path.empty()) return;
  for (const fs::path& p : removeAtomicWriteLeftovers(path)) {
    log::logf("{}: removed {}, left by an interrupted save", who, p.string());
  }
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

Result<fs::path> safeJoin(const fs::path& base, std::string_view rel) {
  auto refuse = [&] { return fail(fmt::format("unsafe path {}", goQuote(rel))); };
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
    if (seg.empty() || seg == "." || seg == "..") return refuse();
    // "C:x" names a drive on Windows; refuse it everywhere so the rule is one.
    if (first && seg.find(':') != std::string_view::npos) return refuse();
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return base / fs::path(std::string(rel));
}

void forEachRegularFile(const fs::path& folder, const std::function<void(const fs::directory_entry&)>& fn) {
  constexpr int kMaxDepth = 8;
  constexpr std::size_t kMaxEntries = 100000;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  std::size_t seen = 0;
  for (fs::recursive_directory_iterator end; !ec && it != end && seen < kMaxEntries; it.increment(ec), ++seen) {
    if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
    std::error_code typeEc;
    if (it->symlink_status(typeEc).type() == fs::file_type::regular && !typeEc) fn(*it);
  }
}

}  // namespace corvel

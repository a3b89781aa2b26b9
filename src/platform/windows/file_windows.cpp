// Files opened by handle (Windows). The handle is wrapped in a C runtime
// descriptor, which libraries that read a descriptor take; every handle
// shares reading, writing and deleting, so that an open file never blocks a
// replace by another part of the program.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/files.h"
#include "common/windows_text.h"
#include "platform/file.h"

namespace platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The descriptor over `h`; the handle is the descriptor's from here on.
corvel::Result<int> descriptorOf(HANDLE h, const std::filesystem::path& path) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    const int err = errno;
    ::CloseHandle(h);
    return corvel::fail(corvel::pathError("open", path, err));
  }
  return fd;
}

}  // namespace

openFile& openFile::operator=(openFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

openFile::~openFile() {
  if (fd_ >= 0) ::_close(fd_);
}

// Mode bits mean nothing to Windows; the file takes its folder's access
// rules.
corvel::Result<openFile> openFile::createNoFollow(const std::filesystem::path& path, unsigned /*mode*/) {
  // A symbolic link (any reparse point) at the path is refused, never
  // followed; FILE_FLAG_OPEN_REPARSE_POINT opens the link itself should one
  // appear in between, so the target is never written.
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return corvel::fail(corvel::win::pathError("open", path, ERROR_CANT_ACCESS_FILE));
  }
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return corvel::fail(corvel::win::pathError("open", path, ::GetLastError()));
  auto fd = descriptorOf(h, path);
  if (!fd) return corvel::fail(fd.error());
  return openFile(*fd, path);
}

corvel::Result<openFile> openFile::openForReading(const std::filesystem::path& path) {
  HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return corvel::fail(corvel::win::pathError("open", path, ::GetLastError()));
  auto fd = descriptorOf(h, path);
  if (!fd) return corvel::fail(fd.error());
  return openFile(*fd, path);
}

corvel::Result<openFile> openFile::createAnonymous(const std::filesystem::path& folder, std::string_view prefix,
                                                   std::string_view suffix) {
  // Windows removes the file when its last handle closes, also when the
  // process dies (a name cannot be removed while the file is open).
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path name =
        folder / corvel::pathFromUtf8(std::string(prefix) + corvel::win::randomNamePart(6) + std::string(suffix));
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_FILE_EXISTS) continue;
      return corvel::fail(corvel::win::pathError("open", name, err));
    }
    auto fd = descriptorOf(h, name);
    if (!fd) return corvel::fail(fd.error());
    return openFile(*fd, name);
  }
  return corvel::fail(corvel::win::pathError("open", folder, ERROR_FILE_EXISTS));
}

corvel::Result<std::filesystem::path> makeUniqueFolder(const std::filesystem::path& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path name =
        parent / corvel::pathFromUtf8(std::string(prefix) + corvel::win::randomNamePart(6));
    if (::CreateDirectoryW(name.c_str(), nullptr)) return name;
    const DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return corvel::fail(corvel::win::pathError("mkdir", name, err));
  }
  return corvel::fail(corvel::win::pathError("mkdir", parent, ERROR_ALREADY_EXISTS));
}

corvel::Status openFile::writeAll(std::string_view data) {
  if (int err = corvel::writeAll(fd_, data)) return corvel::fail(corvel::pathError("write", path_, err));
  return corvel::ok();
}

corvel::Status openFile::close() {
  if (fd_ < 0) return corvel::ok();
  const int rc = ::_close(fd_);
  fd_ = -1;
  if (rc != 0) return corvel::fail(corvel::pathError("close", path_, errno));
  return corvel::ok();
}

corvel::Status openFile::readAt(std::uint64_t offset, char* buf, std::size_t n) const {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  if (h == INVALID_HANDLE_VALUE) return corvel::fail(corvel::pathError("read", path_, EBADF));
  // A read at an offset moves the position of a handle opened without
  // FILE_FLAG_OVERLAPPED: it is put back afterwards.
  LARGE_INTEGER zero{}, position{};
  if (!::SetFilePointerEx(h, zero, &position, FILE_CURRENT)) {
    return corvel::fail(corvel::win::pathError("read", path_, ::GetLastError()));
  }
  struct restore {
    HANDLE h;
    LARGE_INTEGER position;
    ~restore() { ::SetFilePointerEx(h, position, nullptr, FILE_BEGIN); }
  } restoreAtExit{h, position};
  while (n > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, DWORD{1} << 30));
    DWORD got = 0;
    if (!::ReadFile(h, buf, want, &got, &at)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_HANDLE_EOF) return corvel::fail(corvel::win::pathError("read", path_, err));
      got = 0;
    }
    if (got == 0) return corvel::fail(fmt::format("read {}: unexpected end of file", corvel::utf8Path(path_)));
    buf += got;
    n -= got;
    offset += got;
  }
  return corvel::ok();
}

corvel::Result<std::uint64_t> openFile::size() const {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  LARGE_INTEGER size{};
  if (h == INVALID_HANDLE_VALUE || !::GetFileSizeEx(h, &size)) {
    return corvel::fail(corvel::win::pathError("stat", path_, ::GetLastError()));
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

}  // namespace platform

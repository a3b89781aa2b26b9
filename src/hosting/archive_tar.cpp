// Runtime archives read with libarchive (the Linux build): the ONNX Runtime
// release's tar.gz and the CUDA packages' wheels.
#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "hosting/archive.h"
#include "platform/file.h"

namespace hosting {
namespace fs = std::filesystem;

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archiveText(archive* a, std::string_view fallback) {
  const char* s = archive_error_string(a);
  return s != nullptr && *s != '\0' ? std::string(s) : std::string(fallback);
}

corvel::Error archiveError(archive* a, std::string_view what) {
  return corvel::Error(fmt::format("{}: {}", what, archiveText(a, "unknown archive error")));
}

// Whether the member is a plain file: links (symbolic or hard), folders and
// devices are never extracted.
bool isPlainFile(archive_entry* e) {
  return archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
         archive_entry_symlink(e) == nullptr;
}

}  // namespace

corvel::Result<int> extractArchiveLibs(const platform::openFile& file, const fs::path& folder, std::string_view libDir,
                                       const archiveLimits& limits) {
  const int fd = file.descriptor();
  if (::lseek(fd, 0, SEEK_SET) < 0) return corvel::fail(fmt::format("seek archive: {}", corvel::errnoText(errno)));
  std::unique_ptr<archive, ArchiveDeleter> owner(archive_read_new());
  archive* a = owner.get();
  if (a == nullptr) return corvel::fail("archive: out of memory");
  // Only the formats runtime downloads come in.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);  // ustar, pax and GNU tar
  archive_read_support_format_zip(a);
  if (archive_read_open_fd(a, fd, 1 << 16) != ARCHIVE_OK) return corvel::fail(archiveError(a, "open archive"));

  int written = 0;
  std::uint32_t members = 0;
  std::uint64_t unpacked = 0;                // bytes written so far, all members
  std::map<std::string, std::string> taken;  // folded file name -> member
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return corvel::fail(archiveError(a, "read archive"));
    if (++members > limits.maxMembers) {
      return corvel::fail(fmt::format("archive holds more than {} members", limits.maxMembers));
    }
    const char* rawName = archive_entry_pathname(entry);
    if (rawName == nullptr || !isPlainFile(entry)) continue;
    std::string memberName(rawName);
    auto fileName = libMemberFileName(memberName, libDir);
    if (!fileName) continue;
    // The names follow the zip reader's rules: a name Windows cannot hold
    // refuses the archive, and two members are never written to one file.
    if (std::string_view problem = corvel::windowsNameProblem(*fileName); !problem.empty()) {
      return corvel::fail(
          fmt::format("archive member {}: {} {}", corvel::goQuote(memberName), corvel::goQuote(*fileName), problem));
    }
    if (auto [at, fresh] = taken.emplace(corvel::windowsFoldedName(*fileName), memberName); !fresh) {
      return corvel::fail(fmt::format("archive member {} would be written as {}, like member {}",
                                      corvel::goQuote(memberName), corvel::goQuote(*fileName),
                                      corvel::goQuote(at->second)));
    }
    auto overLimit = [&] {
      return corvel::fail(fmt::format("archive unpacks to more than {} bytes (at member {})", limits.maxBytes,
                                      corvel::goQuote(memberName)));
    };
    // A size the header states is refused before any data is read.
    if (archive_entry_size_is_set(entry) != 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.maxBytes - unpacked) {
      return overLimit();
    }
    bool created = false;  // the file exists: reading starts only after it is made
    auto readMember = [&](char* buf, std::size_t n) -> corvel::Result<std::size_t> {
      created = true;
      la_ssize_t got = archive_read_data(a, buf, n);
      if (got < 0) return corvel::fail(archiveError(a, fmt::format("read {}", memberName)));
      if (static_cast<std::uint64_t>(got) > limits.maxBytes - unpacked) return overLimit();
      unpacked += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    };
    if (auto st = writeLib(folder / *fileName, readMember); !st) {
      std::error_code ec;
      // Never leave a cut-off or damaged library behind (a bad checksum is
      // found only after the last byte).
      if (created) fs::remove(folder / *fileName, ec);
      return corvel::propagate(st);
    }
    ++written;
  }
  return written;
}

}  // namespace hosting

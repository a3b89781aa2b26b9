#include "zip/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/gotext.h"
#include "platform/file.h"

namespace zip {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 0xFFFF;
// Far above what maxMembers records of the longest names take in practice
// (a wheel of a few hundred members has a directory of some tens of KiB).
constexpr std::uint64_t kMaxDirectory = std::uint64_t{64} << 20;
constexpr std::size_t kChunk = std::size_t{1} << 16;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

const unsigned char* bytes(const std::string& s, std::size_t at) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

corvel::Error memberError(std::string_view name, std::string_view what) {
  return corvel::Error(fmt::format("zip member {}{}", corvel::goQuote(name), what));
}

// The unix file type a member records, when the archive was made on a unix
// system (the upper half of the external attributes); 0 when it says none.
unsigned unixType(std::uint16_t madeBy, std::uint32_t external) {
  if ((madeBy >> 8) != 3) return 0;
  return (external >> 16) & 0170000;
}

// Why a file name cannot be written on Windows, as an error about
// `element`; ok when it can.
corvel::Status checkWindowsName(std::string_view memberName, std::string_view element) {
  if (std::string_view problem = corvel::windowsNameProblem(element); !problem.empty()) {
    return std::unexpected(memberError(memberName, fmt::format(": {} {}", corvel::goQuote(element), problem)));
  }
  return corvel::ok();
}

// A member's name, refused unless it passes the safe-join rules (a folder's
// without its final "/") and every element Windows' name rules.
corvel::Status checkName(std::string_view name) {
  std::string_view bare = name.ends_with('/') ? name.substr(0, name.size() - 1) : name;
  if (auto joined = corvel::safeJoin(fs::path("."), bare); !joined) {
    return std::unexpected(memberError(name, ": " + joined.error().text()));
  }
  for (std::size_t from = 0; from <= bare.size();) {
    const std::size_t to = std::min(bare.find('/', from), bare.size());
    if (auto st = checkWindowsName(name, bare.substr(from, to - from)); !st) return st;
    from = to + 1;
  }
  return corvel::ok();
}

// Gives each member the end its data must keep to, and refuses members whose
// bytes overlap: sorted by where their local headers start, each member's
// fixed header and packed data (the least its local record takes; the name
// and extra field are read with it) must end before the next header starts.
// read() then keeps the whole record within that end. Two members can never
// be read from the same bytes, however the directory lists them.
corvel::Status assignDataEnds(std::vector<member>& members, std::uint64_t dataEnd) {
  std::vector<member*> byHeader;
  byHeader.reserve(members.size());
  for (member& m : members) byHeader.push_back(&m);
  // Stable: of members listed at one header, the error names the first two.
  std::stable_sort(byHeader.begin(), byHeader.end(),
                   [](const member* a, const member* b) { return a->header < b->header; });
  for (std::size_t i = 0; i < byHeader.size(); ++i) {
    member& m = *byHeader[i];
    m.dataEnd = i + 1 < byHeader.size() ? byHeader[i + 1]->header : dataEnd;
    const std::uint64_t least = m.header + kLocalSize + m.packed;
    if (least > m.dataEnd) {
      if (i + 1 < byHeader.size()) {
        return corvel::fail(memberError(m.name, ": data overlaps member " + corvel::goQuote(byHeader[i + 1]->name)));
      }
      return corvel::fail(memberError(m.name, ": data lies outside the file"));
    }
  }
  return corvel::ok();
}

}  // namespace

corvel::Status reader::readAt(std::uint64_t offset, char* buf, std::size_t n) {
  if (offset > fileSize_ || n > fileSize_ - offset) return corvel::fail("zip archive is truncated");
  return file_->readAt(offset, buf, n);
}

corvel::Result<reader> reader::open(const fs::path& path, const archiveLimits& limits) {
  auto file = platform::openFile::openForReading(path);
  if (!file) return corvel::propagate(file);
  return openOver(std::make_shared<const platform::openFile>(std::move(*file)), limits);
}

corvel::Result<reader> reader::open(const platform::openFile& file, const archiveLimits& limits) {
  // Borrowed: the caller keeps the file open for as long as the reader lives.
  return openOver(std::shared_ptr<const platform::openFile>(&file, [](const platform::openFile*) {}), limits);
}

corvel::Result<reader> reader::openOver(std::shared_ptr<const platform::openFile> file, const archiveLimits& limits) {
  reader r;
  r.file_ = std::move(file);
  r.limits_ = limits;
  auto fileSize = r.file_->size();
  if (!fileSize) return corvel::propagate(fileSize);
  const std::uint64_t size = *fileSize;
  r.fileSize_ = size;

  // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
  const std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kMaxComment));
  std::string tail(tailSize, '\0');
  if (auto st = r.readAt(size - tailSize, tail.data(), tailSize); !st) return corvel::propagate(st);
  std::optional<std::size_t> end;
  for (std::size_t i = tailSize >= kEndSize ? tailSize - kEndSize + 1 : 0; i-- > 0;) {
    // The record found must reach exactly to the end of the file with its comment.
    if (u32(bytes(tail, i)) == kEndSignature && i + kEndSize + u16(bytes(tail, i + 20)) == tailSize) {
      end = i;
      break;
    }
  }
  if (!end) return corvel::fail("not a zip archive (no end of central directory)");
  const unsigned char* e = bytes(tail, *end);
  const std::uint16_t disk = u16(e + 4), dirDisk = u16(e + 6), onDisk = u16(e + 8), total = u16(e + 10);
  const std::uint32_t dirSize = u32(e + 12), dirOffset = u32(e + 16);
  if (disk != 0 || dirDisk != 0 || onDisk != total) return corvel::fail("split zip archives are not supported");
  if (total == 0xFFFF || dirSize == 0xFFFFFFFF || dirOffset == 0xFFFFFFFF) {
    return corvel::fail("zip64 archives are not supported");
  }
  if (total > limits.maxMembers) {
    return corvel::fail(fmt::format("archive holds more than {} members", limits.maxMembers));
  }
  const std::uint64_t endAt = size - tailSize + *end;
  if (std::uint64_t{dirOffset} + dirSize > endAt) return corvel::fail("zip central directory lies outside the file");
  if (dirSize > kMaxDirectory) return corvel::fail("zip central directory is too large");
  r.dataEnd_ = dirOffset;

  std::string dir(dirSize, '\0');
  if (auto st = r.readAt(dirOffset, dir.data(), dir.size()); !st) return corvel::propagate(st);
  std::size_t at = 0;
  r.members_.reserve(total);
  std::uint64_t declared = 0;  // the members' stated sizes together (each below 4 GiB: no overflow)
  for (std::uint32_t i = 0; i < total; ++i) {
    if (dir.size() - at < kCentralSize || u32(bytes(dir, at)) != kCentralSignature) {
      return corvel::fail("zip central directory is damaged");
    }
    const unsigned char* c = bytes(dir, at);
    const std::uint16_t madeBy = u16(c + 4), flags = u16(c + 8), method = u16(c + 10);
    const std::size_t nameLen = u16(c + 28), extraLen = u16(c + 30), commentLen = u16(c + 32);
    const std::size_t recordLen = kCentralSize + nameLen + extraLen + commentLen;
    if (dir.size() - at < recordLen) return corvel::fail("zip central directory is damaged");
    member m;
    m.name.assign(dir, at + kCentralSize, nameLen);
    m.crc = u32(c + 16);
    m.packed = u32(c + 20);
    m.size = u32(c + 24);
    m.header = u32(c + 42);
    m.method = method;
    const std::uint32_t external = u32(c + 38);
    at += recordLen;

    if (m.packed == 0xFFFFFFFF || m.size == 0xFFFFFFFF || m.header == 0xFFFFFFFF) {
      return corvel::fail("zip64 archives are not supported");
    }
    const unsigned type = unixType(madeBy, external);
    if (type == 0120000) return corvel::fail(memberError(m.name, " is a link"));
    if (type != 0 && type != 0100000 && type != 0040000) {
      return corvel::fail(memberError(m.name, " is not a plain file"));
    }
    // A folder is never written as a file, whichever way it is marked.
    m.folder = m.name.ends_with('/') || type == 0040000 || (external & 0x10) != 0;
    if (auto st = checkName(m.name); !st) return corvel::propagate(st);
    if ((flags & 0x1) != 0) return corvel::fail(memberError(m.name, " is encrypted"));
    if (method != 0 && method != 8) {
      return corvel::fail(memberError(m.name, fmt::format(" uses compression method {}", method)));
    }
    if (method == 0 && m.packed != m.size) return corvel::fail(memberError(m.name, ": stored sizes disagree"));
    if (m.header >= r.dataEnd_) return corvel::fail(memberError(m.name, ": data lies outside the file"));
    declared += m.size;
    r.members_.push_back(std::move(m));
  }
  if (auto st = assignDataEnds(r.members_, r.dataEnd_); !st) return corvel::propagate(st);
  r.budget_ = std::min(declared, limits.maxBytes);
  return r;
}

corvel::Status reader::read(const member& m, const byteSink& sink) {
  if (m.size > budget_ - unpacked_) {
    return corvel::fail(
        fmt::format("archive unpacks to more than {} bytes (at member {})", budget_, corvel::goQuote(m.name)));
  }
  std::array<char, kLocalSize> local{};
  if (m.header > m.dataEnd || m.dataEnd > dataEnd_ || m.dataEnd - m.header < kLocalSize) {
    return corvel::fail(memberError(m.name, ": data lies outside the file"));
  }
  if (auto st = readAt(m.header, local.data(), local.size()); !st) return st;
  const auto* l = reinterpret_cast<const unsigned char*>(local.data());
  if (u32(l) != kLocalSignature) return corvel::fail(memberError(m.name, ": local header is damaged"));
  const std::uint64_t nameLen = u16(l + 26), extraLen = u16(l + 28);
  const std::uint64_t start = m.header + kLocalSize + nameLen + extraLen;
  if (start > m.dataEnd || m.packed > m.dataEnd - start) {
    return corvel::fail(
        memberError(m.name, m.dataEnd < dataEnd_ ? ": data overlaps the next member" : ": data lies outside the file"));
  }
  // The local name must be the one the directory lists (and checked).
  std::string localName(nameLen, '\0');
  if (auto st = readAt(m.header + kLocalSize, localName.data(), localName.size()); !st) return st;
  if (localName != m.name) return corvel::fail(memberError(m.name, ": local header names another member"));

  std::vector<char> in(kChunk);
  std::vector<char> out(kChunk);
  std::uint64_t pos = start;
  std::uint64_t leftIn = m.packed;
  std::uint64_t given = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  auto give = [&](const char* data, std::size_t n) -> corvel::Status {
    if (n > m.size - given) {
      return corvel::fail(memberError(m.name, fmt::format(": unpacks to more than its stated {} bytes", m.size)));
    }
    given += n;
    unpacked_ += n;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
    return sink(std::string_view(data, n));
  };

  if (m.method == 0) {
    while (leftIn > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(leftIn, kChunk));
      if (auto st = readAt(pos, in.data(), n); !st) return st;
      pos += n;
      leftIn -= n;
      if (auto st = give(in.data(), n); !st) return st;
    }
  } else {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return corvel::fail(memberError(m.name, ": inflate: out of memory"));
    struct ender {
      z_stream* z;
      ~ender() { inflateEnd(z); }
    } endAtExit{&z};
    for (;;) {
      if (z.avail_in == 0 && leftIn > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(leftIn, kChunk));
        if (auto st = readAt(pos, in.data(), n); !st) return st;
        pos += n;
        leftIn -= n;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      // With no input left, zlib still hands out what it holds back, and
      // says Z_BUF_ERROR once it can go no further: the stream was cut.
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_BUF_ERROR && z.avail_in == 0 && leftIn == 0) {
        return corvel::fail(memberError(m.name, ": data is truncated"));
      }
      if (rc != Z_OK && rc != Z_STREAM_END) {
        return corvel::fail(
            memberError(m.name, fmt::format(": inflate: {}", z.msg != nullptr ? z.msg : "damaged data")));
      }
      if (auto st = give(out.data(), out.size() - z.avail_out); !st) return st;
      if (rc == Z_STREAM_END) break;
    }
  }
  if (given != m.size) return corvel::fail(memberError(m.name, ": data is truncated"));
  if (crc != m.crc) return corvel::fail(memberError(m.name, ": CRC mismatch"));
  return corvel::ok();
}

corvel::Result<int> extractFlat(const fs::path& archive, const fs::path& folder, const memberPicker& pick,
                                const archiveLimits& limits) {
  auto r = reader::open(archive, limits);
  if (!r) return corvel::propagate(r);
  return extractFlat(*r, folder, pick);
}

corvel::Result<int> extractFlat(reader& r, const fs::path& folder, const memberPicker& pick) {
  // Every name is settled before the first file is written.
  std::vector<std::pair<const member*, fs::path>> picked;
  std::map<std::string, std::string_view> taken;  // folded file name -> member
  for (const member& m : r.members()) {
    if (m.folder) continue;
    auto fileName = pick(m.name);
    if (!fileName) continue;
    if (fileName->find('/') != std::string::npos) {
      return corvel::fail(fmt::format("unsafe path {}", corvel::goQuote(*fileName)));
    }
    auto path = corvel::safeJoin(folder, *fileName);
    if (!path) return corvel::propagate(path);
    if (auto st = checkWindowsName(m.name, *fileName); !st) return corvel::propagate(st);
    auto [at, fresh] = taken.emplace(corvel::windowsFoldedName(*fileName), m.name);
    if (!fresh) {
      return corvel::fail(memberError(m.name, fmt::format(" would be written as {}, like member {}",
                                                          corvel::goQuote(*fileName), corvel::goQuote(at->second))));
    }
    picked.emplace_back(&m, std::move(*path));
  }
  int written = 0;
  for (auto& [mp, path] : picked) {
    const member& m = *mp;
    auto file = platform::openFile::createNoFollow(path);
    if (!file) return corvel::propagate(file);
    auto st = r.read(m, [&](std::string_view data) { return file->writeAll(data); });
    if (st) st = file->close();
    if (!st) {
      (void)file->close();
      std::error_code ec;
      fs::remove(path, ec);  // never leave a cut-off file behind
      return corvel::propagate(st);
    }
    ++written;
  }
  return written;
}

}  // namespace zip

// For the zip reader's tests: zip archives written byte by byte, so that a
// test can give a member any name, type, flags, method, CRC or stated size,
// hostile ones included.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ziptest {

struct entry {
  std::string name;
  std::string data;
  std::uint16_t method = 8;    // 0 stored, 8 deflated (others: data kept as it is)
  bool packedAlready = false;  // data is kept as it is whatever the method
  std::uint16_t flags = 0;
  std::uint16_t madeBy = 0x031e;            // unix, version 3.0
  std::uint32_t external = 0100644u << 16;  // a regular file, rw-r--r--
  std::optional<std::uint32_t> crc;         // default: the data's CRC-32
  std::optional<std::uint32_t> size;        // default: the data's size
  std::optional<std::string> localName;     // default: name
  std::optional<std::uint32_t> packedSize;  // the stated packed size; default: the real one
  // When set, the member has no local record of its own: its directory
  // record points `dataShift` bytes past the start of the local record of
  // the entry at this index (an earlier one), with that entry's sizes.
  std::optional<std::size_t> dataOf;
  std::uint32_t dataShift = 0;

  static entry stored(std::string name, std::string data) {
    entry e{std::move(name), std::move(data)};
    e.method = 0;
    return e;
  }
  static entry deflated(std::string name, std::string data) { return {std::move(name), std::move(data)}; }
};

inline std::string rawDeflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

inline std::string buildZip(const std::vector<entry>& entries, const std::string& comment = "") {
  std::string out;
  std::string dir;
  struct written {
    std::uint32_t offset, crc, packedSize, size;
  };
  std::vector<written> records;
  for (const entry& e : entries) {
    const std::string packed = e.method == 8 && !e.packedAlready ? rawDeflate(e.data) : e.data;
    auto crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    auto size = e.size.value_or(static_cast<std::uint32_t>(e.data.size()));
    auto packedSize = e.packedSize.value_or(static_cast<std::uint32_t>(packed.size()));
    const std::string& localName = e.localName ? *e.localName : e.name;
    auto offset = static_cast<std::uint32_t>(out.size());
    if (e.dataOf) {
      const written& w = records.at(*e.dataOf);
      offset = w.offset + e.dataShift;
      crc = w.crc;
      packedSize = w.packedSize;
      size = w.size;
    } else {
      put32(out, 0x04034b50);
      put16(out, 20);
      put16(out, e.flags);
      put16(out, e.method);
      put32(out, 0);  // time and date
      put32(out, crc);
      put32(out, packedSize);
      put32(out, size);
      put16(out, static_cast<std::uint32_t>(localName.size()));
      put16(out, 0);
      out += localName;
      out += packed;
    }
    records.push_back({offset, crc, packedSize, size});

    put32(dir, 0x02014b50);
    put16(dir, e.madeBy);
    put16(dir, 20);
    put16(dir, e.flags);
    put16(dir, e.method);
    put32(dir, 0);
    put32(dir, crc);
    put32(dir, packedSize);
    put32(dir, size);
    put16(dir, static_cast<std::uint32_t>(e.name.size()));
    put16(dir, 0);  // extra
    put16(dir, 0);  // comment
    put16(dir, 0);  // disk
    put16(dir, 0);  // internal attributes
    put32(dir, e.external);
    put32(dir, offset);
    dir += e.name;
  }
  const auto dirOffset = static_cast<std::uint32_t>(out.size());
  out += dir;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(dir.size()));
  put32(out, dirOffset);
  put16(out, static_cast<std::uint32_t>(comment.size()));
  out += comment;
  return out;
}

}  // namespace ziptest

// Zips written by another library (libarchive, on the Linux build), read by
// ours: data descriptors after the data, extra fields and unix attributes as
// a common writer sets them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosting/test_archives.h"
#include "support/temp_dir.h"
#include "zip/zip_reader.h"

namespace {

using hostingtest::archiveFormat;
using hostingtest::archiveMember;
using hostingtest::buildArchive;

// Deterministic bytes that change with the index, so the read-back can be compared exactly; for i
// = 1 the product shifted right by 13 is 324027, whose low byte gives 187.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

TEST(ZipInterop, ReadsWhatLibarchiveWrites) {
  testsupport::TempDir dir;
  const std::string lib = pattern(250000);
  const std::string text(100000, 't');
  testsupport::writeAll(dir.path() / "a.zip",
                        buildArchive(archiveFormat::zip, {
                                                             archiveMember::dir("pkg/lib"),
                                                             archiveMember::file("pkg/lib/libx.so.1", lib),
                                                             archiveMember::file("pkg/notes.txt", text),
                                                         }));
  auto r = zip::reader::open(dir.path() / "a.zip");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  std::vector<std::string> names;
  std::vector<std::string> contents;
  // Members come back in archive order, and each one's data is gathered from however many pieces
  // the read callback is handed.
  for (const zip::member& m : r->members()) {
    names.push_back(m.name);
    std::string data;
    auto st = r->read(m, [&](std::string_view d) {
      data += d;
      // Returning ok lets the read go on to the next piece.
      return corvel::ok();
    });
    ASSERT_TRUE(st.has_value()) << m.name << ": " << st.error().text();
    contents.push_back(std::move(data));
  }
  // The folder member is listed with a final "/" and reads as empty.
  EXPECT_EQ(names, (std::vector<std::string>{"pkg/lib/", "pkg/lib/libx.so.1", "pkg/notes.txt"}));
  EXPECT_EQ(contents, (std::vector<std::string>{"", lib, text}));
}

TEST(ZipInterop, RefusesALibarchiveLink) {
  testsupport::TempDir dir;
  testsupport::writeAll(dir.path() / "l.zip",
                        buildArchive(archiveFormat::zip, {archiveMember::file("pkg/lib/a.so", "a"),
                                                          archiveMember::symlink("pkg/lib/b.so", "/etc/passwd")}));
  // A symlink member makes the open itself fail, before any member is read, and the error names
  // that member.
  auto r = zip::reader::open(dir.path() / "l.zip");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "zip member \"pkg/lib/b.so\" is a link");
}

}  // namespace

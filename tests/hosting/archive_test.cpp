/*
 * Tests for pulling runtime libraries out of downloaded archives: isSharedLib judges a file name,
 * libMemberFileName turns an archive member path into one flat file name found after a folder
 * marker, and extractArchiveLibs applies both to whole tgz and zip archives, writing each accepted
 * member through writeLib. The Extract fixture builds each archive in memory, writes it beside an
 * empty output folder, and lists the whole temporary folder afterwards, so a file written outside
 * the output folder would show up. Caps on total unpacked bytes and on member count are checked
 * against their exact error texts. A hand-made ustar header lets a size claim reach the reader
 * without any data behind it.
 */
#include "hosting/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hosting/test_archives.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using hostingtest::archiveFormat;
using hostingtest::archiveMember;
using hostingtest::buildArchive;
using hostingtest::listTree;
using testsupport::readAll;
using testsupport::TempDir;
using testsupport::writeAll;

// A version suffix after ".so" still counts (libcudnn.so.9), while anything after ".dll", static
// ".a" or ".lib" files and an empty name do not.
TEST(IsSharedLib, Names) {
  struct Case {
    const char* name;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"onnxruntime.dll", true},
           {"libonnxruntime.so", true},
           {"libonnxruntime.so.1.26.0", true},
           {"libcudnn.so.9", true},
           {"libonnxruntime.1.26.0.dylib", true},
           {"onnxruntime.lib", false},
           {"onnxruntime.pdb", false},
           {"libonnxruntime.a", false},
           {"onnxruntime.dll.sig", false},
           {"", false},
       }) {
    EXPECT_EQ(hosting::isSharedLib(c.name), c.want) << c.name;
  }
}

// A member is taken only when the marker occurs in its path and a plain last name follows it. The
// expected values show that only that last name is kept, so "lib/../../escape.so" lands as
// "escape.so" inside the folder. Backslashes, drive colons, and "." or ".." as the last name
// refuse the member.
TEST(LibMemberFileName, TakesOnlyFlatSharedLibNamesUnderTheLibFolder) {
  struct Case {
    const char* member;
    const char* want;  // "" = not taken
  };
  for (const Case& c : std::vector<Case>{
           {"onnxruntime-linux-x64-1.26.0/lib/libonnxruntime.so.1.26.0", "libonnxruntime.so.1.26.0"},
           {"onnxruntime-win-x64-1.26.0/lib/onnxruntime.dll", "onnxruntime.dll"},
           {"onnxruntime-win-x64-1.26.0/lib/onnxruntime.lib", ""},
           {"onnxruntime-linux-x64-1.26.0/include/onnxruntime.so.h", ""},  // not under lib/
           {"lib/../../escape.so", "escape.so"},                           // flattened: stays inside
           {"/abs/lib/abs.so", "abs.so"},
           {"pkg/lib/a\\b.so", ""},
           {"pkg\\lib/x.so", ""},
           {"pkg/lib/C:x.so", ""},
           {"C:/lib/x.so", ""},
           {"pkg/lib/", ""},
           {"pkg/lib/..", ""},
           {"pkg/lib/.", ""},
           {"nvidia/cublas/lib/libcublas.so.12", "libcublas.so.12"},
       }) {
    // The second argument is the marker looked for anywhere in the path, so "lib/" also matches
    // "nvidia/cublas/lib/".
    auto got = hosting::libMemberFileName(c.member, "lib/");
    EXPECT_EQ(got.value_or(""), c.want) << c.member;
  }
  // NUL inside a name (a zip can carry one in its raw name field).
  EXPECT_FALSE(hosting::libMemberFileName(std::string_view("lib/a\0b.so", 10), "lib/").has_value());
  // Another platform's marker.
  EXPECT_EQ(hosting::libMemberFileName("nvidia/cudnn/bin/cudnn64_9.dll", "/bin/").value_or(""), "cudnn64_9.dll");
  // Under the "/bin/" marker a path through lib/ is refused, even though its name is a ".dll".
  EXPECT_FALSE(hosting::libMemberFileName("nvidia/cudnn/lib/cudnn64_9.dll", "/bin/").has_value());
}

// Each TEST_P below runs once per archive format, as listed in INSTANTIATE_TEST_SUITE_P.
class Extract : public ::testing::TestWithParam<archiveFormat> {
 protected:
  // Writes the archive beside the output folder and extracts it.
  corvel::Result<int> extract(const std::vector<archiveMember>& members) {
    // archive.bin sits in dir, beside out rather than inside it, so listTree(dir.path()) shows any
    // file that lands outside runtime/.
    writeAll(archivePath, buildArchive(GetParam(), members));
    return hosting::extractArchiveLibs(archivePath, out, "lib/");
  }

  // extractArchiveLibs is always handed an output folder that already exists.
  void SetUp() override { fs::create_directories(out); }

  TempDir dir;
  fs::path out = dir.path() / "runtime";
  fs::path archivePath = dir.path() / "archive.bin";
};

// Only libgood.so, escape.so and abs.so count. The import library, the header outside lib/, the
// backslash, drive and ".." names, both symbolic links and the folder named like a library write
// nothing.
TEST_P(Extract, HostileMembersWriteNothingOutsideTheFolder) {
  std::vector<archiveMember> members = {
      archiveMember::dir("pkg/"),
      archiveMember::dir("pkg/lib/"),
      archiveMember::file("pkg/lib/libgood.so", "good"),
      archiveMember::file("pkg/lib/onnxruntime.lib", "import library"),
      archiveMember::file("pkg/include/header.so.h", "not under lib/"),
      archiveMember::file("pkg/lib/../../../escape.so", "escape"),
      archiveMember::file("/abs/lib/abs.so", "abs"),
      archiveMember::file("pkg/lib/a\\b.so", "backslash"),
      archiveMember::file("pkg/lib/C:x.so", "drive"),
      archiveMember::file("pkg/lib/..", "dots"),
      archiveMember::symlink("pkg/lib/link.so", "../../../../../../etc/passwd"),
      archiveMember::symlink("pkg/lib/libgood.so.1", "libgood.so"),
      archiveMember::dir("pkg/lib/folder.so/"),
  };
  // A hardlink to libgood.so is added only in the tgz run; it must not add a fourth file.
  if (GetParam() == archiveFormat::tgz)
    members.push_back(archiveMember::hardlink("pkg/lib/hard.so", "pkg/lib/libgood.so"));

  auto n = extract(members);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3);
  // archive.bin and runtime/ appear in the set too, so any stray write beside or above out would
  // make it differ.
  EXPECT_EQ(listTree(dir.path()), (std::set<std::string>{"archive.bin", "runtime/", "runtime/libgood.so",
                                                         "runtime/escape.so", "runtime/abs.so"}));
  EXPECT_EQ(readAll(out / "libgood.so"), "good");
  EXPECT_EQ(readAll(out / "escape.so"), "escape");
  EXPECT_EQ(readAll(out / "abs.so"), "abs");
}

// README.so has no lib/ folder in its path and tool.dll sits under bin/, so no member matches. The
// result is success with a count of 0, not an error.
TEST_P(Extract, ArchiveWithoutLibsWritesNothing) {
  auto n = extract({archiveMember::file("pkg/lib/onnxruntime.lib", "x"), archiveMember::file("pkg/README.so", "x"),
                    archiveMember::file("pkg/bin/tool.dll", "x")});
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(listTree(out).empty());
}

// Two members of one file name (letter case ignored, as Windows compares
// names) refuse the archive: the second never replaces the first. So does a
// name Windows cannot hold.
TEST_P(Extract, RepeatedOrWindowsOnlyFileNamesRefuseTheArchive) {
  auto n = extract(
      {archiveMember::file("a/lib/libx.so", "first, longer contents"), archiveMember::file("b/lib/LIBX.so", "second")});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(),
            "archive member \"b/lib/LIBX.so\" would be written as \"LIBX.so\", like member \"a/lib/libx.so\"");
  // The first member's longer contents are still whole, so the refused second member neither
  // replaced nor partly overwrote libx.so.
  EXPECT_EQ(readAll(out / "libx.so"), "first, longer contents");

  // The archive is refused even though the test does not check which platform it runs on.
  n = extract({archiveMember::file("pkg/lib/nul.so.1", "device")});
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().text().find("\"nul.so.1\" is a device name on Windows"), std::string::npos) << n.error().text();
}

TEST_P(Extract, CorruptArchiveFails) {
  // 200000 bytes of one letter, cut to a third of the archive, so the stream ends inside the
  // member's data.
  std::string bytes = buildArchive(GetParam(), {archiveMember::file("pkg/lib/libx.so", std::string(200000, 'x'))});
  writeAll(archivePath, bytes.substr(0, bytes.size() / 3));
  auto n = hosting::extractArchiveLibs(archivePath, out, "lib/");
  EXPECT_FALSE(n);
}

// The name generator adds "tgz" or "zip" to each parameterised test's name.
INSTANTIATE_TEST_SUITE_P(Formats, Extract, ::testing::Values(archiveFormat::tgz, archiveFormat::zip),
                         [](const auto& info) { return info.param == archiveFormat::tgz ? "tgz" : "zip"; });

TEST(ExtractErrors, NotAnArchive) {
  TempDir dir;
  writeAll(dir.path() / "a.bin", "this is not an archive at all, just some text that is long enough");
  auto n = hosting::extractArchiveLibs(dir.path() / "a.bin", dir.path(), "lib/");
  ASSERT_FALSE(n);
  // Only a non-empty error text is required here, not a particular one.
  EXPECT_NE(n.error().text(), "");
}

// A ustar header by hand: libarchive's writer would need the data too.
std::string tarHeader(const std::string& name, std::uint64_t size) {
  // The 512-byte block starts all NUL. Fields go at the ustar offsets: name 0, mode 100, uid 108,
  // gid 116, size 124, mtime 136, checksum 148, type flag 156 ('0' is a regular file), magic 257,
  // version 263.
  std::string h(512, '\0');
  auto put = [&](std::size_t at, const std::string& s) { h.replace(at, s.size(), s); };
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  // Eleven octal digits hold up to 8^11 - 1, about 8 GiB, so 5 GiB (5368709120) still fits.
  put(124, fmt::format("{:011o}", size));
  put(136, "00000000000");
  // While the sum is taken, the checksum field must count as eight spaces, as ustar requires.
  put(148, "        ");
  h[156] = '0';
  put(257, std::string("ustar\0", 6));
  put(263, "00");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // The sum is stored as six octal digits, then a NUL at 154 and a space at 155.
  put(148, fmt::format("{:06o}", sum));
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

// Only the two libraries add to the byte total: 600 + 600 = 1200 passes with maxBytes 1200, so the
// header's 5000 bytes are not counted. At 1199 liba.so is written and the failure comes at
// libb.so, which is not left behind. At 100 the first library already fails. With maxMembers 2 the
// third member is refused after liba.so is written.
TEST_P(Extract, WhatAnArchiveUnpacksIsCapped) {
  const std::vector<archiveMember> members = {
      archiveMember::file("pkg/lib/liba.so", std::string(600, 'a')),
      archiveMember::file("pkg/include/skipped.h", std::string(5000, 'h')),
      archiveMember::file("pkg/lib/libb.so", std::string(600, 'b')),
  };
  writeAll(archivePath, buildArchive(GetParam(), members));
  struct tc {
    hosting::archiveLimits limits;
    std::string want;  // empty: extracted
    std::set<std::string> left;
  };
  const tc cases[] = {
      {{.maxBytes = 1200, .maxMembers = 3}, "", {"liba.so", "libb.so"}},
      {{.maxBytes = 1199, .maxMembers = 3},
       "archive unpacks to more than 1199 bytes (at member \"pkg/lib/libb.so\")",
       {"liba.so"}},
      {{.maxBytes = 100, .maxMembers = 3},
       "archive unpacks to more than 100 bytes (at member \"pkg/lib/liba.so\")",
       {}},
      {{.maxBytes = 1200, .maxMembers = 2}, "archive holds more than 2 members", {"liba.so"}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, so left shows what that case alone leaves.
    fs::remove_all(out);
    fs::create_directories(out);
    auto n = hosting::extractArchiveLibs(archivePath, out, "lib/", c.limits);
    if (c.want.empty()) {
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(*n, 2);
    } else {
      ASSERT_FALSE(n) << c.want;
      EXPECT_EQ(n.error().text(), c.want);
    }
    EXPECT_EQ(listTree(out), c.left) << "no cut-off library is left: " << c.want;
  }
  // The default caps: a few GiB in all, ten thousand members.
  EXPECT_EQ(hosting::archiveLimits{}.maxBytes, std::uint64_t{4} << 30);
  EXPECT_EQ(hosting::archiveLimits{}.maxMembers, 10000u);
}

// 5 << 30 = 5368709120 is over the default 4294967296. The 4096 bytes after the header are far
// fewer, so the refusal rests on the header's size claim alone.
TEST(ExtractErrors, MemberOver4GiBIsRefused) {
  TempDir dir;
  fs::path out = dir.path() / "out";
  fs::create_directories(out);
  // The header claims 5 GiB; the refusal comes before any data is read.
  writeAll(dir.path() / "big.tar", tarHeader("pkg/lib/libbig.so", std::uint64_t{5} << 30) + std::string(4096, 'x'));
  auto n = hosting::extractArchiveLibs(dir.path() / "big.tar", out, "lib/");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "archive unpacks to more than 4294967296 bytes (at member \"pkg/lib/libbig.so\")");
  EXPECT_TRUE(listTree(out).empty());

  // Just at the limit's other side, the header alone is fine (the data is
  // then missing, which is a read error, not a refusal).
  writeAll(dir.path() / "small.tar",
           tarHeader("pkg/lib/libsmall.so", 5) + std::string(512, 'y') + std::string(1024, '\0'));
  // The 512-byte 'y' block pads the five data bytes out to a full block. The 1024 NUL bytes are
  // the two empty blocks that end a tar. Only the first five bytes become the file.
  auto m = hosting::extractArchiveLibs(dir.path() / "small.tar", out, "lib/");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(readAll(out / "libsmall.so"), "yyyyy");
}

// A byteReader that hands out at most chunk bytes per call (3 by default), so writeLib has to
// loop; "short" comes out as 3, 2, then 0 at the end. The position sits in a shared_ptr, so copies
// of the callable share the same progress.
hosting::byteReader readerOf(std::string data, std::size_t chunk = 3) {
  auto pos = std::make_shared<std::size_t>(0);
  return [data = std::move(data), pos, chunk](char* buf, std::size_t n) -> corvel::Result<std::size_t> {
    // *pos never passes data.size(), so the subtraction cannot wrap around.
    std::size_t take = std::min({n, chunk, data.size() - *pos});
    std::copy_n(data.data() + *pos, take, buf);
    *pos += take;
    return take;
  };
}

TEST(WriteLib, CreatesAndTruncates) {
  TempDir dir;
  fs::path p = dir.path() / "libx.so";
  ASSERT_TRUE(hosting::writeLib(p, readerOf("a longer first version")));
  EXPECT_EQ(readAll(p), "a longer first version");
  // The second, shorter write reads back whole, which shows the file is truncated, not overwritten
  // in place.
  ASSERT_TRUE(hosting::writeLib(p, readerOf("short")));
  EXPECT_EQ(readAll(p), "short");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // 0111 masks the owner, group and other execute bits.
  EXPECT_EQ(st.st_mode & 0111, 0u) << "a library needs no execute bits";
}

// A symbolic link stands where libx.so should go. The open fails with "too many levels of symbolic
// links", and the file the link points to keeps its text.
TEST(WriteLib, NeverFollowsALinkInThePlaceOfTheFile) {
  TempDir dir;
  fs::path victim = dir.path() / "victim.txt";
  writeAll(victim, "keep me");
  fs::create_directories(dir.path() / "runtime");
  fs::create_symlink(victim, dir.path() / "runtime" / "libx.so");
  auto st = hosting::writeLib(dir.path() / "runtime" / "libx.so", readerOf("evil"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            fmt::format("open {}: too many levels of symbolic links", (dir.path() / "runtime" / "libx.so").string()));
  EXPECT_EQ(readAll(victim), "keep me");
}

TEST(WriteLib, ReaderFailureIsReturned) {
  TempDir dir;
  // The reader's own error text comes back unchanged as writeLib's error.
  auto failing = [](char*, std::size_t) -> corvel::Result<std::size_t> { return corvel::fail("boom"); };
  auto st = hosting::writeLib(dir.path() / "libx.so", failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "boom");
}

}  // namespace

#include "zip/zip_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "zip/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readAll;
using testsupport::TempDir;
using testsupport::writeAll;
using ziptest::buildZip;
using ziptest::entry;

// Bytes that deflate poorly, so a member spans many read and inflate chunks.
std::string noise(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

class ZipReader : public ::testing::Test {
 protected:
  fs::path write(const std::string& bytes, const std::string& name = "a.zip") {
    const fs::path p = dir_.path() / name;
    writeAll(p, bytes);
    return p;
  }

  // Every member's bytes, by name, or the first error.
  corvel::Result<std::vector<std::pair<std::string, std::string>>> readEverything(
      const fs::path& p, const zip::archiveLimits& limits = {}) {
    auto r = zip::reader::open(p, limits);
    if (!r) return corvel::propagate(r);
    std::vector<std::pair<std::string, std::string>> out;
    for (const zip::member& m : r->members()) {
      std::string data;
      auto st = r->read(m, [&](std::string_view d) {
        data += d;
        return corvel::ok();
      });
      if (!st) return corvel::propagate(st);
      out.emplace_back(m.name, std::move(data));
    }
    return out;
  }

  // Reads `m` whole, counting in `given` the bytes handed on.
  static corvel::Status readCounting(zip::reader& r, const zip::member& m, std::size_t& given) {
    given = 0;
    return r.read(m, [&](std::string_view d) {
      given += d.size();
      return corvel::ok();
    });
  }

  TempDir dir_;
};

TEST_F(ZipReader, ReadsStoredDeflatedAndFolderMembers) {
  const std::string big = noise(300000, 7);
  const std::string text(200000, 'x');
  auto p = write(buildZip(
      {
          entry::stored("pkg/", ""),
          entry::stored("pkg/readme.txt", "hello"),
          entry::deflated("pkg/lib/onnxruntime.dll", big),
          entry::deflated("pkg/lib/zeros.bin", text),
          entry::deflated("empty.txt", ""),
          entry::deflated("Ünïcode name.txt", "u"),
      },
      "a trailing archive comment"));
  auto r = zip::reader::open(p);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->members().size(), 6u);
  EXPECT_TRUE(r->members()[0].folder);
  EXPECT_FALSE(r->members()[1].folder);
  EXPECT_EQ(r->members()[2].method, 8);
  EXPECT_EQ(r->members()[2].size, big.size());
  EXPECT_LT(r->members()[3].packed, text.size() / 100);

  auto all = readEverything(p);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"pkg/", ""},      {"pkg/readme.txt", "hello"}, {"pkg/lib/onnxruntime.dll", big}, {"pkg/lib/zeros.bin", text},
      {"empty.txt", ""}, {"Ünïcode name.txt", "u"},
  };
  EXPECT_EQ(*all, want);
}

// Archives refused as a whole when they are opened, before any member is read.
TEST_F(ZipReader, RefusesUnsafeArchivesWhenOpened) {
  auto with = [](entry e) { return buildZip({entry::stored("ok.txt", "ok"), std::move(e)}); };
  entry link = entry::stored("pkg/lib/libx.so", "/etc/passwd");
  link.external = 0120777u << 16;
  entry fifo = entry::stored("pkg/fifo", "");
  fifo.external = 0010644u << 16;
  entry encrypted = entry::stored("secret.txt", "xx");
  encrypted.flags = 1;
  entry bzip2 = entry::stored("b.bin", "BZh9");
  bzip2.method = 12;
  entry badStored = entry::stored("s.bin", "12345");
  badStored.size = 9;
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"link", with(link), "zip member \"pkg/lib/libx.so\" is a link"},
      {"fifo", with(fifo), "zip member \"pkg/fifo\" is not a plain file"},
      {"absolute", with(entry::stored("/etc/cron.d/x", "")),
       "zip member \"/etc/cron.d/x\": unsafe path \"/etc/cron.d/x\""},
      {"dot dot", with(entry::stored("pkg/../../x.dll", "")),
       "zip member \"pkg/../../x.dll\": unsafe path \"pkg/../../x.dll\""},
      {"dot dot folder", with(entry::stored("../", "")), "zip member \"../\": unsafe path \"..\""},
      {"drive", with(entry::stored("C:/Windows/x.dll", "")),
       "zip member \"C:/Windows/x.dll\": unsafe path \"C:/Windows/x.dll\""},
      {"backslash", with(entry::stored("pkg\\..\\x.dll", "")),
       "zip member \"pkg\\\\..\\\\x.dll\": unsafe path \"pkg\\\\..\\\\x.dll\""},
      {"empty element", with(entry::stored("pkg//x.dll", "")), "zip member \"pkg//x.dll\": unsafe path \"pkg//x.dll\""},
      {"empty name", with(entry::stored("", "")), "zip member \"\": unsafe path \"\""},
      {"control character", with(entry::stored(std::string("a\0b", 3), "")),
       "zip member \"a\\x00b\": unsafe path \"a\\x00b\""},
      {"encrypted", with(encrypted), "zip member \"secret.txt\" is encrypted"},
      {"other method", with(bzip2), "zip member \"b.bin\" uses compression method 12"},
      {"stored sizes", with(badStored), "zip member \"s.bin\": stored sizes disagree"},
      {"not a zip", std::string(5000, 'P'), "not a zip archive (no end of central directory)"},
      {"empty file", "", "not a zip archive (no end of central directory)"},
  };
  for (const Case& c : cases) {
    auto r = zip::reader::open(write(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

// Names Windows would open as a device, cut short or write into another
// file refuse the archive on both systems, in any element of the name; names
// that only look alike pass.
TEST_F(ZipReader, RefusesNamesWindowsCannotHold) {
  const std::string device = "\" is a device name on Windows";
  const std::string endsBadly = "\" ends in a dot or a blank";
  struct Case {
    std::string name;
    std::string error;  // empty: the archive opens
  };
  const std::vector<Case> cases = {
      {"NUL.dll", "zip member \"NUL.dll\": \"NUL.dll" + device},
      {"bin/COM1.dll", "zip member \"bin/COM1.dll\": \"COM1.dll" + device},
      {"aux.txt", "zip member \"aux.txt\": \"aux.txt" + device},
      {"lpt9", "zip member \"lpt9\": \"lpt9" + device},
      {"Con .tar.gz", "zip member \"Con .tar.gz\": \"Con .tar.gz" + device},
      {"com\xC2\xB9.dll", "zip member \"com\xC2\xB9.dll\": \"com\xC2\xB9.dll" + device},
      {"prn/x.dll", "zip member \"prn/x.dll\": \"prn" + device},
      {"nul/", "zip member \"nul/\": \"nul" + device},
      {"bin/a.dll.", "zip member \"bin/a.dll.\": \"a.dll." + endsBadly},
      {"bin/a.dll ", "zip member \"bin/a.dll \": \"a.dll " + endsBadly},
      {"bin./a.dll", "zip member \"bin./a.dll\": \"bin." + endsBadly},
      {"bin/a.dll:hidden", "zip member \"bin/a.dll:hidden\": \"a.dll:hidden\" holds a colon"},
      {"CONSOLE.dll", ""},
      {"COM10.dll", ""},
      {"nul2.txt", ""},
      {"x.nul", ""},
      {"bin/lpt.dll", ""},
  };
  for (const Case& c : cases) {
    auto r = zip::reader::open(write(buildZip({entry::stored("ok.txt", "ok"), entry::stored(c.name, "")})));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

// Each member's bytes are its own: directory records that point into
// another member's record (or at it) refuse the archive when it is opened,
// so one small member can never be inflated again and again.
TEST_F(ZipReader, RefusesMembersWhoseDataOverlap) {
  const std::string zeros(4u << 20, '\0');
  std::vector<entry> bomb = {entry::deflated("lib/one.dll", zeros)};
  for (std::size_t i = 1; i < 1100; ++i) {
    entry again = entry::deflated("lib/again" + std::to_string(i) + ".dll", "");
    again.dataOf = 0;
    bomb.push_back(std::move(again));
  }
  entry inside = entry::deflated("lib/inside.dll", "");
  inside.dataOf = 0;
  inside.dataShift = 40;
  struct Case {
    const char* name;
    std::vector<entry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"many at one member", bomb, "zip member \"lib/one.dll\": data overlaps member \"lib/again1.dll\""},
      {"inside a member", {bomb[0], inside}, "zip member \"lib/one.dll\": data overlaps member \"lib/inside.dll\""},
  };
  for (const Case& c : cases) {
    auto r = zip::reader::open(write(buildZip(c.entries)));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }

  // A member whose stated packed size reaches into the next member's record
  // by less than its name's length passes the opening check; the read, which
  // knows where its data starts, refuses it before inflating.
  entry reaching = entry::deflated("lib/reaching-into-the-next.dll", noise(1000, 5));
  reaching.packedSize = static_cast<std::uint32_t>(ziptest::rawDeflate(reaching.data).size() + 10);
  auto r = zip::reader::open(write(buildZip({reaching, entry::stored("lib/next.dll", "next")})));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  std::size_t given = 0;
  auto st = readCounting(*r, r->members()[0], given);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "zip member \"lib/reaching-into-the-next.dll\": data overlaps the next member");
  EXPECT_EQ(given, 0u);
}

// All reads together unpack no more than the members' stated sizes: a member
// read a second time finds the budget spent.
TEST_F(ZipReader, UnpacksNoMoreThanTheStatedSizesTogether) {
  auto r = zip::reader::open(
      write(buildZip({entry::deflated("a.dll", std::string(1000, 'a')), entry::stored("b.dll", "bbb")})));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  std::size_t given = 0;
  auto drain = [&](const zip::member& m) { return readCounting(*r, m, given); };
  EXPECT_TRUE(drain(r->members()[0]).has_value());
  EXPECT_TRUE(drain(r->members()[1]).has_value());
  auto again = drain(r->members()[0]);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "archive unpacks to more than 1003 bytes (at member \"a.dll\")");
}

TEST_F(ZipReader, RefusesMoreMembersThanTheLimit) {
  std::vector<entry> three = {entry::stored("a", "1"), entry::stored("b", "2"), entry::stored("c", "3")};
  auto p = write(buildZip(three));
  auto r = zip::reader::open(p, {.maxMembers = 2});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "archive holds more than 2 members");
  EXPECT_TRUE(zip::reader::open(p, {.maxMembers = 3}).has_value());
}

// A file cut short anywhere no longer ends with its directory's end record,
// or its directory or data point past the end.
TEST_F(ZipReader, RefusesATruncatedFile) {
  const std::string whole = buildZip({entry::deflated("a.bin", noise(5000, 1)), entry::stored("b.txt", "bbb")});
  for (std::size_t cut : {whole.size() - 1, whole.size() - 22, whole.size() / 2, std::size_t{10}}) {
    auto r = zip::reader::open(write(whole.substr(0, cut)));
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_EQ(r.error().text(), "not a zip archive (no end of central directory)") << cut;
  }
  // The end record kept, the members' data cut away: the directory lies outside.
  const std::string end = whole.substr(whole.size() - 22);
  auto r = zip::reader::open(write(whole.substr(0, 100) + end));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "zip central directory lies outside the file");
}

// Member data that does not match what the directory says about it.
TEST_F(ZipReader, RefusesMembersWhoseDataDisagrees) {
  const std::string data = noise(100000, 3);
  entry crcStored = entry::stored("s.bin", "stored bytes");
  crcStored.crc = 0x12345678;
  entry crcDeflated = entry::deflated("d.bin", data);
  crcDeflated.crc = 0x12345678;
  entry longer = entry::deflated("longer.bin", data);
  longer.size = 1000;  // inflates past what it says
  entry shorter = entry::deflated("shorter.bin", "short");
  shorter.size = 6;
  entry renamed = entry::deflated("lib/a.dll", "x");
  renamed.localName = "../a.dll";
  struct Case {
    const char* name;
    entry e;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"stored crc", crcStored, "zip member \"s.bin\": CRC mismatch"},
      {"deflated crc", crcDeflated, "zip member \"d.bin\": CRC mismatch"},
      {"longer", longer, "zip member \"longer.bin\": unpacks to more than its stated 1000 bytes"},
      {"shorter", shorter, "zip member \"shorter.bin\": data is truncated"},
      {"local name", renamed, "zip member \"lib/a.dll\": local header names another member"},
  };
  for (const Case& c : cases) {
    auto all = readEverything(write(buildZip({c.e})));
    ASSERT_FALSE(all.has_value()) << c.name;
    EXPECT_EQ(all.error().text(), c.error) << c.name;
  }
}

TEST_F(ZipReader, RefusesACutDeflateStream) {
  // The packed data of the member ends before its deflate stream does: the
  // archive is rebuilt with the member's compressed bytes halved.
  const std::string data = noise(50000, 9);
  std::string packed = ziptest::rawDeflate(data);
  entry cut = entry::stored("cut.bin", packed.substr(0, packed.size() / 2));
  cut.method = 8;
  cut.packedAlready = true;
  cut.crc = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  cut.size = static_cast<std::uint32_t>(data.size());
  auto all = readEverything(write(buildZip({cut})));
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().text(), "zip member \"cut.bin\": data is truncated");
}

// A member whose stated size is over what is left of the cap is refused
// before a byte of it is inflated; one that lies about its size is stopped at
// what it stated.
TEST_F(ZipReader, StopsAZipBombBeforeInflatingIt) {
  const std::string zeros(8u << 20, '\0');
  auto bomb = write(buildZip({entry::deflated("bomb.bin", zeros)}), "bomb.zip");
  ASSERT_LT(fs::file_size(bomb), 64u << 10);
  auto r = zip::reader::open(bomb, {.maxBytes = 1u << 20});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  std::size_t given = 0;
  auto st = readCounting(*r, r->members()[0], given);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "archive unpacks to more than 1048576 bytes (at member \"bomb.bin\")");
  EXPECT_EQ(given, 0u);

  entry liar = entry::deflated("liar.bin", zeros);
  liar.size = 100;
  r = zip::reader::open(write(buildZip({liar}), "liar.zip"), {.maxBytes = 1u << 20});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  st = readCounting(*r, r->members()[0], given);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "zip member \"liar.bin\": unpacks to more than its stated 100 bytes");
  EXPECT_EQ(given, 0u);  // the first inflated chunk is already over: nothing is handed on
}

// The cap counts all members read together.
TEST_F(ZipReader, CapsTheBytesOfAllMembersTogether) {
  auto p =
      write(buildZip({entry::deflated("a", std::string(600000, 'a')), entry::deflated("b", std::string(600000, 'b'))}));
  auto all = readEverything(p, {.maxBytes = 1000000});
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().text(), "archive unpacks to more than 1000000 bytes (at member \"b\")");
  EXPECT_TRUE(readEverything(p, {.maxBytes = 1200000}).has_value());
}

TEST_F(ZipReader, ASinkFailureEndsTheRead) {
  auto r = zip::reader::open(write(buildZip({entry::deflated("a", noise(200000, 2))})));
  ASSERT_TRUE(r.has_value());
  int calls = 0;
  auto st = r->read(r->members()[0], [&](std::string_view) {
    ++calls;
    return corvel::fail("disk full");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "disk full");
  EXPECT_EQ(calls, 1);
}

// Members whose data ends just past a read or inflate chunk: zlib may have
// taken all of the input while it still holds output back.
TEST_F(ZipReader, ReadsMembersEndingPastAChunk) {
  std::vector<entry> entries;
  std::vector<std::pair<std::string, std::string>> want;
  for (std::size_t extra : {0, 1, 2, 3, 10, 100, 257, 258, 259, 1000}) {
    for (std::size_t base : {std::size_t{1} << 16, std::size_t{2} << 16}) {
      std::string data(base + extra, 'x');
      const std::string name = "m" + std::to_string(base) + "_" + std::to_string(extra);
      entries.push_back(entry::deflated(name, data));
      want.emplace_back(name, std::move(data));
    }
  }
  auto all = readEverything(write(buildZip(entries)));
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(*all, want);
}

class ZipExtract : public ZipReader {
 protected:
  fs::path out() {
    const fs::path p = dir_.path() / "out";
    fs::create_directories(p);
    return p;
  }
};

// A folder whose name has no final "/", marked as one only by its unix type
// or its DOS attribute.
entry folderByAttributes(std::string name, std::uint32_t external) {
  entry e = entry::stored(std::move(name), "");
  e.external = external;
  if (external < 0x10000) e.madeBy = 0x0014;  // made on DOS/Windows
  return e;
}

// What the runtime folder takes: the libraries under the archive's bin/,
// each directly in the folder.
TEST_F(ZipExtract, WritesPickedMembersFlat) {
  const std::string dll = noise(150000, 4);
  auto p = write(buildZip({
      entry::stored("onnxruntime-win-x64/", ""),
      entry::stored("onnxruntime-win-x64/bin/", ""),
      entry::deflated("onnxruntime-win-x64/bin/onnxruntime.dll", dll),
      entry::deflated("onnxruntime-win-x64/bin/onnxruntime.pdb", "symbols"),
      entry::deflated("onnxruntime-win-x64/include/onnxruntime_c_api.h", "header"),
      folderByAttributes("onnxruntime-win-x64/bin/plugins.dll", 0040755u << 16),
      folderByAttributes("onnxruntime-win-x64/bin/dos.dll", 0x10),
  }));
  const fs::path folder = out();
  auto picked = [](std::string_view name) -> std::optional<std::string> {
    if (!name.starts_with("onnxruntime-win-x64/bin/") || !name.ends_with(".dll")) return std::nullopt;
    return std::string(name.substr(name.rfind('/') + 1));
  };
  auto n = zip::extractFlat(p, folder, picked);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(readAll(folder / "onnxruntime.dll"), dll);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"onnxruntime.dll"});
}

// Names are UTF-8 in the archive and on disk, whatever the system's code page.
TEST_F(ZipExtract, KeepsNonAsciiNames) {
  const fs::path p = dir_.path() / std::u8string(u8"архив.zip");
  writeAll(p, buildZip({entry::deflated("bin/Ünïcødé ✓.dll", "u")}));
  const fs::path folder = out();
  auto n = zip::extractFlat(
      p, folder, [](std::string_view name) { return std::optional<std::string>(name.substr(name.rfind('/') + 1)); });
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(readAll(folder / std::u8string(u8"Ünïcødé ✓.dll")), "u");
}

TEST_F(ZipExtract, RefusesFileNamesThatAreNotFlat) {
  auto p = write(buildZip({entry::deflated("bin/a.dll", "a")}));
  for (const std::string name : {"sub/a.dll", "..", ".", "C:a.dll", "a\\b.dll", ""}) {
    auto n = zip::extractFlat(p, out(), [&](std::string_view) { return std::optional<std::string>(name); });
    ASSERT_FALSE(n.has_value()) << name;
    EXPECT_EQ(n.error().text().rfind("unsafe path", 0), 0u) << name << ": " << n.error().text();
  }
  EXPECT_TRUE(fs::is_empty(out()));
}

// Two members picked under one name (letter case ignored, as Windows
// compares names), or a picked name Windows cannot hold, refuse the archive
// before any file is written.
TEST_F(ZipExtract, RefusesPickedNamesThatClash) {
  auto p =
      write(buildZip({entry::deflated("a/bin/Runtime.dll", "first"), entry::deflated("b/bin/runtime.DLL", "second"),
                      entry::deflated("c/bin/other.dll", "other")}));
  auto flat = [](std::string_view name) { return std::optional<std::string>(name.substr(name.rfind('/') + 1)); };
  auto n = zip::extractFlat(p, out(), flat);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(),
            "zip member \"b/bin/runtime.DLL\" would be written as \"runtime.DLL\", like member \"a/bin/Runtime.dll\"");
  EXPECT_TRUE(fs::is_empty(out()));

  for (const std::string name : {"NUL.dll", "aux", "other.dll.", "other.dll "}) {
    n = zip::extractFlat(p, out(), [&](std::string_view member) -> std::optional<std::string> {
      if (member != "c/bin/other.dll") return std::nullopt;
      return name;
    });
    ASSERT_FALSE(n.has_value()) << name;
    EXPECT_NE(n.error().text().find("zip member \"c/bin/other.dll\": \"" + name + "\""), std::string::npos)
        << n.error().text();
  }
  EXPECT_TRUE(fs::is_empty(out()));
}

// A member that fails part-way leaves no cut-off file; the ones before it stay.
TEST_F(ZipExtract, RemovesAMemberThatFailsHalfWay) {
  entry bad = entry::deflated("b.dll", noise(200000, 5));
  bad.crc = 1;
  auto p = write(buildZip({entry::deflated("a.dll", "good"), bad}));
  const fs::path folder = out();
  auto n = zip::extractFlat(p, folder, [](std::string_view name) { return std::optional<std::string>(name); });
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "zip member \"b.dll\": CRC mismatch");
  EXPECT_EQ(readAll(folder / "a.dll"), "good");
  EXPECT_FALSE(fs::exists(folder / "b.dll"));
}

}  // namespace

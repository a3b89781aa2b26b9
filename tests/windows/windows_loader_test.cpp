// A library that cannot load because a DLL it needs is missing: the import
// table reader and the names loadLibrary adds to the loader's error.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/windows_text.h"
#include "platform/system.h"
#include "platform/windows/pe_imports.h"
#include "windows/beside_test.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::windows::isApiSetName;
using platform::windows::missingLibrariesNote;
using platform::windows::peImportNames;

using bytes = std::vector<unsigned char>;

// Writes v little-endian in width bytes, lowest byte first: put(b, 0x3c, 0x80, 4) stores 80 00 00
// 00 at 0x3c to 0x3f. b.at throws std::out_of_range past the end, so a write beyond a shortened
// buffer throws instead of growing it.
void put(bytes& b, std::size_t at, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i) b.at(at + static_cast<std::size_t>(i)) = static_cast<unsigned char>(v >> (8 * i));
}

// Copies the characters with no terminating zero. The zero after each name comes from the buffer
// being zero-filled.
void putText(bytes& b, std::size_t at, const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) b.at(at + i) = static_cast<unsigned char>(s[i]);
}

// A small PE file as a linker lays it out: the DOS stub's header, the PE
// header, one section at RVA 0x1000 whose raw data starts at file offset
// 0x400, import descriptors at the start of the section and the DLL names
// at RVA 0x1800 (or after the descriptors when there are many).
struct peImage {
  // at() uses these two to map an RVA to a file offset: at(0x1800) = 0x400 + (0x1800 - 0x1000) =
  // 0xC00.
  static constexpr std::uint32_t kSectionRva = 0x1000;
  static constexpr std::uint32_t kSectionFile = 0x400;
  static constexpr std::uint32_t kNamesRva = 0x1800;

  // The image bytes. The offsets kept beside them let a broken case change one header field
  // without working the layout out again.
  bytes b;
  std::size_t optional = 0;
  std::size_t importDir = 0;
  std::size_t sectionHeader = 0;
  std::uint32_t sectionSize = 0;

  // With the defaults the buffer is 0x400 + 0x1000 + 0x200 = 0x1600 bytes. plus picks the PE32+
  // value of each paired constant; the other value of each pair belongs to PE32.
  explicit peImage(const std::vector<std::string>& names, bool plus = true, std::uint32_t size = 0x1000)
      : sectionSize(size) {
    // The file goes on after the section (as with a next section's data):
    // what lies past a section is read only when a bound is missed.
    b.assign(kSectionFile + sectionSize + 0x200, 0);
    putText(b, 0, "MZ");
    // Offset 0x3c holds the file offset of the PE header, here 0x80, where the PE\0\0 signature is
    // written.
    put(b, 0x3c, 0x80, 4);
    putText(b, 0x80, std::string("PE\0\0", 4));
    const std::size_t coff = 0x84;
    put(b, coff, plus ? 0x8664 : 0x14c, 2);
    // The image has one section. The word at coff+16 is the optional header's size, which places
    // the section table right after that header.
    put(b, coff + 2, 1, 2);
    const std::uint32_t optionalSize = plus ? 240 : 224;
    put(b, coff + 16, optionalSize, 2);
    optional = coff + 20;
    put(b, optional, plus ? 0x20b : 0x10b, 2);
    // The data-directory count sits 108 bytes into a PE32+ optional header and 92 into a PE32 one.
    // Sixteen directories of 8 bytes each give the 240 and 224 byte sizes above.
    const std::size_t count = optional + (plus ? 108 : 92);
    put(b, count, 16, 4);
    // The import entry is the second directory, one 8-byte entry after the first. Its size covers
    // the descriptors plus the zero descriptor that ends the table: 20 * (2 + 1) = 60 for two
    // names.
    importDir = count + 4 + 8;
    put(b, importDir, kSectionRva, 4);
    put(b, importDir + 4, static_cast<std::uint32_t>(20 * (names.size() + 1)), 4);
    sectionHeader = optional + optionalSize;
    // Section header fields are the name, virtual size at +8, RVA at +12, raw size at +16 and raw
    // data offset at +20. Broken cases change +20 alone to move the data.
    putText(b, sectionHeader, ".idata");
    put(b, sectionHeader + 8, sectionSize, 4);
    put(b, sectionHeader + 12, kSectionRva, 4);
    put(b, sectionHeader + 16, sectionSize, 4);
    put(b, sectionHeader + 20, kSectionFile, 4);
    // The names after the descriptors when there are more than fit before.
    std::uint32_t nameRva = std::max(kNamesRva, kSectionRva + static_cast<std::uint32_t>(20 * (names.size() + 1)));
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Descriptor i sits at 0x1000 + 20 * i. Each name goes at its RVA's file offset, and the
      // next name starts after its zero byte: "first.dll" at 0x1800 puts "second.dll" at 0x180A.
      descriptor(kSectionRva + static_cast<std::uint32_t>(20 * i), nameRva);
      putText(b, at(nameRva), names[i]);
      nameRva += static_cast<std::uint32_t>(names[i].size() + 1);
    }
  }

  // Meaningful only for RVAs at or above kSectionRva, which every caller here passes.
  std::size_t at(std::uint32_t rva) const { return kSectionFile + (rva - kSectionRva); }
  // An import descriptor at `rva` whose DLL name is at `nameRva`.
  void descriptor(std::uint32_t rva, std::uint32_t nameRva) {
    // The lookup table and the address table both point at 0x1400, which stays zero-filled; only
    // the name field differs between descriptors.
    put(b, at(rva), 0x1400, 4);       // lookup table
    put(b, at(rva) + 12, nameRva, 4);  // name
    put(b, at(rva) + 16, 0x1400, 4);  // address table
  }
};

std::vector<std::string> importsOf(const bytes& b) { return peImportNames(b); }

TEST(PeImports, NamesAreReadInTableOrderFromBothFormats) {
  const std::vector<std::string> names{"KERNEL32.dll", "msvcp140.DLL", "api-ms-win-crt-heap-l1-1-0.dll"};
  // The same names come back in descriptor order from both the PE32+ and the PE32 layout, with
  // their case unchanged.
  EXPECT_EQ(importsOf(peImage(names, true).b), names);
  EXPECT_EQ(importsOf(peImage(names, false).b), names);
  // With no names there is only the zero descriptor, which ends the table at once.
  EXPECT_TRUE(importsOf(peImage({}).b).empty());
}

// Each fault is one change to the well-formed image above.
TEST(PeImports, BrokenFilesGiveNoNames) {
  struct broken {
    const char* what;
    void (*spoil)(peImage&);
  };
  const broken cases[] = {
      {"empty file", [](peImage& p) { p.b.clear(); }},
      {"cut inside the headers", [](peImage& p) { p.b.resize(0x90); }},
      {"cut inside the section table", [](peImage& p) { p.b.resize(p.sectionHeader + 10); }},
      {"cut before the names", [](peImage& p) { p.b.resize(p.at(peImage::kNamesRva)); }},
      {"cut inside a name", [](peImage& p) { p.b.resize(p.at(peImage::kNamesRva) + 3); }},
      {"not MZ", [](peImage& p) { p.b[1] = 'X'; }},
      {"no PE signature", [](peImage& p) { p.b[0x81] = 'X'; }},
      {"PE header past the end", [](peImage& p) { put(p.b, 0x3c, 0x7ffffff0, 4); }},
      {"unknown optional header", [](peImage& p) { put(p.b, p.optional, 0x107, 2); }},
      {"optional header too short for the import entry",
       [](peImage& p) { put(p.b, 0x84 + 16, static_cast<std::uint32_t>(p.importDir - p.optional), 2); }},
      {"one data directory", [](peImage& p) { put(p.b, p.importDir - 12, 1, 4); }},
      {"no sections", [](peImage& p) { put(p.b, 0x84 + 2, 0, 2); }},
      {"sections past the end", [](peImage& p) { put(p.b, 0x84 + 2, 0xffff, 2); }},
      {"import table outside every section", [](peImage& p) { put(p.b, p.importDir, 0x9000, 4); }},
      {"section's data past the end of the file", [](peImage& p) { put(p.b, p.sectionHeader + 20, 0x100000, 4); }},
      {"section's data wraps around",
       [](peImage& p) { put(p.b, p.sectionHeader + 20, 0xffffff00, 4); }},
      {"import table's end outside its section",
       [](peImage& p) {
         // Descriptors from 0x40 bytes before the section's end: the zero one
         // that ends the table starts in the section and ends past it.
         const std::uint32_t end = peImage::kSectionRva + p.sectionSize;
         // With sectionSize 0x1000 the section ends at RVA 0x2000 and the table starts at 0x1FC0.
         // The loop fits descriptors at 0x1FC0, 0x1FD4 and 0x1FE8, so the zero descriptor at
         // 0x1FFC has 4 bytes inside the section and 16 past it.
         const std::uint32_t start = end - 0x40;
         put(p.b, p.importDir, start, 4);
         for (std::uint32_t rva = start; rva + 20 <= end; rva += 20) p.descriptor(rva, peImage::kNamesRva);
       }},
      {"import table runs off the end of the file",
       [](peImage& p) {
         // Dropping the trailing 0x200 bytes makes the file end exactly where the section ends.
         // The last four bytes are made nonzero, so the part of the end descriptor that is in the
         // file cannot read as zero.
         p.b.resize(p.b.size() - 0x200);
         const std::uint32_t end = peImage::kSectionRva + p.sectionSize;
         put(p.b, p.importDir, end - 0x40, 4);
         for (std::uint32_t rva = end - 0x40; rva + 20 <= end; rva += 20) p.descriptor(rva, peImage::kNamesRva);
         for (std::size_t i = p.b.size() - 4; i < p.b.size(); ++i) p.b[i] = 0xee;
       }},
      {"name outside every section", [](peImage& p) { put(p.b, p.at(peImage::kSectionRva) + 12, 0x9000, 4); }},
      {"name without its end",
       [](peImage& p) {
         // Eight letters fill the section's last eight bytes with no zero among them. The zero
         // bytes that follow in the file lie outside the section and must not end the name.
         const std::uint32_t last = peImage::kSectionRva + p.sectionSize - 8;
         put(p.b, p.at(peImage::kSectionRva) + 12, last, 4);
         putText(p.b, p.at(last), "ABCDEFGH");
       }},
      {"name longer than a file name may be",
       [](peImage& p) {
         // This name is one byte over kMaxImportNameBytes and is written over the first name.
         putText(p.b, p.at(peImage::kNamesRva), std::string(platform::windows::kMaxImportNameBytes + 1, 'a'));
       }},
      {"empty name", [](peImage& p) { p.b[p.at(peImage::kNamesRva)] = 0; }},
      {"name with a folder", [](peImage& p) { putText(p.b, p.at(peImage::kNamesRva), "..\\x.dll"); }},
      {"name with a control character", [](peImage& p) { p.b[p.at(peImage::kNamesRva) + 2] = '\n'; }},
  };
  // Each case first checks that the unspoiled image gives both names, so an empty result can come
  // only from the spoil.
  for (const broken& c : cases) {
    peImage p({"first.dll", "second.dll"});
    ASSERT_EQ(importsOf(p.b).size(), 2u) << c.what;
    c.spoil(p);
    EXPECT_EQ(importsOf(p.b), std::vector<std::string>{}) << c.what;
  }
}

// Exactly kMaxImportedLibraries names still parse. One more and the whole list is refused, not cut
// to the bound. The 0x4000-byte section has room for every descriptor and name.
TEST(PeImports, MoreLibrariesThanTheBoundGiveNoNames) {
  const std::size_t bound = platform::windows::kMaxImportedLibraries;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < bound; ++i) names.push_back("l" + std::to_string(i) + ".dll");
  EXPECT_EQ(importsOf(peImage(names, true, 0x4000).b), names);
  names.push_back("one-more.dll");
  EXPECT_TRUE(importsOf(peImage(names, true, 0x4000).b).empty());
}

// Reads the whole file as bytes. The EXPECT only records a failure, so a missing file gives an
// empty vector and the later checks fail on it.
bytes runtimeLibrary() {
  std::ifstream in(fs::path(CORVEL_ORT_WINDOWS_LIBRARY), std::ios::binary);
  EXPECT_TRUE(in) << CORVEL_ORT_WINDOWS_LIBRARY;
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(PeImports, TheRuntimeLibraryNeedsTheVisualCppRuntime) {
  const bytes file = runtimeLibrary();
  const std::vector<std::string> expected{
      "KERNEL32.dll",
      "ADVAPI32.dll",
      "MSVCP140.dll",
      "MSVCP140_1.dll",
      "api-ms-win-core-path-l1-1-0.dll",
      "dbghelp.dll",
      "SETUPAPI.dll",
      "dxgi.dll",
      "VCRUNTIME140_1.dll",
      "VCRUNTIME140.dll",
      "api-ms-win-crt-heap-l1-1-0.dll",
      "api-ms-win-crt-runtime-l1-1-0.dll",
      "api-ms-win-crt-stdio-l1-1-0.dll",
      "api-ms-win-crt-string-l1-1-0.dll",
      "api-ms-win-crt-time-l1-1-0.dll",
      "api-ms-win-crt-filesystem-l1-1-0.dll",
      "api-ms-win-crt-convert-l1-1-0.dll",
      "api-ms-win-crt-locale-l1-1-0.dll",
      "api-ms-win-crt-math-l1-1-0.dll",
  };
  // The full list is checked exactly and in import-table order, so any added or dropped dependency
  // of the library breaks this test.
  EXPECT_EQ(peImportNames(file), expected);
}

// Letter case does not matter, both the api-ms-win and ext-ms-win forms count, and a bare
// api-ms.dll does not.
TEST(PeImports, ApiSetsAreTheSystemsOwn) {
  EXPECT_TRUE(isApiSetName("api-ms-win-crt-heap-l1-1-0.dll"));
  EXPECT_TRUE(isApiSetName("API-MS-WIN-core-path-l1-1-0.dll"));
  EXPECT_TRUE(isApiSetName("ext-ms-win-ntuser-window-l1-1-0.dll"));
  EXPECT_FALSE(isApiSetName("api-ms.dll"));
  EXPECT_FALSE(isApiSetName("MSVCP140.dll"));
}

TEST(PeImports, TheNoteNamesTheMissingLibrariesAndTheRedistributable) {
  const std::string redist = "; install the Microsoft Visual C++ Redistributable for Visual Studio 2015-2022 (x64)";
  struct row {
    std::vector<std::string> missing;
    std::string note;
  };
  // The note is empty when no names are given and says "is" or "are" by count. Names that differ
  // only in case appear once, with the first spelling kept. The redistributable hint is added when
  // any name is a Visual C++ runtime DLL, matched in any case.
  const row rows[] = {
      {{}, ""},
      {{"dep.dll"}, " (it needs dep.dll, which is not on this computer)"},
      {{"a.dll", "b.dll"}, " (it needs a.dll, b.dll, which are not on this computer)"},
      {{"a.dll", "A.DLL"}, " (it needs a.dll, which is not on this computer)"},
      {{"MSVCP140.dll", "VCRUNTIME140.dll"},
       " (it needs MSVCP140.dll, VCRUNTIME140.dll, which are not on this computer" + redist + ")"},
      {{"dep.dll", "vcruntime140_1.dll"},
       " (it needs dep.dll, vcruntime140_1.dll, which are not on this computer" + redist + ")"},
      {{"msvcp140_1.dll"}, " (it needs msvcp140_1.dll, which is not on this computer" + redist + ")"},
  };
  for (const row& r : rows) EXPECT_EQ(missingLibrariesNote(r.missing), r.note) << ::testing::PrintToString(r.missing);
}

// The fixture libraries copied into a folder of their own: the user alone,
// or with the library it needs.
std::string copyFixture(const fs::path& into, bool withDependency) {
  // Both fixture files come from beside the test binary. When withDependency is false only the
  // user is copied, so loading it fails on the missing DLL. The returned path is UTF-8.
  const fs::path from = testsupport::besideTest(CORVEL_LOADER_FIXTURE_DIR);
  fs::copy_file(from / CORVEL_LOADER_USER, into / CORVEL_LOADER_USER);
  if (withDependency) fs::copy_file(from / CORVEL_LOADER_DEP, into / CORVEL_LOADER_DEP);
  return corvel::win::narrow((into / CORVEL_LOADER_USER).wstring());
}

TEST(WindowsLoader, AMissingDependencyIsNamed) {
  testsupport::TempDir dir;
  const std::string path = copyFixture(dir.path(), false);
  auto lib = platform::loadLibrary(path, "fallback");
  ASSERT_FALSE(lib);
  // The expected text is the loader's own error for the path, followed by the note naming the one
  // missing DLL.
  const std::string loader = path + ": " + corvel::win::errorText(ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(lib.error().text(), loader + " (it needs " CORVEL_LOADER_DEP ", which is not on this computer)");
}

TEST(WindowsLoader, WithItsDependencyBesideItTheLibraryLoads) {
  testsupport::TempDir dir;
  const std::string path = copyFixture(dir.path(), true);
  auto lib = platform::loadLibrary(path, "fallback");
  ASSERT_TRUE(lib) << lib.error().text();
  auto sym = platform::librarySymbol(*lib, "corvel_fixture_user_value", "fallback");
  ASSERT_TRUE(sym) << sym.error().text();
  // The test expects the exported function to return 42, which shows the symbol came from the
  // fixture.
  EXPECT_EQ(reinterpret_cast<int (*)()>(*sym)(), 42);
  ::FreeLibrary(static_cast<HMODULE>(*lib));
}

// Wine brings its own Visual C++ runtime: a copy of the runtime library that
// imports a runtime DLL no system has stands for a PC without it.
TEST(WindowsLoader, TheRuntimeLibraryWithoutTheVisualCppRuntimeSaysWhatToInstall) {
  bytes file = runtimeLibrary();
  const std::string from = "MSVCP140_1.dll";
  const std::string to = "MSVCP140_7.dll";
  // Both names are 14 bytes long, so overwriting the first occurrence in place moves no offset and
  // the file still parses.
  auto name = std::search(file.begin(), file.end(), from.begin(), from.end());
  ASSERT_NE(name, file.end());
  std::copy(to.begin(), to.end(), name);
  testsupport::TempDir dir;
  const fs::path copy = dir.path() / "onnxruntime.dll";
  testsupport::writeAll(copy, std::string(file.begin(), file.end()));

  const std::string path = corvel::win::narrow(copy.wstring());
  auto lib = platform::loadLibrary(path, "fallback");
  ASSERT_FALSE(lib);
  // The note names the renamed DLL and adds the redistributable hint, because MSVCP140_7.dll is
  // still matched as a runtime name.
  EXPECT_EQ(lib.error().text(), path + ": " + corvel::win::errorText(ERROR_MOD_NOT_FOUND) +
                                    " (it needs MSVCP140_7.dll, which is not on this computer; install the "
                                    "Microsoft Visual C++ Redistributable for Visual Studio 2015-2022 (x64))");
}

TEST(WindowsLoader, AFileThatIsNoLibraryGetsOnlyTheLoadersText) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "broken.dll";
  // The file starts with MZ but is far too short for a PE header, so no imports can be read and no
  // note is added.
  testsupport::writeAll(file, "MZ not a library at all");
  const std::string path = corvel::win::narrow(file.wstring());
  auto lib = platform::loadLibrary(path, "fallback");
  ASSERT_FALSE(lib);
  // Only the loader's text follows the path here, since any note would begin with " (it needs".
  EXPECT_EQ(lib.error().text().find(" (it needs"), std::string::npos) << lib.error().text();
  EXPECT_TRUE(lib.error().text().starts_with(path + ": ")) << lib.error().text();
}

}  // namespace

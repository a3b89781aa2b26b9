// The program's resources as Windows reads them: the version information
// (GetFileVersionInfoW), the icon and the manifest, of corvel.exe and of the
// same program built with another version (the installer test's version B).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "common/windows_text.h"

namespace {

using corvel::win::widen;

// Holds the fixed version words and file type plus four string values. A failed read leaves zeros
// and empty strings, so the comparisons then fail as well.
struct versionInfo {
  DWORD fileMS = 0, fileLS = 0, productMS = 0, productLS = 0, fileType = 0;
  std::string fileVersion, productVersion, productName, originalName;
};

// Reads only the "040904b0" string block, so a value kept under any other block shows as
// "<missing>". Each UTF-16 unit is cast to char, which keeps ASCII text only, and the loop stops
// at len or at the first zero unit, whichever comes first.
std::string stringValue(const std::string& block, const char* name) {
  const std::wstring key = widen(std::string("\\StringFileInfo\\040904b0\\") + name);
  wchar_t* text = nullptr;
  UINT len = 0;
  if (!::VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&text), &len) || text == nullptr) {
    return "<missing>";
  }
  std::string out;
  for (UINT i = 0; i < len && text[i] != 0; ++i) out += static_cast<char>(text[i]);
  return out;
}

// Copies the whole version resource into a buffer of the size Windows reports, then reads the
// fixed block at "\\" and four strings from it. Each failure is recorded with ADD_FAILURE and
// returns what has been read so far, so the test goes on and reports every mismatch.
versionInfo readVersion(const std::string& path) {
  versionInfo v;
  const std::wstring wide = widen(path);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  if (size == 0) {
    ADD_FAILURE() << path << " has no version information (" << ::GetLastError() << ")";
    return v;
  }
  std::string block(size, '\0');
  if (!::GetFileVersionInfoW(wide.c_str(), 0, size, block.data())) {
    ADD_FAILURE() << "GetFileVersionInfoW failed: " << ::GetLastError();
    return v;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || fixed == nullptr) {
    ADD_FAILURE() << "no fixed version block";
    return v;
  }
  v.fileMS = fixed->dwFileVersionMS;
  v.fileLS = fixed->dwFileVersionLS;
  v.productMS = fixed->dwProductVersionMS;
  v.productLS = fixed->dwProductVersionLS;
  v.fileType = fixed->dwFileType;
  v.fileVersion = stringValue(block, "FileVersion");
  v.productVersion = stringValue(block, "ProductVersion");
  v.productName = stringValue(block, "ProductName");
  v.originalName = stringValue(block, "OriginalFilename");
  return v;
}

// "1.2.3" as the two words of a fixed version (1.2.3.0).
std::pair<DWORD, DWORD> words(const std::string& version) {
  // Example: "1.2.3" gives MAKELONG(2, 1) = 0x00010002 (1 high, 2 low) and MAKELONG(0, 3) =
  // 0x00030000 (3 high, 0 low), so the fourth part is always 0.
  unsigned a = 0, b = 0, c = 0;
  EXPECT_EQ(std::sscanf(version.c_str(), "%u.%u.%u", &a, &b, &c), 3) << version;
  return {MAKELONG(b, a), MAKELONG(0, c)};
}

// The current program and the one built with the next version are checked the same way, against
// the version text each was built with.
TEST(CorvelExeResources, VersionInformationIconAndManifest) {
  struct Case {
    const char* program;
    const char* version;
  };
  for (const Case c : {Case{CORVEL_EXE, CORVEL_EXE_VERSION}, Case{CORVEL_NEXT_EXE, CORVEL_NEXT_VERSION}}) {
    SCOPED_TRACE(c.program);
    const versionInfo v = readVersion(c.program);
    const auto [ms, ls] = words(c.version);
    EXPECT_EQ(v.fileMS, ms);
    EXPECT_EQ(v.fileLS, ls);
    EXPECT_EQ(v.productMS, ms);
    EXPECT_EQ(v.productLS, ls);
    EXPECT_EQ(v.fileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(v.fileVersion, c.version);
    EXPECT_EQ(v.productVersion, c.version);
    EXPECT_EQ(v.productName, "Lumora Corvel");
    EXPECT_EQ(v.originalName, "corvel.exe");

    // The image is loaded as a data file, so its resources can be read without running its code.
    // ID 1 is looked up as type 14 for the icon group and as type 24 for the manifest.
    HMODULE image = ::LoadLibraryExW(widen(c.program).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr) << ::GetLastError();
    EXPECT_NE(::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr) << "no icon group";
    HRSRC manifest = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(manifest, nullptr) << "no manifest";
    // Resource data is not nul-terminated, so the text's length comes from SizeofResource.
    const char* text = static_cast<const char*>(::LockResource(::LoadResource(image, manifest)));
    ASSERT_NE(text, nullptr);
    const std::string xml(text, ::SizeofResource(image, manifest));
    // The manifest must ask for the asInvoker level, set UTF-8 as the active code page, declare
    // PerMonitorV2 DPI awareness and list the given supportedOS entry.
    for (const char* part : {R"(level="asInvoker")", ">UTF-8</activeCodePage>", ">PerMonitorV2</dpiAwareness>",
                             R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)"}) {
      EXPECT_NE(xml.find(part), std::string::npos) << part << " missing from\n" << xml;
    }
    EXPECT_NE(xml.find(std::string("version=\"") + c.version + ".0\""), std::string::npos) << xml;
    ::FreeLibrary(image);
  }
}

}  // namespace

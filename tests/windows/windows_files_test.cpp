// Files on Windows: replacing a file that is open, paths in UTF-8, the
// configuration readable by its user only, and the log file.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/log.h"
#include "common/windows_text.h"
#include "platform/file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using corvel::pathFromUtf8;
using corvel::readFile;
using corvel::utf8Path;
using corvel::writeFileAtomic;

// A folder name with letters of three scripts: the ANSI code page holds
// none of them whole.
const std::string kUnicodeName = "\xC3\x9C" "ber \xE6\x97\xA5\xE6\x9C\xAC \xCE\xB1\xCE\xB2";

// Where the log goes once a test lets go of its file: a folder of its own
// outside the test folders (they are removed, and a file the log holds open
// could not be).
void releaseLogFile() {
  static const fs::path parking = [] {
    fs::path p = fs::temp_directory_path() / ("corvel-log-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(p);
    return p;
  }();
  corvel::log::setupFileLogging(utf8Path(parking / "node.config"));
}

class WindowsFilesTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

// Whether this runs under Wine rather than Windows.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST_F(WindowsFilesTest, ReplacesAFileThatIsOpenForReading) {
  const fs::path file = dir_ / "node.config";
  ASSERT_TRUE(writeFileAtomic(file, "old", 0644));
  auto reader = platform::openFile::openForReading(file);
  ASSERT_TRUE(reader) << reader.error().text();
  if (underWine()) {
    // Wine has no rename over a file that is open: the replace fails, says
    // so, and leaves the old file whole and no temporary file behind.
    auto refused = writeFileAtomic(file, "new", 0644);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("rename ")) << refused.error().text();
    EXPECT_EQ(readFile(file).value_or(""), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    GTEST_SKIP() << "Wine cannot rename over an open file (Windows 10 and later can: POSIX rename semantics)";
  }
  // Another reader of the program holds the file open: the replace must not
  // fail, and later reads see the new content.
  auto replaced = writeFileAtomic(file, "new", 0644);
  ASSERT_TRUE(replaced) << replaced.error().text();
  auto text = readFile(file);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "new");
  ASSERT_TRUE(reader->close());
  // Nothing is left behind but the file itself.
  EXPECT_TRUE(corvel::removeAtomicWriteLeftovers(file).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(WindowsFilesTest, ReplacesAFileTheLogAppendsTo) {
  const fs::path config = dir_ / "node.config";
  corvel::log::setupFileLogging(utf8Path(config));
  corvel::log::line("first line");
  const fs::path logFile = dir_ / "corvel.log";
  ASSERT_EQ(corvel::log::logFilePath(), utf8Path(logFile));
  // The log's handle lets others rename the file (rotation, a backup tool).
  const fs::path moved = dir_ / "corvel.old.log";
  ASSERT_TRUE(::MoveFileExW(logFile.c_str(), moved.c_str(), 0)) << ::GetLastError();
  corvel::log::line("second line");
  releaseLogFile();
  auto text = readFile(moved);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_NE(text->find("first line\n"), std::string::npos);
  EXPECT_NE(text->find("second line\n"), std::string::npos);
}

TEST_F(WindowsFilesTest, FailedReplaceLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "taken";
  fs::create_directory(target);  // a folder cannot be replaced by a file
  auto st = writeFileAtomic(target, "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("rename ")) << st.error().text();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(WindowsFilesTest, Utf8PathsRoundTrip) {
  const fs::path sub = dir_ / pathFromUtf8(kUnicodeName);
  ASSERT_TRUE(fs::create_directory(sub));
  // The name the system stored is the one given.
  const std::wstring wide = fs::directory_iterator(dir_)->path().filename().native();
  EXPECT_EQ(corvel::win::narrow(wide), kUnicodeName);

  const fs::path file = sub / pathFromUtf8("caf\xC3\xA9.txt");
  ASSERT_TRUE(writeFileAtomic(file, "inside", 0644));
  auto text = readFile(pathFromUtf8(utf8Path(file)));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "inside");
  EXPECT_EQ(utf8Path(file), utf8Path(dir_) + "\\" + kUnicodeName + "\\caf\xC3\xA9.txt");

  // Errors name the path in UTF-8 with the system's words.
  auto missing = readFile(sub / pathFromUtf8("missing \xE2\x82\xAC"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + utf8Path(sub) + "\\missing \xE2\x82\xAC: " +
                                        corvel::win::errorText(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsErrorText, ReadsLikeGo) {
  // The system's words (Wine's differ from Windows'): a lower-case first
  // letter, no full stop or line break at the end.
  for (unsigned long code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
    const std::string text = corvel::win::errorText(code);
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(text[0] < 'A' || text[0] > 'Z') << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_FALSE(text.ends_with(".")) << text;
  }
  EXPECT_NE(corvel::win::errorText(ERROR_FILE_NOT_FOUND), corvel::win::errorText(ERROR_ACCESS_DENIED));
  EXPECT_EQ(corvel::win::errorText(0x2000BEEF), "Windows error 536919791");
}

TEST_F(WindowsFilesTest, LogFileSitsBesideAConfigurationGivenWithBackslashes) {
  const fs::path sub = dir_ / pathFromUtf8(kUnicodeName);
  fs::create_directory(sub);
  corvel::log::setupFileLogging(utf8Path(sub) + "\\node.config");
  EXPECT_EQ(corvel::log::logFilePath(), utf8Path(sub / "corvel.log"));
  corvel::log::line("\xE2\x9C\x93 ready");
  releaseLogFile();
  auto text = readFile(sub / "corvel.log");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_NE(text->find("\xE2\x9C\x93 ready\n"), std::string::npos);
}

TEST_F(WindowsFilesTest, ReadFileKeepsItsBound) {
  const fs::path file = dir_ / "big";
  ASSERT_TRUE(writeFileAtomic(file, std::string(70000, 'a'), 0644));
  auto whole = readFile(file, 70000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 70000u);
  auto over = readFile(file, 69999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "read " + utf8Path(file) + ": file is larger than 69999 bytes");
}

// The access rules of a file: whether it inherits any, and the accounts its
// own entries name.
struct accessRules {
  bool protectedFromInheritance = false;
  std::vector<std::string> accounts;
};

accessRules rulesOf(const fs::path& file) {
  accessRules out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot read the access rules of " << utf8Path(file);
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.protectedFromInheritance = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &sid)) {
      out.accounts.push_back(corvel::win::narrow(sid));
      ::LocalFree(sid);
    }
  }
  ::LocalFree(sd);
  return out;
}

std::string currentUserSid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  wchar_t* sid = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid);
  std::string out = corvel::win::narrow(sid);
  ::LocalFree(sid);
  return out;
}

TEST_F(WindowsFilesTest, AFileForItsOwnerOnlyAdmitsThisUserAlone) {
  const fs::path config = dir_ / "node.config";
  ASSERT_TRUE(writeFileAtomic(config, "{\"token\":\"secret\"}", 0600));
  if (underWine()) {
    EXPECT_EQ(readFile(config).value_or(""), "{\"token\":\"secret\"}");
    GTEST_SKIP() << "Wine keeps no access rules of its own for a file: it reports rules made from the Unix mode";
  }
  const accessRules rules = rulesOf(config);
  EXPECT_TRUE(rules.protectedFromInheritance);
  EXPECT_EQ(rules.accounts, std::vector<std::string>{currentUserSid()});
  auto text = readFile(config);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "{\"token\":\"secret\"}");

  // Replaced with a file others may read: the folder's rules apply again.
  ASSERT_TRUE(writeFileAtomic(config, "{}", 0644));
  EXPECT_FALSE(rulesOf(config).protectedFromInheritance);
}

TEST_F(WindowsFilesTest, AnonymousFilesGoWhenClosed) {
  auto f = platform::openFile::createAnonymous(dir_, "part-", ".tmp");
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE(f->writeAll("piece"));
  const std::string name = utf8Path(f->path().filename());
  EXPECT_TRUE(name.starts_with("part-") && name.ends_with(".tmp") && name.size() == 15) << name;
  ASSERT_TRUE(f->close());
  EXPECT_FALSE(fs::exists(f->path()));

  auto folder = platform::makeUniqueFolder(dir_, "work-");
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_TRUE(fs::is_directory(*folder));
  auto other = platform::makeUniqueFolder(dir_, "work-");
  ASSERT_TRUE(other);
  EXPECT_NE(*folder, *other);
}

TEST_F(WindowsFilesTest, CreatedFilesAreWrittenFromTheStart) {
  const fs::path file = dir_ / pathFromUtf8(kUnicodeName + ".bin");
  ASSERT_TRUE(writeFileAtomic(file, "a longer old content", 0644));
  auto f = platform::openFile::createNoFollow(file);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE(f->writeAll(std::string("bin\0\r\nary", 9)));
  ASSERT_TRUE(f->close());
  auto text = readFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string("bin\0\r\nary", 9));  // no text-mode line endings
}

}  // namespace

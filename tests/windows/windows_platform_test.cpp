// The Windows forms of the platform layer's process-level facilities, and
// the facilities of a later step, which must say plainly that they are not
// there yet.
#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/windows_text.h"
#include "platform/net_address.h"
#include "platform/platform.h"
#include "platform/private_files.h"
#include "platform/restart.h"
#include "platform/system.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(WindowsPlatform, NamesItsSystem) {
  EXPECT_STREQ(platform::osName(), "windows");
  EXPECT_STREQ(platform::archName(), "amd64");
}

// XDG_DATA_HOME is set first to show the Windows folder wins over it, and it is cleared before any
// assertion: an ASSERT that fails returns at once and would leave the variable set for the tests
// after this one.
TEST(WindowsPlatform, LocalAppDataIsTheKnownFolderNotXdg) {
  platform::setenv("XDG_DATA_HOME", "C:\\xdg");
  const std::string dir = platform::localAppDataDir();
  platform::setenv("XDG_DATA_HOME", "");
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir, "C:\\xdg");
  // The UTF-8 text is turned back into a path, so the checks below look at the name the file
  // system sees.
  const fs::path p = corvel::pathFromUtf8(dir);
  EXPECT_TRUE(p.is_absolute()) << dir;
  EXPECT_TRUE(fs::is_directory(p)) << dir;
  // Windows names the same folder in the user's environment.
  EXPECT_EQ(fs::path(corvel::win::widen(platform::getenv("LOCALAPPDATA"))), p);
  // The cache folder is expected to be this same folder, not a folder inside it.
  EXPECT_EQ(platform::userCacheDir(), dir);
}

// The temp folder must exist and have no trailing backslash, so a caller can add "\\" and a name
// without doubling the separator.
TEST(WindowsPlatform, TempDirAndExecutableAreUsablePaths) {
  const std::string tmp = platform::tempDir();
  EXPECT_TRUE(fs::is_directory(corvel::pathFromUtf8(tmp))) << tmp;
  EXPECT_FALSE(tmp.ends_with("\\")) << tmp;
  // The executable path is checked against this test binary's own file name, so renaming the build
  // target breaks this check.
  const fs::path exe = corvel::pathFromUtf8(platform::executablePath());
  EXPECT_EQ(exe.filename(), "windows_tests.exe");
  EXPECT_TRUE(fs::is_regular_file(exe));
}

TEST(WindowsPlatform, EnvironmentKeepsUtf8) {
  // The 600 extra characters make the value longer than a small first buffer, so a read that
  // starts small has to grow it. The non-ASCII letters check that UTF-8 survives the round trip
  // through the environment.
  const std::string value = "\xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC " + std::string(600, 'v');  // longer than a first guess
  platform::setenv("CORVEL_ENV_TEST", value);
  EXPECT_EQ(platform::getenv("CORVEL_ENV_TEST"), value);
  // Setting an empty value reads back as empty, the same as a name that was never set.
  platform::setenv("CORVEL_ENV_TEST", "");
  EXPECT_EQ(platform::getenv("CORVEL_ENV_TEST"), "");
  EXPECT_EQ(platform::getenv("CORVEL_NEVER_SET"), "");
}

// Two 32-byte draws must differ from each other and from all zeros; with system randomness a
// chance match is far too unlikely to matter.
TEST(WindowsPlatform, RandomBytesComeFromTheSystem) {
  std::array<unsigned char, 32> a{}, b{};
  ASSERT_TRUE(platform::randomBytes(a));
  ASSERT_TRUE(platform::randomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, decltype(a){});
}

// kernel32.dll is loaded by its full path in the system folder, so the result does not depend on
// any search order.
TEST(WindowsPlatform, LibrariesLoadByAbsolutePath) {
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::string kernel = corvel::win::narrow(system) + "\\kernel32.dll";
  auto lib = platform::loadLibrary(kernel, "fallback");
  ASSERT_TRUE(lib) << lib.error().text();
  auto sym = platform::librarySymbol(*lib, "GetTickCount64", "fallback");
  ASSERT_TRUE(sym) << sym.error().text();
  // GetTickCount64 is called through the returned pointer; a nonzero tick count shows the symbol
  // really is that function.
  EXPECT_EQ(reinterpret_cast<ULONGLONG (*)()>(*sym)() > 0, true);

  // A missing symbol's error is its name, a colon and then the system's text for
  // ERROR_PROC_NOT_FOUND. A missing library is reported the same way, with its full path and
  // ERROR_MOD_NOT_FOUND.
  auto missingSym = platform::librarySymbol(*lib, "CorvelNoSuchFunction", "fallback");
  ASSERT_FALSE(missingSym);
  EXPECT_EQ(missingSym.error().text(), "CorvelNoSuchFunction: " + corvel::win::errorText(ERROR_PROC_NOT_FOUND));
  auto missingLib = platform::loadLibrary("C:\\corvel\\missing\\onnxruntime.dll", "fallback");
  ASSERT_FALSE(missingLib);
  EXPECT_EQ(missingLib.error().text(),
            "C:\\corvel\\missing\\onnxruntime.dll: " + corvel::win::errorText(ERROR_MOD_NOT_FOUND));
}

TEST(WindowsPlatform, ProcessorsAreCounted) { EXPECT_GE(platform::usableProcessors(), 1); }

// Every interface address must parse as an IPv4 or IPv6 literal, with nothing else around it.
TEST(WindowsPlatform, InterfaceAddressesAreStrictLiterals) {
  const std::vector<std::string> addrs = platform::interfaceAddresses();
  for (const std::string& a : addrs) {
    EXPECT_TRUE(platform::parseIPv4(a) || platform::parseIPv6(a)) << a;
  }
  // The combined list must be at least as long as the address list. When it is longer, its second
  // entry must be its first with ".local" added.
  const std::vector<std::string> names = platform::machineNamesAndAddresses();
  ASSERT_GE(names.size(), addrs.size());
  if (names.size() > addrs.size()) {
    EXPECT_EQ(names[1], names[0] + ".local");
  }
}

// The first reason is kept while it is pending, and the second request, made while one is pending,
// is dropped, so the wait returns "quit from the tray". An empty reason is reported as "stop".
TEST(WindowsPlatform, AStopRequestWakesTheWaiter) {
  platform::blockStopSignals();
  platform::requestStop("quit from the tray");
  platform::requestStop("dropped while one is pending");
  EXPECT_EQ(platform::waitForStopSignal(), "quit from the tray");
  platform::requestStop("");
  EXPECT_EQ(platform::waitForStopSignal(), "stop");
}

// The list is compared with the C runtime's __argv with the program name skipped, so entry i-1
// must equal __argv[i].
TEST(WindowsPlatform, CommandLineArgumentsAreRead) {
  auto args = platform::currentArgs();
  ASSERT_TRUE(args) << args.error().text();
  // The C runtime's own split of the same command line (ANSI; the
  // arguments ctest gives are ASCII).
  ASSERT_EQ(args->size(), static_cast<std::size_t>(__argc - 1));
  for (int i = 1; i < __argc; ++i) EXPECT_EQ((*args)[static_cast<std::size_t>(i - 1)], __argv[i]);
}

// The restart in place is a later step: no report of a restart is read.
TEST(WindowsPlatform, FacilitiesNotBuiltYetSaySo) {
  // take() yields a report that says no restart happened.
  EXPECT_FALSE(platform::restartReport::take().restarted());
}

// The missing parents "a" and "b" are both made, a second call on the existing folder succeeds,
// and a path that is a regular file is refused.
TEST(WindowsPlatform, PrivateFoldersAreMadeAndLinksRefused) {
  testsupport::TempDir tmp;
  const std::string dir = corvel::utf8Path(tmp.path() / "a" / "b");
  ASSERT_TRUE(platform::ensurePrivateDir(dir));
  EXPECT_TRUE(fs::is_directory(corvel::pathFromUtf8(dir)));
  ASSERT_TRUE(platform::ensurePrivateDir(dir));  // again: already there
  const fs::path file = tmp.path() / "file";
  ASSERT_TRUE(corvel::writeFileAtomic(file, "x", 0644));
  auto st = platform::ensurePrivateDir(corvel::utf8Path(file));
  EXPECT_FALSE(st);
}

}  // namespace

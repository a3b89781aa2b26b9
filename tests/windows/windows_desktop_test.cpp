// The desktop facilities of Windows: the Run value in the registry, Explorer
// for a reveal, the folder window's PowerShell, and rundll32 for a web
// address or file. The programs are fakes put first on PATH, which record
// what they were given; the registry is Wine's own.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/files.h"
#include "common/windows_text.h"
#include "platform/autostart.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/windows/shell_windows.h"
#include "support/eventually.h"
#include "windows/fake_programs.h"
#include "support/temp_dir.h"

namespace {

using testsupport::argsOf;
using testsupport::fakePrograms;

namespace fs = std::filesystem;
using corvel::win::narrow;
using corvel::win::widen;
using nlohmann::json;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The value name the code under test writes, and the one reg's /v argument must carry.
constexpr const wchar_t* kRunValue = L"Lumora Corvel";

// ---- start with Windows: the Run value ----

// The Run value as the registry holds it; none when it is missing.
std::optional<std::wstring> runValue() {
  // The buffer is zeroed and 1024 wide characters long; RegGetValueW reports ERROR_MORE_DATA for a
  // longer value, which this helper reads as missing.
  wchar_t data[1024] = {};
  // RegGetValueW takes and returns the size in bytes, so this is 2048, not 1024.
  DWORD size = sizeof(data);
  DWORD type = 0;
  // RRF_RT_ANY lets a value of any type be read, so a wrong type shows up in the check below
  // instead of as a missing value.
  if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_ANY, &type, data, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The code must write a plain REG_SZ string.
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  return std::wstring(data);
}

// The one test that writes the user's Run value (tests run side by side).
class WindowsAutostart : public ::testing::Test {
 protected:
  // The value is deleted both before and after, so a value left by an earlier failed run cannot
  // make autostartEnabled true at the start.
  void SetUp() override { ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue); }
  void TearDown() override { ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue); }
};

TEST_F(WindowsAutostart, TheRunValueIsWrittenReadBackAndRemoved) {
  // On Windows this file name is only passed through; the registry value is what the assertions
  // below look at.
  const std::string file = platform::autostartFile();
  const std::string exe = "C:\\Program Files\\Lumora Corvel\\corvel.exe";
  // Relies on SetUp having removed any leftover value.
  ASSERT_FALSE(platform::autostartEnabled(file));
  // Another program's value in the same key is not this one.
  const wchar_t other[] = L"\"C:\\other.exe\"";
  // sizeof(other) is in bytes and includes the terminating null, as RegSetKeyValueW expects for
  // REG_SZ.
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"Lumora Other", REG_SZ, other, sizeof(other)),
            ERROR_SUCCESS);
  // autostartEnabled looks only at its own value name, not at whatever else is in the Run key.
  EXPECT_FALSE(platform::autostartEnabled(file));
  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"Lumora Other");

  auto on = platform::setAutostart(file, true, exe);
  ASSERT_TRUE(on) << on.error().text();
  // The executable is quoted whole and " --service" is appended, e.g. "C:\Program Files\Lumora
  // Corvel\corvel.exe" --service.
  EXPECT_EQ(runValue(), std::optional<std::wstring>(L"\"C:\\Program Files\\Lumora Corvel\\corvel.exe\" --service"));
  EXPECT_TRUE(platform::autostartEnabled(file));

  // Again: the value is replaced, not refused.
  ASSERT_TRUE(platform::setAutostart(file, true, "D:\\corvel.exe"));
  // The second write replaces the first path instead of failing because the value exists.
  EXPECT_EQ(runValue(), std::optional<std::wstring>(L"\"D:\\corvel.exe\" --service"));

  auto off = platform::setAutostart(file, false, exe);
  ASSERT_TRUE(off) << off.error().text();
  // runValue returns nullopt once the value is gone.
  EXPECT_EQ(runValue(), std::nullopt);
  EXPECT_FALSE(platform::autostartEnabled(file));
  // Off when it is off already.
  EXPECT_TRUE(platform::setAutostart(file, false, exe));
}

// setAutostart starts reg from PATH, so with the fake first it records each call and answers as
// behave sets.
TEST(WindowsAutostartFake, RegIsGivenEachArgumentWholeAndItsFailureIsReported) {
  fakePrograms fakes({"reg"});
  // reg's failure: its exit status and what it said.
  fakes.behave("", "ERROR: Access is denied.\r\n", 1, false);
  auto on = platform::setAutostart(platform::autostartFile(), true, "C:\\My Apps\\corvel.exe");
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().text(), "exit status 1: ERROR: Access is denied.");
  // Exactly one start: an add fails at once, with no query or retry before it.
  ASSERT_EQ(fakes.runs("reg").size(), 1u);
  EXPECT_EQ(
      argsOf(fakes.runs("reg")[0]),
      (std::vector<std::string>{"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "Lumora Corvel",
                                "/t", "REG_SZ", "/d", "\"C:\\My Apps\\corvel.exe\" --service", "/f"}));

  // Off while the query finds nothing: succeeds without a delete.
  auto off = platform::setAutostart(platform::autostartFile(), false, "C:\\My Apps\\corvel.exe");
  // The fake still exits 1; setAutostart reads a failing query as no value, so it runs no delete
  // and reports success.
  EXPECT_TRUE(off);
  const auto runs = fakes.runs("reg");
  // Two runs in all: the failed add and this query.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(argsOf(runs[1]),
            (std::vector<std::string>{"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                      "Lumora Corvel"}));

  // What reg says in the console's code page reaches the owner as text.
  platform::setenv("CORVEL_FAKE_OEM", "1");
  // With CORVEL_FAKE_OEM set, the fake writes its standard error in the console's code page, and
  // the code must turn it back into UTF-8.
  fakes.behave("", "FEHLER: Zugriff f\xC3\xBCr Zo\xC3\xAB verweigert.\r\n", 1, false);
  auto oem = platform::setAutostart(platform::autostartFile(), true, "C:\\corvel.exe");
  // Reset before the assertions, so a failing ASSERT cannot leave the setting on for later tests.
  platform::setenv("CORVEL_FAKE_OEM", "");
  ASSERT_FALSE(oem);
  EXPECT_EQ(oem.error().text(), "exit status 1: FEHLER: Zugriff f\xC3\xBCr Zo\xC3\xAB verweigert.");

  // A failure that says nothing still says how it ended.
  fakes.behave("", "", 5, false);
  auto silent = platform::setAutostart(platform::autostartFile(), true, "C:\\corvel.exe");
  ASSERT_FALSE(silent);
  // With empty standard error, only the exit status is reported.
  EXPECT_EQ(silent.error().text(), "exit status 5");
}

// An empty path, or one holding a quote, cannot sit inside quotes; it is refused without reg ever
// starting.
TEST(WindowsAutostartFake, AnExecutablePathThatCannotBeQuotedIsRefusedBeforeRegRuns) {
  fakePrograms fakes({"reg"});
  EXPECT_FALSE(platform::setAutostart(platform::autostartFile(), true, ""));
  EXPECT_FALSE(platform::setAutostart(platform::autostartFile(), true, "C:\\a\"b.exe"));
  EXPECT_TRUE(fakes.runs("reg").empty());
}

// ---- reveal in Explorer ----

TEST(WindowsReveal, ExplorerGetsTheQuotedPathOnItsRawCommandLine) {
  struct revealCase {
    std::string path;
    bool folder;
    std::string cmdline;
    // cmdline is the raw command line the fake recorded, and args is that line split into
    // arguments.
    std::vector<std::string> args;  // as a C runtime would split it
  };
  // Cases: # and ' are kept, a UTF-8 name is kept, and forward slashes become backslashes with &
  // protected by the quotes. A folder is opened directly, without /select.
  const std::vector<revealCase> cases = {
      {"C:\\Comics\\Saga #1 it's.cbz",
       false,
       "explorer.exe /select,\"C:\\Comics\\Saga #1 it's.cbz\"",
       {"/select,C:\\Comics\\Saga #1 it's.cbz"}},
      {"C:\\Comics\\B\xC3\xA4nde", true, "explorer.exe \"C:\\Comics\\B\xC3\xA4nde\"", {"C:\\Comics\\B\xC3\xA4nde"}},
      {"C:/Comics/x & y.cbz",
       false,
       "explorer.exe /select,\"C:\\Comics\\x & y.cbz\"",
       {"/select,C:\\Comics\\x & y.cbz"}},
  };
  for (const revealCase& c : cases) {
    // Each case gets new fakes, so firstRun reads only this case's record.
    fakePrograms fakes({"explorer"});
    auto shown = platform::systemDesktop()->reveal(c.path, c.folder);
    ASSERT_TRUE(shown) << c.path << ": " << shown.error().text();
    // reveal does not wait for Explorer, so firstRun polls until the fake has recorded its start.
    const json run = fakes.firstRun("explorer");
    // Explorer parses its raw command line itself, so the exact text matters and not only the
    // split arguments.
    EXPECT_EQ(run.value("cmdline", ""), c.cmdline);
    EXPECT_EQ(argsOf(run), c.args) << c.path;
  }
}

TEST(WindowsReveal, APathThatWouldBreakOutOfItsQuotesIsRefused) {
  fakePrograms fakes({"explorer"});
  auto desktop = platform::systemDesktop();
  // Cases: a quote that would close the path and add a switch, a newline, and an empty path.
  for (const std::string& bad : {std::string("C:\\a\" /root,C:\\"), std::string("C:\\a\nb"), std::string()}) {
    EXPECT_FALSE(desktop->reveal(bad, false)) << bad;
  }
  // raisesWindows is true even after the refusals.
  EXPECT_TRUE(desktop->raisesWindows());
  EXPECT_TRUE(fakes.runs("explorer").empty());
}

TEST(WindowsReveal, NoExplorerIsAnError) {
  testsupport::TempDir empty;
  const std::string oldPath = platform::getenv("PATH");
  // A PATH holding only an empty folder leaves no explorer.exe to find.
  platform::setenv("PATH", narrow(empty.path().wstring()));
  auto shown = platform::systemDesktop()->reveal("C:\\x.cbz", false);
  // PATH is restored before asserting, so a failed ASSERT cannot leave later tests without it.
  platform::setenv("PATH", oldPath);
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().text().find("explorer.exe"), std::string::npos) << shown.error().text();
}

// ---- the folder window ----

// The script a -EncodedCommand argument holds.
std::string decodedScript(const std::string& encoded) {
  // The argument is base64 of UTF-16LE text: each byte pair is low byte then high byte, so 0x41
  // 0x00 becomes L'A'.
  auto bytes = corvel::base64StdDecode(encoded);
  EXPECT_TRUE(bytes) << "not base64";
  // An odd byte count cannot be UTF-16; the empty result makes the script comparison fail.
  if (!bytes || bytes->size() % 2 != 0) return "";
  std::wstring utf16;
  for (std::size_t i = 0; i < bytes->size(); i += 2) {
    utf16 += static_cast<wchar_t>(static_cast<unsigned char>((*bytes)[i]) | static_cast<unsigned char>((*bytes)[i + 1])
                                                                                << 8);
  }
  return narrow(utf16);
}

TEST(WindowsFolderPicker, PowerShellGetsTheEncodedScriptAndTheRequestThroughItsEnvironment) {
  fakePrograms fakes({"powershell"});
  // The fake prints the path with spaces and CR LF around it, which pickFolder must trim.
  fakes.behave("  C:\\Comics\\B\xC3\xA4nde \r\n", "", 0, false);
  const std::string title = "Pick \xE2\x80\x94 B\xC3\xA4nde";
  // The callback never reports that the caller has gone, so the dialog runs until the fake ends.
  auto picked = platform::systemDesktop()->pickFolder(title, "C:\\Start here", [] { return false; });
  ASSERT_TRUE(picked) << picked.error().text();
  EXPECT_EQ(*picked, "C:\\Comics\\B\xC3\xA4nde");

  const auto runs = fakes.runs("powershell");
  ASSERT_EQ(runs.size(), 1u);
  const std::vector<std::string> args = argsOf(runs[0]);
  // Seven arguments: six fixed switches and then the encoded script.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy", "Bypass",
                                      "-EncodedCommand"}));
  EXPECT_EQ(decodedScript(args.back()), platform::windows::folderPickerScript());
  // The whole command line stays inside Windows' limit.
  EXPECT_LT(runs[0].value("cmdline", "").size(), 32767u);
  // The title and start folder travel in the environment, so their text is never quoted on the
  // command line.
  const json env = runs[0].value("env", json::object());
  EXPECT_EQ(env.value("CORVEL_PICK_TITLE", ""), title);
  EXPECT_EQ(env.value("CORVEL_PICK_START", ""), "C:\\Start here");
  // The window in the foreground when the request came is the dialog's
  // owner, by its number.
  EXPECT_EQ(env.value("CORVEL_PICK_PARENT", ""),
            std::to_string(reinterpret_cast<std::uintptr_t>(::GetForegroundWindow())));
}

TEST(WindowsFolderPicker, TheScriptTakesItsInputFromTheEnvironmentOnly) {
  const std::string_view script = platform::windows::folderPickerScript();
  EXPECT_NE(script.find("$env:CORVEL_PICK_TITLE, $env:CORVEL_PICK_START"), std::string_view::npos);
  EXPECT_NE(script.find("GetEnvironmentVariable(\"CORVEL_PICK_PARENT\")"), std::string_view::npos);
  EXPECT_NE(script.find("$ErrorActionPreference = 'Stop'"), std::string_view::npos);
}

// Empty output with status 0 is a cancel and yields an empty path. The first line of standard
// error becomes the error; whitespace-only or empty error output falls back to the exit status.
TEST(WindowsFolderPicker, TheDialogsOutcomesAreTold) {
  struct pickCase {
    std::string out, err;
    int exit;
    bool ok;
    std::string want;  // the path, or the error text
  };
  const std::vector<pickCase> cases = {
      {"", "", 0, true, ""},  // cancelled
      {"D:\\x", "", 0, true, "D:\\x"},
      {"", "Exception calling \"Pick\": no dialog\r\nAt line:1 char:1\r\n", 1, false,
       "Exception calling \"Pick\": no dialog"},
      {"", "  \r\n", 3, false, "exit status 3"},
      {"", "", 2, false, "exit status 2"},
  };
  fakePrograms fakes({"powershell"});
  for (const pickCase& c : cases) {
    fakes.behave(c.out, c.err, c.exit, false);
    auto picked = platform::systemDesktop()->pickFolder("Choose a folder", "", [] { return false; });
    ASSERT_EQ(static_cast<bool>(picked), c.ok) << c.err;
    EXPECT_EQ(picked ? *picked : picked.error().text(), c.want);
  }
}

TEST(WindowsFolderPicker, ACallerThatGoesAwayEndsTheDialogProcess) {
  fakePrograms fakes({"powershell"});
  // The fake is set to hang, so the dialog never ends by itself.
  fakes.behave("", "", 0, true);
  const auto since = std::chrono::steady_clock::now();
  std::atomic<bool> gone{false};
  std::thread leave([&] {
    // The caller leaves once the dialog is up.
    testsupport::eventually([&] { return !fakes.runs("powershell").empty(); });
    gone = true;
  });
  // pickFolder polls this callback; once it is true, it ends the process and reports a cancel.
  auto picked = platform::systemDesktop()->pickFolder("Choose a folder", "", [&] { return gone.load(); });
  leave.join();
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().text(), "powershell.exe: cancelled");
  // Well under any hang, so the end came from the callback.
  EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(20));
  const auto runs = fakes.runs("powershell");
  ASSERT_EQ(runs.size(), 1u);
  // The process id comes from the fake's record. If it can no longer be opened, the process is
  // gone and nothing is waited for.
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, runs[0].value("pid", 0u));
  if (process != nullptr) {
    EXPECT_EQ(::WaitForSingleObject(process, 10000), WAIT_OBJECT_0) << "the dialog's process is still running";
    ::CloseHandle(process);
  }
}

TEST(WindowsFolderPicker, NoPowerShellIsAFailure) {
  testsupport::TempDir empty;
  const std::string oldPath = platform::getenv("PATH");
  platform::setenv("PATH", narrow(empty.path().wstring()));
  auto picked = platform::systemDesktop()->pickFolder("Choose a folder", "", [] { return false; });
  platform::setenv("PATH", oldPath);
  ASSERT_FALSE(picked);
  // A missing powershell.exe is a plain start failure naming the program, not errNoFolderWindow.
  EXPECT_FALSE(picked.error().is(platform::errNoFolderWindow));
  EXPECT_NE(picked.error().text().find("powershell.exe"), std::string::npos) << picked.error().text();
}

// ---- the default handler: the dashboard in the browser, the log file ----

TEST(WindowsOpen, Rundll32GetsTheAddressOrTheFilesURI) {
  struct openCase {
    std::string target;
    std::string given;
  };
  // Addresses pass unchanged, IPv6 brackets included. A path becomes a file URI: backslashes turn
  // to slashes, a space to %20, ä to its UTF-8 %C3%A4, and % to %25.
  const std::vector<openCase> cases = {
      {"http://localhost:9000/", "http://localhost:9000/"},
      {"http://[::1]:9000/", "http://[::1]:9000/"},
      {"C:\\Users\\Ann Lee\\AppData\\Local\\Lumora Corvel\\corvel.log",
       "file:///C:/Users/Ann%20Lee/AppData/Local/Lumora%20Corvel/corvel.log"},
      {"C:\\B\xC3\xA4nde\\50%.log", "file:///C:/B%C3%A4nde/50%25.log"},
  };
  for (const openCase& c : cases) {
    fakePrograms fakes({"rundll32"});
    platform::openWithDefaultHandler(c.target);
    EXPECT_EQ(argsOf(fakes.firstRun("rundll32")), (std::vector<std::string>{"url.dll,FileProtocolHandler", c.given}))
        << c.target;
  }
}

TEST(WindowsOpen, AFileNamedFromTheWorkingFolderIsOpenedByItsWholePath) {
  fakePrograms fakes({"rundll32"});
  const fs::path here = fs::current_path();
  // A bare name is resolved against the current folder before it becomes a URI.
  platform::openWithDefaultHandler("corvel.log");
  EXPECT_EQ(argsOf(fakes.firstRun("rundll32")),
            (std::vector<std::string>{"url.dll,FileProtocolHandler",
                                      platform::fileURI(narrow((here / "corvel.log").wstring()))}));
}

TEST(WindowsOpen, WhatCannotReachTheHandlerWholeIsNotStarted) {
  // Refused: a relative path with a folder, a quote or a space in an address, CR LF, a scheme
  // other than the allowed ones, and an empty target.
  for (const std::string& bad :
       {std::string("relative\\corvel.log"), std::string("http://x/\" a"), std::string("http://x/ y"),
        std::string("C:\\a\r\nb"), std::string("javascript:x"), std::string()}) {
    EXPECT_FALSE(platform::windows::handlerTarget(bad)) << bad;
  }
  EXPECT_EQ(platform::windows::handlerTarget("\\\\server\\share\\a b.log").value_or(""),
            "file://server/share/a%20b.log");
}

}  // namespace

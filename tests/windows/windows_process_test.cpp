// Starting programs on Windows: the command line quoting, and real programs
// started, captured, waited for and ended.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/windows_text.h"
#include "platform/capture.h"
#include "platform/platform.h"
#include "platform/windows/process_windows.h"

namespace {

using corvel::win::narrow;
using corvel::win::widen;

// The arguments Windows splits a command line into (without the program).
std::vector<std::string> splitBack(const std::wstring& line) {
  // CommandLineToArgvW applies Windows' own splitting rules, so it is the reference the quoting is
  // checked against. Entry 0 is the program and is skipped.
  int n = 0;
  wchar_t** args = ::CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(args[i]));
  ::LocalFree(args);
  return out;
}

// Each case pairs an argument with its exact quoted text; the same list is used for the text
// check, the split-back check and the real-program check.
struct quoteCase {
  std::string arg;
  std::string quoted;
};

// An argument with no space, tab, newline or quote stays bare, even with backslashes. Otherwise it
// is wrapped in quotes, each quote gets a backslash, and backslashes before a quote or the closing
// quote are doubled. So a path ending in one backslash ends in two before the closing quote, and
// the empty argument becomes "" so it still counts.
const std::vector<quoteCase> kQuoteCases = {
    {"plain", "plain"},
    {"", "\"\""},
    {"two words", "\"two words\""},
    {"tab\there", "\"tab\there\""},
    {"line\nbreak", "\"line\nbreak\""},
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"a\"b", "\"a\\\"b\""},
    {"C:\\Program Files\\Lumora\\", "\"C:\\Program Files\\Lumora\\\\\""},
    {"C:\\dir\\file", "C:\\dir\\file"},               // backslashes alone stay as they are
    {"back\\\\\"quote", "\"back\\\\\\\\\\\"quote\""},  // two backslashes then a quote
    {"end\\ \\", "\"end\\ \\\\\""},
    {"\\\"", "\"\\\\\\\"\""},
    {"\xC3\xBCn\xC3\xAF c\xC3\xB8" "d\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "\"\xC3\xBCn\xC3\xAF c\xC3\xB8" "d\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\""},
};

// The first loop checks the text of each quoted argument. The second builds one command line from
// all of them, and splitting it must give back exactly the originals, without the program name.
TEST(WindowsCommandLine, QuotesEachArgumentAsTheRuntimeSplitsIt) {
  for (const quoteCase& c : kQuoteCases) {
    EXPECT_EQ(narrow(platform::windows::quoteArgument(widen(c.arg))), c.quoted) << c.arg;
  }
  std::vector<std::string> argv = {"prog.exe"};
  for (const quoteCase& c : kQuoteCases) argv.push_back(c.arg);
  const std::vector<std::string> want(argv.begin() + 1, argv.end());
  EXPECT_EQ(splitBack(platform::windows::commandLine(argv)), want);
}

// The program name is wrapped in quotes only when it holds a space, and its backslashes are never
// doubled, because the runtime reads the first argument up to the closing quote with no escapes.
TEST(WindowsCommandLine, ProgramNameIsQuotedWithoutEscapes) {
  EXPECT_EQ(narrow(platform::windows::commandLine({"C:\\Program Files\\x.exe", "a"})),
            "\"C:\\Program Files\\x.exe\" a");
  EXPECT_EQ(narrow(platform::windows::commandLine({"C:\\x.exe"})), "C:\\x.exe");
}

// showArgs names the helper program in the folder of this test executable; CORVEL_SHOW_ARGS is its
// file name, a macro from the build.
class WindowsProcessTest : public ::testing::Test {
 protected:
  // The helper program, built beside this test.
  std::string showArgs() const {
    return corvel::win::narrow(
        (std::filesystem::path(widen(platform::executablePath())).parent_path() / CORVEL_SHOW_ARGS).native());
  }
};

// The helper prints its arguments as JSON under "args", so every quoting case must come back byte
// for byte through a real started process.
TEST_F(WindowsProcessTest, ArgumentsReachARealProgramIntact) {
  std::vector<std::string> argv = {showArgs()};
  for (const quoteCase& c : kQuoteCases) argv.push_back(c.arg);
  auto run = platform::runCapture(argv);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exitStatus, 0);
  const auto out = nlohmann::json::parse(run->output);
  const std::vector<std::string> want(argv.begin() + 1, argv.end());
  EXPECT_EQ(out.at("args").get<std::vector<std::string>>(), want);
}

// The empty second argument adds no variables. The helper reports CORVEL_TEST_VALUE as "value",
// which is empty at first; once the variable is set in this process, the child sees its UTF-8 text
// intact. It is cleared before the assertion, so a failure leaves nothing set.
TEST_F(WindowsProcessTest, ExtraEnvironmentReachesTheProgramInUtf8) {
  const std::string value = "caf\xC3\xA9 \xE6\x97\xA5";
  auto run = platform::runCapture({showArgs()}, {});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(nlohmann::json::parse(run->output).at("value"), "");

  platform::setenv("CORVEL_TEST_VALUE", value);
  run = platform::runCapture({showArgs()}, {});
  platform::setenv("CORVEL_TEST_VALUE", "");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(nlohmann::json::parse(run->output).at("value"), value);
}

// Both ways of running return the child's own exit code, here 7 and 3 from the helper's --exit
// flag.
TEST_F(WindowsProcessTest, ExitStatusIsReturned) {
  auto code = platform::spawnAndWait({showArgs(), "--exit", "7"}, {.hideConsole = true});
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 7);
  auto run = platform::runCapture({showArgs(), "--exit", "3"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exitStatus, 3);
}

// The 5000-character argument makes the output far longer than 100, and exactly the first 100
// bytes are kept, which still start with the helper's JSON opening.
TEST_F(WindowsProcessTest, OutputBeyondTheBoundIsDropped) {
  auto run = platform::runCapture({showArgs(), std::string(5000, 'x')}, {.maxOutput = 100});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->output.size(), 100u);
  EXPECT_EQ(run->output.substr(0, 10), "{\"args\":[\"");
}

// --hang keeps the helper running, so the 300 ms timeout ends it; no result is returned, and the
// error names the program and the limit.
TEST_F(WindowsProcessTest, AProgramPastItsTimeIsEndedAndReported) {
  auto run = platform::runCapture({showArgs(), "--hang"}, {.timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), showArgs() + ": no answer within 300ms");
}

// The callback counts its calls: calls 1 and 2 return false and call 3 returns true, after which
// the run is ended and reported as "cancelled".
TEST_F(WindowsProcessTest, ACancelledRunIsEndedAndReported) {
  int asked = 0;
  auto run = platform::runCapture({showArgs(), "--hang"}, {.cancelled = [&] { return ++asked > 2; }});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), showArgs() + ": cancelled");
}

// With --own-child the helper starts a child, prints that child's process id and exits with 0. If
// OpenProcess fails, the child has already gone and the test passes; otherwise the child must end
// within 20 seconds.
TEST_F(WindowsProcessTest, AnOwnedChildEndsWithItsParent) {
  auto run = platform::runCapture({showArgs(), "--own-child"});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exitStatus, 0) << run->output;
  const DWORD pid = static_cast<DWORD>(std::stoul(run->output));
  HANDLE child = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (child == nullptr) return;  // already gone
  // The parent has ended; its job ends the child, which would otherwise
  // wait forever.
  const DWORD waited = ::WaitForSingleObject(child, 20000);
  ::CloseHandle(child);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the child of an ended parent still runs";
}

// A name looked up on PATH and not found gives "exec: "name": executable file not found in
// %PATH%", and an empty name does too. A full path that cannot start gives "fork/exec <path>: "
// followed by the system's reason.
TEST_F(WindowsProcessTest, MissingProgramsFailAsGoReportsThem) {
  auto code = platform::spawnAndWait({"corvel-no-such-program"});
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().text(), "exec: \"corvel-no-such-program\": executable file not found in %PATH%");
  auto detached = platform::spawnDetached({""});
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().text(), "exec: \"\": executable file not found in %PATH%");
  auto capture = platform::runCapture({"C:\\corvel\\missing.exe"});
  ASSERT_FALSE(capture);
  EXPECT_TRUE(capture.error().text().starts_with("fork/exec C:\\corvel\\missing.exe: ")) << capture.error().text();
}

// Asking to hand descriptor 3 to the child is refused with an error, not ignored.
TEST_F(WindowsProcessTest, ADescriptorCannotBeHandedOverYet) {
  auto r = platform::spawnDetached({showArgs()}, {.passFd = 3});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("not available in this build yet"), std::string::npos);
}

}  // namespace

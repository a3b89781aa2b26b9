#include "platform/restart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(RestartArgs, PairingOptionsAreLeftOutInEveryForm) {
  const Args dropped = {"pair", "server", "token"};
  const Args switches = {"service", "open", "version"};
  struct Case {
    Args in;
    Args want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--addr", ":9001"}, {"--addr", ":9001"}},
      {{"--pair", "https://l.example/p?c=1"}, {}},
      {{"-pair", "x", "--addr=:9001"}, {"--addr=:9001"}},
      {{"--pair=x", "-server=https://l", "--token=t"}, {}},
      {{"--server", "https://l", "--token", "secret", "--models", "/m"}, {"--models", "/m"}},
      {{"--service", "--token", "t", "--open"}, {"--service", "--open"}},
      // A switch takes no separate value: the option after it is still read.
      {{"--open", "--pair", "x"}, {"--open"}},
      {{"--service=false", "-token", "t"}, {"--service=false"}},
      // The value of a kept option that looks like a dropped one stays.
      {{"--config", "--pair", "--ep", "cuda"}, {"--config", "--pair", "--ep", "cuda"}},
      // Options end at "--" and at the first argument that is none.
      {{"--addr", ":1", "--", "--pair", "x"}, {"--addr", ":1", "--", "--pair", "x"}},
      {{"--token", "t", "extra", "--pair", "x"}, {"extra", "--pair", "x"}},
      // A dropped option without its value at the end.
      {{"--models", "/m", "--pair"}, {"--models", "/m"}},
      {{"-", "--pair", "x"}, {"-", "--pair", "x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::restartArgs(c.in, dropped, switches), c.want) << fmt::format("{}", fmt::join(c.in, " "));
  }
}

// Started again as a child with kPrintArgs set, this test program prints
// what currentArgs reads, each argument followed by a NUL, and ends before
// the test runner starts.
constexpr const char* kPrintArgs = "CORVEL_TEST_PRINT_CURRENT_ARGS";
[[maybe_unused]] const bool printedArgs = [] {
  if (std::getenv(kPrintArgs) == nullptr) return false;
  auto args = platform::currentArgs();
  if (!args) {
    std::fputs(args.error().text().c_str(), stderr);
    std::_Exit(2);
  }
  for (const auto& a : *args) std::fwrite(a.c_str(), 1, a.size() + 1, stdout);
  std::fflush(stdout);
  std::_Exit(0);
}();

TEST(RestartArgs, CurrentArgsReadsThisProcess) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The program name is left out; empty arguments, blanks and option-like
  // values come back as they were given.
  const Args given = {"--addr", "127.0.0.1:9001", "two words", "", "--gtest_filter=None", "-"};
  Args argv = {self};
  argv.insert(argv.end(), given.begin(), given.end());
  testsupport::ChildProcess child(argv, {{kPrintArgs, "1"}});
  auto status = child.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(*status, 0) << child.err();
  const std::string out = child.out();
  ASSERT_TRUE(out.empty() || out.back() == '\0') << out;
  Args got;
  for (std::size_t start = 0; start < out.size();) {
    std::size_t end = out.find('\0', start);
    got.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(got, given);
}

TEST(RestartWith, FailureIsLoggedAndTheProcessGoesOn) {
  testsupport::LogCapture logs;
  platform::restartWith("/nonexistent/corvel", {"--addr", ":1"});
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("restart: ")) << lines[0];
  EXPECT_NE(lines[0].find("/nonexistent/corvel"), std::string::npos) << lines[0];
}

// In a child process (so that the test runner itself goes on): an inherited
// descriptor is open, then restartWith starts a shell that records its
// arguments, its environment marker and its open descriptors. The child must
// end with status 0 and the new program must see none of its descriptors
// above 2.
TEST(RestartWith, NewCopyGetsArgsMarkerAndNoDescriptors) {
  testsupport::TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path done = dir.path() / "done";
  const std::string script = fmt::format(
      "{{ echo \"args=$*\"; echo \"marker=$OCR_NODE_NO_OPEN\"; for f in /proc/$$/fd/*; do echo \"fd=${{f##*/}}\"; "
      "done; }} > {}; touch {}",
      out.string(), done.string());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    if (leaked < 0 || ::dup2(leaked, 42) < 0) ::_exit(3);
    platform::restartWith("/bin/sh", {"-c", script, "sh", "--addr", ":9001"});
    ::_exit(4);  // not reached when the restart started
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int i = 0; i < 500 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(done));
  std::string text = testsupport::readAll(out);
  EXPECT_NE(text.find("args=--addr :9001\n"), std::string::npos) << text;
  EXPECT_NE(text.find("marker=1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("fd=42\n"), std::string::npos) << text;
  // The shell's own: 0-2, its redirection copy (10 and up) and the handle of
  // the folder listing (3); nothing else.
  for (int fd = 4; fd < 10; ++fd) EXPECT_EQ(text.find(fmt::format("fd={}\n", fd)), std::string::npos) << text;
}

}  // namespace

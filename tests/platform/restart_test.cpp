#include "platform/restart.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// The hooks of a restart, recording what happened in order.
struct Handover {
  std::vector<std::string> steps;
  platform::listenerHandover hooks() {
    return {.release = [this] { steps.push_back("release"); }, .retake = [this] { steps.push_back("retake"); }};
  }
};

// A new copy that cannot be started, that ends without reporting, or that
// does not report in time: the failure is logged, the listener was let go
// before and is taken back after, and this process goes on. A copy that
// outlives its time is ended (its marker file never appears).
TEST(RestartWith, ACopyThatDoesNotListenLeavesThisOneRunningWithItsListener) {
  testsupport::TempDir dir;
  const fs::path pidFile = dir.path() / "pid";
  struct Case {
    std::string name;
    std::string exe;
    Args args;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"not startable", "/nonexistent/corvel", {"--addr", ":1"}, "restart: fork/exec /nonexistent/corvel: "},
      {"ends at once", "/bin/sh", {"-c", "exit 1"}, "restart: the new copy ended before it listened"},
      {"closes the channel", "/bin/sh", {"-c", "exec 3>&-; exec sleep 30"}, "restart: the new copy ended before it listened"},
      {"never reports",
       "/bin/sh",
       {"-c", fmt::format("echo $$ > {}; exec sleep 60", pidFile.string())},
       "restart: the new copy did not listen within 2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    Handover h;
    const auto started = std::chrono::steady_clock::now();
    platform::restartWith(c.exe, c.args, h.hooks(), {.reportWithin = std::chrono::seconds(2)});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(h.steps, (Args{"release", "retake"}));
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.logged)) << lines[0];
  }
  // The copy that never reported was killed and reaped, not left to start
  // later.
  const std::string pid = testsupport::readAll(pidFile);
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(::kill(static_cast<pid_t>(std::stol(pid)), 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

// In a child process (so that the test runner itself goes on): an inherited
// descriptor is open, then restartWith starts a shell that records its
// arguments, its environment, its open descriptors and whether the listener
// was let go before it started, and then reports on descriptor 3. The child
// must end with status 0 (only after the report), the listener never taken
// back, and the new program must see none of its descriptors above 2 but
// the report channel.
TEST(RestartWith, NewCopyGetsArgsMarkerAndOnlyItsReportChannel) {
  testsupport::TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path done = dir.path() / "done";
  const fs::path released = dir.path() / "released";
  const fs::path retaken = dir.path() / "retaken";
  const std::string script = fmt::format(
      "{{ echo \"args=$*\"; echo \"marker=$OCR_NODE_NO_OPEN\"; echo \"report=$CORVEL_RESTART_REPORT_FD\"; "
      "[ -e {} ] && echo released; for f in /proc/$$/fd/*; do echo \"fd=${{f##*/}}\"; done; }} > {}; "
      "echo 1 >&3; touch {}",
      released.string(), out.string(), done.string());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    if (leaked < 0 || ::dup2(leaked, 42) < 0) ::_exit(3);
    platform::restartWith("/bin/sh", {"-c", script, "sh", "--addr", ":9001"},
                          {.release = [&] { ::close(::open(released.c_str(), O_CREAT | O_WRONLY, 0600)); },
                           .retake = [&] { ::close(::open(retaken.c_str(), O_CREAT | O_WRONLY, 0600)); }});
    ::_exit(4);  // not reached when the new copy reported
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int i = 0; i < 500 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(done));
  EXPECT_FALSE(fs::exists(retaken));
  std::string text = testsupport::readAll(out);
  EXPECT_NE(text.find("args=--addr :9001\n"), std::string::npos) << text;
  EXPECT_NE(text.find("marker=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("report=3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("released\n"), std::string::npos) << text;
  EXPECT_NE(text.find("fd=3\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("fd=42\n"), std::string::npos) << text;
  // The shell's own: 0-2, the report channel (3), its redirection copy (10
  // and up) and the handle of the folder listing; nothing else.
  for (int fd = 5; fd < 10; ++fd) EXPECT_EQ(text.find(fmt::format("fd={}\n", fd)), std::string::npos) << text;
}

}  // namespace

/*
 * Exercises the Linux platform layer: environment access, starting programs, sockets, file URIs
 * and the desktop helpers that open files and pick folders. Most process cases start `sh -c`
 * probes that write what they observe (arguments, environment, open descriptors, ignored signals,
 * process group) into files in a fresh temporary folder, which the test then reads back. ScopedEnv
 * saves and restores environment variables around each case, eventually polls for effects of
 * children that run on their own, and processState reads /proc to tell whether a process still
 * exists. DesktopTest puts fake gdbus, xdg-open and zenity scripts first on PATH, so desktop calls
 * are checked by the arguments those fakes record.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "platform/capture.h"
#include "platform/desktop.h"
#include "platform/system.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "support/loopback_socket.h"
#include "support/temp_dir.h"

namespace platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets (or, with nullptr, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The value is copied because the pointer getenv returns may become invalid once setenv
    // changes the same variable.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // Guards for the same name must be destroyed in reverse order of creation, which nested scopes
  // and member order give: an inner guard restores the outer guard's value, and the outer one then
  // restores the original.
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }

 private:
  void set(const char* value) {
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  // Empty when the variable was unset at construction, which differs from set to an empty string;
  // the "" cases of LocalAppDataDir and TempDir rely on that difference.
  std::optional<std::string> old_;
};

// Polls `done` for up to 30 seconds (generous: the machine may be busy).
template <class F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The condition is checked before the deadline, so one already true returns at once, and at 10ms
  // a pause the loop polls about 3000 times before giving up.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The state letter of a process ('R', 'S', 'Z', ...), or 0 when it is gone.
char processState(pid_t pid) {
  // An unreadable file means the process is gone and, if it was a child, already reaped; a zombie
  // still has a stat file and reports 'Z'.
  auto stat = corvel::readFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return 0;
  // The name in parentheses may itself hold ')' or blanks, so the last ')' is searched; in "1234
  // (sh) S 1 ..." it sits at index 8 and the state letter at index 10.
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() ? '?' : (*stat)[close + 2];
}

class PlatformTest : public ::testing::Test {
 protected:
  // The default mode makes the file executable; 0644 is passed where a present but non-executable
  // program is wanted.
  void writeScript(const std::string& name, const std::string& text, mode_t mode = 0755) {
    ASSERT_TRUE(corvel::writeFileAtomic(dir_ / name, text, mode).has_value());
  }
  // "<missing>" makes an absent file stand out in a failed expectation instead of matching an
  // expected empty text.
  std::string read(const std::string& name) { return corvel::readFile(dir_ / name).value_or("<missing>"); }

  testsupport::TempDir tmp_;
  // Initialised from tmp_, which works because tmp_ is declared first and so is constructed first.
  const fs::path dir_ = tmp_.path();
};

// The architecture name is only checked on the two architectures listed; elsewhere only the system
// name is.
TEST(PlatformNames, NameTheBuildTarget) {
  EXPECT_STREQ(osName(), "linux");
#if defined(__x86_64__)
  EXPECT_STREQ(archName(), "amd64");
#elif defined(__aarch64__)
  EXPECT_STREQ(archName(), "arm64");
#endif
}

TEST(ExecutablePath, NamesThisTestProgram) {
  std::string exe = executablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  // Holds only while the test binary is built under that name.
  EXPECT_EQ(fs::path(exe).filename(), "platform_tests");
  std::error_code ec;
  EXPECT_TRUE(fs::is_regular_file(exe, ec));
}

TEST(Environment, GetenvGivesValueOrEmpty) {
  ScopedEnv set("CORVEL_TEST_VALUE", "x y");
  ScopedEnv unset("CORVEL_TEST_UNSET", nullptr);
  EXPECT_EQ(platform::getenv("CORVEL_TEST_VALUE"), "x y");
  EXPECT_EQ(platform::getenv("CORVEL_TEST_UNSET"), "");
}

TEST(Environment, SetenvReplacesAndRefusesABadName) {
  ScopedEnv guard("CORVEL_TEST_SET", "old");
  ScopedEnv bad("CORVEL_TEST_BAD", nullptr);
  platform::setenv("CORVEL_TEST_SET", "new value");
  EXPECT_EQ(platform::getenv("CORVEL_TEST_SET"), "new value");
  platform::setenv("CORVEL_TEST_BAD=x", "y");  // a name with "=" is refused
  // Had the name been joined naively as "name=value", CORVEL_TEST_BAD would now read "x=y"; the
  // bad guard unsets it first so no leftover value can pass.
  EXPECT_EQ(platform::getenv("CORVEL_TEST_BAD"), "");
}

TEST(Environment, LocalAppDataDir) {
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    const char* want;
  };
  // XDG_DATA_HOME counts only when it is an absolute path; empty or relative falls back to HOME
  // plus ".local/share", and with no usable HOME the answer is empty.
  const Case cases[] = {
      {"/data/xdg", "/home/u", "/data/xdg"},
      {"", "/home/u", "/home/u/.local/share"},
      {"relative/data", "/home/u", "/home/u/.local/share"},
      {nullptr, "/home/u", "/home/u/.local/share"},
      {"/data/xdg", nullptr, "/data/xdg"},
      {nullptr, "", ""},
      {nullptr, nullptr, ""},
      {"relative", nullptr, ""},
  };
  for (const Case& c : cases) {
    // Both guards end with each iteration, so every case starts from the caller's own values.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(localAppDataDir(), c.want) << "XDG_DATA_HOME=" << (c.xdg ? c.xdg : "<unset>")
                                         << " HOME=" << (c.home ? c.home : "<unset>");
  }
}

TEST(Environment, TempDir) {
  {
    ScopedEnv tmp("TMPDIR", "/var/scratch");
    EXPECT_EQ(tempDir(), "/var/scratch");
  }
  {
    // An empty TMPDIR is treated like an unset one.
    ScopedEnv tmp("TMPDIR", "");
    EXPECT_EQ(tempDir(), "/tmp");
  }
  {
    ScopedEnv tmp("TMPDIR", nullptr);
    EXPECT_EQ(tempDir(), "/tmp");
  }
}

TEST_F(PlatformTest, MakeUniqueFolderMakesAFreshPrivateFolder) {
  auto a = makeUniqueFolder(dir_, ".stage-");
  auto b = makeUniqueFolder(dir_, ".stage-");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_NE(*a, *b);
  for (const fs::path& p : {*a, *b}) {
    EXPECT_EQ(p.parent_path(), dir_);
    const std::string name = p.filename().string();
    // ".stage-" has seven characters, so the length of 13 means exactly six generated characters
    // follow the prefix.
    EXPECT_TRUE(name.starts_with(".stage-") && name.size() == 13) << name;
    EXPECT_TRUE(fs::is_directory(p));
    // Masking with perms::all drops special bits; the rest must be exactly 0700.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << name;
  }
  auto missing = makeUniqueFolder(dir_ / "absent", "x-");
  ASSERT_FALSE(missing.has_value());
  // The error names the path tried, the missing folder joined with the prefix and then the
  // generated part, followed by the lower-case system error text.
  EXPECT_TRUE(missing.error().text().starts_with("mkdir " + (dir_ / "absent" / "x-").string()))
      << missing.error().text();
  EXPECT_TRUE(missing.error().text().ends_with(": no such file or directory")) << missing.error().text();
}

TEST_F(PlatformTest, SpawnAndWaitReturnsExitStatus) {
  struct Case {
    std::string script;
    int want;
  };
  // A child killed by a signal yields 128 plus its number, as shells report it: SIGKILL (9) gives
  // 137, SIGTERM (15) gives 143. In `sh -c`, $$ is the shell itself, so it kills itself.
  const Case cases[] = {
      {"exit 3", 3},
      {"exit 0", 0},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    auto r = spawnAndWait({"sh", "-c", c.script});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want) << c.script;
  }
}

TEST_F(PlatformTest, ArgumentsReachTheProgramUnchanged) {
  // No shell stands between: quotes, blanks and $ reach the program as given.
  auto r =
      spawnAndWait({"sh", "-c", "printf '%s\\n' \"$@\" > \"$0\"", (dir_ / "args").string(), "a b", "$HOME", "'q'", ""});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 0);
  // The first argument after the script becomes $0 (the output file) and the rest "$@"; printf
  // writes each on its own line, so the empty last argument yields the final empty line.
  EXPECT_EQ(read("args"), "a b\n$HOME\n'q'\n\n");
}

TEST_F(PlatformTest, MissingProgramIsReportedLikeGo) {
  // With PATH holding only the temporary folder, every bare name is searched there and not found.
  ScopedEnv path("PATH", dir_.c_str());
  writeScript("not-executable", "#!/bin/sh\nexit 0\n", 0644);
  struct Case {
    std::string name;
    std::string want;
  };
  // A present but non-executable file is reported as not found, like a missing one; an absolute
  // path skips the search and fails at the exec itself. The empty name is searched like any other.
  const Case cases[] = {
      {"corvel-no-such-program", "exec: \"corvel-no-such-program\": executable file not found in $PATH"},
      {"not-executable", "exec: \"not-executable\": executable file not found in $PATH"},
      {"/nonexistent/program", "fork/exec /nonexistent/program: no such file or directory"},
      {"", "exec: \"\": executable file not found in $PATH"},
  };
  // All three ways of starting a program must report the same text for the same failure.
  for (const Case& c : cases) {
    auto waited = spawnAndWait({c.name});
    ASSERT_FALSE(waited.has_value()) << c.name;
    EXPECT_EQ(waited.error().text(), c.want);
    auto detached = spawnDetached({c.name, "arg"});
    ASSERT_FALSE(detached.has_value()) << c.name;
    EXPECT_EQ(detached.error().text(), c.want);
    auto captured = runCapture({c.name});
    ASSERT_FALSE(captured.has_value()) << c.name;
    EXPECT_EQ(captured.error().text(), c.want);
  }
}

TEST_F(PlatformTest, ScriptWithoutInterpreterLineIsNotRunThroughAShell) {
  writeScript("no-shebang", "touch \"$(dirname \"$0\")/ran\"\n");
  auto r = spawnAndWait({(dir_ / "no-shebang").string()});
  ASSERT_FALSE(r.has_value());
  // A file without "#!" is not handed to a shell, so the exec fails with ENOEXEC and the script
  // never creates "ran".
  EXPECT_EQ(r.error().text(), "fork/exec " + (dir_ / "no-shebang").string() + ": exec format error");
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(PlatformTest, ExtraEnvironmentIsAddedAndReplacesInherited) {
  ScopedEnv inherited("CORVEL_INHERITED", "kept");
  ScopedEnv replaced("CORVEL_REPLACED", "old");
  SpawnOptions opts;
  // Each entry is split at its first '=', so CORVEL_ADDED gets the value "a=b"; an entry replaces
  // the inherited variable of that name instead of adding a second one.
  opts.extraEnv = {"CORVEL_REPLACED=new", "CORVEL_ADDED=a=b"};
  auto r = spawnAndWait({"sh", "-c", "env > \"$0\"", (dir_ / "env").string()}, opts);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(*r, 0);

  std::string env = read("env");
  auto has = [&](const std::string& entry) {
    // Matching whole lines keeps "X=kept" from matching inside "YX=kept" or "X=kept2".
    return env.find("\n" + entry + "\n") != std::string::npos || env.starts_with(entry + "\n");
  };
  EXPECT_TRUE(has("CORVEL_INHERITED=kept")) << env;
  EXPECT_TRUE(has("CORVEL_REPLACED=new")) << env;
  EXPECT_TRUE(has("CORVEL_ADDED=a=b")) << env;
  EXPECT_EQ(env.find("CORVEL_REPLACED=old"), std::string::npos) << env;
  // The parent's own environment is untouched.
  EXPECT_EQ(platform::getenv("CORVEL_REPLACED"), "old");
  EXPECT_EQ(platform::getenv("CORVEL_ADDED"), "");
}

// The node's sockets are close-on-exec from their creation: no program the
// node starts can hold its listening address (or a connection) open, not
// even between its start and its exec.
TEST(PlatformSockets, ListeningAndAcceptedSocketsAreCloseOnExec) {
  // Lists this process's descriptors whose /proc link names a socket, sorted so that earlier ones
  // can be found by binary search; the directory listing's own descriptor is not a socket and
  // drops out.
  auto socketFds = [] {
    std::vector<int> fds;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code lec;
      const auto target = std::filesystem::read_symlink(e.path(), lec);
      if (!lec && target.string().starts_with("socket:")) fds.push_back(std::stoi(e.path().filename().string()));
    }
    std::sort(fds.begin(), fds.end());
    return fds;
  };
  const std::vector<int> before = socketFds();
  // Port 0 lets the system pick a free port, which port() reads back.
  auto listener = platform::Listener::open("127.0.0.1:0", "127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().text();
  const int client = testsupport::connectLoopback((*listener)->port());
  ASSERT_GE(client, 0);
  bool failed = false;
  const platform::Socket accepted = (*listener)->accept(failed);
  ASSERT_FALSE(failed);
  ASSERT_NE(accepted, platform::kNoSocket);

  std::vector<int> made;
  for (int fd : socketFds()) {
    // The client end belongs to test support, not the node, so it is left out; what remains new
    // must be the listening and the accepted socket.
    if (fd != client && !std::binary_search(before.begin(), before.end(), fd)) made.push_back(fd);
  }
  EXPECT_EQ(made.size(), 2u) << "the listening and the accepted socket";
  for (int fd : made) {
    const int flags = ::fcntl(fd, F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & FD_CLOEXEC, 0) << "socket " << fd << " would outlive an exec";
  }
  platform::close(accepted);
  ::close(client);
}

TEST_F(PlatformTest, DescriptorsFromThreeUpAreClosedInTheChild) {
  // Descriptors the child could otherwise inherit: no close-on-exec flag.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int file = ::open((dir_ / "held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  // dup2 clears the close-on-exec flag on the new descriptor, so 200 is inheritable as well.
  int high = ::dup2(file, 200);
  ASSERT_EQ(high, 200);

  // The shell counts which of the given descriptors it holds and exits with
  // that count; 0, 1 and 2 are a control that the probe sees descriptors.
  const std::string probe = "n=0; for fd; do [ -e /proc/$$/fd/$fd ] && n=$((n+1)); done; exit $n";
  auto control = spawnAndWait({"sh", "-c", probe, "sh", "0", "1", "2"});
  // Both children start while all four descriptors are still open in this process, so a zero count
  // shows they were closed in the child and not simply gone.
  auto leaked = spawnAndWait({"sh", "-c", probe, "sh", std::to_string(fds[0]), std::to_string(fds[1]),
                              std::to_string(file), std::to_string(high)});
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(file);
  ::close(high);
  ASSERT_TRUE(control.has_value()) << control.error().text();
  EXPECT_EQ(*control, 3);
  ASSERT_TRUE(leaked.has_value()) << leaked.error().text();
  EXPECT_EQ(*leaked, 0) << "descriptors of the parent are open in the child";
}

TEST_F(PlatformTest, ChildStartsWithDefaultSignalHandling) {
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  // An ignored disposition survives exec, so the child would keep ignoring SIGPIPE unless the
  // start resets it; the old disposition comes back right after the start.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  auto r = spawnAndWait({"sh", "-c", "grep SigIgn /proc/$$/status > \"$0\"", (dir_ / "sig").string()});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  std::string line = read("sig");
  ASSERT_TRUE(line.starts_with("SigIgn:\t")) << line;
  // "SigIgn:\t" is eight characters; the rest is a hex mask where signal n is bit n-1, so SIGPIPE
  // (13) is 0x1000.
  unsigned long long ignored = std::stoull(line.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE is still ignored in the child: " << line;
}

// A captured run starts its child as every other start does (descriptors 3
// and up closed, default signal handling) and, on top of that, with standard
// input from /dev/null, standard error discarded and a process group of its
// own.
TEST_F(PlatformTest, CapturedRunSetsUpTheChild) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int high = ::dup2(fds[1], 200);
  ASSERT_EQ(high, 200);
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);

  const std::string probe =
      "n=0; for fd; do [ -e /proc/$$/fd/$fd ] && n=$((n+1)); done; echo \"open $n\"\n"
      "echo \"stdin $(readlink /proc/$$/fd/0)\"\n"
      "grep SigIgn /proc/$$/status\n"
      "echo \"group $(cut -d' ' -f5 /proc/$$/stat) of $$\"\n"
      "echo 'to standard error' >&2\n"
      "exit 4\n";
  // Standard error is discarded here, so only the four echoed lines reach the captured output, and
  // exit 4 arrives as exitStatus.
  auto r = runCapture({"sh", "-c", probe, "sh", std::to_string(fds[0]), std::to_string(fds[1]), std::to_string(high)});
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(high);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->exitStatus, 4);

  std::vector<std::string> lines;
  // A trailing newline moves at to the end and ends the loop, so "a\nb\n" gives two lines with no
  // empty third.
  for (std::size_t at = 0; at < r->output.size();) {
    std::size_t end = r->output.find('\n', at);
    if (end == std::string::npos) end = r->output.size();
    lines.push_back(r->output.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << r->output;
  EXPECT_EQ(lines[0], "open 0") << "descriptors of the parent are open in the child";
  EXPECT_EQ(lines[1], "stdin /dev/null");
  ASSERT_TRUE(lines[2].starts_with("SigIgn:\t")) << lines[2];
  EXPECT_EQ(std::stoull(lines[2].substr(8), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u)
      << "SIGPIPE is still ignored in the child: " << lines[2];
  int group = 0, child = 0;
  // The fifth field of /proc/<pid>/stat is the process group; it equals the shell's own pid only
  // when the shell leads its group.
  ASSERT_EQ(std::sscanf(lines[3].c_str(), "group %d of %d", &group, &child), 2) << lines[3];
  EXPECT_EQ(group, child) << "the child leads a process group of its own";
  EXPECT_NE(group, ::getpgrp());
}

// Standard error is discarded unless asked for; kept, it is read alongside
// standard output (a chatty program does not stall on a full pipe) and
// bounded the same way.
TEST_F(PlatformTest, CapturedRunKeepsStandardErrorWhenAsked) {
  // 300000 'e' go to standard error before anything reaches standard output; were standard error
  // not drained alongside, the script would block there and standard output would never start.
  const std::string script =
      "head -c 300000 /dev/zero | tr '\\0' e >&2; echo out; echo err >&2; head -c 200000 /dev/zero | tr '\\0' o\n";
  struct Case {
    bool keep;
    std::size_t errors;
  } cases[] = {{false, 0}, {true, 100000}};
  for (const auto& c : cases) {
    auto r = runCapture({"sh", "-c", script},
                        CaptureOptions{.timeout = std::chrono::seconds(20), .maxOutput = 100000, .keepErrors = c.keep});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->exitStatus, 0);
    // The 200000 'o' plus "out\n" are cut at the 100000-byte limit.
    EXPECT_EQ(r->output.size(), 100000u);
    EXPECT_TRUE(r->output.starts_with("out\no")) << r->output.substr(0, 10);
    EXPECT_EQ(r->errors.size(), c.errors);
    // The "err" line comes after 300000 'e', past the limit, so kept errors hold only 'e'; an
    // empty string also has no other character.
    EXPECT_EQ(r->errors.find_first_not_of('e'), std::string::npos);
  }
}

TEST_F(PlatformTest, DetachedChildRunsOnAndIsReaped) {
  // The child waits for a file to appear, so it is certainly still running
  // when spawnDetached returns.
  auto pid = spawnDetached({"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.02; done", (dir_ / "go").string()});
  ASSERT_TRUE(pid.has_value()) << pid.error().text();
  // A state other than 0 proves spawnDetached returned while the child still runs; 'Z' would mean
  // it had already ended unreaped.
  char state = processState(*pid);
  EXPECT_NE(state, 0) << "the call must not wait for the child";
  EXPECT_NE(state, 'Z');

  writeScript("go", "");
  EXPECT_TRUE(eventually([&] { return processState(*pid) == 0; }))
      << "process " << *pid << " still present, state " << processState(*pid);
  errno = 0;
  // ECHILD shows the child was already reaped by someone other than this test, so none is left as
  // a zombie.
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(PlatformTest, OpenWithDefaultHandlerRunsXdgOpen) {
  // Writing to a temporary name and renaming means "args" appears only with its full content, so
  // the test never reads half a file.
  writeScript("xdg-open",
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "printf '%s\\n' \"$#\" \"$@\" > \"$d/args.tmp\" && mv \"$d/args.tmp\" \"$d/args\"\n");
  std::string path = dir_.string() + ":" + platform::getenv("PATH");
  ScopedEnv env("PATH", path.c_str());

  // The path holds a blank and must arrive as one argument, as the "1" count line shows.
  openWithDefaultHandler("/var/log/corvel log.txt");
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "args"); })) << "fake xdg-open never ran";
  EXPECT_EQ(read("args"), "1\n/var/log/corvel log.txt\n");
}

TEST(FlushAndExit, EndsTheProcessWithTheCode) {
  // The threadsafe style runs the death test in a fresh copy of the binary instead of forking a
  // process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // reaper threads of earlier tests may be running
  EXPECT_EXIT(flushAndExit(7), ::testing::ExitedWithCode(7), "");
}

TEST(FileURI, PercentEncodesAllButPlainBytes) {
  // Letters, digits, '-', '_', '.', '~' and '/' stay; every other byte, non-ASCII ones one byte at
  // a time, becomes %XX in upper case. Quotes, brackets and commas are encoded too, so a path
  // cannot end the quoted array passed to gdbus.
  const std::pair<std::string, std::string> cases[] = {
      {"/data/comics/a.cbz", "file:///data/comics/a.cbz"},
      {"/a b/#1 it's.cbz", "file:///a%20b/%231%20it%27s.cbz"},
      {"/x/'],['/etc", "file:///x/%27%5D%2C%5B%27/etc"},
      {"/B\xC3\xBC"
       "cher/~v_1-2.cbz",
       "file:///B%C3%BCcher/~v_1-2.cbz"},
      {"/q?%&;\n", "file:///q%3F%25%26%3B%0A"},
  };
  for (const auto& [path, uri] : cases) EXPECT_EQ(fileURI(path), uri) << path;
}

// The Linux desktop with fake gdbus, xdg-open and zenity first on PATH; each
// records its arguments, one a line, into "<name>.args".
class DesktopTest : public PlatformTest {
 protected:
  void fake(const std::string& name, const std::string& body) {
    // The body runs after the arguments are recorded and can use $d, the folder holding the fakes.
    writeScript(name, "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' \"$@\" > \"$d/" + name + ".tmp\" && mv \"$d/" +
                          name + ".tmp\" \"$d/" + name + ".args\"\n" + body);
  }
  // Fields are initialised in declaration order, so path_ exists before env_ puts it on PATH.
  std::shared_ptr<desktop> d = systemDesktop(desktopSettings{.showItemsTimeout = 5s, .pickTimeout = 60s});
  // The system folders follow the fakes so that sh, dirname, printf and mv still resolve.
  std::string path_ = dir_.string() + ":/usr/bin:/bin";
  ScopedEnv env_{"PATH", path_.c_str()};
  ScopedEnv display_{"DISPLAY", ":0"};
};

TEST_F(DesktopTest, RevealAsksTheFileManagerThenFallsBackToTheFolder) {
  fake("gdbus", "exit 0\n");
  fake("xdg-open", "exit 0\n");
  ASSERT_TRUE(d->reveal("/data/a b/x.cbz", false));
  // The ShowItems call is checked right after reveal returns, and its last argument is empty.
  EXPECT_EQ(read("gdbus.args"),
            "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n/org/freedesktop/FileManager1\n"
            "--method\norg.freedesktop.FileManager1.ShowItems\n['file:///data/a%20b/x.cbz']\n\n");
  EXPECT_FALSE(fs::exists(dir_ / "xdg-open.args"));

  // No file manager service: the folder that holds the file, never the file.
  fake("gdbus", "exit 1\n");
  ASSERT_TRUE(d->reveal("/data/a b/x.cbz", false));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "xdg-open.args"); }));
  EXPECT_EQ(read("xdg-open.args"), "/data/a b\n");

  // A folder is opened itself.
  fs::remove(dir_ / "xdg-open.args");
  fs::remove(dir_ / "gdbus.args");
  // With the second argument true the path is a folder, opened directly without asking the file
  // manager.
  ASSERT_TRUE(d->reveal("/data/a b", true));
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "xdg-open.args"); }));
  EXPECT_EQ(read("xdg-open.args"), "/data/a b\n");
  EXPECT_FALSE(fs::exists(dir_ / "gdbus.args"));
  EXPECT_FALSE(d->raisesWindows());
}

TEST_F(DesktopTest, RevealWithNothingToStartFails) {
  // Neither fake exists on this PATH, and the error reported is that of the xdg-open fallback.
  ScopedEnv bare("PATH", dir_.string().c_str());
  auto shown = d->reveal("/data/x.cbz", false);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().text(), "exec: \"xdg-open\": executable file not found in $PATH");
}

TEST_F(DesktopTest, PickFolderAnswers) {
  struct Case {
    std::string script;
    std::string answer;  // "error: <text>" for a failure
  } cases[] = {
      {"echo '/home/me/Comics'\n", "/home/me/Comics"},
      {"exit 1\n", ""},
      {"echo partial; exit 5\n", "error: exit status 5"},
      // A failure carries the first line of what the program said about it.
      {"echo '  cannot open display: :0  ' >&2; echo more >&2; exit 255\n", "error: cannot open display: :0"},
      {"printf 'bad\\r\\nworse\\n' >&2; exit 2\n", "error: bad"},
      {"echo >&2; echo later >&2; exit 3\n", "error: exit status 3"},
      // Warnings around a cancelled window change nothing.
      {"echo 'Gtk-Message: mapped without a transient parent' >&2; exit 1\n", ""},
      {"echo 'Gtk-Message: noise' >&2; echo /home/me/Manga\n", "/home/me/Manga"},
  };
  for (const auto& c : cases) {
    fake("zenity", c.script);
    auto picked = d->pickFolder("Choose a folder", "/start here", nullptr);
    EXPECT_EQ(picked ? *picked : "error: " + picked.error().text(), c.answer) << c.script;
  }
  // Only the last case's arguments remain; the start folder gets a trailing '/', and an empty
  // start leaves --filename out.
  EXPECT_EQ(read("zenity.args"), "--file-selection\n--directory\n--title=Choose a folder\n--filename=/start here/\n");
  d->pickFolder("$(touch x) `y`", "", nullptr);
  // The title reaches zenity verbatim, since no shell expands it.
  EXPECT_EQ(read("zenity.args"), "--file-selection\n--directory\n--title=$(touch x) `y`\n");
}

TEST_F(DesktopTest, NoFolderWindowWithoutDisplayOrZenity) {
  {
    fake("zenity", "echo /x\n");
    ScopedEnv noX("DISPLAY", nullptr);
    ScopedEnv noWayland("WAYLAND_DISPLAY", nullptr);
    // With neither DISPLAY nor WAYLAND_DISPLAY set the call fails before starting zenity;
    // WAYLAND_DISPLAY alone is enough.
    auto picked = d->pickFolder("t", "", nullptr);
    ASSERT_FALSE(picked);
    EXPECT_TRUE(picked.error().is(errNoFolderWindow));
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_TRUE(d->pickFolder("t", "", nullptr));
  }
  fs::remove(dir_ / "zenity");
  // Without zenity on PATH the same error comes back, not a start failure.
  ScopedEnv bare("PATH", dir_.string().c_str());
  auto picked = d->pickFolder("t", "", nullptr);
  ASSERT_FALSE(picked);
  EXPECT_TRUE(picked.error().is(errNoFolderWindow));
}

TEST_F(DesktopTest, CancelledPickKillsTheWindow) {
  // The fake records its pid for the test and then sleeps far longer than the test waits.
  fake("zenity", "echo $$ > \"$d/zenity.pid\"\nsleep 60\n");
  std::atomic<bool> cancel{false};
  // The optional stays empty until the thread assigns it, so a pick that never returned is told
  // apart from one that failed.
  std::optional<corvel::Result<std::string>> picked;
  // The cancel check runs on the picking thread while this thread sets the flag, hence the atomic.
  std::thread t([&] { picked = d->pickFolder("t", "", [&] { return cancel.load(); }); });
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "zenity.pid"); }));
  pid_t pid = std::stoi(read("zenity.pid"));
  cancel = true;
  t.join();
  ASSERT_TRUE(picked.has_value());
  ASSERT_FALSE(*picked);
  EXPECT_EQ(picked->error().text(), "zenity: cancelled");
  // Cancelling must end the zenity process and have it reaped, not just stop waiting for it.
  EXPECT_TRUE(eventually([&] { return processState(pid) == 0; })) << "the window's process lives on";
}
}  // namespace
}  // namespace platform

namespace {

// On Linux the arguments are argv itself, the program name first, bytes as
// they came (UTF-8 or not).
TEST(ProgramArgs, AreArgvAsItIs) {
  char name[] = "./corvel";
  char flag[] = "--models=/tmp/ünï";
  char empty[] = "";
  char raw[] = "\xff\xfe";
  // argv elements are non-const char*, hence the named arrays; the null entry ends the list as in
  // a real argv.
  char* argv[] = {name, flag, empty, raw, nullptr};
  EXPECT_EQ(platform::programArgs(4, argv),
            (std::vector<std::string>{"./corvel", "--models=/tmp/ünï", "", "\xff\xfe"}));
  // Only the first argc entries are read, so the count limits the result.
  EXPECT_EQ(platform::programArgs(1, argv), std::vector<std::string>{"./corvel"});
}

}  // namespace

/*
 * Tests the logger: the local-time prefix, adding a missing line feed, the fallback to standard
 * error, logging to a file beside the config file, and whole lines when several threads write at
 * once. LogTest sends every logged line into sunk_ through setTestSink in SetUp and drops the sink
 * in TearDown, after putting descriptor 2 back. Tests that capture standard error point descriptor
 * 2 at a file in the temporary folder, read it back with splitLines, and strip the time stamp with
 * body. File logging is process-wide state, so one test skips once an earlier test has set it up.
 */
#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "support/temp_dir.h"

namespace corvel::log {
namespace {
namespace fs = std::filesystem;

// Matches the "YYYY/MM/DD hh:mm:ss " stamp at the start of a line, trailing blank included; body()
// cuts exactly the matched length.
const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Splits text after each line feed; the last piece keeps whatever follows the
// last line feed.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // Each piece keeps its line feed, so "a\nb" gives "a\n" and "b", text ending in a line feed
    // gives no empty last piece, and empty text gives no pieces at all.
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The message part of a logged line after checking its time prefix.
std::string body(const std::string& line) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, kPrefix)) << "no time prefix: " << line;
  // When the prefix is missing the failure is recorded and the whole line is returned, so the
  // comparison that follows still shows the text.
  return m.empty() ? line : line.substr(m.length(0));
}

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // TZ is remembered only if it was set; an empty old_ makes the destructor unset TZ rather than
    // give it some value.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Captures the lines handed to the test sink and, optionally, what reaches
// standard error (descriptor 2 is pointed at a file for the test's length).
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setTestSink([this](std::string_view l) { sunk_.emplace_back(l); }, true);
  }
  void TearDown() override {
    // Descriptor 2 is put back before the sink is dropped, so a test that fails while capturing
    // does not leave standard error pointing into the temporary folder.
    restoreStderr();
    setTestSink(nullptr, true);
  }

  void captureStderr() {
    // The duplicate keeps the real standard error open while descriptor 2 is replaced;
    // restoreStderr moves it back and closes the copy.
    savedStderr_ = ::dup(STDERR_FILENO);
    int fd = ::open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  void restoreStderr() {
    // -1 means nothing is captured, so a second call, or a call without captureStderr, does
    // nothing.
    if (savedStderr_ < 0) return;
    ::dup2(savedStderr_, STDERR_FILENO);
    ::close(savedStderr_);
    savedStderr_ = -1;
  }
  std::string stderrText() { return readFile(dir_ / "stderr.txt").value_or("<unreadable>"); }

  testsupport::TempDir tmp_;
  // Declared after tmp_, so it is initialized from the temporary folder that is already built.
  const fs::path dir_ = tmp_.path();
  std::vector<std::string> sunk_;
  int savedStderr_ = -1;
};

TEST(TimePrefix, FormatsLocalTime) {
  ScopedTZ utc("UTC");
  struct Case {
    std::time_t t;
    const char* want;
  };
  const Case cases[] = {
      {1796945521, "2026/12/10 23:32:01 "},
      {981173106, "2001/02/03 04:05:06 "},
      {946684800, "2000/01/01 00:00:00 "},
      {0, "1970/01/01 00:00:00 "},
  };
  for (const Case& c : cases) EXPECT_EQ(timePrefix(c.t), c.want) << c.t;
}

TEST(TimePrefix, UsesTheLocalZone) {
  // POSIX offsets have the opposite sign, so "XYZ-2" is UTC+2: 23:32:01 on the 10th becomes
  // 01:32:01 on the 11th.
  ScopedTZ plusTwo("XYZ-2");  // POSIX form: two hours east of UTC
  EXPECT_EQ(timePrefix(1796945521), "2026/12/11 01:32:01 ");
}

TEST_F(LogTest, AddsLineFeedOnlyWhenMissing) {
  struct Case {
    std::string msg;
    std::string want;
  };
  const Case cases[] = {
      {"hello", "hello\n"}, {"hello\n", "hello\n"}, {"", "\n"}, {"a\nb", "a\nb\n"}, {"two\n\n", "two\n\n"},
  };
  for (const Case& c : cases) {
    sunk_.clear();
    // Each call must give exactly one sink entry, even when the message holds several line feeds,
    // as in "a\nb".
    line(c.msg);
    ASSERT_EQ(sunk_.size(), 1u) << c.msg;
    EXPECT_EQ(body(sunk_[0]), c.want) << "message " << c.msg;
  }
}

TEST_F(LogTest, EmptyMessageKeepsTheBlankAfterTheTime) {
  line("");
  ASSERT_EQ(sunk_.size(), 1u);
  EXPECT_TRUE(std::regex_match(sunk_[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \n)"))) << sunk_[0];
}

TEST_F(LogTest, LogfFormats) {
  logf("agent: detected {} device(s):", 2);
  ASSERT_EQ(sunk_.size(), 1u);
  EXPECT_EQ(body(sunk_[0]), "agent: detected 2 device(s):\n");
}

TEST_F(LogTest, WritesToStandardErrorUntilFileLoggingIsSetUp) {
  // No test resets the log file path, so once it is set the console-only case cannot be reached in
  // this process.
  if (!logFilePath().empty()) GTEST_SKIP() << "file logging was already set up earlier in this process";
  captureStderr();
  line("console only");
  restoreStderr();
  auto lines = splitLines(stderrText());
  ASSERT_EQ(lines.size(), 1u) << stderrText();
  EXPECT_EQ(body(lines[0]), "console only\n");
}

TEST_F(LogTest, MissingFolderLogsFailureAndStaysOnConsole) {
  std::string before = logFilePath();
  fs::path missing = dir_ / "missing";
  setupFileLogging((missing / "node.config").string());

  ASSERT_EQ(sunk_.size(), 1u);
  // The log file takes the fixed name corvel.log in the config file's folder; a failed open leaves
  // the previous path unchanged.
  EXPECT_EQ(body(sunk_[0]), "log file (open " + (missing / "corvel.log").string() +
                                ": no such file or directory) — logging to console only\n");
  EXPECT_EQ(logFilePath(), before);
  EXPECT_FALSE(fs::exists(missing)) << "the folder must not be created";
}

TEST_F(LogTest, FileLoggingAppendsAcrossSetupsAndCopiesToStderr) {
  fs::path file = dir_ / "corvel.log";
  ASSERT_TRUE(writeFileAtomic(file, "earlier run\n", 0644).has_value());

  captureStderr();
  setupFileLogging((dir_ / "node.config").string());
  EXPECT_EQ(logFilePath(), file.string());
  line("first");
  // The second setup on the same folder must append: the earlier run's line survives, and each new
  // line appears once in the file and once on standard error.
  setupFileLogging((dir_ / "node.config").string());
  line("second");
  restoreStderr();

  auto lines = splitLines(readFile(file).value_or(""));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier run\n");
  EXPECT_EQ(body(lines[1]), "first\n");
  EXPECT_EQ(body(lines[2]), "second\n");

  auto err = splitLines(stderrText());
  ASSERT_EQ(err.size(), 2u) << stderrText();
  EXPECT_EQ(err[0], lines[1]);
  EXPECT_EQ(err[1], lines[2]);
}

TEST_F(LogTest, NewLogFileHasMode0644) {
  fs::path sub = dir_ / "cfg";
  fs::create_directory(sub);
  mode_t old = ::umask(022);
  setupFileLogging((sub / "node.config").string());
  ::umask(old);
  ASSERT_EQ(logFilePath(), (sub / "corvel.log").string());
  struct stat st {};
  ASSERT_EQ(::stat((sub / "corvel.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(LogTest, BareConfigNameLogsInWorkingFolder) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  fs::current_path(dir_, ec);
  ASSERT_FALSE(ec) << ec.message();
  setupFileLogging("node.config");
  fs::current_path(cwd, ec);
  // A config path with no folder part gives a relative log path, which is resolved against the
  // working folder in effect at setup.
  EXPECT_EQ(logFilePath(), "corvel.log");
  EXPECT_TRUE(fs::exists(dir_ / "corvel.log"));
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  setTestSink(nullptr, false);  // keep thousands of lines off the console
  setupFileLogging((dir_ / "node.config").string());
  ASSERT_EQ(logFilePath(), (dir_ / "corvel.log").string());

  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Long lines, so that a line written in pieces would be caught split.
  auto message = [](int t, int i) { return fmt::format("t{} n{} {}", t, i, std::string(3000 + t * 100, 'a' + t)); };
  {
    // The jthreads join when this block ends, so every writer has finished before the flush and
    // the read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &message] {
        for (int i = 0; i < kLines; ++i) line(message(t, i));
      });
    }
  }
  flush();

  auto text = readFile(dir_ / "corvel.log");
  ASSERT_TRUE(text.has_value()) << text.error().text();
  auto lines = splitLines(*text);
  // 8 threads × 200 lines give 1600 lines; a line split by another writer would change this count
  // or fail the whole-line comparison below.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& l : lines) {
    std::string b = body(l);
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(b.c_str(), "t%d n%d ", &t, &i), 2) << b.substr(0, 40);
    ASSERT_TRUE(t >= 0 && t < kThreads) << b.substr(0, 40);
    // next[t] counts the lines seen so far from thread t, so each thread's lines must appear in
    // the order that thread wrote them, n0 through n199.
    ASSERT_EQ(i, next[t]) << "lines of one thread out of order";
    ASSERT_EQ(b, message(t, i) + "\n") << "line " << t << "/" << i << " is not whole";
    ++next[t];
  }
}

}  // namespace
}  // namespace corvel::log

#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvel {
namespace {
namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string contentOf(const fs::path& p) {
    auto r = readFile(p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r.value_or("");
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(FilesTest, WriteCreatesFileWithExactModeRegardlessOfUmask) {
  mode_t old = ::umask(077);
  auto st = writeFileAtomic(dir_ / "theme.json", "{}", 0644);
  ::umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(contentOf(dir_ / "theme.json"), "{}");
  EXPECT_EQ(modeOf(dir_ / "theme.json"), 0644u);
  EXPECT_EQ(entries(), std::vector<std::string>{"theme.json"});
}

TEST_F(FilesTest, OverwriteReplacesContentAndTightensMode) {
  fs::path p = dir_ / "node.config";
  ASSERT_TRUE(writeFileAtomic(p, "old content that is longer than the new one", 0644).has_value());
  ASSERT_EQ(modeOf(p), 0644u);

  auto st = writeFileAtomic(p, "new", 0600);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(contentOf(p), "new");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"node.config"}) << "no temporary file may be left behind";
}

TEST_F(FilesTest, WriteKeepsBinaryDataAndEmptyFiles) {
  const std::string data("a\0b\xff\n", 5);
  ASSERT_TRUE(writeFileAtomic(dir_ / "bin", data, 0600).has_value());
  EXPECT_EQ(contentOf(dir_ / "bin"), data);
  ASSERT_TRUE(writeFileAtomic(dir_ / "bin", "", 0600).has_value());
  EXPECT_EQ(contentOf(dir_ / "bin"), "");
}

TEST_F(FilesTest, WriteIntoReadOnlyFolderFailsAndKeepsOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions, so the write cannot be refused";
  fs::path p = dir_ / "node.config";
  ASSERT_TRUE(writeFileAtomic(p, "old", 0600).has_value());
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);

  auto st = writeFileAtomic(p, "new", 0600);
  ::chmod(dir_.c_str(), 0755);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "open " + p.string() + ": permission denied");
  EXPECT_EQ(contentOf(p), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"node.config"});
}

TEST_F(FilesTest, FailedRenameRemovesTemporaryFile) {
  // A non-empty folder in the way makes the final rename fail after the
  // temporary file was written (this holds for root too).
  fs::path p = dir_ / "target";
  fs::create_directory(p);
  ASSERT_TRUE(writeFileAtomic(p / "inside", "keep", 0600).has_value());

  auto st = writeFileAtomic(p, "data", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text().rfind("rename " + dir_.string() + "/.target.tmp-", 0), 0u) << st.error().text();
  EXPECT_NE(st.error().text().find(" " + p.string() + ": is a directory"), std::string::npos) << st.error().text();
  EXPECT_EQ(entries(), std::vector<std::string>{"target"});
  EXPECT_EQ(contentOf(p / "inside"), "keep");
}

TEST_F(FilesTest, WriteIntoMissingFolderFails) {
  fs::path p = dir_ / "missing" / "node.config";
  auto st = writeFileAtomic(p, "x", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "open " + p.string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(FilesTest, ReadFileErrorsAndSizeLimit) {
  fs::path p = dir_ / "f";
  ASSERT_TRUE(writeFileAtomic(p, "0123456789", 0600).has_value());

  auto exact = readFile(p, 10);
  ASSERT_TRUE(exact.has_value()) << exact.error().text();
  EXPECT_EQ(*exact, "0123456789");

  auto over = readFile(p, 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "read " + p.string() + ": file is larger than 9 bytes");

  auto missing = readFile(dir_ / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + (dir_ / "nope").string() + ": no such file or directory");

  auto folder = readFile(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "read " + dir_.string() + ": is a directory");
}

TEST_F(FilesTest, ReadFileLargerThanOneBuffer) {
  std::string big(300 * 1024 + 7, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(writeFileAtomic(dir_ / "big", big, 0600).has_value());
  EXPECT_EQ(contentOf(dir_ / "big"), big);
  EXPECT_FALSE(readFile(dir_ / "big", big.size() - 1).has_value());
}

TEST_F(FilesTest, LeftoversOfInterruptedWritesAreRemovedAndNothingElse) {
  const fs::path target = dir_ / "node.config";
  ASSERT_TRUE(writeFileAtomic(target, "{}", 0600));
  const std::vector<std::string> leftovers = {".node.config.tmp-XXXXXX", ".node.config.tmp-a1B2c3"};  // sorted
  const std::vector<std::string> kept = {"node.config",
                                         ".node.config.tmp-abc",
                                         ".node.config.tmp-abcdefg",
                                         ".theme.json.tmp-a1B2c3",
                                         "node.config.tmp-a1B2c3",
                                         "node.config.damaged-1"};
  for (const auto& n : leftovers) ASSERT_TRUE(writeFileAtomic(dir_ / n, "{\"token\":\"t\"}", 0600));
  for (const auto& n : kept) {
    if (n == "node.config") continue;
    ASSERT_TRUE(writeFileAtomic(dir_ / n, "x", 0600));
  }
  fs::create_directory(dir_ / ".node.config.tmp-folder");
  auto removed = removeAtomicWriteLeftovers(target);
  std::vector<std::string> names;
  for (const auto& p : removed) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, leftovers);
  std::vector<std::string> want = kept;
  want.push_back(".node.config.tmp-folder");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(), want);
  EXPECT_TRUE(removeAtomicWriteLeftovers(dir_ / "missing-dir" / "node.config").empty());
}

TEST(ErrnoText, ReadsLikeGo) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(99999), "errno 99999");
  EXPECT_EQ(pathError("open", "/a/b", ENOTDIR).text(), "open /a/b: not a directory");
}

TEST(SafeJoin, AcceptsPlainRelativePaths) {
  struct Case {
    std::string rel;
    std::string want;
  };
  const Case cases[] = {
      {"det.onnx", "/models/det.onnx"},
      {"cuda12/lib/libcudart.so.12", "/models/cuda12/lib/libcudart.so.12"},
      {"..hidden", "/models/..hidden"},
      {"a.b/c...", "/models/a.b/c..."},
      {".x", "/models/.x"},
      {"a/b:c", "/models/a/b:c"},  // only a first segment can name a drive
      {"name with space", "/models/name with space"},
  };
  for (const Case& c : cases) {
    auto r = safeJoin("/models", c.rel);
    ASSERT_TRUE(r.has_value()) << c.rel << ": " << r.error().text();
    EXPECT_EQ(r->string(), c.want) << c.rel;
  }
}

TEST(SafeJoin, RefusesUnsafePaths) {
  const std::string cases[] = {
      "",          "/etc/passwd", "../x",      "a/../../x", "..",  ".",    "./a",   "a/.",    "a//b",
      "a/",        "//x",         "a\\b",      "..\\x",     "C:x", "C:/x", "c:\\x", "ab:c/d", std::string("a\0b", 3),
      "a\nb.onnx", "x.onnx\r",    "tab\tname", "del\x7f",
  };
  for (const std::string& rel : cases) {
    auto r = safeJoin("/models", rel);
    ASSERT_FALSE(r.has_value()) << "accepted " << rel << " as " << r->string();
    EXPECT_EQ(r.error().text().rfind("unsafe path \"", 0), 0u) << r.error().text();
  }
  EXPECT_EQ(safeJoin("/m", "../x").error().text(), "unsafe path \"../x\"");
  EXPECT_EQ(safeJoin("/m", std::string("a\0b", 3)).error().text(), "unsafe path \"a\\x00b\"");
}

// Regular files only, links not followed, and no deeper than eight folders.
TEST(ForEachRegularFile, RegularFilesWithinItsDepth) {
  testsupport::TempDir tmp;
  auto put = [&](const fs::path& rel) {
    fs::create_directories((tmp.path() / rel).parent_path());
    FILE* f = std::fopen((tmp.path() / rel).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  };
  put("a.onnx");
  put("1/2/3/4/5/6/7/8/at_depth_8");
  put("1/2/3/4/5/6/7/8/9/at_depth_9");
  fs::create_directory_symlink(tmp.path() / "1", tmp.path() / "loop");
  fs::create_symlink(tmp.path() / "a.onnx", tmp.path() / "link.onnx");
  std::vector<std::string> seen;
  forEachRegularFile(tmp.path(), [&](const fs::directory_entry& e) {
    seen.push_back(e.path().lexically_relative(tmp.path()).generic_string());
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"1/2/3/4/5/6/7/8/at_depth_8", "a.onnx"}));
}

}  // namespace
}  // namespace corvel

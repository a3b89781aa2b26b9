// Positional reads and the size of an open file, also of one whose name is
// already gone (a download kept only by its open file).
#include <gtest/gtest.h>

#include <string>

#include "platform/file.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

TEST(OpenFile, ReadsAtAnyOffsetOfANamelessFileAndKnowsItsSize) {
  testsupport::TempDir dir;
  auto file = openFile::createAnonymous(dir.path(), "part-", ".bin");
  ASSERT_TRUE(file) << file.error().text();
  std::string data;
  for (int i = 0; i < 70000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  ASSERT_TRUE(file->writeAll(data));

  auto size = file->size();
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, data.size());

  struct tc {
    std::uint64_t offset;
    std::size_t n;
  };
  for (const tc& c : {tc{0, 10}, tc{65530, 100}, tc{69990, 10}, tc{5, 0}}) {
    std::string got(c.n, '\0');
    auto st = file->readAt(c.offset, got.data(), c.n);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(got, data.substr(c.offset, c.n)) << "at " << c.offset;
  }
  // Reads do not move the position writes continue from.
  ASSERT_TRUE(file->writeAll("XYZ"));
  std::string tail(3, '\0');
  ASSERT_TRUE(file->readAt(data.size(), tail.data(), 3));
  EXPECT_EQ(tail, "XYZ");

  // Past the end is an error, never a short read taken as whole.
  std::string past(10, '\0');
  auto over = file->readAt(data.size() - 2, past.data(), past.size());
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().text().find("unexpected end of file"), std::string::npos) << over.error().text();
}

}  // namespace
}  // namespace platform

#include "platform/system.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

namespace platform {
namespace {

TEST(SharedLibrary, MissingFileAndSymbolGiveTheLoadersText) {
#ifdef _WIN32
  GTEST_SKIP() << "loads libm.so.6, a Linux library; tests/windows/windows_platform_test.cpp loads a Windows one";
#endif
  auto missing = loadLibrary("/nonexistent/libnothing.so", "cannot load library");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("/nonexistent/libnothing.so"), std::string::npos) << missing.error().text();

  // The C library's maths part is there on every Linux system.
  auto lib = loadLibrary("libm.so.6", "cannot load library");
  ASSERT_TRUE(lib) << lib.error().text();
  auto cosine = librarySymbol(*lib, "cos", "cos not found");
  ASSERT_TRUE(cosine) << cosine.error().text();
  auto fn = reinterpret_cast<double (*)(double)>(*cosine);
  EXPECT_DOUBLE_EQ(fn(0.0), 1.0);
  auto none = librarySymbol(*lib, "no_such_symbol_here", "not found");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("no_such_symbol_here"), std::string::npos) << none.error().text();
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  // Two draws of 64 bytes: all zero, or equal, only if nothing was written.
  std::array<unsigned char, 64> a{}, b{};
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<unsigned char, 64>{}));
}

}  // namespace
}  // namespace platform

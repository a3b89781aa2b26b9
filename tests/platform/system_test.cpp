#include "platform/system.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

namespace platform {
namespace {

// Uses `frames` frames of 64 KiB of stack each.
int deepStack(int frames) {
  volatile char block[64 * 1024];
  std::memset(const_cast<char*>(block), frames, sizeof block);
  if (frames <= 1) return block[100];
  return deepStack(frames - 1) + block[200];
}

TEST(SizedThread, RunsOnAStackOfTheSizeAskedForAndIsJoined) {
  std::atomic<bool> ran{false};
  std::atomic<int> depth{0};
  sizedThread t;
  // Ask for 6 MiB and use 3 MiB of it: more than the systems' smallest
  // defaults (2 MiB on Windows, 1 MiB under some limits).
  auto started = startThread(std::size_t{6} << 20, [&] {
    depth = deepStack(48);
    ran = true;
  });
  ASSERT_TRUE(started) << started.error().text();
  t = std::move(*started);
  EXPECT_TRUE(t.joinable());
  EXPECT_FALSE(t.isCurrent());
  t.join();
  EXPECT_TRUE(ran);
  EXPECT_NE(depth.load(), 0);
  EXPECT_FALSE(t.joinable());

  // The thread knows itself; a thread that is not joined is joined when
  // it goes.
  std::atomic<int> self{-1};
  std::atomic<bool> go{false};
  {
    sizedThread holder;
    auto s = startThread(256 << 10, [&] {
      while (!go) std::this_thread::yield();
      self = holder.isCurrent() ? 1 : 0;
    });
    ASSERT_TRUE(s) << s.error().text();
    holder = std::move(*s);
    go = true;
  }
  EXPECT_EQ(self.load(), 1);
}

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

#include "common/error.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace corvel {
namespace {

const Error errTestSentinel = Error::sentinel("test sentinel");

Result<int> failingCount() { return fail(Error::wrap("count pages", errTestSentinel)); }

// A caller with another value type hands the error on as it came.
Result<std::string> describe() {
  Result<int> n = failingCount();
  if (!n) return propagate(n);
  return std::to_string(*n);
}

Status check() {
  Result<int> n = failingCount();
  if (!n) return propagate(std::move(n));
  return ok();
}

TEST(Propagate, HandsTheErrorOnToAnotherValueType) {
  Result<std::string> s = describe();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "count pages: test sentinel");
  EXPECT_TRUE(s.error().is(errTestSentinel));

  Status st = check();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "count pages: test sentinel");
  EXPECT_TRUE(st.error().is(errTestSentinel));
}

TEST(Propagate, KeepsTheResultsOwnErrorType) {
  const std::expected<int, int> failed = std::unexpected(7);
  static_assert(std::is_same_v<decltype(propagate(failed)), std::unexpected<int>>);
  std::expected<void, int> out = propagate(failed);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), 7);
}

// Counts how an error value was passed along.
struct countedError {
  int copies = 0;
  int moves = 0;
  countedError() = default;
  countedError(const countedError& o) : copies(o.copies + 1), moves(o.moves) {}
  countedError(countedError&& o) noexcept : copies(o.copies), moves(o.moves + 1) {}
  countedError& operator=(const countedError&) = default;
  countedError& operator=(countedError&&) = default;
};

TEST(Propagate, CopiesFromAnLvalueAndLeavesItWhole) {
  std::expected<int, countedError> failed = std::unexpected(countedError{});
  const int copiesBefore = failed.error().copies;
  std::unexpected<countedError> out = propagate(failed);
  EXPECT_EQ(out.error().copies, copiesBefore + 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().copies, copiesBefore);

  // A Result's error keeps its text and identity in the source as well.
  Result<int> r = failingCount();
  Status st = propagate(r);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "count pages: test sentinel");
  EXPECT_TRUE(r.error().is(errTestSentinel));
  EXPECT_TRUE(st.error().is(errTestSentinel));
}

TEST(Propagate, MovesFromAnRvalue) {
  std::expected<int, countedError> failed = std::unexpected(countedError{});
  const int copiesBefore = failed.error().copies;
  std::unexpected<countedError> out = propagate(std::move(failed));
  EXPECT_EQ(out.error().copies, copiesBefore);
  EXPECT_GT(out.error().moves, failed.error().moves);

  // A move-only error can only be handed on by moving it.
  auto owned = std::make_unique<int>(42);
  int* const held = owned.get();
  std::expected<void, std::unique_ptr<int>> only = std::unexpected(std::move(owned));
  std::expected<std::string, std::unique_ptr<int>> passed = propagate(std::move(only));
  ASSERT_FALSE(passed.has_value());
  EXPECT_EQ(passed.error().get(), held);
}

}  // namespace
}  // namespace corvel

// Passing a failure on: the error reaches a result of another value type unchanged, and a
// result given up moves its error rather than copying it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "os/result.h"

namespace {

std::expected<int, std::string> parsed(bool ok) {
  if (!ok) return std::unexpected(std::string("not a number"));
  return 7;
}

std::expected<std::vector<int>, std::string> doubled(bool ok) {
  auto n = parsed(ok);
  if (!n) return os::error_of(n);
  return std::vector<int>{*n, *n};
}

std::expected<void, std::string> checked(bool ok) {
  if (auto n = parsed(ok); !n) return os::error_of(n);
  return {};
}

TEST(ErrorOf, PassesTheErrorToAnotherValueType) {
  EXPECT_EQ(doubled(true), (std::vector<int>{7, 7}));
  EXPECT_EQ(doubled(false).error(), "not a number");
  EXPECT_TRUE(checked(true).has_value());
  EXPECT_EQ(checked(false).error(), "not a number");
}

TEST(ErrorOf, MovesTheErrorOfAResultGivenUp) {
  // A move-only error only passes on when the result is moved from.
  std::expected<int, std::unique_ptr<int>> failed = std::unexpected(std::make_unique<int>(3));
  const int* where = failed.error().get();
  std::expected<std::string, std::unique_ptr<int>> passed = os::error_of(std::move(failed));
  ASSERT_FALSE(passed.has_value());
  EXPECT_EQ(passed.error().get(), where);
}

}  // namespace

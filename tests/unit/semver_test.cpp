// Semantic versions: strict parsing, canonical text and order.
#include "semver/semver.h"

#include <gtest/gtest.h>

#include <iterator>

namespace {

TEST(SemVer, ParsesStrictly) {
  for (const char* good : {"0.62.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1",
                           "1.0.0-0.3.7", "1.0.0-x-y-z.--", "1.0.0+20130313144700",
                           "1.0.0-beta+exp.sha.5114f85", "18446744073709551615.0.0"}) {
    auto v = semver::parse_semver(good);
    ASSERT_TRUE(v) << good << ": " << v.error();
    EXPECT_EQ(semver::to_string(*v), good);
  }
  for (const char* bad : {"0.62", "0.62.0.1", "", "v0.62.0", "00.62.0", "0.062.0", "1.2.3-",
                          "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", " 1.2.3", "1.2.3 ",
                          "1.2.-3", "a.b.c", "18446744073709551616.0.0", "1.2.3-ü"})
    EXPECT_FALSE(semver::parse_semver(bad)) << bad;
}

TEST(SemVer, OrdersByPrecedence) {
  // Each is lower than the next.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.2.0",       "2.0.0",         "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = *semver::parse_semver(ordered[i]);
    auto b = *semver::parse_semver(ordered[i + 1]);
    EXPECT_LT(semver::compare(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(semver::compare(b, a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
}

// Build metadata orders versions that are otherwise equal: none first, then identifier by
// identifier as in a pre-release, so an update that differs only in metadata is still newer.
TEST(SemVer, OrdersByBuildMetadataLast) {
  // Numeric metadata may carry leading zeros: it still orders by value ("+01" below "+2").
  const char* ordered[] = {"1.0.0-rc.1+z", "1.0.0",   "1.0.0+1",   "1.0.0+01", "1.0.0+2",
                           "1.0.0+010",    "1.0.0+a", "1.0.0+a.1", "1.0.0+b",  "1.0.1"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = *semver::parse_semver(ordered[i]);
    auto b = *semver::parse_semver(ordered[i + 1]);
    EXPECT_LT(semver::compare(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(semver::compare(b, a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_EQ(semver::compare(*semver::parse_semver("1.0.0+a.1"), *semver::parse_semver("1.0.0+a.1")),
            0);
}

}  // namespace

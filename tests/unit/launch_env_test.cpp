// The loopback hosts added to a user's no_proxy list.
#include "os/launch_env.h"

#include <gtest/gtest.h>

namespace {

// Compares whole results, so separators count too: an empty list gets no leading comma, and the
// trailing comma and blank of "a.example,b.example, " leave no empty entry behind.
TEST(LaunchEnvironment, LoopbackHostsAreAppendedToWhatTheUserHas) {
  const struct {
    const char* user;
    const char* expected;
  } cases[] = {
      {"", "127.0.0.0/8,::1,localhost"},
      {"intranet.example", "intranet.example,127.0.0.0/8,::1,localhost"},
      {"a.example,b.example, ", "a.example,b.example,127.0.0.0/8,::1,localhost"},
      {"*", "*,127.0.0.0/8,::1,localhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(os::with_loopback_hosts(c.user), c.expected) << c.user;
}

}  // namespace

// The exit watchdog: an armed exit that does not finish in time ends the process through its
// callback, once, with the exit code asked for; one that finishes in time, or is never armed,
// does not.
#include "webview/exit_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Expiries {
  std::atomic<int> count{0};
  std::atomic<int> code{-1};
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(ExitWatchdog, AnExitNotFinishedInTimeEndsTheProcessOnce) {
  auto seen = std::make_shared<Expiries>();
  webview::ExitWatchdog watchdog(30ms, [seen](int code) {
    seen->code = code;
    ++seen->count;
  });
  const auto armed = std::chrono::steady_clock::now();
  watchdog.arm(7);
  watchdog.arm(9);  // the first request is the one that counts
  ASSERT_TRUE(wait_for([&] { return seen->count > 0; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - armed, 30ms);
  EXPECT_EQ(seen->code, 7);
  watchdog.arm(3);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(seen->count, 1);
}

TEST(ExitWatchdog, AnExitThatFinishesOrWasNeverAskedForIsLeftAlone) {
  struct Case {
    const char* what;
    bool arm_first;
  };
  for (const Case& c : {Case{"finished in time", true}, Case{"never armed", false}}) {
    auto seen = std::make_shared<Expiries>();
    {
      webview::ExitWatchdog watchdog(30ms, [seen](int) { ++seen->count; });
      if (c.arm_first) watchdog.arm(0);
      watchdog.done();
      watchdog.arm(0);  // after the exit has finished, nothing starts the clock again
    }
    std::this_thread::sleep_for(90ms);
    EXPECT_EQ(seen->count, 0) << c.what;
  }
}

}  // namespace

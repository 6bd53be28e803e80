// The exit watchdog: an armed exit that does not finish in time ends the process through its
// callback, once, with the exit code asked for; one that finishes in time, or is never armed,
// does not. The limit runs on a clock the test moves.
#include "webview/engine/exit_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/test_clock.h"

namespace {

using namespace std::chrono_literals;

struct Expiries {
  std::atomic<int> count{0};
  std::atomic<int> code{-1};
  std::mutex mutex;
  std::condition_variable fired;

  void expire(int exit_code) {
    std::lock_guard lock(mutex);
    code = exit_code;
    ++count;
    fired.notify_all();
  }
  bool await_first(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return fired.wait_for(lock, limit, [this] { return count > 0; });
  }
};

TEST(ExitWatchdog, AnExitNotFinishedInTimeEndsTheProcessOnce) {
  testing_support::TestClock clock;
  auto seen = std::make_shared<Expiries>();
  webview::ExitWatchdog watchdog(
      30ms, [seen](int code) { seen->expire(code); }, clock);
  watchdog.arm(7);
  watchdog.arm(9);  // the first request is the one that counts
  ASSERT_TRUE(clock.await_reads(1)) << "the watchdog's thread takes the time it was armed";
  // Just short of the limit: the watchdog has looked at the time and waits on.
  clock.advance(29ms);
  ASSERT_TRUE(clock.await_reads(2));
  EXPECT_EQ(seen->count, 0);
  clock.advance(1ms);
  ASSERT_TRUE(seen->await_first(5s));
  EXPECT_EQ(seen->code, 7);
  watchdog.arm(3);
  clock.advance(60ms);
  EXPECT_EQ(seen->count, 1);
}

TEST(ExitWatchdog, AnExitThatFinishesOrWasNeverAskedForIsLeftAlone) {
  struct Case {
    const char* what;
    bool arm_first;
  };
  for (const Case& c : {Case{"finished in time", true}, Case{"never armed", false}}) {
    testing_support::TestClock clock;
    auto seen = std::make_shared<Expiries>();
    {
      webview::ExitWatchdog watchdog(
          30ms, [seen](int) { ++seen->count; }, clock);
      if (c.arm_first) {
        watchdog.arm(0);
        ASSERT_TRUE(clock.await_reads(1)) << "the watchdog's thread runs";
      }
      watchdog.done();
      watchdog.arm(0);  // after the exit has finished, nothing starts the clock again
      clock.advance(90ms);
      // A thread still waiting would read the clock now and fire.
      (void)clock.await_reads(2, 50ms);
    }
    EXPECT_EQ(seen->count, 0) << c.what;
  }
}

}  // namespace

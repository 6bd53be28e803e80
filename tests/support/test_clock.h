// A clock that moves only when the test says so. Waits against it come back after a few
// milliseconds, so that code blocked on a deadline sees each move soon after it is made.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "os/clock.h"

namespace testing_support {

class TestClock final : public os::Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    ++reads_;
    read_.notify_all();
    return now_;
  }
  duration wait_span(time_point deadline) const override {
    std::lock_guard lock(mutex_);
    if (deadline <= now_) return duration::zero();
    return std::chrono::milliseconds(2);
  }

  // The time, without counting as a read.
  time_point peek() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  time_point start() const { return kStart; }

  // Waits (up to `limit` of real time) until the clock has been read `count` more times from
  // now: whoever reads it in a loop has then seen the present time and acted on it.
  bool await_reads(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    const long long target = reads_ + count;
    return read_.wait_for(lock, limit, [&] { return reads_ >= target; });
  }

 private:
  static constexpr time_point kStart = time_point(std::chrono::hours(1));
  mutable std::mutex mutex_;
  mutable std::condition_variable read_;
  mutable long long reads_ = 0;
  time_point now_ = kStart;
};

// Moves a TestClock on by `step` each time it has been read twice since the last move (whoever
// waits on it has seen that move), or after `patience` of real time when nobody reads it; until
// destroyed. Time then passes only as fast as the code under test looks at it. With `ready`, the
// clock stays put until `ready()` holds (asked each time the clock is read) and the code has
// looked at the clock a few times since, so that it has acted on what came before.
class ClockTicker {
 public:
  ClockTicker(TestClock& clock, TestClock::duration step,
              std::chrono::milliseconds patience = std::chrono::milliseconds(5),
              std::function<bool()> ready = {})
      : thread_([this, &clock, step, patience, ready = std::move(ready)] {
          if (ready) {
            while (!over_ && !ready()) (void)clock.await_reads(1, patience);
            for (int seen = 0; seen < 4 && !over_;)
              if (clock.await_reads(1, patience)) ++seen;
          }
          while (!over_) {
            clock.advance(step);
            (void)clock.await_reads(2, patience);
          }
        }) {}
  ClockTicker(const ClockTicker&) = delete;
  ClockTicker& operator=(const ClockTicker&) = delete;
  ~ClockTicker() {
    over_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> over_{false};
  std::thread thread_;
};

}  // namespace testing_support

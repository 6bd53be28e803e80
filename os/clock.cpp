/*
 * Provides the real clock and two helpers that turn a deadline into a sleep or a poll time-out,
 * working only through the Clock interface.
 */
#include "os/clock.h"

#include <algorithm>
#include <thread>

namespace os {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  duration wait_span(time_point deadline) const override {
    // A deadline already passed gives zero, not a negative span.
    return std::max(deadline - now(), duration::zero());
  }
};

}  // namespace

const Clock& steady_clock() {
  // Built on first use, once even when threads race.
  static const SteadyClock clock;
  return clock;
}

void sleep_until(const Clock& clock, Clock::time_point deadline) {
  while (clock.now() < deadline) std::this_thread::sleep_for(clock.wait_span(deadline));
}

int poll_timeout_ms(const Clock& clock, Clock::time_point deadline) {
  const auto span = clock.wait_span(deadline);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(span).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

}  // namespace os

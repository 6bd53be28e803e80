// The time source of every time limit. The application passes the real steady clock; a test
// passes one it moves by hand, so that a limit is reached without waiting for it.
#pragma once

#include <chrono>

namespace os {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // How long a blocking wait for `deadline` may last before it reads this clock again. The real
  // clock waits all the way; a hand-moved one cannot wake a sleeper, so its waits come back soon.
  virtual duration wait_span(time_point deadline) const = 0;
};

// std::chrono::steady_clock behind the interface. Stateless: one object serves every user.
const Clock& steady_clock();

// Sleeps until `clock` reaches `deadline`.
void sleep_until(const Clock& clock, Clock::time_point deadline);

// Whole milliseconds until `deadline` by `clock`, rounded up, within [0, 2^30]: a poll's time-out.
int poll_timeout_ms(const Clock& clock, Clock::time_point deadline);

}  // namespace os

// The time limits of one HTTP transfer, judged at each progress call from the bytes seen so
// far: silence (stall), the whole transfer (deadline) and the body's average rate.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "os/clock.h"
#include "self_update/http.h"

namespace self_update {

// The time limit that ended a transfer.
enum class Overrun { none, stall, deadline, rate };

struct Pace {
  os::Clock::time_point start{};
  os::Clock::time_point last_byte{};
  std::uint64_t received = 0;  // body bytes
  // (time, received) at least an eighth of the rate window apart; the first is the newest one
  // that is at least a window old, once the transfer is that old.
  std::deque<std::pair<os::Clock::time_point, std::uint64_t>> samples;
};

Pace start_pace(os::Clock::time_point now);
// Any byte of a head or a body ends a silence.
void note_bytes(Pace& pace, os::Clock::time_point now);
// The limit the transfer has overrun by `now`, if any; the first one found ends it.
Overrun check_pace(Pace& pace, const HttpLimits& limits, os::Clock::time_point now);
// The failure text for an overrun.
std::string overrun_text(Overrun overrun, const HttpLimits& limits);

}  // namespace self_update

// A transfer's time limits as ticks: once a second, the bytes that came and the limit the
// transfer has overrun by then. No transfer and no waiting: the times are the table's.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "self_update/pace.h"

namespace {

using namespace std::chrono_literals;
using self_update::Overrun;
using TimePoint = os::Clock::time_point;

TimePoint at(long ms) {
  return TimePoint(std::chrono::hours(1)) + std::chrono::milliseconds(ms);
}

const char* name(Overrun o) {
  switch (o) {
    case Overrun::none:
      return "none";
    case Overrun::stall:
      return "stall";
    case Overrun::deadline:
      return "deadline";
    case Overrun::rate:
      return "rate";
  }
  return "?";
}

struct Case {
  const char* name;
  self_update::HttpLimits limits;
  // Body bytes arriving at a tick (0: nothing); the head's bytes came at the start.
  std::function<std::uint64_t(long ms)> bytes;
  // The first tick that overruns a limit, and which one; nothing: none within five minutes.
  std::optional<long> overrun_at;
  Overrun overrun = Overrun::none;
};

self_update::HttpLimits limits(std::chrono::milliseconds stall, std::chrono::milliseconds deadline,
                               std::uint64_t min_rate) {
  self_update::HttpLimits l;
  l.stall = stall;
  l.deadline = deadline;
  l.min_rate = min_rate;
  return l;
}

std::function<std::uint64_t(long)> per_second(std::uint64_t n) {
  return [n](long) { return n; };
}

TEST(UpdatePace, EachTickJudgesTheLimitsFromTheBytesSoFar) {
  const Case cases[] = {
      {"silent after the head: the stall limit", limits(60s, 0s, 0), per_second(0), 60000,
       Overrun::stall},
      {"a piece every half minute is no stall", limits(60s, 0s, 0),
       [](long ms) -> std::uint64_t { return ms % 30000 == 0 ? 1 : 0; }, std::nullopt},
      {"the whole feed request's deadline, however steady", limits(60s, 60s, 0), per_second(10000),
       60000, Overrun::deadline},
      {"silence ends a transfer before its deadline", limits(10s, 60s, 0), per_second(0), 10000,
       Overrun::stall},
      {"a trickle under the minimum rate, judged once a whole window has passed",
       limits(60s, 0s, 1024), per_second(1000), 61000, Overrun::rate},
      {"slow but above the minimum rate goes on", limits(60s, 0s, 1024), per_second(1100),
       std::nullopt},
      {"a body that stops is judged by the last window, not the whole transfer",
       limits(600s, 0s, 1024), [](long ms) -> std::uint64_t { return ms <= 120000 ? 100000 : 0; },
       181000, Overrun::rate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    self_update::Pace pace = self_update::start_pace(at(0));
    for (long ms = 1000; ms <= 300000; ms += 1000) {
      if (const std::uint64_t n = c.bytes(ms); n > 0) {
        self_update::note_bytes(pace, at(ms));
        pace.received += n;
      }
      const Overrun o = self_update::check_pace(pace, c.limits, at(ms));
      if (o == Overrun::none && c.overrun_at && ms < *c.overrun_at) continue;
      if (!c.overrun_at) {
        ASSERT_STREQ(name(o), "none") << "at " << ms << " ms";
        continue;
      }
      EXPECT_EQ(ms, *c.overrun_at);
      EXPECT_STREQ(name(o), name(c.overrun));
      break;
    }
  }
}

TEST(UpdatePace, OverrunsAreWordedWithTheirLimit) {
  self_update::HttpLimits l;
  const struct {
    Overrun overrun;
    std::chrono::milliseconds limit;
    std::string text;
  } cases[] = {
      {Overrun::stall, 300ms, "服务器没有发来任何数据（300 ms）"},
      {Overrun::stall, 60s, "服务器没有发来任何数据（60 s）"},
      {Overrun::deadline, 400ms, "超过 400 毫秒仍未收完服务器的回应"},
      {Overrun::deadline, 60s, "超过 60 秒仍未收完服务器的回应"},
      {Overrun::rate, 400ms, "传输太慢：最近 400 毫秒里平均每秒不到 1 KiB"},
      {Overrun::none, 1s, ""},
  };
  for (const auto& c : cases) {
    l.stall = l.deadline = l.rate_window = c.limit;
    l.min_rate = 1024;
    EXPECT_EQ(self_update::overrun_text(c.overrun, l), c.text) << name(c.overrun);
  }
}

}  // namespace

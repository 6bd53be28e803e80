#include "self_update/pace.h"

namespace self_update {

namespace {

using TimePoint = os::Clock::time_point;

bool below_rate(Pace& p, const HttpLimits& l, TimePoint now) {
  auto& s = p.samples;
  if (s.empty() || now - s.back().first >= l.rate_window / 8) s.emplace_back(now, p.received);
  while (s.size() > 1 && now - s[1].first >= l.rate_window) s.pop_front();
  const auto span = now - s.front().first;
  if (span < l.rate_window) return false;
  const double seconds = std::chrono::duration<double>(span).count();
  return static_cast<double>(p.received - s.front().second) <
         static_cast<double>(l.min_rate) * seconds;
}

std::string duration_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

std::string chinese_duration(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " 秒";
  return std::to_string(ms.count()) + " 毫秒";
}

}  // namespace

Pace start_pace(TimePoint now) {
  Pace p;
  p.start = p.last_byte = now;
  return p;
}

void note_bytes(Pace& pace, TimePoint now) {
  pace.last_byte = now;
}

Overrun check_pace(Pace& p, const HttpLimits& l, TimePoint now) {
  if (now - p.last_byte >= l.stall) return Overrun::stall;
  if (l.deadline.count() > 0 && now - p.start >= l.deadline) return Overrun::deadline;
  if (l.min_rate > 0 && below_rate(p, l, now)) return Overrun::rate;
  return Overrun::none;
}

std::string overrun_text(Overrun o, const HttpLimits& l) {
  switch (o) {
    case Overrun::stall:
      return "服务器没有发来任何数据（" + duration_text(l.stall) + "）";
    case Overrun::deadline:
      return "超过 " + chinese_duration(l.deadline) + "仍未收完服务器的回应";
    case Overrun::rate:
      return "传输太慢：最近 " + chinese_duration(l.rate_window) + "里平均每秒不到 " +
             size_text(l.min_rate);
    case Overrun::none:
      break;
  }
  return {};
}

}  // namespace self_update

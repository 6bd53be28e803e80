// The watch over the shown server as a table of ticks: at each time, what happened and what the
// watch does next. The shipped limits, no clock but the table's: nothing here waits.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "local_server/internal.h"

namespace {

using local_server::Probe;
using local_server::WatchAction;
using local_server::WatchDo;
using local_server::WatchEvent;
using local_server::WatchEventKind;
using TimePoint = os::Clock::time_point;

// Every scenario starts on 18787. The launches that land elsewhere use 18788, so an action still
// aimed at the old port shows up as a mismatch.
constexpr std::uint16_t kPort = 18787;
constexpr const char* kLog = "/home/u/.local/share/varek/server.log";

// Table times are offsets from one hour past the clock's epoch: at(500) is one hour and half a
// second. No tick therefore carries a zero time point, which could be mistaken for a time that was
// not set.
TimePoint at(long ms) {
  return TimePoint(std::chrono::hours(1)) + std::chrono::milliseconds(ms);
}

WatchEvent ev(WatchEventKind kind) {
  return {kind};
}
// The status is the raw wait status, not an exit code. Without one the look found the server still
// running, so the watch goes on to wait or probe. reaped(0) is different: it is a server that
// ended normally, and it leads to the offer of a restart.
WatchEvent reaped(std::optional<int> status = std::nullopt) {
  return {WatchEventKind::Reaped, status};
}
// Members are filled by position, so the empty status has to stand before the probe result.
WatchEvent probed(Probe p) {
  return {WatchEventKind::Probed, std::nullopt, p};
}
// The probe value only fills the place before the port and says nothing about this event. The
// argument is either the port the new server got or, as std::unexpected, the error text that the
// next offer shows.
WatchEvent relaunched(std::expected<std::uint16_t, std::string> port) {
  return {WatchEventKind::Relaunched, std::nullopt, Probe::Unhealthy, std::move(port)};
}
// Done answers the actions that bring back no result, such as OfferRestart, ShowRestarting,
// Recovered and Hide. It also opens each scenario at time 0.
const WatchEvent kDone = ev(WatchEventKind::Done);
const WatchEvent kWoke = ev(WatchEventKind::Woke);
const WatchEvent kPressed = ev(WatchEventKind::Pressed);
const WatchEvent kStopped = ev(WatchEventKind::Stopped);
const WatchEvent kHealthy = probed(Probe::Healthy);
const WatchEvent kUnhealthy = probed(Probe::Unhealthy);

// Actions are compared as words so that a failing tick prints "Reap" against "Probe" rather than
// two numbers.
const char* name(WatchDo d) {
  switch (d) {
    case WatchDo::Wait:
      return "Wait";
    case WatchDo::AwaitPress:
      return "AwaitPress";
    case WatchDo::Reap:
      return "Reap";
    case WatchDo::Probe:
      return "Probe";
    case WatchDo::Report:
      return "Report";
    case WatchDo::OfferRestart:
      return "OfferRestart";
    case WatchDo::ShowRestarting:
      return "ShowRestarting";
    case WatchDo::Relaunch:
      return "Relaunch";
    case WatchDo::Recovered:
      return "Recovered";
    case WatchDo::Hide:
      return "Hide";
    case WatchDo::End:
      return "End";
  }
  // A new action needs its own case above: two unlisted ones would both read "?" and compare
  // equal.
  return "?";
}

// One step: at `ms`, `event` happened; the watch answers `what` (and, where given, the time it
// waits for, its text, the port it acts on and whether the window moves).
struct Tick {
  long ms;
  WatchEvent event;
  WatchDo what;
  // The runner skips an expectation that is left empty, so a row pins only what matters at that
  // step. A row without a time does not claim that the action has none.
  std::optional<long> until = std::nullopt;
  std::optional<std::string> text = std::nullopt;
  std::optional<std::uint16_t> port = std::nullopt;
  // Compared for Recovered alone, and there on each occasion: a row that leaves it out expects the
  // window to stay where it is.
  bool navigate = false;
};

struct Scenario {
  const char* name;
  // An owned server is reaped before it is probed, and its silence leads to OfferRestart; one that
  // was found running is only probed, and its silence leads to Report. Silence counts from the
  // last answer. In the longer scenario of that kind the answer comes at 13020, so the failure at
  // 22030 is 9010 ms later and still waits, while the one at 24030 is 11010 ms later and is
  // reported.
  bool owned;
  // One watch state runs through the whole list, so the order matters and a row cannot be moved or
  // dropped without checking the rows after it.
  std::vector<Tick> ticks;
};

// The first minutes of a server that answers: looked at every half second, probed every two.
std::vector<Tick> healthy_start(bool owned) {
  std::vector<Tick> t = {{0, kDone, WatchDo::Wait, 500}};
  if (owned) {
    t.push_back({500, kWoke, WatchDo::Reap});
    // The look at 500 finds the server running, but the first probe is not due before 2000, so the
    // answer is simply the next look, 500 ms on.
    t.push_back({500, reaped(), WatchDo::Wait, 1000});
    // The looks at 1000 and 1500 are left out. The watch decides from the time it is handed, not
    // from the number of ticks it has seen.
    t.push_back({2000, kWoke, WatchDo::Reap});
    t.push_back({2000, reaped(), WatchDo::Probe, std::nullopt, std::nullopt, kPort});
  } else {
    t.push_back({500, kWoke, WatchDo::Wait, 1000});
    t.push_back({2000, kWoke, WatchDo::Probe, std::nullopt, std::nullopt, kPort});
  }
  // The next look counts from the answer, 2010 + 500 = 2510. The answer also starts the silence
  // clock that hangs() runs out.
  t.push_back({2010, kHealthy, WatchDo::Wait, 2510});
  return t;
}

// The first list is taken by value and extended, so the shared openings can be reused. The times
// in `rest` have to continue after the last time in `first`.
std::vector<Tick> then(std::vector<Tick> first, const std::vector<Tick>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// Our server has stopped answering at 2010: every probe from 4000 on fails, and at 12010 it has
// been silent for the limit.
std::vector<Tick> hangs() {
  std::vector<Tick> t = healthy_start(true);
  // Four rounds, at 4000, 6000, 8000 and 10000. The last failure comes at 10005, only 7995 ms
  // after the answer at 2010, so each round still ends in a wait.
  for (long ms = 4000; ms <= 10000; ms += 2000) {
    t.push_back({ms, kWoke, WatchDo::Reap});
    t.push_back({ms, reaped(), WatchDo::Probe, std::nullopt, std::nullopt, kPort});
    t.push_back({ms + 5, kUnhealthy, WatchDo::Wait, ms + 505});
  }
  // Even with the limit reached the watch reaps first, so a server that has ended is described by
  // its exit status and not as one that hangs.
  t.push_back({12010, kWoke, WatchDo::Reap});
  t.push_back({12010, reaped(), WatchDo::Probe});
  // The offer comes with a failed probe, not with the passing of time alone: at 12010 the server
  // gets one more chance to answer, and at 12015 it has been silent for 10005 ms.
  t.push_back({12015, kUnhealthy, WatchDo::OfferRestart, std::nullopt, "本机服务已停止响应"});
  t.push_back({12015, kDone, WatchDo::AwaitPress});
  return t;
}

// The user presses the button at 15000; the new server is launched on `port`.
std::vector<Tick> pressed_and_relaunched(std::uint16_t port) {
  // The relaunch asks for the port in use, kPort, and from then on the port that came back is the
  // one probed. A server still starting is looked at more often than a running one: the wait from
  // 15060 to 15460 is 400 ms, not 500. It is also probed without a reap before it.
  return {
      {15000, kPressed, WatchDo::ShowRestarting},
      {15000, kDone, WatchDo::Relaunch, std::nullopt, std::nullopt, kPort},
      {15050, relaunched(port), WatchDo::Probe, std::nullopt, std::nullopt, port},
      {15060, probed(Probe::NoListener), WatchDo::Wait, 15460},
  };
}

// The table is built on the first call, which comes from the test body, after the event constants
// above are initialised. The row for a server that never answers marks the end of the wait:
// launched at 20000, it is still probed at 109999, 89999 ms later, and told to wait 400 ms more.
// At 110399 the wait of 90 seconds is over, and the watch offers a restart without another probe.
const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"our server ends: its exit status is offered a restart", true,
       then(healthy_start(true),
            {
                {2510, kWoke, WatchDo::Reap},
                {2510, reaped(SIGKILL), WatchDo::OfferRestart, std::nullopt,
                 "本机服务被系统结束（信号 9）"},
                {2510, kDone, WatchDo::AwaitPress},
                {90000, kStopped, WatchDo::End},
            })},
      {"a server that ends is seen at once, between two probes", true,
       then(healthy_start(true),
            {
                {2510, kWoke, WatchDo::Reap},
                {2510, reaped(), WatchDo::Wait, 3010},
                {3010, kWoke, WatchDo::Reap},
                {3010, reaped(0), WatchDo::OfferRestart, std::nullopt, "本机服务已停止"},
            })},
      {"our server hangs, is restarted on its port, and is watched anew", true,
       then(then(hangs(), pressed_and_relaunched(kPort)),
            {
                {15460, kWoke, WatchDo::Probe, std::nullopt, std::nullopt, kPort},
                {15470, kHealthy, WatchDo::Recovered, std::nullopt, std::nullopt, kPort, false},
                {15470, kDone, WatchDo::Wait, 15970},
                // The health clock starts again at the recovery: no probe before 17470.
                {15970, kWoke, WatchDo::Reap},
                {15970, reaped(), WatchDo::Wait, 16470},
                {17470, kWoke, WatchDo::Reap},
                {17470, reaped(), WatchDo::Probe, std::nullopt, std::nullopt, kPort},
            })},
      {"a restart that had to take another port moves the window there", true,
       then(then(hangs(), pressed_and_relaunched(18788)),
            {
                {15460, kWoke, WatchDo::Probe, std::nullopt, std::nullopt, 18788},
                {15470, kHealthy, WatchDo::Recovered, std::nullopt, std::nullopt, 18788, true},
                {15470, kDone, WatchDo::Wait, 15970},
                {17470, kWoke, WatchDo::Reap},
                {17470, reaped(), WatchDo::Probe, std::nullopt, std::nullopt, 18788},
                // A restart from the new port prefers the new port.
                {17480, kHealthy, WatchDo::Wait, 17980},
                {17980, kWoke, WatchDo::Reap},
                {17980, reaped(SIGKILL), WatchDo::OfferRestart},
                {17980, kDone, WatchDo::AwaitPress},
                {18000, kPressed, WatchDo::ShowRestarting},
                {18000, kDone, WatchDo::Relaunch, std::nullopt, std::nullopt, 18788},
            })},
      {"a launch that fails is offered again with its error; a server that never answers names "
       "the log once the wait ends",
       true,
       then(hangs(),
            {
                {15000, kPressed, WatchDo::ShowRestarting},
                {15000, kDone, WatchDo::Relaunch},
                {15010, relaunched(std::unexpected(std::string("无法启动本机服务：no node"))),
                 WatchDo::OfferRestart, std::nullopt, "无法启动本机服务：no node"},
                {15010, kDone, WatchDo::AwaitPress},
                {20000, kPressed, WatchDo::ShowRestarting},
                {20000, kDone, WatchDo::Relaunch},
                {20000, relaunched(kPort), WatchDo::Probe, std::nullopt, std::nullopt, kPort},
                {20100, kUnhealthy, WatchDo::Wait, 20500},
                {109999, kWoke, WatchDo::Probe},
                {109999, kUnhealthy, WatchDo::Wait, 110399},
                {110399, kWoke, WatchDo::OfferRestart, std::nullopt,
                 std::string("本机服务没有启动成功。日志：") + kLog},
                {110399, kDone, WatchDo::AwaitPress},
            })},
      {"a stop while the new server is awaited ends the watch", true,
       then(then(hangs(), pressed_and_relaunched(kPort)),
            {
                {15100, kStopped, WatchDo::End},
                {15460, kWoke, WatchDo::End},
            })},
      {"a server found running is reported, probed each look, and the bar goes when it answers",
       false,
       then(healthy_start(false),
            {
                {4000, kWoke, WatchDo::Probe},
                {4000, kUnhealthy, WatchDo::Wait, 4500},
                {12000, kWoke, WatchDo::Probe},
                {12010, kUnhealthy, WatchDo::Report, std::nullopt,
                 "本机服务已停止响应（它不是由 Varek 启动的）"},
                {12010, kDone, WatchDo::Wait, 12510},
                {12510, kWoke, WatchDo::Probe, std::nullopt, std::nullopt, kPort},
                {12510, probed(Probe::NoListener), WatchDo::Wait, 13010},
                {13010, kWoke, WatchDo::Probe},
                {13020, kHealthy, WatchDo::Hide},
                {13020, kDone, WatchDo::Wait, 13520},
                // The probes while it was reported were looks: the next health probe is two
                // seconds after the one that found it silent.
                {13520, kWoke, WatchDo::Wait, 14020},
                {14020, kWoke, WatchDo::Probe},
                // Answered at 13020: silent again, it is reported only after the limit.
                {14030, kUnhealthy, WatchDo::Wait, 14530},
                {22020, kWoke, WatchDo::Probe},
                {22030, kUnhealthy, WatchDo::Wait, 22530},
                {24020, kWoke, WatchDo::Probe},
                {24030, kUnhealthy, WatchDo::Report},
            })},
      {"a server found running is never offered a restart, and a stop ends its report", false,
       then(healthy_start(false),
            {
                {12000, kWoke, WatchDo::Probe},
                {12010, kUnhealthy, WatchDo::Report},
                {12010, kDone, WatchDo::Wait, 12510},
                {12300, kStopped, WatchDo::End},
            })},
  };
  return all;
}

TEST(LocalServerWatch, EachTickDecidesTheNextAction) {
  local_server::Limits limits;  // the shipped ones
  for (const Scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    // Each scenario gets a fresh watch that starts at time 0, so nothing carries over from the
    // scenario before it.
    local_server::WatchState state = local_server::start_watch(kPort, sc.owned, at(0), kLog);
    for (std::size_t i = 0; i < sc.ticks.size(); ++i) {
      const Tick& t = sc.ticks[i];
      SCOPED_TRACE("tick " + std::to_string(i) + " at " + std::to_string(t.ms) + " ms");
      const WatchAction a = local_server::tick(state, t.event, at(t.ms), limits);
      // A wrong action ends the whole test, since the ticks after it would be judged against a
      // state that has already gone another way. The details below are only expectations, so one
      // tick can report several of them.
      ASSERT_EQ(std::string(name(a.what)), name(t.what));
      if (t.until) {
        EXPECT_EQ(a.until, at(*t.until));
      }
      if (t.text) {
        EXPECT_EQ(a.text, *t.text);
      }
      if (t.port) {
        EXPECT_EQ(a.port, *t.port);
      }
      if (a.what == WatchDo::Recovered) {
        EXPECT_EQ(a.navigate, t.navigate);
      }
    }
  }
}

// A normal stop (a handled SIGTERM ends with 0) says no number; a failure its code; a signal
// the server did not handle says so, with the signal's number.
TEST(LocalServerWatch, TheStoppedTextSaysHowTheServerEnded) {
  // These are wait statuses as Linux encodes them: the exit code sits in the second byte, so code
  // 3 is 3 << 8 = 768, and a bare signal number in the low bits means the signal ended the
  // process.
  const struct {
    int status;
    std::string text;
  } cases[] = {
      {0, "本机服务已停止"},
      {3 << 8, "本机服务已停止（退出码 3）"},
      {SIGKILL, "本机服务被系统结束（信号 9）"},
      {SIGTERM, "本机服务被系统结束（信号 15）"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_server::stopped_text(c.status), c.text) << c.status;
}

}  // namespace

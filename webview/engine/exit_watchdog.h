// The last resort of the exit path. An exit request is served by the run loop, so a UI task that
// never returns would keep the application, and the server it launched, running however often
// the user or the system asks it to end. Once armed, the watchdog gives the exit `limit`; when
// the exit has not finished by then, it calls `on_expired` on a thread of its own, which ends
// the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "os/clock.h"

namespace webview {

inline constexpr std::chrono::milliseconds kExitWatchdogLimit{5000};

class ExitWatchdog {
 public:
  // `clock` measures the limit and outlives the watchdog's thread.
  ExitWatchdog(std::chrono::milliseconds limit, std::function<void(int exit_code)> on_expired,
               const os::Clock& clock = os::steady_clock());
  // Disarms and lets the thread go (it is not joined: it may be the one that calls this).
  ~ExitWatchdog();
  ExitWatchdog(const ExitWatchdog&) = delete;
  ExitWatchdog& operator=(const ExitWatchdog&) = delete;

  // An exit with `exit_code` was asked for: the first arm starts the clock, later ones change
  // nothing. Thread-safe.
  void arm(int exit_code);
  // The exit has finished: the watchdog stands down for good. Thread-safe.
  void done();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<int> armed;
    bool done = false;
  };
  std::chrono::milliseconds limit_;
  std::function<void(int)> on_expired_;
  const os::Clock* clock_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace webview

/*
 * Races one detached thread, started by the first arm(), against done(). Both work on a shared,
 * mutex-guarded state, and whichever sets its `done` flag first wins, so the callback runs at most
 * once.
 */
#include "webview/engine/exit_watchdog.h"

#include <cstdio>
#include <system_error>
#include <thread>

namespace webview {

ExitWatchdog::ExitWatchdog(std::chrono::milliseconds limit,
                           std::function<void(int exit_code)> on_expired, const os::Clock& clock)
    : limit_(limit), on_expired_(std::move(on_expired)), clock_(&clock) {}

ExitWatchdog::~ExitWatchdog() {
  done();
}

void ExitWatchdog::arm(int exit_code) {
  {
    // Calls after the first, or after done(), return here, so no second thread starts.
    std::lock_guard lock(state_->mutex);
    if (state_->armed || state_->done) return;
    state_->armed = exit_code;
  }
  // The thread holds the state and its own copy of the callback, so it outlives this object.
  auto wait = [state = state_, limit = limit_, on_expired = on_expired_, clock = clock_,
               exit_code] {
    const auto deadline = clock->now() + limit;
    std::unique_lock lock(state->mutex);
    // A wait may end before `clock` reaches the deadline, so the clock is asked again each time.
    while (!state->done && clock->now() < deadline)
      state->wake.wait_for(lock, clock->wait_span(deadline), [&] { return state->done; });
    if (state->done) return;
    state->done = true;
    // Released before the callback, which would deadlock if it led back to done().
    lock.unlock();
    std::fprintf(stderr, "the exit was not served within %lld ms: ending the process\n",
                 static_cast<long long>(limit.count()));
    on_expired(exit_code);
  };
  try {
    std::thread(std::move(wait)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "no exit watchdog: %s\n", e.what());
  }
}

void ExitWatchdog::done() {
  std::lock_guard lock(state_->mutex);
  state_->done = true;
  state_->wake.notify_all();
}

}  // namespace webview

#include "webview/serial_queue.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

namespace webview {

bool SerialQueue::post(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return false;
  state_->tasks.push_back(std::move(task));
  if (!state_->running) {
    try {
      std::thread([state = state_] { work(state); }).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "fatal: cannot create a worker thread: %s\n", e.what());
      std::abort();
    }
    state_->running = true;
  } else {
    state_->wake.notify_one();
  }
  return true;
}

void SerialQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->tasks);
    state_->wake.notify_all();
  }
  // A dropped task's captures are released here, outside the lock, where they may take it.
}

void SerialQueue::work(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->closed || !state->tasks.empty(); });
      if (state->closed) return;
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    // The tasks answer their own failures; one that throws anyway must not end the process.
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "a queued task failed: %s\n", e.what());
    } catch (...) {
      std::fputs("a queued task failed\n", stderr);
    }
  }
}

}  // namespace webview

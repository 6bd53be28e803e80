// A one-shot channel: a UI-thread task sends one answer, the waiting command receives it.
// The sender is copyable (a std::function task may be copied); when the last copy is dropped
// without sending, the channel is closed and the receiver wakes with an error.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "webview/base/app_handle.h"

namespace folder_bridge {

inline constexpr char kClosedChannelText[] = "receiving on a closed channel";

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
  };

  // Closes the channel when the last sender goes away.
  struct SenderCore {
    std::shared_ptr<State> state;
    explicit SenderCore(std::shared_ptr<State> s) : state(std::move(s)) {}
    SenderCore(const SenderCore&) = delete;
    SenderCore& operator=(const SenderCore&) = delete;
    ~SenderCore() {
      std::lock_guard lock(state->mutex);
      state->closed = true;
      state->cv.notify_all();
    }
  };

 public:
  class Sender {
   public:
    void send(T value) const {
      std::lock_guard lock(core_->state->mutex);
      if (core_->state->value || core_->state->closed) return;
      core_->state->value = std::move(value);
      core_->state->cv.notify_all();
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> s) : core_(std::make_shared<SenderCore>(std::move(s))) {}
    std::shared_ptr<SenderCore> core_;
  };

  OneShot() : state_(std::make_shared<State>()) {}

  // Only one sender per channel.
  Sender sender() const { return Sender(state_); }

  // Blocks until a value arrives or every sender is gone.
  [[nodiscard]] std::expected<T, std::string> receive() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->value.has_value() || state_->closed; });
    if (state_->value) return std::move(*state_->value);
    return std::unexpected(std::string(kClosedChannelText));
  }

 private:
  std::shared_ptr<State> state_;
};

// Runs `task` on the UI thread (at once when called there) and waits for its answer: the one hop
// of the dialog commands, which must show their dialog there. A task that cannot be queued fails
// with `submit_prefix` before the reason, one dropped unanswered with `lost_prefix`; the task's own
// failure is passed on as it is.
template <class T>
[[nodiscard]] std::expected<T, std::string> on_ui_thread(
    const webview::AppHandle& app, std::function<std::expected<T, std::string>()> task,
    std::string_view submit_prefix = {}, std::string_view lost_prefix = {}) {
  OneShot<std::expected<T, std::string>> channel;
  auto submitted =
      app.run_on_ui([task = std::move(task), tx = channel.sender()] { tx.send(task()); });
  if (!submitted) return std::unexpected(std::string(submit_prefix) + submitted.error());
  auto received = channel.receive();
  if (!received) return std::unexpected(std::string(lost_prefix) + received.error());
  return std::move(*received);
}

}  // namespace folder_bridge

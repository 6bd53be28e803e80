// The local server supervisor: finds, launches, probes and hands over the workbench server,
// moves the window "main" to it, and reports start-up failures on the splash page.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "os/clock.h"
#include "os/process.h"
#include "webview/base/app_handle.h"

namespace local_server {

// Time limits of the probe and the waits, and the clock they are measured by. Tests shorten
// them, or pass a clock of their own.
struct Limits {
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds read_timeout{2000};
  // Bounds on one health answer, so that a peer that trickles bytes cannot hold the probe.
  std::size_t max_answer_bytes = 64 * 1024;
  std::chrono::milliseconds max_answer_time{10000};
  std::chrono::milliseconds poll_interval{400};
  // While nothing listens yet (a server still starting), the next probe comes sooner: a refused
  // connection costs the server nothing, and the window moves on as soon as it can.
  std::chrono::milliseconds not_listening_interval{5};
  std::chrono::milliseconds wait_limit{90000};
  // Once the window shows the server: how often it is looked at, and how long it may leave the
  // health probe unanswered before the user is told.
  bool watch = true;
  std::chrono::milliseconds watch_interval{500};  // whether our server process has ended
  // Health probes are sparser: each one is a request the server logs.
  std::chrono::milliseconds watch_probe_interval{2000};
  std::chrono::milliseconds unanswered_limit{10000};
  // Must outlive every wait and watch started with these limits.
  const os::Clock* clock = &os::steady_clock();
};
const Limits& default_limits();

// Attaches to a healthy server in the port range or launches one, before the shell exists, and
// leaves the outcome for start. Silent: whatever it leaves undone, start repeats.
void early_start(const Limits& limits = default_limits());
// For a process that ends before its shell runs: no server is handed over any more, one the
// early start launched is killed, and its scan's thread is waited for, so that nothing of the
// scan outlives the process's globals.
void abandon_early_start();

// Takes over what the early start left, or finds or launches a server itself, and moves the
// window "main" to it once it answers; from then on the server is watched.
void start(const webview::AppHandle& app, const Limits& limits = default_limits());

// For the exit path, in this order: the watch stops for good (a quit or a restart of the app is
// never taken for a crash), then no server is handed over any more and one the early start
// launched but start never took over is killed; the server in ServerChild is the last one.
void stop_watching(const webview::AppHandle& app);
void stop_early_at_exit();

// The server process this process launched, in the application's state, for the exit path.
struct ServerChild {
  std::mutex mutex;
  std::optional<os::Child> child;
};

// Told of each failure the splash page is given to show (an update on probation listens); put
// in the application's state.
struct FailureListener {
  std::function<void(const std::string& message)> on_fail;
};

// The window's page from the server did not open (an error status, a failed load; `reason` is
// "HTTP 500" or the engine's text) and the window is back on the splash page: it shows why, as
// it shows a start that failed, and the failure listener is told. Any thread.
void page_failed(const webview::AppHandle& app, const std::string& reason);
// Whether a failure on the splash page offers "重试" (not unless said): a start whose failure is
// the verdict on an update does not.
void offer_retry(const webview::AppHandle& app, bool offered);
// The page's "重试": after a failure that offered it, the launch runs again (a server of ours that
// never answered is ended first). Fails when no such failure is showing.
[[nodiscard]] std::expected<void, std::string> retry(const webview::AppHandle& app);
// The event the page's button emits for it.
inline constexpr std::string_view kRetryEvent = "server-retry";

// `plain` of os/text.h, under the supervisor's name.
std::string plain(const std::filesystem::path& path);

}  // namespace local_server

// The local server supervisor: finds, launches, probes and hands over the workbench server,
// moves the window "main" to it, and reports start-up failures on the splash page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "os/process.h"
#include "webview/app.h"

namespace local_server {

inline constexpr std::uint16_t kFirstPort = 18787;
inline constexpr std::uint16_t kLastPort = 18886;

// Time limits of the probe and the waits. Tests shorten them.
struct Limits {
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds read_timeout{2000};
  // Bounds on one health answer, so that a peer that trickles bytes cannot hold the probe.
  std::size_t max_answer_bytes = 64 * 1024;
  std::chrono::milliseconds max_answer_time{10000};
  std::chrono::milliseconds poll_interval{400};
  // While nothing listens yet (a server still starting), the next probe comes sooner: a refused
  // connection costs the server nothing, and the window moves on as soon as it can.
  std::chrono::milliseconds not_listening_interval{20};
  std::chrono::milliseconds wait_limit{90000};
  // Once the window shows the server: how often it is looked at, and how long it may leave the
  // health probe unanswered before the user is told.
  bool watch = true;
  std::chrono::milliseconds watch_interval{500};  // whether our server process has ended
  // Health probes are sparser: each one is a request the server logs.
  std::chrono::milliseconds watch_probe_interval{2000};
  std::chrono::milliseconds unanswered_limit{10000};
};
const Limits& default_limits();
// Replaces the limits used by start, attach_or_wait and the probes of the running process.
void set_limits(const Limits& limits);
const Limits& limits();

// Whether a listener can be bound to 127.0.0.1:port (address reuse on, backlog 128).
bool port_free(std::uint16_t port);

// `plain` of os/text.h, under the supervisor's name.
std::string plain(const std::filesystem::path& path);

struct Launched {
  os::Child child;
  std::uint16_t port = 0;
};
std::expected<Launched, std::string> spawn_sidecar(const std::filesystem::path& sidecar_dir,
                                                   const std::filesystem::path& data_dir);
// The same, on `preferred` when that port is free (a restart keeps the page's origin).
std::expected<Launched, std::string> spawn_sidecar(const std::filesystem::path& sidecar_dir,
                                                   const std::filesystem::path& data_dir,
                                                   std::optional<std::uint16_t> preferred);

bool healthy(std::uint16_t port);
bool healthy(std::uint16_t port, const Limits& limits);
// The probe with the reason for a failure: nothing listening yet (the connection was refused
// at once), or a listener that did not give a healthy answer.
enum class Probe { Healthy, NoListener, Unhealthy };
Probe probe(std::uint16_t port, const Limits& limits);

// Whose listening sockets take connections to 127.0.0.1:port: the uids that the kernel's socket
// tables (the text of /proc/net/tcp and /proc/net/tcp6) give for them.
std::vector<unsigned> loopback_listener_uids(std::string_view tables, std::uint16_t port);
// Both tables' text, read now (empty where they cannot be read).
std::string loopback_socket_tables();
// Whether something listens there and every such socket belongs to the user this process runs
// as. A server of another user is never adopted: it would be trusted with the case folders.
bool listener_is_ours(std::string_view tables, std::uint16_t port);

// The early-start slot.
struct Attached {
  std::uint16_t port = 0;
};
// The early start is still probing (and maybe launching) on its own thread. Nothing but that
// thread launches a server while the slot says so.
struct Scanning {};
using EarlyState = std::variant<std::monostate, Attached, Launched, Scanning>;
struct EarlySlot {
  std::mutex mutex;
  std::condition_variable settled;  // signalled when a scan leaves its outcome
  EarlyState state;
  // Set by the exit path: from then on a launched server is killed, never handed over.
  bool exiting = false;
};
EarlySlot& early_slot();
// Replaces Scanning with the scan's outcome and wakes whoever waits for it. A launched server
// that arrives after the exit path has run is killed instead.
void settle_early(EarlyState outcome);
// Waits while the slot says Scanning, then takes its state and leaves it empty.
EarlyState take_settled_early();
// For the exit path: no server is handed over after this, and one the early start launched but
// start never took over is killed.
void stop_early_at_exit();
// For a process that ends before its shell runs: the same, and then waits for the scan's thread
// to leave its outcome, so that nothing of the scan outlives the process's globals.
void abandon_early_start();

// The lowest port of the range on which a healthy server answers. Every taken port is probed
// once, all at the same time, so listeners that never answer cost one probe's time in all.
std::optional<std::uint16_t> find_healthy_port(const Limits& limits);

// The server process this process launched, for the exit path.
struct ServerChild {
  std::mutex mutex;
  std::optional<os::Child> child;
};

// The watch over the server the window shows, one per application. A server this process
// launched that exits, or stops answering for `unanswered_limit`, is reported in a notice bar
// with a button that launches it again; a server found running is only reported.
struct ServerWatch {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  bool restart_requested = false;
};
// Runs on the calling thread until the watch is stopped. `owned`: the server in ServerChild.
void watch_server(const webview::AppHandle& app, std::uint16_t port, bool owned,
                  const Limits& limits);
// Stops the watch for good, before the exit path kills the server: a quit or a restart of the
// app is never taken for a crash.
void stop_watching(const webview::AppHandle& app);
// The notice texts, and the exit status as the notice words it (128 + N for signal N, as a
// shell shows it).
std::string stopped_text(int wait_status);
inline constexpr const char* kRestartButton = "重新启动本机服务";

// Attaches to a healthy server in the port range or launches one, before the shell exists, and
// leaves the outcome in the early-start slot. Silent: whatever it leaves undone, start repeats.
void early_start();
// Same, for a given executable (the bundle layout is found from it) and data directory.
void early_start_for(const std::filesystem::path& executable,
                     const std::filesystem::path& data_dir);

void start(const webview::AppHandle& app);
void attach_or_wait(const webview::AppHandle& app, std::uint16_t port);
void fail(const webview::AppHandle& app, const std::string& message);
// Told of each failure the splash page is given to show (an update on probation listens).
struct FailureListener {
  std::function<void(const std::string& message)> on_fail;
};

// The message as a JSON string literal, quotes included.
std::string json_string_literal(std::string_view text);

}  // namespace local_server

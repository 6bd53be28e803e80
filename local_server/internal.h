// The supervisor's own parts, for local_server/*.cpp and its unit tests only; the shell uses
// local_server/local_server.h.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local_server/local_server.h"

namespace local_server {

inline constexpr std::uint16_t kFirstPort = 18787;
inline constexpr std::uint16_t kLastPort = 18886;

// Whether a listener can be bound to 127.0.0.1:port (address reuse on, backlog 128).
bool port_free(std::uint16_t port);

// How the wait for a launched server ended, when the early start waited for it itself.
enum class LaunchWait {
  Open,      // not waited for yet: start waits
  Answered,  // it gave a healthy answer
  Ended,     // it exited first; `status` is its wait status
  TimedOut,  // it ran through the whole wait limit without answering
};

struct Launched {
  os::Child child;
  std::uint16_t port = 0;
  LaunchWait wait = LaunchWait::Open;
  int status = 0;  // the wait status when Ended
};
[[nodiscard]] std::expected<Launched, std::string> spawn_sidecar(
    const std::filesystem::path& sidecar_dir, const std::filesystem::path& data_dir);
// The same, on `preferred` when that port is free (a restart keeps the page's origin).
[[nodiscard]] std::expected<Launched, std::string> spawn_sidecar(
    const std::filesystem::path& sidecar_dir, const std::filesystem::path& data_dir,
    std::optional<std::uint16_t> preferred);

bool healthy(std::uint16_t port, const Limits& limits);
// The probe with the reason for a failure: nothing listening yet (the connection was refused
// at once), or a listener that did not give a healthy answer.
enum class Probe { Healthy, NoListener, Unhealthy };
Probe probe(std::uint16_t port, const Limits& limits);

// Whose listening sockets take connections to 127.0.0.1:port, as the kernel answers a socket
// diagnostics query for that one port (IPv4 and IPv6); nothing when it does not answer one.
std::optional<std::vector<unsigned>> loopback_listener_uids(std::uint16_t port);
// The same from the kernel's socket tables (the text of /proc/net/tcp and /proc/net/tcp6), which
// list every socket of the system: only where the query above cannot be made.
std::vector<unsigned> loopback_listener_uids(std::string_view tables, std::uint16_t port);
// Both tables' text, read now (empty where they cannot be read).
std::string loopback_socket_tables();
// Whether something listens there and every such socket belongs to the user this process runs
// as. A server of another user is never adopted: it would be trusted with the case folders.
bool listener_is_ours(std::string_view tables, std::uint16_t port);
// The same, asking the kernel for that port alone (the tables only when it will not say).
bool listener_is_ours(std::uint16_t port);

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
  // The server the scan launched and still waits for, so that the exit path can kill it.
  std::optional<os::Child> pending;
};
EarlySlot& early_slot();
// Replaces Scanning with the scan's outcome and wakes whoever waits for it. A launched server
// that arrives after the exit path has run is killed instead.
void settle_early(EarlyState outcome);
// Waits while the slot says Scanning, then takes its state and leaves it empty.
EarlyState take_settled_early();

// The lowest port of the range on which a healthy server answers. Every taken port is probed
// once, all at the same time, so listeners that never answer cost one probe's time in all.
std::optional<std::uint16_t> find_healthy_port(const Limits& limits);

// The early start for a given executable (the bundle layout is found from it) and data
// directory.
void early_start_for(const std::filesystem::path& executable, const std::filesystem::path& data_dir,
                     const Limits& limits);

// --- the wait for a server to answer ---

enum class WaitEnd { Healthy, Ended, TimedOut, Stopped };
struct WaitResult {
  WaitEnd end = WaitEnd::TimedOut;
  int status = 0;  // Ended: the wait status
};
// The process waited for, when this process launched it: its pid (for a wakeup the moment it
// ends), `reap` (its wait status once it has ended, marking it reaped wherever it is kept), and
// `stopped` (the wait is no longer wanted).
struct Waited {
  pid_t pid = -1;
  std::function<std::optional<int>()> reap;
  std::function<bool()> stopped;
};
// Probes `port` until it answers, the process ends, or the wait limit has passed since the call.
WaitResult wait_for_server(std::uint16_t port, const Waited& process, const Limits& limits);

// The exit status as the user is told it: 128 + N for signal N, as a shell shows it.
int exit_code(int wait_status);
// The last lines of a log, at most `max_lines` and `max_bytes` of its end, as lossy UTF-8 with
// the line breaks kept (a first line cut by the byte bound is dropped).
std::string log_tail(const std::filesystem::path& log, std::size_t max_lines = 20,
                     std::size_t max_bytes = 4096);
// The failure of a server that exited before it answered: the cause with the exit code, the
// log's last lines and where the log is.
struct Failure {
  std::string message;
  std::string log;       // the log's last lines, or empty
  std::string log_path;  // or empty
};
Failure exited_at_start(int wait_status, const std::optional<std::filesystem::path>& data_dir);
// The whole failure as one text: the message, the log's lines, then "日志：" and its path.
std::string failure_text(const Failure& failure);
// The splash page's call for `failure`, offering "重试" when `retry`.
std::string fail_script(const Failure& failure, bool retry);

// Waits on its own thread for a server on `port` and shows it once it answers.
void attach_or_wait(const webview::AppHandle& app, std::uint16_t port, const Limits& limits);
// Gives the splash page a failure to show, with "重试" unless the application said otherwise.
void fail(const webview::AppHandle& app, const std::string& message);
void fail(const webview::AppHandle& app, const Failure& failure);
// The status of our server in ServerChild, reaping it, once it has ended.
std::optional<int> reap_server_if_ended(const webview::AppHandle& app);
// The message as a JSON string literal, quotes included.
std::string json_string_literal(std::string_view text);

// --- the watch over the server the window shows ---
//
// A server this process launched that exits, or stops answering for `unanswered_limit`, is
// reported in a notice bar with a button that launches it again; a server found running is only
// reported, and the bar goes once it answers again.

// The notice texts, and the exit status as the notice words it (128 + N for signal N, as a
// shell shows it).
std::string stopped_text(int wait_status);
inline constexpr const char* kRestartButton = "重新启动本机服务";

// Shared by the watching thread and the notice's button; one per application.
struct ServerWatch {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  bool restart_requested = false;
};

enum class WatchPhase {
  Watching,     // the server answers (or has not been silent for long)
  Reported,     // a server found running stopped answering: the bar says so until it answers
  Offered,      // our server ended or hangs: the restart is offered until the button is pressed
  Relaunching,  // pressed: the bar says a restart runs, and a new server is launched
  Restarting,   // the new server is probed until it answers or the wait for it ends
  Ended,        // the watch was stopped
};

struct WatchState {
  WatchPhase phase = WatchPhase::Watching;
  bool owned = false;                 // our server (in ServerChild), which may be restarted
  std::uint16_t port = 0;             // the one the window shows
  std::uint16_t relaunched_port = 0;  // while Restarting: where the new server listens
  os::Clock::time_point last_answer{}, last_probe{}, restart_began{};
  std::string log;  // the server log's name, for the text of a restart that never answered
};
WatchState start_watch(std::uint16_t port, bool owned, os::Clock::time_point now, std::string log);

// What happened since the last step: a wait ended, or what the last action found out.
enum class WatchEventKind { Woke, Stopped, Pressed, Done, Reaped, Probed, Relaunched };
struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Woke;
  std::optional<int> ended;  // Reaped: our server's wait status, when it has ended
  Probe probe = Probe::Unhealthy;
  std::expected<std::uint16_t, std::string> relaunched{std::uint16_t{0}};
};

// What the watching thread does next.
enum class WatchDo {
  Wait,            // until `until`, or sooner for a stop or a press
  AwaitPress,      // the restart button, or a stop, without a time limit
  Reap,            // whether our server has ended
  Probe,           // the health of `port`
  Report,          // a notice without a button: `text`
  OfferRestart,    // a notice with the restart button: `text`
  ShowRestarting,  // the notice that a restart runs
  Relaunch,        // kill what is left of our server and launch one, on `port` when it can
  Recovered,       // the bar goes and a second press is forgotten; the window moves to `port`
                   // when `navigate`
  Hide,            // the bar goes
  End,
};
struct WatchAction {
  WatchDo what = WatchDo::Wait;
  os::Clock::time_point until{};
  std::string text;
  std::uint16_t port = 0;
  bool navigate = false;
};

// The next action at `now`, given what just happened. Pure: the thread in watch_server does
// the waiting and the work, and steps again with what it found.
WatchAction tick(WatchState& state, const WatchEvent& event, os::Clock::time_point now,
                 const Limits& limits);

// Runs on the calling thread until the watch is stopped. `owned`: the server in ServerChild.
void watch_server(const webview::AppHandle& app, std::uint16_t port, bool owned,
                  const Limits& limits);

}  // namespace local_server

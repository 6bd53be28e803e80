#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>

#include "local_server/internal.h"
#include "os/error.h"
#include "os/process.h"
#include "os/thread.h"

namespace local_server {

namespace fs = std::filesystem;

namespace {

// Moves the window "main" to the server, which from then on is the one local origin it trusts.
// False when the window is absent; the navigation's own result is not waited for.
bool navigate_to_server(const webview::AppHandle& app, std::uint16_t port) {
  auto window = app.get_window("main");
  if (!window) return false;
  (void)window->show_server(port);
  return true;
}

// The waiting threads are the only ones; one that cannot be created leaves the splash page
// waiting forever, so it ends the process instead.
void start_detached(std::function<void()> fn) {
  os::detach_or_abort(std::move(fn), "the thread that waits for the local server");
}

// What a wait for our server in ServerChild watches besides the port.
Waited our_server(const webview::AppHandle& app) {
  Waited w;
  if (auto server = app.state<ServerChild>()) {
    std::lock_guard lock(server->mutex);
    if (server->child && !server->child->reaped) w.pid = server->child->pid;
  }
  w.reap = [app] { return reap_server_if_ended(app); };
  // Once the app is ending, its exit path kills the server: that end is no failure to show.
  w.stopped = [] {
    EarlySlot& slot = early_slot();
    std::lock_guard lock(slot.mutex);
    return slot.exiting;
  };
  return w;
}

void fail_exited(const webview::AppHandle& app, int status) {
  auto data_dir = app.app_data_dir();
  fail(app, exited_at_start(status, data_dir ? std::optional<fs::path>(*data_dir) : std::nullopt));
}

// Ends whether or not the window was still there; then this thread watches the server.
void show_and_watch(const webview::AppHandle& app, std::uint16_t port, bool owned,
                    const Limits& lim) {
  if (navigate_to_server(app, port) && lim.watch) watch_server(app, port, owned, lim);
}

void launch_wait(webview::AppHandle app, fs::path data_dir, std::uint16_t port, Limits lim) {
  WaitResult r = wait_for_server(port, our_server(app), lim);
  switch (r.end) {
    case WaitEnd::Healthy:
      show_and_watch(app, port, true, lim);
      return;
    case WaitEnd::Ended:
      fail_exited(app, r.status);
      return;
    case WaitEnd::TimedOut:
      fail(app, "等待超过 90 秒。日志：" + plain(data_dir / "server.log"));
      return;
    case WaitEnd::Stopped:
      return;
  }
}

enum class Ours { No, Yes };

void attach_wait(webview::AppHandle app, std::uint16_t port, Limits lim, Ours ours = Ours::No) {
  const os::Clock& clock = *lim.clock;
  auto began = clock.now();
  const Waited ours_waited = ours == Ours::Yes ? our_server(app) : Waited{};
  for (;;) {
    // A healthy server while the window is absent keeps polling; one another user runs is
    // never shown.
    Limits left = lim;
    left.wait_limit =
        lim.wait_limit - std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - began);
    WaitResult r = wait_for_server(port, ours_waited, left);
    if (r.end == WaitEnd::Ended) {
      fail_exited(app, r.status);
      return;
    }
    if (r.end == WaitEnd::Stopped) return;
    if (r.end == WaitEnd::TimedOut) {
      fail(app, "等待本机服务超过 90 秒（端口 " + std::to_string(port) + "）");
      return;
    }
    if (listener_is_ours(port) && navigate_to_server(app, port)) {
      if (lim.watch) watch_server(app, port, ours == Ours::Yes, lim);
      return;
    }
    os::sleep_until(clock, clock.now() + lim.poll_interval);
  }
}

// Our server in ServerChild, in place of one that came before (a retry's).
void register_child(const webview::AppHandle& app, os::Child child) {
  auto state = std::make_shared<ServerChild>();
  state->child = child;
  if (app.manage(state)) return;
  auto server = app.state<ServerChild>();
  std::lock_guard lock(server->mutex);
  server->child = child;
}

// Registers a launched server for the exit path, unless that path has already run: then the
// server is killed, so that it never outlives the app.
bool hand_over(const webview::AppHandle& app, os::Child child) {
  EarlySlot& slot = early_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.exiting) {
    if (!child.reaped) ::kill(child.pid, SIGKILL);
    return false;
  }
  register_child(app, child);
  return true;
}

// The launch error for the splash page. When the program was the bare `node` and the system
// found none, the user also learns what is missing and how to get it.
std::string launch_failure_text(const fs::path& sidecar, const std::string& error) {
  std::string text = "无法启动本机服务：" + error;
  std::error_code ec;
  if (error == os::error_text(ENOENT) && !fs::exists(sidecar / "node", ec))
    text += "。找不到 node：请安装 Node.js";
  return text;
}

using Wait = std::function<void()>;

// Finishes what the early start left undone and answers the wait that follows, if any. Runs on
// the UI thread when the early start had finished, else on the waiting thread.
Wait take_over(const webview::AppHandle& app, EarlyState early, const Limits& lim) {
  {
    // Once the app is ending, nothing more is probed, launched or waited for.
    EarlySlot& slot = early_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.exiting) return {};
  }
  if (auto* attached = std::get_if<Attached>(&early))
    return [app, port = attached->port, lim] { attach_wait(app, port, lim); };
  if (auto* launched = std::get_if<Launched>(&early)) {
    if (!hand_over(app, launched->child)) return {};
    const std::uint16_t port = launched->port;
    switch (launched->wait) {
      case LaunchWait::Ended:
        fail_exited(app, launched->status);
        return {};
      case LaunchWait::TimedOut:
        fail(app, "等待本机服务超过 90 秒（端口 " + std::to_string(port) + "）");
        return {};
      case LaunchWait::Answered:
        // It answered the scan: shown at once when the listener is ours.
        if (listener_is_ours(port) && navigate_to_server(app, port))
          return [app, port, lim] {
            if (lim.watch) watch_server(app, port, true, lim);
          };
        [[fallthrough]];
      case LaunchWait::Open:
        break;
    }
    return [app, port, lim] { attach_wait(app, port, lim, Ours::Yes); };
  }

  if (auto port = find_healthy_port(lim))
    return [app, port = *port, lim] { attach_wait(app, port, lim); };

  // Without a resource directory there is nothing to launch and no port to wait on; the splash
  // page keeps its start-up text.
  auto resources = app.resource_dir();
  if (!resources) return {};
  fs::path sidecar = *resources / "sidecar";
  std::error_code ec;
  if (!fs::exists(sidecar / "launcher.mjs", ec))
    return [app, lim] { attach_wait(app, kFirstPort, lim); };
  auto data_dir = app.app_data_dir();
  if (!data_dir) {
    fail(app, data_dir.error());
    return {};
  }
  std::expected<Launched, std::string> launched = std::unexpected(std::string());
  {
    // Launched and registered in one step, so that the exit path either finds the server or
    // has already stopped every launch.
    EarlySlot& slot = early_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.exiting) return {};
    launched = spawn_sidecar(sidecar, *data_dir);
    if (launched) register_child(app, launched->child);
  }
  if (!launched) {
    fail(app, launch_failure_text(sidecar, launched.error()));
    return {};
  }
  return [app, dir = *data_dir, port = launched->port, lim] { launch_wait(app, dir, port, lim); };
}

}  // namespace

std::string json_string_literal(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Whether a failure offers "重试", whether one that did is showing, and the limits its launch
// runs with again. One per application.
struct RetryState {
  std::mutex mutex;
  bool offered = false;
  bool showing = false;
  bool listening = false;  // for kRetryEvent
  Limits limits;
};

std::shared_ptr<RetryState> retry_state(const webview::AppHandle& app) {
  (void)app.manage(std::make_shared<RetryState>());
  return app.state<RetryState>();
}

}  // namespace

void fail(const webview::AppHandle& app, const std::string& message) {
  fail(app, Failure{message, {}, {}});
}

void fail(const webview::AppHandle& app, const Failure& failure) {
  auto window = app.get_window("main");
  if (!window) return;
  bool retry = false;
  if (auto state = app.state<RetryState>()) {
    std::lock_guard lock(state->mutex);
    retry = state->offered;
    state->showing = retry;
  }
  (void)window->eval(fail_script(failure, retry));
  if (auto listener = app.state<FailureListener>(); listener && listener->on_fail)
    listener->on_fail(failure_text(failure));
}

void offer_retry(const webview::AppHandle& app, bool offered) {
  auto state = retry_state(app);
  std::lock_guard lock(state->mutex);
  state->offered = offered;
  if (!offered || state->listening) return;
  state->listening = true;
  // The button's event, from the page; a weak hold, as the listener lives in the app it names.
  std::weak_ptr<webview::AppCore> weak = app.core();
  app.listen(std::string(kRetryEvent), [weak](std::string_view) {
    if (auto core = weak.lock()) (void)retry(webview::AppHandle(core));
  });
}

std::expected<void, std::string> retry(const webview::AppHandle& app) {
  auto state = app.state<RetryState>();
  Limits lim;
  {
    if (!state) return std::unexpected(std::string("没有可以重试的启动"));
    std::lock_guard lock(state->mutex);
    if (!state->showing) return std::unexpected(std::string("没有可以重试的启动"));
    state->showing = false;
    lim = state->limits;
  }
  start_detached([app, lim] {
    // A server of ours that runs but never answered goes first: the new one may need its port.
    if (auto server = app.state<ServerChild>()) {
      std::lock_guard lock(server->mutex);
      if (server->child && !server->child->reaped) {
        ::kill(server->child->pid, SIGKILL);
        (void)os::wait_for_exit(server->child->pid);
        server->child->reaped = true;
      }
    }
    if (Wait wait = take_over(app, std::monostate{}, lim)) wait();
  });
  return {};
}

void page_failed(const webview::AppHandle& app, const std::string& reason) {
  fail(app, "本机服务的页面没有打开（" + reason + "）");
}

void attach_or_wait(const webview::AppHandle& app, std::uint16_t port, const Limits& limits) {
  start_detached([app, port, lim = limits] { attach_wait(app, port, lim); });
}

void start(const webview::AppHandle& app, const Limits& limits) {
  const Limits lim = limits;
  {
    auto state = retry_state(app);
    std::lock_guard lock(state->mutex);
    state->limits = lim;
  }
  EarlyState early;
  bool scanning = false;
  {
    EarlySlot& slot = early_slot();
    std::lock_guard lock(slot.mutex);
    scanning = std::holds_alternative<Scanning>(slot.state);
    if (!scanning) early = std::exchange(slot.state, std::monostate{});
  }
  // A scan still running is waited for off the UI thread; what follows it runs there too.
  if (scanning) {
    start_detached([app, lim] {
      if (Wait wait = take_over(app, take_settled_early(), lim)) wait();
    });
    return;
  }
  if (Wait wait = take_over(app, std::move(early), lim)) start_detached(std::move(wait));
}

}  // namespace local_server

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "local_server/internal.h"
#include "os/error.h"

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
template <class Fn>
void start_detached(Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "fatal: cannot create the thread that waits for the local server: %s\n",
                 e.what());
    std::abort();
  }
}

std::chrono::milliseconds next_poll(Probe result, const Limits& lim) {
  return result == Probe::NoListener ? std::min(lim.not_listening_interval, lim.poll_interval)
                                     : lim.poll_interval;
}

void launch_wait(webview::AppHandle app, fs::path data_dir, std::uint16_t port, Limits lim) {
  const os::Clock& clock = *lim.clock;
  auto began = clock.now();
  for (;;) {
    if (clock.now() - began >= lim.wait_limit) {
      fail(app, "等待超过 90 秒。日志：" + plain(data_dir / "server.log"));
      return;
    }
    Probe result = probe(port, lim);
    if (result == Probe::Healthy) {
      // Ends whether or not the window was still there; then this thread watches the server.
      if (navigate_to_server(app, port) && lim.watch) watch_server(app, port, true, lim);
      return;
    }
    os::sleep_until(clock, clock.now() + next_poll(result, lim));
  }
}

enum class Ours { No, Yes };

void attach_wait(webview::AppHandle app, std::uint16_t port, Limits lim, Ours ours = Ours::No) {
  const os::Clock& clock = *lim.clock;
  auto began = clock.now();
  for (;;) {
    if (clock.now() - began >= lim.wait_limit) {
      fail(app, "等待本机服务超过 90 秒（端口 " + std::to_string(port) + "）");
      return;
    }
    // A healthy server while the window is absent keeps polling; one another user runs is
    // never shown.
    Probe result = probe(port, lim);
    if (result == Probe::Healthy && listener_is_ours(loopback_socket_tables(), port) &&
        navigate_to_server(app, port)) {
      if (lim.watch) watch_server(app, port, ours == Ours::Yes, lim);
      return;
    }
    os::sleep_until(clock, clock.now() + next_poll(result, lim));
  }
}

void register_child(const webview::AppHandle& app, os::Child child) {
  auto state = std::make_shared<ServerChild>();
  state->child = child;
  (void)app.manage(std::move(state));
}

// Registers a launched server for the exit path, unless that path has already run: then the
// server is killed, so that it never outlives the app.
bool hand_over(const webview::AppHandle& app, os::Child child) {
  EarlySlot& slot = early_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.exiting) {
    ::kill(child.pid, SIGKILL);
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
    return [app, port = launched->port, lim] { attach_wait(app, port, lim, Ours::Yes); };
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

void fail(const webview::AppHandle& app, const std::string& message) {
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->eval("window.__varekFail && window.__varekFail(" + json_string_literal(message) +
                     ")");
  if (auto listener = app.state<FailureListener>(); listener && listener->on_fail)
    listener->on_fail(message);
}

void page_failed(const webview::AppHandle& app, const std::string& reason) {
  fail(app, "本机服务的页面没有打开（" + reason + "）");
}

void attach_or_wait(const webview::AppHandle& app, std::uint16_t port, const Limits& limits) {
  start_detached([app, port, lim = limits] { attach_wait(app, port, lim); });
}

void start(const webview::AppHandle& app, const Limits& limits) {
  const Limits lim = limits;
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

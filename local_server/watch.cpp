// The watch over the server the window shows, and the restart the user asks for.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "local_server/local_server.h"
#include "os/process.h"

namespace local_server {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<ServerWatch> watch_of(const webview::AppHandle& app) {
  (void)app.manage(std::make_shared<ServerWatch>());
  return app.state<ServerWatch>();
}

// Waits `span` or until the watch is stopped or a restart is asked for. False once stopped.
bool pause(ServerWatch& watch, std::chrono::milliseconds span) {
  std::unique_lock lock(watch.mutex);
  watch.wake.wait_for(lock, span, [&] { return watch.stopped || watch.restart_requested; });
  return !watch.stopped;
}

// The exit status when our server has ended (reaping it), else nothing.
std::optional<int> reap_if_ended(const webview::AppHandle& app) {
  auto server = app.state<ServerChild>();
  if (!server) return std::nullopt;
  std::lock_guard lock(server->mutex);
  if (!server->child || server->child->reaped) return std::nullopt;
  int status = 0;
  pid_t r = ::waitpid(server->child->pid, &status, WNOHANG);
  if (r != server->child->pid) return std::nullopt;
  // Reaped: the exit path must not signal a pid that may be given to another process.
  server->child->reaped = true;
  return status;
}

void show(const webview::AppHandle& app, webview::Notice notice) {
  if (auto window = app.get_window("main")) (void)window->show_notice(std::move(notice));
}

void hide(const webview::AppHandle& app) {
  if (auto window = app.get_window("main")) (void)window->hide_notice();
}

void offer_restart(const webview::AppHandle& app, const std::shared_ptr<ServerWatch>& watch,
                   std::string text) {
  std::weak_ptr<ServerWatch> weak = watch;
  show(app, {std::move(text), kRestartButton, [weak] {
               if (auto w = weak.lock()) {
                 std::lock_guard lock(w->mutex);
                 w->restart_requested = true;
                 w->wake.notify_all();
               }
             }});
}

// Kills what is left of our server and launches a new one, preferably on the same port, in
// ServerChild's place. Under the early-start lock, so the exit path either finds the new
// server or has already stopped every launch.
std::expected<std::uint16_t, std::string> relaunch(const webview::AppHandle& app,
                                                   std::uint16_t port) {
  auto resources = app.resource_dir();
  if (!resources) return std::unexpected(resources.error());
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  auto server = app.state<ServerChild>();
  if (!server) return std::unexpected(std::string("no server to restart"));
  EarlySlot& slot = early_slot();
  std::lock_guard slot_lock(slot.mutex);
  if (slot.exiting) return std::unexpected(std::string("the app is ending"));
  std::lock_guard lock(server->mutex);
  if (server->child && !server->child->reaped) {
    // Hung, not ended: it still holds the port.
    ::kill(server->child->pid, SIGKILL);
    (void)os::wait_for_exit(server->child->pid);
    server->child->reaped = true;
  }
  auto launched = spawn_sidecar(*resources / "sidecar", *data_dir, port);
  if (!launched) return std::unexpected("无法启动本机服务：" + launched.error());
  server->child = launched->child;
  return launched->port;
}

// Probes until healthy, the limit, or the watch is stopped.
bool wait_healthy(ServerWatch& watch, std::uint16_t port, const Limits& lim) {
  auto began = Clock::now();
  while (Clock::now() - began < lim.wait_limit) {
    if (probe(port, lim) == Probe::Healthy) return true;
    if (!pause(watch, lim.poll_interval)) return false;
  }
  return false;
}

}  // namespace

std::string stopped_text(int wait_status) {
  int code = WIFEXITED(wait_status)     ? WEXITSTATUS(wait_status)
             : WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status)
                                        : wait_status;
  return "本机服务已停止（退出码 " + std::to_string(code) + "）";
}

void stop_watching(const webview::AppHandle& app) {
  auto watch = app.state<ServerWatch>();
  if (!watch) return;
  std::lock_guard lock(watch->mutex);
  watch->stopped = true;
  watch->wake.notify_all();
}

void watch_server(const webview::AppHandle& app, std::uint16_t port, bool owned,
                  const Limits& lim) {
  auto watch = watch_of(app);
  auto last_answer = Clock::now();
  auto last_probe = Clock::now();
  while (pause(*watch, lim.watch_interval)) {
    std::optional<int> ended = owned ? reap_if_ended(app) : std::nullopt;
    if (!ended) {
      if (Clock::now() - last_probe < lim.watch_probe_interval) continue;
      last_probe = Clock::now();
      if (probe(port, lim) == Probe::Healthy) {
        last_answer = Clock::now();
        continue;
      }
      if (Clock::now() - last_answer < lim.unanswered_limit) continue;
    }
    std::string text = ended ? stopped_text(*ended) : std::string("本机服务已停止响应");
    if (!owned) {
      // Not ours to restart: say so, and take the bar away once it answers again.
      show(app, {text + "（它不是由 Varek 启动的）", {}, {}});
      bool back = false;
      while (!back && pause(*watch, lim.watch_interval)) back = probe(port, lim) == Probe::Healthy;
      if (!back) return;  // stopped: nothing more reaches the window
      hide(app);
      last_answer = Clock::now();
      continue;
    }
    for (;;) {
      offer_restart(app, watch, text);
      {
        std::unique_lock lock(watch->mutex);
        watch->wake.wait(lock, [&] { return watch->stopped || watch->restart_requested; });
        if (watch->stopped) return;
        watch->restart_requested = false;
      }
      show(app, {"正在重新启动本机服务…", {}, {}});
      auto relaunched = relaunch(app, port);
      if (!relaunched) {
        text = relaunched.error();
        continue;
      }
      if (!wait_healthy(*watch, *relaunched, lim)) {
        {
          std::lock_guard lock(watch->mutex);
          if (watch->stopped) return;
        }
        auto data_dir = app.app_data_dir();
        text = "本机服务没有启动成功。日志：" + (data_dir ? plain(*data_dir / "server.log") : "");
        continue;
      }
      hide(app);
      {
        // A second press while the first restart ran asks for nothing more.
        std::lock_guard lock(watch->mutex);
        watch->restart_requested = false;
      }
      // The same port keeps the page's origin and what it holds; only a new port navigates,
      // and the window's trust moves with it.
      if (*relaunched != port) {
        port = *relaunched;
        if (auto window = app.get_window("main")) (void)window->show_server(port);
      }
      break;
    }
    last_answer = last_probe = Clock::now();
  }
}

}  // namespace local_server

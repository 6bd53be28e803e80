// The watch over the server the window shows, and the restart the user asks for: a state
// machine stepped by `tick`, and the thread that waits and does what it decides.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "local_server/internal.h"
#include "os/process.h"

namespace local_server {

namespace {

using TimePoint = os::Clock::time_point;

WatchAction wait_until(TimePoint until) {
  return {WatchDo::Wait, until, {}, 0, false};
}

WatchAction offer(WatchState& s, std::string text) {
  s.phase = WatchPhase::Offered;
  return {WatchDo::OfferRestart, {}, std::move(text), 0, false};
}

// Health probes are sparser than the looks at our process: each one is a request the server
// logs.
WatchAction probe_when_due(WatchState& s, TimePoint now, const Limits& lim) {
  if (now - s.last_probe < lim.watch_probe_interval) return wait_until(now + lim.watch_interval);
  s.last_probe = now;
  return {WatchDo::Probe, {}, {}, s.port, false};
}

WatchAction watching(WatchState& s, const WatchEvent& e, TimePoint now, const Limits& lim) {
  switch (e.kind) {
    case WatchEventKind::Woke:
      if (s.owned) return {WatchDo::Reap, {}, {}, 0, false};
      return probe_when_due(s, now, lim);
    case WatchEventKind::Reaped:
      if (e.ended) return offer(s, stopped_text(*e.ended));
      return probe_when_due(s, now, lim);
    case WatchEventKind::Probed: {
      if (e.probe == Probe::Healthy) s.last_answer = now;
      if (e.probe == Probe::Healthy || now - s.last_answer < lim.unanswered_limit)
        return wait_until(now + lim.watch_interval);
      std::string text = "本机服务已停止响应";
      if (s.owned) return offer(s, std::move(text));
      // Not ours to restart: say so, and take the bar away once it answers again.
      s.phase = WatchPhase::Reported;
      return {WatchDo::Report, {}, text + "（它不是由 Varek 启动的）", 0, false};
    }
    default:
      return wait_until(now + lim.watch_interval);
  }
}

WatchAction reported(WatchState& s, const WatchEvent& e, TimePoint now, const Limits& lim) {
  if (e.kind == WatchEventKind::Woke) return {WatchDo::Probe, {}, {}, s.port, false};
  if (e.kind == WatchEventKind::Probed && e.probe == Probe::Healthy) {
    s.phase = WatchPhase::Watching;
    s.last_answer = now;
    return {WatchDo::Hide, {}, {}, 0, false};
  }
  return wait_until(now + lim.watch_interval);
}

// The new server is probed until it answers or the wait for it ends.
WatchAction probe_restarted(WatchState& s, TimePoint now, const Limits& lim) {
  if (now - s.restart_began < lim.wait_limit)
    return {WatchDo::Probe, {}, {}, s.relaunched_port, false};
  return offer(s, "本机服务没有启动成功。日志：" + s.log);
}

WatchAction restarting(WatchState& s, const WatchEvent& e, TimePoint now, const Limits& lim) {
  if (e.kind == WatchEventKind::Probed && e.probe == Probe::Healthy) {
    // The same port keeps the page's origin and what it holds; only a new port navigates, and
    // the window's trust moves with it.
    const bool moved = s.relaunched_port != s.port;
    s.port = s.relaunched_port;
    s.phase = WatchPhase::Watching;
    s.last_answer = s.last_probe = now;
    return {WatchDo::Recovered, {}, {}, s.port, moved};
  }
  if (e.kind == WatchEventKind::Probed) return wait_until(now + lim.poll_interval);
  return probe_restarted(s, now, lim);
}

}  // namespace

// A server that handles SIGTERM ends with status 0: for the user that is a normal stop.
std::string stopped_text(int wait_status) {
  if (WIFSIGNALED(wait_status))
    return "本机服务被系统结束（信号 " + std::to_string(WTERMSIG(wait_status)) + "）";
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return "本机服务已停止";
  const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : wait_status;
  return "本机服务已停止（退出码 " + std::to_string(code) + "）";
}

WatchState start_watch(std::uint16_t port, bool owned, TimePoint now, std::string log) {
  WatchState s;
  s.owned = owned;
  s.port = port;
  s.last_answer = s.last_probe = now;
  s.log = std::move(log);
  return s;
}

WatchAction tick(WatchState& s, const WatchEvent& e, TimePoint now, const Limits& lim) {
  if (e.kind == WatchEventKind::Stopped || s.phase == WatchPhase::Ended) {
    s.phase = WatchPhase::Ended;
    return {WatchDo::End, {}, {}, 0, false};
  }
  switch (s.phase) {
    case WatchPhase::Watching:
      return watching(s, e, now, lim);
    case WatchPhase::Reported:
      return reported(s, e, now, lim);
    case WatchPhase::Offered:
      if (e.kind != WatchEventKind::Pressed) return {WatchDo::AwaitPress, {}, {}, 0, false};
      s.phase = WatchPhase::Relaunching;
      return {WatchDo::ShowRestarting, {}, {}, 0, false};
    case WatchPhase::Relaunching:
      if (e.kind != WatchEventKind::Relaunched) return {WatchDo::Relaunch, {}, {}, s.port, false};
      if (!e.relaunched) return offer(s, e.relaunched.error());
      s.phase = WatchPhase::Restarting;
      s.relaunched_port = *e.relaunched;
      s.restart_began = now;
      return probe_restarted(s, now, lim);
    case WatchPhase::Restarting:
      return restarting(s, e, now, lim);
    case WatchPhase::Ended:
      break;
  }
  return {WatchDo::End, {}, {}, 0, false};
}

// --- the watching thread ---

namespace {

std::shared_ptr<ServerWatch> watch_of(const webview::AppHandle& app) {
  (void)app.manage(std::make_shared<ServerWatch>());
  return app.state<ServerWatch>();
}

// Waits until `until` by `clock`, or until the watch is stopped or a restart is asked for.
// False once stopped.
bool pause_until(ServerWatch& watch, TimePoint until, const os::Clock& clock) {
  std::unique_lock lock(watch.mutex);
  const auto woken = [&] { return watch.stopped || watch.restart_requested; };
  while (!woken() && clock.now() < until) watch.wake.wait_for(lock, clock.wait_span(until), woken);
  return !watch.stopped;
}

// Waits for the restart button or the stop; true for the button, which is then consumed.
bool await_press(ServerWatch& watch) {
  std::unique_lock lock(watch.mutex);
  watch.wake.wait(lock, [&] { return watch.stopped || watch.restart_requested; });
  if (watch.stopped) return false;
  watch.restart_requested = false;
  return true;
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
  if (!server) return std::unexpected(std::string("没有可以重新启动的本机服务"));
  EarlySlot& slot = early_slot();
  std::lock_guard slot_lock(slot.mutex);
  if (slot.exiting) return std::unexpected(std::string("Varek 正在退出"));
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

std::string log_name(const webview::AppHandle& app) {
  auto data_dir = app.app_data_dir();
  return data_dir ? plain(*data_dir / "server.log") : "";
}

// Does what `action` says and tells what came of it.
WatchEvent perform(const webview::AppHandle& app, const std::shared_ptr<ServerWatch>& watch,
                   const WatchAction& action, const Limits& lim) {
  WatchEvent done{WatchEventKind::Done};
  switch (action.what) {
    case WatchDo::Wait:
      return {pause_until(*watch, action.until, *lim.clock) ? WatchEventKind::Woke
                                                            : WatchEventKind::Stopped};
    case WatchDo::AwaitPress:
      return {await_press(*watch) ? WatchEventKind::Pressed : WatchEventKind::Stopped};
    case WatchDo::Reap:
      return {WatchEventKind::Reaped, reap_server_if_ended(app)};
    case WatchDo::Probe:
      return {WatchEventKind::Probed, std::nullopt, probe(action.port, lim)};
    case WatchDo::Report:
      show(app, {action.text, {}, {}});
      return done;
    case WatchDo::OfferRestart:
      offer_restart(app, watch, action.text);
      return done;
    case WatchDo::ShowRestarting:
      show(app, {"正在重新启动本机服务…", {}, {}});
      return done;
    case WatchDo::Relaunch:
      return {WatchEventKind::Relaunched, std::nullopt, Probe::Unhealthy,
              relaunch(app, action.port)};
    case WatchDo::Recovered: {
      hide(app);
      {
        // A second press while the first restart ran asks for nothing more.
        std::lock_guard lock(watch->mutex);
        watch->restart_requested = false;
      }
      if (action.navigate)
        if (auto window = app.get_window("main")) (void)window->show_server(action.port);
      return done;
    }
    case WatchDo::Hide:
      hide(app);
      return done;
    case WatchDo::End:
      break;
  }
  return {WatchEventKind::Stopped};
}

}  // namespace

std::optional<int> reap_server_if_ended(const webview::AppHandle& app) {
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

void stop_watching(const webview::AppHandle& app) {
  // Made when missing: a watch that has not begun yet (the waiting thread has only just
  // navigated) then ends before it looks at the server.
  auto watch = watch_of(app);
  std::lock_guard lock(watch->mutex);
  watch->stopped = true;
  watch->wake.notify_all();
}

void watch_server(const webview::AppHandle& app, std::uint16_t port, bool owned,
                  const Limits& lim) {
  auto watch = watch_of(app);
  const os::Clock& clock = *lim.clock;
  WatchState state = start_watch(port, owned, clock.now(), log_name(app));
  WatchAction action = tick(state, {WatchEventKind::Done}, clock.now(), lim);
  // Once stopped (the exit path kills the server next), nothing more is done or shown.
  const auto stopped = [&] {
    std::lock_guard lock(watch->mutex);
    return watch->stopped;
  };
  while (action.what != WatchDo::End && !stopped())
    action = tick(state, perform(app, watch, action, lim), clock.now(), lim);
}

}  // namespace local_server

#include "shell/run_events.h"

#include <signal.h>

#include "local_server/local_server.h"
#include "self_update/install.h"
#include "shell/instance.h"

namespace shell {

void on_run_event(const webview::AppHandle& app, const webview::RunEvent& event) {
  // The server is killed on the way out: from the first sign of the exit on, its end is no
  // crash to report.
  if (event.kind == webview::RunEventKind::ExitRequested) local_server::stop_watching(app);
  if (event.kind != webview::RunEventKind::Exit) return;
  local_server::stop_watching(app);
  // Released before a restart starts the new instance, which would otherwise take itself for a
  // second launch and end.
  if (auto instance = app.state<shell::InstanceClaim>()) instance->release();
  // First stop every hand-over still to come (a scan or a wait that has not registered its
  // server yet), so that the server taken below is the last one.
  local_server::stop_early_at_exit();
  if (auto server = app.state<local_server::ServerChild>()) {
    std::lock_guard lock(server->mutex);
    std::optional<os::Child> child = std::exchange(server->child, std::nullopt);
    // SIGKILL without waiting: the server gets no chance to linger, and exit is not delayed.
    if (child && !child->reaped) ::kill(child->pid, SIGKILL);
  }
  // An update that has begun moving bundles finishes its last rename before the process ends.
  self_update::wait_for_install_moves();
}

}  // namespace shell

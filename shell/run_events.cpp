#include "shell/run_events.h"

#include <signal.h>

#include "local_server/local_server.h"

namespace shell {

void on_run_event(const webview::AppHandle& app, const webview::RunEvent& event) {
  if (event.kind != webview::RunEventKind::Exit) return;
  auto server = app.state<local_server::ServerChild>();
  if (!server) return;
  std::lock_guard lock(server->mutex);
  std::optional<os::Child> child = std::exchange(server->child, std::nullopt);
  // SIGKILL without waiting: the server gets no chance to linger, and exit is not delayed.
  if (child && !child->reaped) ::kill(child->pid, SIGKILL);
}

}  // namespace shell

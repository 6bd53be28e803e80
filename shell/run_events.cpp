#include "shell/run_events.h"

#include <signal.h>

#include "local_server/local_server.h"
#include "self_update/install.h"

namespace shell {

void on_run_event(const webview::AppHandle& app, const webview::RunEvent& event) {
  if (event.kind != webview::RunEventKind::Exit) return;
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

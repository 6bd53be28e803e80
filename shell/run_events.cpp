#include "shell/run_events.h"

#include <signal.h>

#include <system_error>
#include <thread>

#include "local_server/local_server.h"
#include "self_update/install.h"
#include "shell/instance.h"

namespace shell {

namespace {

// The main window shows a page of its server, loaded well and painted: the moment a new version
// has proved itself. Judged off the UI thread (a commit removes a whole bundle).
void workbench_shown(const webview::AppHandle& app) {
  auto report = app.state<self_update::ProbationReport>();
  if (!report) return;
  try {
    std::thread([app, report] {
      auto notice = report->healthy();
      if (!notice) return;
      (void)app.run_on_ui([app, text = *notice] {
        if (auto window = app.get_window("main")) (void)window->show_notice({text, "", {}});
      });
    }).detach();
  } catch (const std::system_error&) {
    // No verdict from this process: the watcher's time limit decides.
  }
}

// The main window's page from the server failed, and the window is back on the splash page:
// it says why, and an update on probation has failed. Off the UI thread, as the verdict above.
void workbench_failed(const webview::AppHandle& app, const std::string& reason) {
  try {
    std::thread([app, reason] { local_server::page_failed(app, reason); }).detach();
  } catch (const std::system_error&) {
    local_server::page_failed(app, reason);
  }
}

}  // namespace

void report_probation(const webview::AppHandle& app,
                      std::shared_ptr<self_update::ProbationReport> report) {
  (void)app.manage(report);
  if (auto notice = report->notice_at_start())
    if (auto window = app.get_window("main")) (void)window->show_notice({*notice, "", {}});
  report->watch_server([app]() -> std::optional<pid_t> {
    auto server = app.state<local_server::ServerChild>();
    if (!server) return std::nullopt;
    std::lock_guard lock(server->mutex);
    if (!server->child) return std::nullopt;
    return server->child->pid;
  });
  // Judging itself, the process leaves through its normal exit path on a failure verdict or at
  // the backstop; the swap back comes after the run loop.
  report->judge_self([app] { app.exit(0); });
  std::weak_ptr<self_update::ProbationReport> weak = report;
  (void)app.manage(std::make_shared<local_server::FailureListener>(
      local_server::FailureListener{[weak](const std::string&) {
        if (auto r = weak.lock()) r->failed();
      }}));
}

namespace {

self_update::WatchSeams watch_seams(const std::filesystem::path& data_dir) {
  self_update::WatchSeams seams;
  seams.instance_claimed = [data_dir] { return instance_claimed(data_dir); };
  seams.claim_instance = [data_dir]() -> std::shared_ptr<void> {
    auto claim = claim_instance(data_dir);
    if (!claim || claim->outcome != ClaimOutcome::Claimed) return nullptr;
    return claim->claim;
  };
  seams.start = self_update::start_with_own_arguments;
  return seams;
}

}  // namespace

int watch_update(self_update::ProbationWatch& watch, const self_update::ProbationLimits& limits) {
  (void)self_update::watch_probation(watch, watch.program, limits, watch_seams(watch.data_dir));
  return 0;
}

int roll_back_update(const self_update::ProbationReport& report,
                     const self_update::ProbationLimits& limits) {
  (void)self_update::roll_back_self(report, limits, watch_seams(report.data_dir()));
  return 0;
}

void on_run_event(const webview::AppHandle& app, const webview::RunEvent& event) {
  // The verdict on each document of the server the main window shows.
  if (event.kind == webview::RunEventKind::ServerPageShown && event.window_label == "main")
    workbench_shown(app);
  if (event.kind == webview::RunEventKind::ServerPageFailed && event.window_label == "main")
    workbench_failed(app, event.message);
  // The server is killed on the way out: from the first sign of the exit on, its end is no
  // crash to report.
  if (event.kind == webview::RunEventKind::ExitRequested) {
    local_server::stop_watching(app);
    if (auto report = app.state<self_update::ProbationReport>()) report->quitting();
  }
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

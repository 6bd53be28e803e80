// The run-event handler: on the final exit event, stop the server this process launched.
#pragma once

#include <memory>

#include "self_update/probation.h"
#include "webview/base/app_handle.h"

namespace shell {

void on_run_event(const webview::AppHandle& app, const webview::RunEvent& event);

// The reports of an update on probation: the server's pid, the failure page, and (from
// on_run_event) the workbench shown and the quit. Without a watcher, a failure verdict of the
// process's own ends its run loop (main then rolls back).
void report_probation(const webview::AppHandle& app,
                      std::shared_ptr<self_update::ProbationReport> report);

// The installing process after its run loop: starts the new version and watches it.
int watch_update(self_update::ProbationWatch& watch, const self_update::ProbationLimits& limits);

// A new version that judged its own start a failure, after its run loop: swaps the old bundle
// back and starts it.
int roll_back_update(const self_update::ProbationReport& report,
                     const self_update::ProbationLimits& limits);

}  // namespace shell

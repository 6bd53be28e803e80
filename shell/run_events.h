// The run-event handler: on the final exit event, stop the server this process launched.
#pragma once

#include "webview/app.h"

namespace shell {

void on_run_event(const webview::AppHandle& app, const webview::RunEvent& event);

}  // namespace shell

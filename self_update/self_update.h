// The self-update facility and the two update commands of the page.
#pragma once

#include <string>

#include "webview/app.h"

namespace self_update {

// The facility's page bindings (check, download, install, download-and-install). The access table
// grants none of them.
webview::Facility facility();

// Both read the updater section of app.config(); they answer on `respond`, later, from a
// worker thread.
void check_app_update(const webview::AppHandle& app, webview::Responder respond);
void install_app_update(const webview::AppHandle& app, webview::Responder respond);

}  // namespace self_update

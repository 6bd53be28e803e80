// The self-update facility and the two update commands of the page.
#pragma once

#include <string>

#include "webview/app.h"
#include "webview/config.h"

namespace self_update {

// The facility's page bindings (check, download, install, download-and-install). The access table
// grants none of them.
webview::Facility facility();

// Every endpoint must be https unless the insecure-transport setting is on.
std::expected<void, std::string> check_settings(const webview::UpdaterConfig& settings);

// Both read the updater section of app.config(); they answer on `respond`, later, from a
// worker thread.
void check_app_update(const webview::AppHandle& app, webview::Responder respond);
void install_app_update(const webview::AppHandle& app, webview::Responder respond);

}  // namespace self_update

// The self-update facility and the two update commands of the page.
#pragma once

#include <string>
#include <vector>

#include "webview/command_table.h"
#include "webview/config.h"

namespace self_update {

// The entries for the command table: the two update commands of the page (group "varek"), and
// the facility's page bindings (check, download, install, download-and-install; group "updater"),
// which no grant covers.
std::vector<webview::CommandEntry> commands();

// Every endpoint must be https unless the insecure-transport setting is on.
std::expected<void, std::string> check_settings(const webview::UpdaterConfig& settings);

// Both read the updater section of app.config(); they answer on `respond`, later, from a
// worker thread.
void check_app_update(const webview::AppHandle& app, webview::Responder respond);
void install_app_update(const webview::AppHandle& app, webview::Responder respond);

}  // namespace self_update

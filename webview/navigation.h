// What the application's windows may show as their top-level page.
#pragma once

#include <string_view>

#include "webview/config.h"

namespace webview {

// A page of the application's own scheme, or of an origin that the access table grants some
// command to (for the shipped build, the local server at http://127.0.0.1:*). Anything else
// (another host, localhost by name, https, file:, data:) is not shown as a top-level page.
bool top_window_may_show(const AppConfig& config, std::string_view uri);

}  // namespace webview

// What the application's windows may show as their top-level page.
#pragma once

#include <string_view>

namespace webview {

// The application's own scheme, or plain http on the IPv4 loopback address at any port (the
// local server). Anything else (another host, localhost by name, https, file:, data:, a user
// part before the host) is refused as a top-level page.
bool top_window_may_show(std::string_view uri, std::string_view app_scheme);

}  // namespace webview

// What the application's windows may show as their top-level page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webview/base/config.h"

namespace webview {

// A page of the application's own scheme, or of the local server the window was moved to: an
// origin of `config.remote_origins`, on `server_port`. Anything else (another
// loopback port, another host, localhost by name, https, file:, data:, and every remote page
// before the window was moved) is not shown as a top-level page.
bool top_window_may_show(const AppConfig& config, std::string_view uri,
                         std::optional<std::uint16_t> server_port);

// A page of the local server the window was moved to (an origin of `config.remote_origins` on
// `server_port`): the documents whose health the window judges.
bool from_window_server(const AppConfig& config, std::string_view uri,
                        std::optional<std::uint16_t> server_port);

// Why a top-level document answered with this HTTP status is not the page ("HTTP 500"); nothing
// for a 2xx status.
std::optional<std::string> status_failure(unsigned status);

}  // namespace webview

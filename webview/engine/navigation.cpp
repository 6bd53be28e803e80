/*
 * Judges top-level pages by their URI and HTTP status. A URI passes by its scheme alone or,
 * failing that, by matching a configured origin together with the server's port.
 */
#include "webview/engine/navigation.h"

#include <algorithm>
#include <cctype>

#include "webview/channel/access.h"

namespace webview {

bool top_window_may_show(const AppConfig& config, std::string_view uri,
                         std::optional<std::uint16_t> server_port) {
  std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = uri.substr(0, colon);
  auto lower = [](unsigned char c) { return std::tolower(c); };
  // The scheme is compared without regard to case and in full: for "app", "APP:" matches and
  // "apple:" does not. An empty configured scheme matches nothing, not even ":x".
  if (!config.app_scheme.empty() && scheme.size() == config.app_scheme.size() &&
      std::equal(scheme.begin(), scheme.end(), config.app_scheme.begin(),
                 [&](char a, char b) { return lower(a) == lower(b); }))
    return true;
  return from_window_server(config, uri, server_port);
}

bool from_window_server(const AppConfig& config, std::string_view uri,
                        std::optional<std::uint16_t> server_port) {
  if (!server_port) return false;
  return std::any_of(
      config.remote_origins.begin(), config.remote_origins.end(),
      [&](const std::string& pattern) { return remote_url_trusted(pattern, uri, server_port); });
}

std::optional<std::string> status_failure(unsigned status) {
  // 204 gives no failure, 304 gives "HTTP 304".
  if (status >= 200 && status < 300) return std::nullopt;
  return "HTTP " + std::to_string(status);
}

}  // namespace webview

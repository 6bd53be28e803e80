// The access check of the command channel, judged on the calling window's label and on the
// origin of the document that made the call (as the engine reports it, not as the page claims).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "webview/base/config.h"

namespace webview {

enum class AccessVerdict { Allowed, NotAllowed, NotFound };

// Judged on the row's exposure: a granted command is allowed to a trusted caller, a refused one to
// no one, and an unknown name is "not found" only for a trusted caller. A trusted caller is a page
// in the window kTrustedWindow whose origin is of `config.app_scheme` (local content) or matches
// one of `config.remote_origins` and is served on `server_port`, the port of the local server the
// window was moved to (nothing before it was), so that a page of another program listening on
// loopback is not. `origin` is the serialized origin from the request ("http://127.0.0.1:18787",
// "varek://localhost", "null", ...). A name longer than kMaxCommandNameBytes is judged as an
// unknown one, without a lookup.
[[nodiscard]] AccessVerdict check_access(const AppConfig& config, std::string_view command,
                                         std::string_view window_label, std::string_view origin,
                                         std::optional<std::uint16_t> server_port);

// The command channel's gate, judged before a call's body is touched: only a POST with a real
// origin (not missing, not "null") from a window and origin that check_access allows gets
// through. Nothing when the call may go on, else the text it fails with.
std::optional<std::string> refuse_call(const AppConfig& config, std::string_view method,
                                       std::string_view origin, std::string_view command,
                                       std::string_view window_label,
                                       std::optional<std::uint16_t> server_port);

// Whether `url` matches a URL Pattern of the form scheme://host:port/path, where each part may be
// "*" (any value, also none for the port) and the path may end in "*".
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// Whether `url` matches such a pattern and is served on `server_port` (its scheme's default port
// when it names none): the run-time condition of every remote origin the shell trusts.
bool remote_url_trusted(std::string_view pattern, std::string_view url,
                        std::optional<std::uint16_t> server_port);

// The parts of such a pattern. The host and a literal port are in the form the URL parser gives
// them; an empty port stands for none (or the scheme's default).
struct UrlPattern {
  std::string scheme;  // "*" for any
  std::string host;    // "*" for any
  std::string port;    // "*" for any, "" for none, else digits
  std::string path;    // literal, or a prefix followed by one final "*"
};
// Fails with a description when `pattern` is not of that form.
[[nodiscard]] std::expected<UrlPattern, std::string> parse_url_pattern(std::string_view pattern);

}  // namespace webview

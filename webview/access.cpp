// The command channel's access check: the command table's exposure column, judged on the calling
// window and on the origin the engine reported for the calling document.
#include "webview/access.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "os/handle.h"
#include "webview/command.h"
#include "webview/command_table.h"

namespace webview {

namespace {

using UrlHandle = os::Handle<CURLU, curl_url_cleanup>;
using CurlText = os::Handle<char, curl_free>;

// The parts of a URL that the access rules look at, as the URL parser normalizes them.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 address keeps its brackets
  std::string port;    // empty when none is given or it is the scheme's default
  std::string path;    // "/" for an origin
};

// Nothing for a part the URL does not have.
std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  const CURLUcode rc = curl_url_get(url, part, &value, flags);
  CurlText owned(value);
  if (rc != CURLUE_OK || value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<UrlParts> parse_url(std::string_view text) {
  // The parser reads a C string: text with a NUL in it would be judged on a prefix.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  UrlHandle url(curl_url());
  if (!url) return std::nullopt;
  const std::string owned(text);
  // Our own scheme is unknown to the parser; the scheme is required, never guessed.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlParts parts;
  auto scheme = get_part(url.get(), CURLUPART_SCHEME, 0);
  auto host = get_part(url.get(), CURLUPART_HOST, 0);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = std::move(*scheme);
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  parts.host = std::move(*host);
  parts.port = get_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).value_or("");
  parts.path = get_part(url.get(), CURLUPART_PATH, 0).value_or("/");
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool matches(const UrlPattern& pattern, const UrlParts& url) {
  if (pattern.scheme != "*" && !iequals(pattern.scheme, url.scheme)) return false;
  if (pattern.host != "*" && !iequals(pattern.host, url.host)) return false;
  if (pattern.port != "*" && pattern.port != url.port) return false;
  if (pattern.path.ends_with('*'))
    return std::string_view(url.path).starts_with(
        std::string_view(pattern.path).substr(0, pattern.path.size() - 1));
  return pattern.path == url.path;
}

// The port a connection to the URL goes to: the given one, else the scheme's default.
std::optional<std::uint16_t> effective_port(const UrlParts& url) {
  if (url.port.empty()) {
    if (url.scheme == "http") return 80;
    if (url.scheme == "https") return 443;
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : url.port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool remote_allowed(std::string_view url_pattern, const UrlParts& url,
                    std::optional<std::uint16_t> server_port) {
  if (!server_port || effective_port(url) != server_port) return false;
  auto pattern = parse_url_pattern(url_pattern);
  return pattern && matches(*pattern, url);
}

bool caller_trusted(const AppConfig& config, std::string_view window, const UrlParts& origin,
                    std::optional<std::uint16_t> server_port) {
  if (window != kTrustedWindow) return false;
  if (iequals(origin.scheme, config.app_scheme)) return true;
  return std::any_of(
      config.remote_origins.begin(), config.remote_origins.end(),
      [&](const std::string& pattern) { return remote_allowed(pattern, origin, server_port); });
}

bool grants_anything(const AppConfig& config) {
  if (!config.commands) return false;
  const auto& entries = config.commands->entries();
  return std::any_of(entries.begin(), entries.end(),
                     [](const auto& e) { return e.second.exposure == Exposure::Granted; });
}

}  // namespace

std::expected<UrlPattern, std::string> parse_url_pattern(std::string_view text) {
  auto fail = [text](std::string_view why) {
    return std::unexpected("invalid URL pattern \"" + std::string(text) +
                           "\": " + std::string(why));
  };
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("no scheme");
  UrlPattern pattern;
  pattern.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("no path");
  std::string_view authority = rest.substr(0, slash);
  pattern.path = std::string(rest.substr(slash));

  std::string_view host = authority;
  std::optional<std::string_view> port;
  const std::size_t colon =
      authority.starts_with('[') ? authority.find(':', authority.find(']')) : authority.find(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("no host");
  if (authority.find('@') != std::string_view::npos)
    return fail("user information is not supported");
  if (port && port->empty()) return fail("empty port");
  if (pattern.path.find('*') < pattern.path.size() - 1)
    return fail("a wildcard may only end the path");
  if (pattern.scheme.find('*') != std::string::npos && pattern.scheme != "*")
    return fail("a wildcard scheme must be \"*\" alone");
  if (host.find('*') != std::string_view::npos && host != "*")
    return fail("a wildcard host must be \"*\" alone");
  if (port && port->find('*') != std::string_view::npos && *port != "*")
    return fail("a wildcard port must be \"*\" alone");

  // The literal parts go through the URL parser, so that they compare with parsed URLs in the
  // same normalized form (a default port, for one, becomes no port).
  std::string probe = (pattern.scheme == "*" ? std::string("http") : pattern.scheme) + "://" +
                      (host == "*" ? std::string("localhost") : std::string(host));
  if (port && *port != "*") probe += ":" + std::string(*port);
  probe += "/";
  auto parsed = parse_url(probe);
  if (!parsed) return fail("not a valid URL");
  if (pattern.scheme != "*") pattern.scheme = parsed->scheme;
  pattern.host = host == "*" ? std::string("*") : parsed->host;
  pattern.port = !port ? std::string() : *port == "*" ? std::string("*") : parsed->port;
  return pattern;
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  auto p = parse_url_pattern(pattern);
  if (!p) return false;
  auto u = parse_url(url);
  return u && matches(*p, *u);
}

bool remote_url_trusted(std::string_view pattern, std::string_view url,
                        std::optional<std::uint16_t> server_port) {
  auto u = parse_url(url);
  return u && remote_allowed(pattern, *u, server_port);
}

AccessVerdict check_access(const AppConfig& config, std::string_view command,
                           std::string_view window_label, std::string_view origin,
                           std::optional<std::uint16_t> server_port) {
  // "null" (an opaque origin), an empty or an unparsable origin is never allowed.
  const std::optional<UrlParts> parsed = parse_url(origin);
  if (!parsed) return AccessVerdict::NotAllowed;
  const bool trusted = caller_trusted(config, window_label, *parsed, server_port);
  const bool named = command.size() <= kMaxCommandNameBytes && config.commands;
  switch (named ? config.commands->exposure(command) : Exposure::Unknown) {
    case Exposure::Granted:
      return trusted ? AccessVerdict::Allowed : AccessVerdict::NotAllowed;
    case Exposure::Refused:
      return AccessVerdict::NotAllowed;
    case Exposure::Unknown:
      break;
  }
  // An unknown name is "not found" only for a caller that may call something at all; anyone
  // else learns nothing about which names exist.
  return trusted && grants_anything(config) ? AccessVerdict::NotFound : AccessVerdict::NotAllowed;
}

std::optional<std::string> refuse_call(const AppConfig& config, std::string_view method,
                                       std::string_view origin, std::string_view command,
                                       std::string_view window_label,
                                       std::optional<std::uint16_t> server_port) {
  // Only the engine's own POSTs carry an origin that script cannot forge.
  if (method != "POST" || origin.empty() || origin == "null") return not_allowed_text(command);
  switch (check_access(config, command, window_label, origin, server_port)) {
    case AccessVerdict::NotAllowed:
      return not_allowed_text(command);
    case AccessVerdict::NotFound:
      return not_found_text(command);
    case AccessVerdict::Allowed:
      break;
  }
  return std::nullopt;
}

}  // namespace webview

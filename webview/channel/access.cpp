// The command channel's access check: the command table's exposure column, judged on the calling
// window and on the origin the engine reported for the calling document.
#include "webview/channel/access.h"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "webview/base/command.h"
#include "webview/channel/command_table.h"

namespace webview {

namespace {

// The parts of a URL that the access rules look at, in the normal form they are compared in.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 address keeps its brackets
  std::string port;    // empty when none is given or it is the scheme's default
  std::string path;    // "/" for an origin
};

// The port a scheme's URLs have when they name none (the schemes of the system's HTTP client):
// such a port, written out, is no port.
std::optional<int> default_port(std::string_view scheme) {
  static constexpr std::pair<std::string_view, int> kPorts[] = {
      {"http", 80},   {"https", 443},  {"ftp", 21},    {"ftps", 990},   {"ldap", 389},
      {"ldaps", 636}, {"dict", 2628},  {"gopher", 70}, {"gophers", 70}, {"imap", 143},
      {"imaps", 993}, {"pop3", 110},   {"pop3s", 995}, {"smtp", 25},    {"smtps", 465},
      {"rtsp", 554},  {"scp", 22},     {"sftp", 22},   {"smb", 445},    {"smbs", 445},
      {"telnet", 23}, {"tftp", 69},    {"mqtt", 1883}, {"rtmp", 1935},  {"rtmpt", 80},
      {"rtmps", 443}, {"rtmpe", 1935}, {"rtmpte", 80}, {"rtmpts", 443},
  };
  for (const auto& [name, port] : kPorts)
    if (name == scheme) return port;
  return std::nullopt;
}

struct GFree {
  void operator()(gchar* p) const noexcept { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree>;
constexpr GUriFlags kSplitFlags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS);

// Bytes that no host holds once decoded (a ":" only inside brackets).
constexpr std::string_view kNotInHost = ": /#?!@{}\\$'\"^`*<>=;,+&()";

// A host as the rules compare it (and as a client would connect to it): a valid IPv4 address in
// any numeric form as four decimals, an IPv6 address in its shortest form in brackets, without its
// zone; nothing for one that is not a host at all.
std::optional<std::string> normal_host(std::string_view raw) {
  // Percent-encoded bytes of a host stand for themselves; a "%" that starts no pair stays.
  std::string host;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      host += static_cast<char>(g_ascii_xdigit_value(raw[i + 1]) * 16 +
                                g_ascii_xdigit_value(raw[i + 2]));
      i += 2;
    } else {
      host += raw[i];
    }
  }
  if (host.empty() ||
      std::any_of(host.begin(), host.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; }) ||
      host.find_first_of(raw.starts_with('[') ? kNotInHost.substr(1) : kNotInHost) !=
          std::string::npos)
    return std::nullopt;
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    const std::string address = host.substr(1, host.find_first_of("%]") - 1);
    in6_addr a6{};
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET6, address.c_str(), &a6) != 1 ||
        ::inet_ntop(AF_INET6, &a6, text, sizeof text) == nullptr)
      return std::nullopt;
    return "[" + std::string(text) + "]";
  }
  in_addr a4{};
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_aton(host.c_str(), &a4) != 0 &&
      ::inet_ntop(AF_INET, &a4, text, sizeof text) != nullptr)
    return std::string(text);
  return host;
}

// "." and ".." segments removed from the path as written, before any decoding.
std::string without_dots(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("/./") || in == "/.") {
      in = in.size() == 2 ? std::string_view("/") : in.substr(2);
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      out.resize(std::min(out.size(), out.rfind('/')));
    } else {
      const std::size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

std::optional<UrlParts> parse_url(std::string_view text) {
  // Spaces and control characters (a NUL among them) make no URL here.
  if (text.empty() ||
      std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
    return std::nullopt;
  const std::string owned(text);
  // GLib's parser checks the form, the scheme and the port; it rewrites the host and path in
  // its own normal form (percent-encoding them), so those are taken from the text as written.
  gchar* scheme = nullptr;
  gint port = -1;
  if (!g_uri_split_network(owned.c_str(), kSplitFlags, &scheme, nullptr, &port, nullptr))
    return std::nullopt;
  GText owned_scheme(scheme);
  const std::size_t colon = text.find(':');
  if (scheme == nullptr || !text.substr(colon).starts_with("://")) return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view after =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  const std::size_t port_colon =
      authority.starts_with('[') ? authority.find(':', authority.find(']')) : authority.find(':');
  auto host = normal_host(authority.substr(0, port_colon));
  if (!host) return std::nullopt;
  UrlParts parts;
  parts.scheme = scheme;
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  parts.host = std::move(*host);
  if (port >= 0 && default_port(parts.scheme) != port) parts.port = std::to_string(port);
  parts.path = without_dots(after.substr(0, after.find_first_of("?#")));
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
  // same normal form (a default port, for one, becomes no port).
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

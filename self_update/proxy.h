// The proxy of one update request, found the way the page's engine finds its own: GIO's default
// proxy resolver (the desktop's settings on GNOME, the environment elsewhere, a PAC address).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace self_update {

// Hosts that never go through a proxy, in the form of the HTTP client's no-proxy list.
inline constexpr const char* kLoopbackHosts = "localhost,127.0.0.0/8,::1";

struct ProxyChoice {
  // The client's proxy setting: "" for a direct connection; nothing leaves the choice to the
  // client's own reading of the environment (when GIO has no real resolver).
  std::optional<std::string> curl_proxy;
  std::string shown;  // "127.0.0.1:9" for the failure text; empty when direct
};

// The first usable answer of the resolver for `url`: "direct://" is a direct connection,
// "socks://" is SOCKS 5. A loopback URL is always direct. A lookup that fails or takes longer
// than `limit` (a PAC file on a slow server) falls back to a direct connection.
ProxyChoice proxy_for(const std::string& url, std::chrono::milliseconds limit);

// The client's form of one resolver answer ("socks://h:1" becomes "socks5://h:1"), with the
// host and port it names; nothing for a scheme the client cannot use.
struct ProxyUri {
  std::string curl;
  std::string shown;
};
std::optional<ProxyUri> curl_proxy_uri(std::string_view resolver_uri);

// Whether the URL's host is loopback: localhost, 127.0.0.0/8 or ::1.
bool loopback_url(const std::string& url);

}  // namespace self_update

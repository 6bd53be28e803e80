// The updater's HTTP client (libcurl): one GET, its body streamed to a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace self_update {

struct HttpLimits {
  std::chrono::milliseconds connect{30000};
  // The transfer fails when no byte arrives for this long; a slow but moving one goes on.
  std::chrono::milliseconds stall{60000};
  // The download reports progress per chunk of at least this many bytes (the last one may be
  // smaller). 256 KiB keeps the events' cost near 1 % of a loopback download (bench/).
  std::size_t chunk_size = 256 * 1024;
};

struct HttpRequest {
  std::string url;
  std::string accept;
  std::string user_agent;
  bool insecure_transport = false;  // http:// allowed, also in redirects
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  HttpLimits limits;
};

struct HttpHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

// Called once per received piece of a 2xx body, after `on_head`. Returning false stops the
// transfer.
using BodyCallback = std::function<bool(std::span<const char> piece, const HttpHead& head)>;

// Performs the request, following up to 5 redirects. Fails with the client's text for network,
// TLS, protocol and stall faults; a non-2xx final status is a success whose body is not read.
std::expected<HttpHead, std::string> http_get(const HttpRequest& request,
                                              const BodyCallback& on_body);

// The raw Content-Length value read as an unsigned decimal number (a leading "+" accepted);
// nothing for an empty, malformed or out-of-range value or a list of values.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "404 Not Found"; the number alone for a code without a standard reason phrase.
std::string status_with_reason(long status);

}  // namespace self_update

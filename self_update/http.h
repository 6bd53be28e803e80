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

#include "os/clock.h"

namespace self_update {

struct HttpLimits {
  std::chrono::milliseconds connect{30000};
  // The transfer fails when no byte arrives for this long; a slow but moving one goes on.
  std::chrono::milliseconds stall{60000};
  // The whole transfer, from the request to the body's last byte; zero: none.
  std::chrono::milliseconds deadline{0};
  // The transfer fails when its body brings fewer than `min_rate` bytes per second, averaged
  // over the last `rate_window`; zero: no minimum. Judged once a whole window has passed.
  std::uint64_t min_rate = 0;
  std::chrono::milliseconds rate_window{60000};
  // What the limits above (but the connect time-out, which the client keeps) are measured by;
  // outlives the transfer.
  const os::Clock* clock = &os::steady_clock();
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

// Called once when the head of the final 2xx response is complete, before its body. Returning
// false stops the transfer.
using HeadCallback = std::function<bool(const HttpHead& head)>;
// Called once per received piece of a 2xx body, after `on_head`. Returning false stops the
// transfer.
using BodyCallback = std::function<bool(std::span<const char> piece, const HttpHead& head)>;

// Performs the request, following up to 5 redirects. Fails with the client's text for network,
// TLS and protocol faults and with a text of its own past a time limit; a non-2xx final status,
// or a stop by a callback, is a success whose body is not read further.
[[nodiscard]] std::expected<HttpHead, std::string> http_get(const HttpRequest& request,
                                                            const BodyCallback& on_body,
                                                            const HeadCallback& on_head = nullptr);

// "1 MiB", "2 GiB", "1 KiB" for whole binary units, else "1000 字节".
std::string size_text(std::uint64_t bytes);

// The raw Content-Length value read as an unsigned decimal number (a leading "+" accepted);
// nothing for an empty, malformed or out-of-range value or a list of values.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// "404 Not Found"; the number alone for a code without a standard reason phrase.
std::string status_with_reason(long status);

}  // namespace self_update

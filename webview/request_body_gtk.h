// The body of a channel request as the engine hands it over, for reading on any thread.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "webview/command.h"
#include "webview/gobject_gtk.h"

namespace webview::gtk {

struct RequestBody {
  GRef<GInputStream> stream;  // none for a request without a body
  // The body's real size: from the stream where it can seek, else from a Content-Length
  // header; nothing when neither tells it.
  std::optional<std::uint64_t> size;
};

// UI thread: takes the body out of the request.
RequestBody request_body(WebKitURISchemeRequest* request);
// Reads and decodes the body; blocks while it arrives. Any thread, one at a time per body.
std::expected<Args, std::string> read_request_body(const RequestBody& body);

}  // namespace webview::gtk

// The body of a channel request as the engine hands it over, for reading on any thread.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "webview/base/gobject_gtk.h"

namespace webview::gtk {

struct RequestBody {
  GRef<GInputStream> stream;  // none for a request without a body
  // The body's real size: from the stream where it can seek, else from a Content-Length
  // header; nothing when neither tells it.
  std::optional<std::uint64_t> size;
};

// UI thread: takes the body out of the request.
RequestBody request_body(WebKitURISchemeRequest* request);
// Reads up to `n` bytes of the body: the count read, 0 at the end, negative on error. Blocks
// while the body arrives. Any thread, one at a time per body.
std::ptrdiff_t read_request_stream(const RequestBody& body, char* buf, std::size_t n);

}  // namespace webview::gtk

/*
 * Takes the body stream out of a URI scheme request, sizes it and reads it in blocking steps.
 * request_body asks the stream first and the headers second. The returned RequestBody owns its
 * stream reference, so read_request_stream needs no request.
 */
#include "webview/channel/request_body_gtk.h"

#include <libsoup/soup.h>

namespace webview::gtk {

namespace {

// Seeks to the end and back, so only what is left counts: at offset 10 of 100 bytes the result is
// 90.
std::optional<std::uint64_t> seekable_size(GInputStream* stream) {
  if (!G_IS_SEEKABLE(stream) || !g_seekable_can_seek(G_SEEKABLE(stream))) return std::nullopt;
  GSeekable* s = G_SEEKABLE(stream);
  goffset start = g_seekable_tell(s);
  if (!g_seekable_seek(s, 0, G_SEEK_END, nullptr, nullptr)) return std::nullopt;
  goffset end = g_seekable_tell(s);
  if (!g_seekable_seek(s, start, G_SEEK_SET, nullptr, nullptr) || end < start) return std::nullopt;
  return static_cast<std::uint64_t>(end - start);
}

}  // namespace

RequestBody request_body(WebKitURISchemeRequest* request) {
  RequestBody body;
  body.stream = GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!body.stream) {
    body.size = 0;
    return body;
  }
  body.size = seekable_size(body.stream.get());
  if (!body.size) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    // Other encodings, such as chunked, announce no length, and the size then stays empty.
    if (headers != nullptr &&
        soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
      body.size = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
  }
  return body;
}

std::ptrdiff_t read_request_stream(const RequestBody& body, char* buf, std::size_t n) {
  if (!body.stream) return 0;
  return g_input_stream_read(body.stream.get(), buf, n, nullptr, nullptr);
}

}  // namespace webview::gtk

// The command channel's wire format and routing, independent of the platform backend.
//
// A call's body is: a 4-byte little-endian length N, N bytes of JSON
// {"args": {...}, "bytes": [[key, length], ...]}, then the binary parts in that order.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/app.h"

namespace webview {

inline constexpr std::size_t kMaxJsonDepth = 128;

// Reads up to `n` bytes into `buf`: the count read, 0 at the end, negative on error.
using BodyReader = std::function<std::ptrdiff_t(char* buf, std::size_t n)>;
// Decodes a call body as it is read, each byte part straight into its own buffer. Memory grows
// with the bytes that arrive, never with a declared length alone; every failure, running out of
// memory included, is an answer.
std::expected<Args, std::string> read_call_body(const BodyReader& read) noexcept;
std::expected<Args, std::string> decode_call_body(std::string_view body) noexcept;
// For tests and benchmarks: the body the page API would send.
std::string encode_call_body(const Json& args,
                             const std::vector<std::pair<std::string, Bytes>>& bytes);

struct Reply {
  int status = 200;  // 200 success, 400 failure
  std::string content_type;
  std::variant<std::string, Bytes> body;
};
Reply encode_reply(CommandResult result);

}  // namespace webview

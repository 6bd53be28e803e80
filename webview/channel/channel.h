// The command channel's wire format and routing, independent of the platform backend.
//
// A call's body is: a 4-byte little-endian length N, N bytes of JSON
// {"args": {...}, "bytes": [[key, length, form?], ...], "replyBytes": "array" | "uint8array"},
// then the binary parts in that order. A part's form (optional) is "uint8array" when the page
// had the bytes as a typed array, "array" (the default) for an Array of numbers. "replyBytes"
// (optional) is the form in which the page takes bytes: a plain Array, or a Uint8Array, which
// allows larger replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/base/app_handle.h"

namespace webview {

inline constexpr std::size_t kMaxJsonDepth = 128;
// The largest call body: 1 GiB of bytes, as much as a typed read may answer, and 1 MiB for the
// rest of the call. Larger ones are refused before any of their parts is read.
inline constexpr std::uint64_t kMaxCallBodyBytes = (std::uint64_t{1} << 30) + (1u << 20);
// The JSON part of a call: enough for the largest menu description, far below what its parse
// would make of a gigabyte. With kMaxCallValues it bounds what the parse builds.
inline constexpr std::uint32_t kMaxCallHeadBytes = 64u << 20;

// Reads up to `n` bytes into `buf`: the count read, 0 at the end, negative on error.
using BodyReader = std::function<std::ptrdiff_t(char* buf, std::size_t n)>;
// Decodes a call body as it is read, each byte part straight into its own buffer; every
// failure, running out of memory included, is an answer. Where the body's real size `total` is
// known, a body whose declared lengths do not add up to exactly that size is refused before any
// part is read, and each part is read into one buffer of its length. Otherwise memory grows
// with the bytes that arrive, never with a declared length alone.
[[nodiscard]] std::expected<Args, std::string> read_call_body(
    const BodyReader& read, std::optional<std::uint64_t> total = std::nullopt) noexcept;
// A call body that can be read later, on another thread: the reader owns what it reads from.
struct CallBody {
  BodyReader read;
  std::optional<std::uint64_t> size;  // the body's real size, where it is known
};
[[nodiscard]] std::expected<Args, std::string> decode_call_body(std::string_view body) noexcept;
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

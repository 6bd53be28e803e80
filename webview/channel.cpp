#include "webview/channel.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <vector>

#include "os/result.h"

namespace webview {

namespace {

// Deeply nested JSON is refused before parsing, so that no later recursive walk can exhaust
// the stack.
bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

namespace {

std::string body_too_large_text() {
  return "invalid request: a call body may hold at most " +
         std::to_string(kMaxCallBodyBytes >> 20) + " MiB";
}

// Reads exactly `n` bytes; false at an early end or an error.
bool read_exact(const BodyReader& read, char* buf, std::size_t n) {
  while (n > 0) {
    std::ptrdiff_t got = read(buf, n);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// How much a declared length may run ahead of the bytes that have arrived.
constexpr std::size_t kReadStep = 64 * 1024;

// Reads `len` bytes into `out`, growing it only as the bytes arrive, so that a length the
// body does not back costs at most one step. False when the body ends first.
template <typename Buffer>
bool read_declared(const BodyReader& read, Buffer& out, std::uint64_t len) {
  out.clear();
  std::size_t used = 0;
  while (used < len) {
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kReadStep, len - used));
    out.resize(used + step);
    std::ptrdiff_t got = read(reinterpret_cast<char*>(out.data()) + used, step);
    if (got <= 0) return false;
    used += static_cast<std::size_t>(got);
    out.resize(used);
  }
  return true;
}

// The envelope's reply form: absent or "array" for plain Arrays, "uint8array" for typed bytes.
std::expected<bool, std::string> typed_reply_of(const Json& envelope) {
  if (!envelope.contains("replyBytes")) return false;
  const Json& v = envelope["replyBytes"];
  if (v == "uint8array") return true;
  if (v == "array") return false;
  return std::unexpected(std::string("invalid request: bad reply form"));
}

// `total`: the body's real size where it is known. Then the declared lengths must add up to it
// exactly before any part is read, and each part is read into one buffer of its length;
// otherwise each grows as its bytes arrive.
std::expected<Args, std::string> decode_from(const BodyReader& read,
                                             std::optional<std::uint64_t> total) {
  char size[4];
  if (!read_exact(read, size, 4))
    return std::unexpected(std::string("invalid request: body too short"));
  std::uint32_t head_len = 0;
  for (int i = 3; i >= 0; --i) head_len = (head_len << 8) | static_cast<std::uint8_t>(size[i]);
  if ((total && *total > kMaxCallBodyBytes) || 4 + std::uint64_t{head_len} > kMaxCallBodyBytes)
    return std::unexpected(body_too_large_text());
  std::string head;
  if (total) {
    if (*total < 4 || head_len > *total - 4)
      return std::unexpected(std::string("invalid request: header length exceeds the body"));
    head.resize(head_len);
    if (!read_exact(read, head.data(), head_len))
      return std::unexpected(std::string("invalid request: header length exceeds the body"));
  } else if (!read_declared(read, head, head_len)) {
    return std::unexpected(std::string("invalid request: header length exceeds the body"));
  }
  if (!nesting_within(head, kMaxJsonDepth))
    return std::unexpected("invalid args: nested deeper than " + std::to_string(kMaxJsonDepth) +
                           " levels");
  Json envelope = Json::parse(head, nullptr, false);
  head = std::string();
  if (envelope.is_discarded() || !envelope.is_object())
    return std::unexpected(std::string("invalid args: the request is not valid JSON"));
  Json args = envelope.contains("args") ? std::move(envelope["args"]) : Json::object();
  if (!args.is_object())
    return std::unexpected(std::string("invalid args: the arguments must be an object"));
  auto typed = typed_reply_of(envelope);
  if (!typed) return os::error_of(typed);

  std::vector<std::pair<std::string, std::uint64_t>> declared;
  if (envelope.contains("bytes")) {
    const Json& list = envelope["bytes"];
    if (!list.is_array()) return std::unexpected(std::string("invalid request: bad byte parts"));
    for (const Json& part : list) {
      if (!part.is_array() || part.size() != 2 || !part[0].is_string() ||
          !part[1].is_number_unsigned())
        return std::unexpected(std::string("invalid request: bad byte part"));
      declared.emplace_back(part[0].get<std::string>(), part[1].get<std::uint64_t>());
    }
  }
  std::uint64_t declared_total = 4 + std::uint64_t{head_len};
  for (const auto& [key, len] : declared) {
    if (len > kMaxCallBodyBytes - std::min(declared_total, kMaxCallBodyBytes))
      return std::unexpected(body_too_large_text());
    declared_total += len;
  }
  if (total) {
    std::uint64_t left = *total - 4 - head_len;
    for (const auto& [key, len] : declared) {
      if (len > left)
        return std::unexpected(std::string("invalid request: byte part exceeds the body"));
      left -= len;
    }
    if (left != 0)
      return std::unexpected(std::string("invalid request: trailing bytes after the parts"));
  }

  std::map<std::string, Bytes, std::less<>> parts;
  for (auto& [key, len] : declared) {
    Bytes data;
    if (total) {
      data.resize(static_cast<std::size_t>(len));
      if (!read_exact(read, reinterpret_cast<char*>(data.data()), data.size()))
        return std::unexpected(std::string("invalid request: byte part exceeds the body"));
    } else if (!read_declared(read, data, len)) {
      return std::unexpected(std::string("invalid request: byte part exceeds the body"));
    }
    parts[std::move(key)] = std::move(data);
  }
  char extra;
  if (read(&extra, 1) != 0)
    return std::unexpected(std::string("invalid request: trailing bytes after the parts"));
  Args out(std::move(args), std::move(parts));
  out.set_typed_reply(*typed);
  return out;
}

}  // namespace

std::expected<Args, std::string> read_call_body(const BodyReader& read,
                                                std::optional<std::uint64_t> total) noexcept {
  // Called straight from the engine's callback: nothing may escape into the main loop.
  try {
    return decode_from(read, total);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("invalid request: the body does not fit in memory"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("invalid request: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("invalid request"));
  }
}

std::expected<Args, std::string> decode_call_body(std::string_view body) noexcept {
  std::uint64_t total = body.size();
  return read_call_body(
      [&body](char* buf, std::size_t n) -> std::ptrdiff_t {
        std::size_t k = std::min(n, body.size());
        std::memcpy(buf, body.data(), k);
        body.remove_prefix(k);
        return static_cast<std::ptrdiff_t>(k);
      },
      total);
}

std::string encode_call_body(const Json& args,
                             const std::vector<std::pair<std::string, Bytes>>& bytes) {
  Json envelope = {{"args", args}, {"bytes", Json::array()}};
  for (const auto& [key, b] : bytes) envelope["bytes"].push_back({key, b.size()});
  std::string head = envelope.dump();
  std::string out;
  std::uint32_t n = static_cast<std::uint32_t>(head.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out += head;
  for (const auto& [key, b] : bytes) out.append(b.begin(), b.end());
  return out;
}

Reply encode_reply(CommandResult result) {
  Reply reply;
  if (!result) {
    reply.status = 400;
    reply.content_type = "text/plain; charset=utf-8";
    reply.body = std::move(result.error());
    return reply;
  }
  if (auto* bytes = std::get_if<Bytes>(&*result)) {
    reply.content_type = "application/octet-stream";
    reply.body = std::move(*bytes);
    return reply;
  }
  reply.content_type = "application/json";
  if (auto* text = std::get_if<JsonText>(&*result)) {
    reply.body = std::move(text->text);
    return reply;
  }
  // Invalid UTF-8 in a string must not turn a success into an exception here.
  reply.body = std::get<Json>(*result).dump(-1, ' ', false, Json::error_handler_t::replace);
  return reply;
}

}  // namespace webview

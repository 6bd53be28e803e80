#include "webview/channel/channel.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "os/result.h"

namespace webview {

namespace {

std::string head_too_large_text() {
  return "invalid request: the JSON part of a call may hold at most " +
         std::to_string(kMaxCallHeadBytes >> 20) + " MiB";
}

std::string too_many_values_text() {
  return "invalid args: a call may hold at most " + std::to_string(kMaxCallValues) + " JSON values";
}

std::string too_deep_text() {
  return "invalid args: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

// Builds the envelope's tree as the parser reads it, within kMaxJsonDepth levels and
// kMaxCallValues values: a head past either stops where it passes, before the rest is built.
// Texts are moved out of the parser's buffer rather than copied, and members are appended,
// duplicates settled once per object (the last value wins, in the first one's place), so an
// object of many keys costs in proportion to them.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(Json& root) : root_(root) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return value(Json(v)); }
  bool string(Json::string_t& v) {
    // The parser's buffer grows by doubling: a long text keeps only its own length.
    if (v.capacity() - v.size() > 64 * 1024) v.shrink_to_fit();
    return value(Json(std::move(v)));
  }
  bool binary(Json::binary_t& v) { return value(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    settle_duplicates(stack_.back()->get_ref<Json::object_t&>());
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  // Why the parse stopped, when a limit stopped it.
  std::optional<std::string> refusal;

 private:
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    Json::object_t::Container& members = parent.get_ref<Json::object_t&>();
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool counted() {
    if (++values_ <= kMaxCallValues) return true;
    refusal = too_many_values_text();
    return false;
  }
  bool value(Json v) {
    if (!counted()) return false;
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    if (stack_.size() >= kMaxJsonDepth) {
      refusal = too_deep_text();
      return false;
    }
    if (!counted()) return false;
    stack_.push_back(place(std::move(v)));
    return true;
  }
  static void settle_duplicates(Json::object_t& object) {
    Json::object_t::Container& members = object;
    if (members.size() < 2) return;
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(members.size());
    bool any = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      auto [at, fresh] = first.try_emplace(members[i].first, i);
      if (!fresh) {
        members[at->second].second = std::move(members[i].second);
        any = true;
      }
    }
    if (!any) return;
    Json::object_t::Container kept;
    for (std::size_t i = 0; i < members.size(); ++i)
      if (first.at(members[i].first) == i)
        kept.emplace_back(members[i].first, std::move(members[i].second));
    members.swap(kept);
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json::string_t key_;
  std::size_t values_ = 0;
};

// The envelope, parsed within the limits; fails with the limit's text, or as discarded JSON.
std::expected<Json, std::string> parse_head(std::string_view head) {
  Json root;
  BoundedBuilder builder(root);
  const bool ok = Json::sax_parse(head, &builder);
  if (builder.refusal) return std::unexpected(std::move(*builder.refusal));
  if (!ok) return Json(Json::value_t::discarded);
  return root;
}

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
  if (head_len > kMaxCallHeadBytes) return std::unexpected(head_too_large_text());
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
  auto parsed = parse_head(head);
  head = std::string();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Json envelope = std::move(*parsed);
  if (envelope.is_discarded() || !envelope.is_object())
    return std::unexpected(std::string("invalid args: the request is not valid JSON"));
  Json args = envelope.contains("args") ? std::move(envelope["args"]) : Json::object();
  if (!args.is_object())
    return std::unexpected(std::string("invalid args: the arguments must be an object"));
  auto typed = typed_reply_of(envelope);
  if (!typed) return os::error_of(typed);

  std::vector<std::pair<std::string, std::uint64_t>> declared;
  std::vector<std::string> typed_parts;
  if (envelope.contains("bytes")) {
    const Json& list = envelope["bytes"];
    if (!list.is_array()) return std::unexpected(std::string("invalid request: bad byte parts"));
    for (const Json& part : list) {
      if (!part.is_array() || part.size() < 2 || part.size() > 3 || !part[0].is_string() ||
          !part[1].is_number_unsigned())
        return std::unexpected(std::string("invalid request: bad byte part"));
      // A third member names the form the page had the bytes in: "uint8array" for a typed
      // array; without it, an Array of numbers.
      if (part.size() == 3) {
        if (part[2] == "uint8array")
          typed_parts.push_back(part[0].get<std::string>());
        else if (part[2] != "array")
          return std::unexpected(std::string("invalid request: bad byte part"));
      }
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
  for (std::string& key : typed_parts) out.mark_typed_part(std::move(key));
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

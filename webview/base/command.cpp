#include "webview/base/command.h"

#include "os/text.h"

namespace webview {

namespace {

const char* json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

}  // namespace

std::string invalid_args_text(std::string_view cmd, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(cmd).append("`: ").append(reason);
  return text;
}

std::string quoted_command(std::string_view cmd) {
  bool cut = false;
  std::string shown = os::utf8_prefix(cmd, kQuotedCommandChars, &cut);
  if (cut) shown += "\u2026";
  return shown;
}

// A refusal never echoes a name the page made huge, nor bytes that are not text.
std::string not_found_text(std::string_view cmd) {
  return "Command " + quoted_command(cmd) + " not found";
}

std::string not_allowed_text(std::string_view cmd) {
  return "Command " + quoted_command(cmd) + " not allowed by ACL";
}

bool Args::has(std::string_view key) const {
  return bytes_.contains(key) || (json_.is_object() && json_.contains(key));
}

std::expected<std::string, std::string> Args::string(std::string_view cmd,
                                                     std::string_view key) const {
  if (bytes_.contains(key))
    return std::unexpected(invalid_args_text(cmd, key, "expected a string, got an array"));
  if (!json_.is_object() || !json_.contains(key))
    return std::unexpected(invalid_args_text(cmd, key, "missing required key"));
  const Json& v = json_.at(std::string(key));
  if (!v.is_string())
    return std::unexpected(
        invalid_args_text(cmd, key, std::string("expected a string, got ") + json_type_name(v)));
  return v.get<std::string>();
}

std::expected<Bytes, std::string> Args::bytes(std::string_view cmd, std::string_view key) const {
  if (auto it = bytes_.find(key); it != bytes_.end()) return it->second;
  if (!json_.is_object() || !json_.contains(key))
    return std::unexpected(invalid_args_text(cmd, key, "missing required key"));
  const Json& v = json_.at(std::string(key));
  if (!v.is_array())
    return std::unexpected(invalid_args_text(
        cmd, key, std::string("expected an array of integers 0-255, got ") + json_type_name(v)));
  Bytes out;
  out.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_number_integer() || e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255)
      return std::unexpected(
          invalid_args_text(cmd, key, "expected an array of integers 0-255, found " + e.dump()));
    out.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
  }
  return out;
}

std::expected<Bytes, std::string> Args::take_bytes(std::string_view cmd, std::string_view key) {
  if (auto it = bytes_.find(key); it != bytes_.end()) return std::move(it->second);
  return bytes(cmd, key);
}

namespace {

// A byte part as the array of numbers the page would have sent, when it is small enough.
std::expected<Json, std::string> bytes_as_json(std::string_view cmd, std::string_view key,
                                               const Bytes& bytes) {
  if (bytes.size() > kMaxCallValues)
    return std::unexpected(invalid_args_text(cmd, key,
                                             "a byte array read as JSON may hold at most " +
                                                 std::to_string(kMaxCallValues) + " values, got " +
                                                 std::to_string(bytes.size())));
  Json arr = Json::array();
  arr.get_ref<Json::array_t&>().reserve(bytes.size());
  for (auto b : bytes) arr.push_back(b);
  return arr;
}

}  // namespace

std::expected<Json, std::string> Args::json(std::string_view cmd, std::string_view key) const {
  if (auto it = bytes_.find(key); it != bytes_.end()) return bytes_as_json(cmd, key, it->second);
  if (!json_.is_object() || !json_.contains(key))
    return std::unexpected(invalid_args_text(cmd, key, "missing required key"));
  return json_.at(std::string(key));
}

std::expected<Json, std::string> Args::take_json(std::string_view cmd, std::string_view key) {
  if (auto it = bytes_.find(key); it != bytes_.end()) {
    auto arr = bytes_as_json(cmd, key, it->second);
    if (arr) bytes_.erase(it);
    return arr;
  }
  if (!json_.is_object())
    return std::unexpected(invalid_args_text(cmd, key, "missing required key"));
  auto it = json_.find(std::string(key));
  if (it == json_.end())
    return std::unexpected(invalid_args_text(cmd, key, "missing required key"));
  Json out = std::move(*it);
  json_.erase(it);
  return out;
}

std::expected<std::string, std::string> Args::take_string(std::string_view cmd,
                                                          std::string_view key) {
  if (bytes_.contains(key))
    return std::unexpected(invalid_args_text(cmd, key, "expected a string, got an array"));
  if (!json_.is_object())
    return std::unexpected(invalid_args_text(cmd, key, "missing required key"));
  auto it = json_.find(std::string(key));
  if (it == json_.end())
    return std::unexpected(invalid_args_text(cmd, key, "missing required key"));
  if (!it->is_string())
    return std::unexpected(
        invalid_args_text(cmd, key, std::string("expected a string, got ") + json_type_name(*it)));
  std::string out = std::move(it->get_ref<std::string&>());
  json_.erase(it);
  return out;
}

std::expected<bool, std::string> Args::boolean(std::string_view cmd, std::string_view key) const {
  auto v = json(cmd, key);
  if (!v) return std::unexpected(v.error());
  if (!v->is_boolean()) return std::unexpected(invalid_args_text(cmd, key, "expected a boolean"));
  return v->get<bool>();
}

}  // namespace webview

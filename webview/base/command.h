// The command channel's records: what a page call carries in, and what it answers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "webview/base/command_name.h"

namespace webview {

// Ordered: members keep the order in which they were added, as the page sees them.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// JSON already written out as text, sent as it is: for answers too big to build as a tree first
// (a folder's listing). The writer keeps it valid JSON.
struct JsonText {
  std::string text;
};

// A success value: JSON (as a tree or as text), or raw bytes that the page sees as an Array of
// numbers 0-255.
using Value = std::variant<Json, Bytes, JsonText>;
using CommandResult = std::expected<Value, std::string>;

// The most JSON values (objects, arrays and scalars alike) one call's arguments may hold. A
// byte part read as JSON counts one value per byte, which is what it becomes. The largest menu
// description (10,000 items of a few properties each) takes under 100,000; a parse of this many
// takes about 80 ms and under 64 MB of tree, which is what a page can make the shell wait and
// hold with a call of many small values.
inline constexpr std::size_t kMaxCallValues = 250'000;

// Arguments of one call. The page API moves byte arrays (Arrays of integers 0-255, typed byte
// arrays) out of the JSON object into binary parts, so a key is found either in `json` or in
// `bytes`; a part that came from a typed array is marked as such.
class Args {
 public:
  Args() = default;
  Args(Json json, std::map<std::string, Bytes, std::less<>> bytes)
      : json_(std::move(json)), bytes_(std::move(bytes)) {}

  // Each getter fails with the text "invalid args `key` for command `cmd`: <reason>".
  [[nodiscard]] std::expected<std::string, std::string> string(std::string_view cmd,
                                                               std::string_view key) const;
  std::expected<Bytes, std::string> bytes(std::string_view cmd, std::string_view key) const;
  [[nodiscard]] std::expected<Json, std::string> json(std::string_view cmd,
                                                      std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view cmd, std::string_view key) const;
  // Moves the bytes out; use once per key for large payloads.
  [[nodiscard]] std::expected<Bytes, std::string> take_bytes(std::string_view cmd,
                                                             std::string_view key);
  // Move the value out of the arguments, so that it is held once; the key is gone afterwards.
  // A byte part read as JSON becomes an array of numbers only when it is within
  // kMaxCallValues bytes; a larger one is refused without being expanded.
  [[nodiscard]] std::expected<Json, std::string> take_json(std::string_view cmd,
                                                           std::string_view key);
  [[nodiscard]] std::expected<std::string, std::string> take_string(std::string_view cmd,
                                                                    std::string_view key);

  const Json& raw() const { return json_; }
  bool has(std::string_view key) const;
  bool has_bytes(std::string_view key) const { return bytes_.contains(key); }
  // Whether the part of `key` came from a typed byte array (a Uint8Array) rather than an Array.
  bool typed_part(std::string_view key) const { return typed_parts_.contains(key); }
  void mark_typed_part(std::string key) { typed_parts_.insert(std::move(key)); }

  // Whether the page takes bytes in the reply as a Uint8Array rather than a plain Array.
  bool typed_reply() const { return typed_reply_; }
  void set_typed_reply(bool typed) { typed_reply_ = typed; }

 private:
  Json json_ = Json::object();
  std::map<std::string, Bytes, std::less<>> bytes_;
  std::set<std::string, std::less<>> typed_parts_;
  bool typed_reply_ = false;
};

// Answers a call. Call exactly once, from any thread.
using Responder = std::function<void(CommandResult)>;

struct Invocation {
  std::string command;
  Args args;
  std::string window_label;
  std::string origin;  // as the engine sent it in the Origin header
  Responder respond;
  // The window's document when the call arrived (Resources::document); what the call makes
  // belongs to it. Unset: the window's current document.
  std::optional<std::uint64_t> document;
};

// The name as a refusal shows it (kQuotedCommandChars characters at most, then "…").
std::string quoted_command(std::string_view cmd);

std::string invalid_args_text(std::string_view cmd, std::string_view key, std::string_view reason);
std::string not_found_text(std::string_view cmd);
std::string not_allowed_text(std::string_view cmd);

}  // namespace webview

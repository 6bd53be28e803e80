// The command channel's records: what a page call carries in, and what it answers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "webview/command_name.h"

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

// Arguments of one call. The page API moves byte arrays (Arrays of integers 0-255) out of the
// JSON object into binary parts, so a key is found either in `json` or in `bytes`.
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

  const Json& raw() const { return json_; }
  bool has(std::string_view key) const;

  // Whether the page takes bytes in the reply as a Uint8Array rather than a plain Array.
  bool typed_reply() const { return typed_reply_; }
  void set_typed_reply(bool typed) { typed_reply_ = typed; }

 private:
  Json json_ = Json::object();
  std::map<std::string, Bytes, std::less<>> bytes_;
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

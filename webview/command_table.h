// The one table of page commands. A command is one row: its name, the thread it runs on, whether
// pages may call it, and the parameters it takes; the table decodes a call's arguments against the
// parameters and hands the handler typed values, so the "invalid args" texts are written once.
// Subsystems export their rows, the shell assembles them, and the channel routes a permitted call
// with one lookup. The access check and the page bindings read the same rows, so a
// name cannot be granted or bound without a handler.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "webview/app.h"

namespace webview {

// Ui: at once, on the UI thread. Worker: on the window's worker queue, one call after another in
// call order (the folder commands). SideWorker: on a second queue of the window, so that long work
// (decoding an image) never waits ahead of the folder commands. Long: on a thread of its own, for
// work that may take minutes (an update check or installation) and must hold up no queue; the
// handler keeps its own rule on how many run at once.
enum class CommandThread { Ui, Worker, SideWorker, Long };

// Granted: the page may call it. Refused: in the page API, answered "not allowed" to every page.
// Unknown: no row of that name.
enum class Exposure { Granted, Refused, Unknown };

// The value types a parameter decodes to.
//
// What a call can make the process hold, in bytes held per byte of the call's body, at worst.
// The JSON head is parsed whole before any parameter is read (at most kMaxCallHeadBytes and
// kMaxCallValues values), so every type shares the parse's worst case: about 22 bytes per byte
// for a head of empty texts (`["","",...]`, 64 bytes of tree per 3 bytes sent), so at most
// kMaxCallValues values of about 64 bytes each (16 MB) whatever the head's size. Decoding then
// holds each value once: it is moved out of the parsed arguments, never copied.
//
//   type       worst body        held after decoding, per byte sent
//   Text       "xxxx..."         1 (the text; escapes only shrink it)
//   Flag       true              constant; a byte part is refused unread (1: the part itself)
//   Integer    12                constant; a byte part is refused unread
//   Number     1.5               constant; a byte part is refused unread
//   JsonValue  ["","",...]       22 (the parse's tree), within kMaxCallValues values; a byte
//                                part becomes 16 per byte if within kMaxCallValues bytes, else
//                                it is refused unread
//   ByteData   a byte part       1 (read once into its own buffer, moved to the handler)
//   Texts      ["","",...]       11 (a std::string of 32 bytes per 3 bytes sent), within
//                                kMaxCallValues texts; a byte part is refused unread
//   Payload    a byte part       1, or as JsonValue for JSON
//
// tests/unit/command_rows_test.cpp decodes each worst case and holds these figures to account.
enum class ParamType {
  Text,       // std::string
  Flag,       // bool
  Integer,    // std::int64_t within [min, max]
  Number,     // double
  JsonValue,  // any JSON value; a small byte part reads as an array of numbers
  ByteData,   // the bytes of a byte part (or of an array of integers 0-255)
  Texts,      // std::vector<std::string>
  Payload,    // Payload: a byte part as bytes, anything else as JSON
};

// An argument that may be bytes or JSON, kept as it came (an event's payload).
struct Payload {
  std::variant<Json, Bytes> value = Json(nullptr);
  bool typed = false;  // bytes that the page had as a typed array
  bool operator==(const Payload&) const = default;
};

struct Param {
  std::string key;
  ParamType type = ParamType::Text;
  bool optional = false;  // absent: the handler gets nothing (null for Json)
  // Integer only: the range, and the reason named when the value is not an integer in it.
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::string out_of_range = "expected an integer";
};

// One decoded argument; monostate for an optional one that is absent.
using ArgValue = std::variant<std::monostate, std::string, bool, std::int64_t, double, Json, Bytes,
                              std::vector<std::string>, Payload>;

// Decodes `params` from the call's arguments in their order; the first bad one fails with its
// "invalid args" text. Keys the command does not take are ignored. Byte parts are moved out.
[[nodiscard]] std::expected<std::vector<ArgValue>, std::string> decode_args(
    const std::vector<Param>& params, Invocation& call);

// Answers the call through `call.respond`, exactly once, now or later from any thread.
using CommandHandler = std::function<void(const AppHandle&, Invocation&)>;
// A handler whose answer is ready when it returns.
using ImmediateHandler = std::function<CommandResult(const AppHandle&, Invocation&)>;
CommandHandler answer_now(ImmediateHandler handler);

struct CommandEntry {
  std::string name;   // "window.title"
  std::string group;  // the family it belongs to: "core:window"
  CommandThread thread = CommandThread::Ui;
  // Reads `call.args` itself when `params` is empty; a row made by `row` decodes them first.
  CommandHandler handler;
  Exposure exposure = Exposure::Granted;
  std::vector<Param> params;
};

// A typed parameter of a row: what `row` hands the handler for it is a T.
template <class T>
struct Arg {
  Param param;
};

// The parameters of a row, by type: arg::text("path"), arg::data("data"), ...
namespace arg {

inline Arg<std::string> text(std::string key) {
  return {{std::move(key), ParamType::Text}};
}
inline Arg<std::optional<std::string>> optional_text(std::string key) {
  return {{std::move(key), ParamType::Text, true}};
}
inline Arg<bool> flag(std::string key) {
  return {{std::move(key), ParamType::Flag}};
}
inline Arg<std::optional<bool>> optional_flag(std::string key) {
  return {{std::move(key), ParamType::Flag, true}};
}
inline Arg<std::int64_t> integer(std::string key,
                                 std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                 std::int64_t max = std::numeric_limits<std::int64_t>::max(),
                                 std::string out_of_range = "expected an integer") {
  return {{std::move(key), ParamType::Integer, false, min, max, std::move(out_of_range)}};
}
inline Arg<std::optional<std::int64_t>> optional_integer(
    std::string key, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
    std::int64_t max = std::numeric_limits<std::int64_t>::max(),
    std::string out_of_range = "expected an integer") {
  return {{std::move(key), ParamType::Integer, true, min, max, std::move(out_of_range)}};
}
// A handle of the application's resource table.
inline Arg<std::uint32_t> resource(std::string key) {
  return {{std::move(key), ParamType::Integer, false, 0, std::numeric_limits<std::uint32_t>::max(),
           "expected a resource handle"}};
}
inline Arg<double> number(std::string key) {
  return {{std::move(key), ParamType::Number}};
}
inline Arg<Json> json(std::string key) {
  return {{std::move(key), ParamType::JsonValue}};
}
// Null when absent.
inline Arg<Json> optional_json(std::string key) {
  return {{std::move(key), ParamType::JsonValue, true}};
}
inline Arg<Bytes> data(std::string key) {
  return {{std::move(key), ParamType::ByteData}};
}
inline Arg<std::vector<std::string>> texts(std::string key) {
  return {{std::move(key), ParamType::Texts}};
}
// Null JSON when absent.
inline Arg<Payload> optional_payload(std::string key) {
  return {{std::move(key), ParamType::Payload, true}};
}

}  // namespace arg

// What a row is besides its parameters and handler.
struct RowHead {
  std::string name;
  std::string group;
  CommandThread thread = CommandThread::Ui;
  Exposure exposure = Exposure::Granted;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
T take_arg(ArgValue& v) {
  if constexpr (std::is_same_v<T, Json>) {
    if (std::holds_alternative<std::monostate>(v)) return Json(nullptr);
    return std::move(std::get<Json>(v));
  } else if constexpr (std::is_same_v<T, Payload>) {
    if (std::holds_alternative<std::monostate>(v)) return Payload{};
    return std::move(std::get<Payload>(v));
  } else if constexpr (is_optional<T>::value) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return take_arg<typename T::value_type>(v);
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return static_cast<T>(std::get<std::int64_t>(v));
  } else {
    return std::move(std::get<T>(v));
  }
}

template <class... T, class F, std::size_t... I>
void run_row(const F& f, const AppHandle& app, Invocation& call, std::vector<ArgValue>& values,
             std::index_sequence<I...>) {
  using Result = std::invoke_result_t<const F&, const AppHandle&, Invocation&, T...>;
  if constexpr (std::is_void_v<Result>) {
    f(app, call, take_arg<T>(values[I])...);
  } else {
    call.respond(f(app, call, take_arg<T>(values[I])...));
  }
}

}  // namespace detail

// A row whose handler takes the decoded arguments: f(app, call, values...). A handler that
// returns a CommandResult is answered with it; one that returns nothing answers through
// `call.respond` itself, now or later.
template <class F, class... T>
CommandEntry row(RowHead head, F f, Arg<T>... args) {
  std::vector<Param> params{std::move(args.param)...};
  CommandHandler handler = [f = std::move(f), params](const AppHandle& app, Invocation& call) {
    auto values = decode_args(params, call);
    if (!values) return call.respond(std::unexpected(std::move(values.error())));
    detail::run_row<T...>(f, app, call, *values, std::index_sequence_for<T...>{});
  };
  return CommandEntry{std::move(head.name), std::move(head.group), head.thread,
                      std::move(handler),   head.exposure,         std::move(params)};
}

class CommandTable {
 public:
  // Fails on a second entry of one name, an entry without a name, group or handler, or one of
  // unknown exposure.
  [[nodiscard]] std::expected<void, std::string> add(CommandEntry entry);
  [[nodiscard]] std::expected<void, std::string> add_all(std::vector<CommandEntry> entries);
  const CommandEntry* find(std::string_view name) const;
  // Replaces the handler of an existing entry; false when there is none.
  bool replace_handler(std::string_view name, CommandHandler handler);
  // Sorted by name.
  const std::map<std::string, CommandEntry, std::less<>>& entries() const { return entries_; }
  std::vector<std::string> names_in(std::string_view group) const;
  // Unknown for a name without a row.
  Exposure exposure(std::string_view name) const;

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

// Runs the call's entry on its thread. A name without an entry fails with the not-found text;
// exceptions stop here.
void route_call(const AppHandle& app, const CommandTable& table, Invocation& call) noexcept;

// The page bindings of the table as the page API script expects them: one function per refused
// row (the facilities' own API), in the object named by the text before the first "." under the
// camel-cased rest ("a.do_this" becomes __VAREK__.a.doThis), taking the row's parameter keys in
// order: {"<object>": {"<function>": {"command": name, "params": [keys]}}}.
Json page_bindings(const CommandTable& table);
// `script` with its bindings placeholder replaced by the table's page bindings.
std::string page_api_with_bindings(std::string_view script, const CommandTable& table);
inline constexpr std::string_view kPageBindingsPlaceholder = "__VAREK_PAGE_BINDINGS__";

}  // namespace webview

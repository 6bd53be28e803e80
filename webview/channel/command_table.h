// webview/channel: the page channel. The command table (this file) and its decoding, the access
// rules, the core commands, the per-window queues, the bridge to the web-process extension and
// the page API script. May include webview/base only.
//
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

#include "webview/base/app_handle.h"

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
  // Integer only: the range.
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Integer and Number: the reason named when the value is not one of its type in its range
  // (arg::number makes it "expected a number").
  std::string out_of_range = "expected an integer";
  // Number only: the range.
  double least = -std::numeric_limits<double>::infinity();
  double most = std::numeric_limits<double>::infinity();
  // Text only: the most bytes a text may hold.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
};

// One decoded argument; monostate for an optional one that is absent.
using ArgValue = std::variant<std::monostate, std::string, bool, std::int64_t, double, Json, Bytes,
                              std::vector<std::string>, Payload>;

// Decodes `params` from the call's arguments in their order; the first bad one fails with its
// "invalid args" text. Keys the command does not take are ignored. Byte parts are moved out.
[[nodiscard]] std::expected<std::vector<ArgValue>, std::string> decode_args(
    const std::vector<Param>& params, Invocation& call);
// The same for one parameter.
[[nodiscard]] std::expected<ArgValue, std::string> decode_arg(const Param& p, Invocation& call);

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
  // Makes the decoded value the handler's T, with checks of its own (a handle becomes its
  // object), before any later parameter is read; empty: the value as decoded.
  std::function<std::expected<T, std::string>(const AppHandle&, Invocation&, ArgValue&)> take =
      nullptr;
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

// Whether a T is one of the decoded values themselves, so that it needs no `take`.
template <class T>
constexpr bool is_decoded() {
  if constexpr (is_optional<T>::value) {
    return is_decoded<typename T::value_type>();
  } else {
    return std::is_integral_v<T> || std::is_same_v<T, double> || std::is_same_v<T, std::string> ||
           std::is_same_v<T, Json> || std::is_same_v<T, Bytes> ||
           std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, Payload>;
  }
}

template <class T>
std::expected<T, std::string> take_value(const Arg<T>& a, const AppHandle& app, Invocation& call) {
  auto v = decode_arg(a.param, call);
  if (!v) return std::unexpected(std::move(v.error()));
  if constexpr (is_decoded<T>()) {
    if (!a.take) return take_arg<T>(*v);
  }
  return a.take(app, call, *v);
}

}  // namespace detail

// The parameters of a row, by type: arg::text("path"), arg::data("data"), ...
namespace arg {

// A text of at most `max_bytes` bytes; a longer one is refused as "longer than N bytes".
inline Arg<std::string> text(std::string key,
                             std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) {
  Arg<std::string> a{{std::move(key), ParamType::Text}};
  a.param.max_bytes = max_bytes;
  return a;
}
inline Arg<std::optional<std::string>> optional_text(
    std::string key, std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) {
  Arg<std::optional<std::string>> a{{std::move(key), ParamType::Text, true}};
  a.param.max_bytes = max_bytes;
  return a;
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
// A resource handle or null (none).
Arg<std::optional<std::uint32_t>> resource_or_null(std::string key);
// The same, none also when absent.
Arg<std::optional<std::uint32_t>> optional_resource_or_null(std::string key);
inline Arg<double> number(std::string key) {
  Arg<double> a{{std::move(key), ParamType::Number}};
  a.param.out_of_range = "expected a number";
  return a;
}
// A number within [least, most]; `reason` names one that is not.
inline Arg<std::optional<double>> optional_number(std::string key, double least, double most,
                                                  std::string reason) {
  Arg<std::optional<double>> a{{std::move(key), ParamType::Number, true}};
  a.param.least = least;
  a.param.most = most;
  a.param.out_of_range = std::move(reason);
  return a;
}
inline Arg<Json> json(std::string key) {
  return {{std::move(key), ParamType::JsonValue}};
}
// Null when absent.
inline Arg<Json> optional_json(std::string key) {
  return {{std::move(key), ParamType::JsonValue, true}};
}
// Nothing when absent, so that a null the page sent stays a value.
inline Arg<std::optional<Json>> json_if_given(std::string key) {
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

// `base` held to `check` (app, call, value) -> std::expected<T, std::string> as soon as it is
// decoded, before any later parameter is read: a handle looked up, a text held to a rule. So
// the order of a command's checks stays the order of its parameters.
template <class B, class C>
auto checked(Arg<B> base, C check) {
  using R = std::invoke_result_t<const C&, const AppHandle&, Invocation&, B>;
  using T = typename R::value_type;
  Arg<T> out{std::move(base.param)};
  out.take = [check = std::move(check), take = std::move(base.take)](
                 const AppHandle& app, Invocation& call,
                 ArgValue& v) -> std::expected<T, std::string> {
    if constexpr (detail::is_decoded<B>()) {
      if (!take) return check(app, call, detail::take_arg<B>(v));
    }
    auto b = take(app, call, v);
    if (!b) return std::unexpected(std::move(b.error()));
    return check(app, call, std::move(*b));
  };
  return out;
}

}  // namespace arg

// What a row is besides its parameters and handler.
struct RowHead {
  std::string name;
  std::string group;
  CommandThread thread = CommandThread::Ui;
  Exposure exposure = Exposure::Granted;
  // Runs before any argument is read (a count of what the command makes); its refusal is the
  // call's answer.
  std::function<std::expected<void, std::string>(const AppHandle&, const Invocation&)> before =
      nullptr;
};

namespace detail {

// Takes each parameter in order into `values`; the first refusal stops the rest.
template <class... T, std::size_t... I>
std::optional<std::string> take_all(const std::tuple<Arg<T>...>& args,
                                    std::tuple<std::optional<T>...>& values, const AppHandle& app,
                                    Invocation& call, std::index_sequence<I...>) {
  std::optional<std::string> error;
  auto one = [&](const auto& a, auto& slot) {
    if (error) return;
    auto v = take_value(a, app, call);
    if (!v) {
      error = std::move(v.error());
      return;
    }
    slot.emplace(std::move(*v));
  };
  (one(std::get<I>(args), std::get<I>(values)), ...);
  (void)one;  // a row without parameters
  return error;
}

template <class... T, class F, std::size_t... I>
void run_row(const F& f, const AppHandle& app, Invocation& call,
             std::tuple<std::optional<T>...>& values, std::index_sequence<I...>) {
  using Result = std::invoke_result_t<const F&, const AppHandle&, Invocation&, T...>;
  if constexpr (std::is_void_v<Result>) {
    f(app, call, std::move(*std::get<I>(values))...);
  } else {
    call.respond(f(app, call, std::move(*std::get<I>(values))...));
  }
}

}  // namespace detail

// A row whose handler takes the decoded arguments: f(app, call, values...). A handler that
// returns a CommandResult is answered with it; one that returns nothing answers through
// `call.respond` itself, now or later.
template <class F, class... T>
CommandEntry row(RowHead head, F f, Arg<T>... args) {
  std::vector<Param> params{args.param...};
  CommandHandler handler = [f = std::move(f), before = std::move(head.before),
                            args = std::tuple<Arg<T>...>(std::move(args)...)](const AppHandle& app,
                                                                              Invocation& call) {
    if (before)
      if (auto r = before(app, call); !r)
        return call.respond(std::unexpected(std::move(r.error())));
    std::tuple<std::optional<T>...> values;
    if (auto error = detail::take_all(args, values, app, call, std::index_sequence_for<T...>{}))
      return call.respond(std::unexpected(std::move(*error)));
    detail::run_row<T...>(f, app, call, values, std::index_sequence_for<T...>{});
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

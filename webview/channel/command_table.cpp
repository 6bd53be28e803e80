/*
 * Holds the commands a page can call by name, turns a call's arguments into typed values, and
 * routes a call to its handler. Rows enter through add, which checks them, so that lookup and
 * routing can rely on a name, a group and a handler being there. route_call finds the row by the
 * call's command and runs its handler, which answers through the call's respond; decode_args turns
 * the call's args into one value per declared parameter. The same rows also yield the JSON of page
 * bindings that is written into the page script.
 */
#include "webview/channel/command_table.h"

#include <algorithm>
#include <cctype>

namespace webview {

// Switches on the declared type and takes the value out of call.args, so the call is changed by
// decoding. A failure comes back as text that names the command and the key, except where a take_
// function supplies its own error.
std::expected<ArgValue, std::string> decode_arg(const Param& p, Invocation& call) {
  const std::string& cmd = call.command;
  Args& args = call.args;
  // An absent optional gives an empty ArgValue before any type or range check, so the limits below
  // apply just to values that were sent.
  if (p.optional && !args.has(p.key)) return ArgValue();
  auto fail = [&](std::string_view reason) {
    return std::unexpected(invalid_args_text(cmd, p.key, reason));
  };
  // A byte part where one value or a list of texts is expected is refused as it is: reading it
  // would make one JSON number of each byte first.
  auto scalar = [&](std::string_view reason) -> std::expected<Json, std::string> {
    if (args.has_bytes(p.key)) return fail(reason);
    return args.take_json(cmd, p.key);
  };
  switch (p.type) {
    case ParamType::Text: {
      auto v = args.take_string(cmd, p.key);
      if (!v) return std::unexpected(std::move(v.error()));
      // The limit counts bytes, not characters: with max_bytes 3, "éé" is refused, since it takes
      // 4 bytes in UTF-8.
      if (v->size() > p.max_bytes)
        return fail("longer than " + std::to_string(p.max_bytes) + " bytes");
      return ArgValue(std::move(*v));
    }
    case ParamType::Flag: {
      auto v = scalar("expected a boolean");
      if (!v) return std::unexpected(std::move(v.error()));
      if (!v->is_boolean()) return fail("expected a boolean");
      return ArgValue(v->get<bool>());
    }
    case ParamType::Integer: {
      auto v = scalar(p.out_of_range);
      if (!v) return std::unexpected(std::move(v.error()));
      // The type test must come first, because get on a JSON string or object throws. A number
      // written as 3.0 is parsed as floating point and is refused here, even when 3 lies within
      // min and max.
      if (!v->is_number_integer() || v->get<std::int64_t>() < p.min ||
          v->get<std::int64_t>() > p.max)
        return fail(p.out_of_range);
      return ArgValue(v->get<std::int64_t>());
    }
    case ParamType::Number: {
      auto v = scalar(p.out_of_range);
      if (!v) return std::unexpected(std::move(v.error()));
      // Written as a negated "inside the range" so that a NaN, for which every comparison is
      // false, is refused too. Whole numbers pass is_number and are converted to double.
      if (!v->is_number() || !(v->get<double>() >= p.least && v->get<double>() <= p.most))
        return fail(p.out_of_range);
      return ArgValue(v->get<double>());
    }
    case ParamType::JsonValue: {
      auto v = args.take_json(cmd, p.key);
      if (!v) return std::unexpected(std::move(v.error()));
      return ArgValue(std::move(*v));
    }
    case ParamType::ByteData: {
      auto v = args.take_bytes(cmd, p.key);
      if (!v) return std::unexpected(std::move(v.error()));
      return ArgValue(std::move(*v));
    }
    case ParamType::Texts: {
      auto v = scalar("expected an array of strings");
      if (!v) return std::unexpected(std::move(v.error()));
      if (!v->is_array()) return fail("expected an array of strings");
      // Taken from the back, each element freed as its text moves out, so the list is held in
      // one form at a time.
      auto& parts = v->get_ref<Json::array_t&>();
      std::vector<std::string> out;
      out.reserve(parts.size());
      while (!parts.empty()) {
        Json& part = parts.back();
        if (!part.is_string()) return fail("expected an array of strings");
        out.push_back(std::move(part.get_ref<std::string&>()));
        parts.pop_back();
      }
      // Popping from the back gave the texts in reverse: ["a","b","c"] was collected as c, b, a,
      // and is put back in the sender's order here.
      std::reverse(out.begin(), out.end());
      return ArgValue(std::move(out));
    }
    case ParamType::Payload: {
      if (args.has_bytes(p.key)) {
        // The mark is read before the bytes are taken, and travels with them in the Payload; a
        // payload sent as JSON carries false.
        const bool typed = args.typed_part(p.key);
        auto v = args.take_bytes(cmd, p.key);
        if (!v) return std::unexpected(std::move(v.error()));
        return ArgValue(Payload{std::move(*v), typed});
      }
      auto v = args.take_json(cmd, p.key);
      if (!v) return std::unexpected(std::move(v.error()));
      return ArgValue(Payload{std::move(*v), false});
    }
  }
  return fail("unsupported parameter type");
}

namespace {

// Null is a valid answer, distinct from a failure: it gives an empty optional. Otherwise the value
// must be a whole number from 0 to 4294967295, checked as 64 bits before the cast, so 4294967296
// is refused instead of wrapping to handle 0.
std::expected<std::optional<std::uint32_t>, std::string> handle_or_null(const Invocation& call,
                                                                        const std::string& key,
                                                                        ArgValue& v) {
  Json value = detail::take_arg<Json>(v);
  if (value.is_null()) return std::nullopt;
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
      value.get<std::int64_t>() > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
    return std::unexpected(invalid_args_text(call.command, key, "expected a resource handle"));
  return static_cast<std::uint32_t>(value.get<std::int64_t>());
}

Arg<std::optional<std::uint32_t>> handle_or_null_arg(std::string key, bool optional) {
  // Declared as JsonValue so that decode_arg lets a null through; the handle's type and range are
  // then checked in take, which keeps its own copy of the key for the error text.
  Arg<std::optional<std::uint32_t>> a{{key, ParamType::JsonValue, optional}};
  a.take = [key](const AppHandle&, Invocation& call, ArgValue& v) {
    return handle_or_null(call, key, v);
  };
  return a;
}

}  // namespace

Arg<std::optional<std::uint32_t>> arg::resource_or_null(std::string key) {
  return handle_or_null_arg(std::move(key), false);
}

Arg<std::optional<std::uint32_t>> arg::optional_resource_or_null(std::string key) {
  return handle_or_null_arg(std::move(key), true);
}

// The result lines up with params by index, as an absent optional still fills its slot with an
// empty value. The first failure ends the decoding, and arguments already taken are not put back
// into the call.
std::expected<std::vector<ArgValue>, std::string> decode_args(const std::vector<Param>& params,
                                                              Invocation& call) {
  std::vector<ArgValue> out;
  out.reserve(params.size());
  for (const Param& p : params) {
    auto v = decode_arg(p, call);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Wraps a handler that returns its result, so that the answer is given on the calling thread
// before the wrapper returns. If the handler throws, respond has not been called yet and
// route_call answers instead.
CommandHandler answer_now(ImmediateHandler handler) {
  return [handler = std::move(handler)](const AppHandle& app, Invocation& call) {
    call.respond(handler(app, call));
  };
}

std::expected<void, std::string> CommandTable::add(CommandEntry entry) {
  if (entry.name.empty()) return std::unexpected(std::string("a command without a name"));
  if (entry.group.empty() || !entry.handler)
    return std::unexpected("command " + entry.name + " has no permission group or no handler");
  // Unknown is what the table says of a name it does not hold, never a row's own.
  if (entry.exposure == Exposure::Unknown)
    return std::unexpected("command " + entry.name + " is neither granted nor refused");
  // The key is a copy because the entry, name included, is moved in the same call. When the name
  // is already taken, try_emplace leaves its arguments unmoved, so entry.name can still be used in
  // the error text.
  std::string name = entry.name;
  if (!entries_.try_emplace(std::move(name), std::move(entry)).second)
    return std::unexpected("command " + entry.name + " is in the table twice");
  return {};
}

// Stops at the first entry that add refuses; the ones before it stay in the table.
std::expected<void, std::string> CommandTable::add_all(std::vector<CommandEntry> entries) {
  for (CommandEntry& e : entries)
    if (auto r = add(std::move(e)); !r) return r;
  return {};
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

bool CommandTable::replace_handler(std::string_view name, CommandHandler handler) {
  auto it = entries_.find(name);
  // An empty handler is refused, as in add, so route_call can call an entry's handler without
  // testing it. The row's group, exposure and parameters stay as they were.
  if (it == entries_.end() || !handler) return false;
  it->second.handler = std::move(handler);
  return true;
}

std::vector<std::string> CommandTable::names_in(std::string_view group) const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_)
    if (entry.group == group) out.push_back(name);
  return out;
}

Exposure CommandTable::exposure(std::string_view name) const {
  const CommandEntry* entry = find(name);
  return entry == nullptr ? Exposure::Unknown : entry->exposure;
}

// Being noexcept, it must turn whatever a handler throws into an answer, or the process would end.
void route_call(const AppHandle& app, const CommandTable& table, Invocation& call) noexcept {
  try {
    const CommandEntry* entry = table.find(call.command);
    if (entry == nullptr) {
      call.respond(std::unexpected(not_found_text(call.command)));
      return;
    }
    // The channel has already brought the call to its entry's thread (run_on_command_thread).
    entry->handler(app, call);
  } catch (const std::exception& e) {
    // A handler may have given respond away before it threw, so it is tested first.
    if (call.respond) call.respond(std::unexpected(std::string("internal error: ") + e.what()));
  } catch (...) {
    if (call.respond) call.respond(std::unexpected(std::string("internal error")));
  }
}

namespace {

// "download_and_install" -> "downloadAndInstall".
std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

}  // namespace

Json page_bindings(const CommandTable& table) {
  Json out = Json::object();
  for (const auto& [name, entry] : table.entries()) {
    if (entry.exposure != Exposure::Refused) continue;
    const std::size_t dot = name.find('.');
    // Both sides of the first dot must be non-empty: "reload", ".reload" and "app." get no
    // binding.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) continue;
    Json params = Json::array();
    for (const Param& p : entry.params) params.push_back(p.key);
    // The name is split at its first dot: "updater.check_now" becomes out["updater"]["checkNow"],
    // holding the full command name and the parameter keys in declared order. Two names that give
    // the same camel-case form share one slot, and the later one replaces the earlier.
    out[name.substr(0, dot)][camel_case(std::string_view(name).substr(dot + 1))] = {
        {"command", name}, {"params", std::move(params)}};
  }
  return out;
}

std::string page_api_with_bindings(std::string_view script, const CommandTable& table) {
  std::string out(script);
  const std::size_t at = out.find(kPageBindingsPlaceholder);
  if (at == std::string::npos) return out;
  std::string json = page_bindings(table).dump(-1, ' ', true, Json::error_handler_t::replace);
  out.replace(at, kPageBindingsPlaceholder.size(), json);
  return out;
}

}  // namespace webview

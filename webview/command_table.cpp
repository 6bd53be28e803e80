#include "webview/command_table.h"

#include <cctype>

namespace webview {

CommandHandler answer_now(ImmediateHandler handler) {
  return [handler = std::move(handler)](const AppHandle& app, Invocation& call) {
    call.respond(handler(app, call));
  };
}

std::expected<void, std::string> CommandTable::add(CommandEntry entry) {
  if (entry.name.empty()) return std::unexpected(std::string("a command without a name"));
  if (entry.group.empty() || !entry.handler)
    return std::unexpected("command " + entry.name + " has no permission group or no handler");
  std::string name = entry.name;
  if (!entries_.try_emplace(std::move(name), std::move(entry)).second)
    return std::unexpected("command " + entry.name + " is in the table twice");
  return {};
}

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
    if (!entry.binding) continue;
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) continue;
    Json params = Json::array();
    for (const std::string& p : *entry.binding) params.push_back(p);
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

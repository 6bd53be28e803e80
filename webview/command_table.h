// The one table of page commands: every command the page can name, with its handler, the thread
// it runs on and the permission group that grants it. Subsystems export their entries, the shell
// assembles them, and the channel routes a permitted call with one lookup. The permission set and
// the page bindings are generated from the same table, so a name cannot be granted or bound
// without a handler.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/app.h"

namespace webview {

// Ui: at once, on the UI thread. Worker: on the window's worker queue, one call after another in
// call order (the folder and update commands). SideWorker: on a second queue of the window, so
// that long work (decoding an image) never waits ahead of the folder and update commands.
enum class CommandThread { Ui, Worker, SideWorker };

// Answers the call through `call.respond`, exactly once, now or later from any thread.
using CommandHandler = std::function<void(const AppHandle&, Invocation&)>;
// A handler whose answer is ready when it returns.
using ImmediateHandler = std::function<CommandResult(const AppHandle&, Invocation&)>;
CommandHandler answer_now(ImmediateHandler handler);

struct CommandEntry {
  std::string name;   // "window.title"
  std::string group;  // the permission group that holds it: "core:window"
  CommandThread thread = CommandThread::Ui;
  CommandHandler handler;
  // When set, the page API has a function for the command: in the object named by the text before
  // the first ".", under the camel-cased rest ("a.do_this" becomes __VAREK__.a.doThis), taking
  // these argument keys in order.
  std::optional<std::vector<std::string>> binding;
};

class CommandTable {
 public:
  // Fails on a second entry of one name, or an entry without a name, group or handler.
  std::expected<void, std::string> add(CommandEntry entry);
  std::expected<void, std::string> add_all(std::vector<CommandEntry> entries);
  const CommandEntry* find(std::string_view name) const;
  // Replaces the handler of an existing entry; false when there is none.
  bool replace_handler(std::string_view name, CommandHandler handler);
  // Sorted by name.
  const std::map<std::string, CommandEntry, std::less<>>& entries() const { return entries_; }
  std::vector<std::string> names_in(std::string_view group) const;

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

// Runs the call's entry on its thread. A name without an entry fails with the not-found text;
// exceptions stop here.
void route_call(const AppHandle& app, const CommandTable& table, Invocation& call) noexcept;

// The page bindings of the table as the page API script expects them:
// {"<object>": {"<function>": {"command": name, "params": [keys]}}}.
Json page_bindings(const CommandTable& table);
// `script` with its bindings placeholder replaced by the table's page bindings.
std::string page_api_with_bindings(std::string_view script, const CommandTable& table);
inline constexpr std::string_view kPageBindingsPlaceholder = "__VAREK_PAGE_BINDINGS__";

}  // namespace webview

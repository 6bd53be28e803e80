#include "folder_bridge/commands.h"
#include "folder_bridge/folder_bridge.h"
#include "self_update/self_update.h"

namespace folder_bridge {

namespace {

using webview::CommandResult;
using webview::Json;

CommandResult fail(std::string text) {
  return std::unexpected(std::move(text));
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The six commands that answer within the call; nothing for any other name. Arguments are read
// in the order the command declares them, and a bad one stops the command before it runs.
std::optional<CommandResult> run_folder_command(const webview::AppHandle& app,
                                                webview::Invocation& call) {
  const std::string& cmd = call.command;
  if (cmd == "pick_folder") {
    auto r = pick_folder(app);
    if (!r) return fail(r.error());
    return Json(text_or_null(*r));
  }
  if (cmd == "list_folder") {
    auto path = call.args.string(cmd, "path");
    if (!path) return fail(path.error());
    auto r = list_folder(app, *path);
    if (!r) return fail(r.error());
    return std::move(*r);
  }
  if (cmd == "read_file") {
    auto path = call.args.string(cmd, "path");
    if (!path) return fail(path.error());
    auto r = read_file(app, *path, call.args.typed_reply() ? kTypedReadFileLimit : kReadFileLimit);
    if (!r) return fail(r.error());
    return std::move(*r);
  }
  if (cmd == "write_to_folder") {
    auto dir = call.args.string(cmd, "dir");
    if (!dir) return fail(dir.error());
    auto name = call.args.string(cmd, "name");
    if (!name) return fail(name.error());
    auto data = call.args.take_bytes(cmd, "data");
    if (!data) return fail(data.error());
    auto r = write_to_folder(app, *dir, *name, *data);
    if (!r) return fail(r.error());
    return Json(std::move(*r));
  }
  if (cmd == "pick_save_path") {
    auto name = call.args.string(cmd, "defaultName");
    if (!name) return fail(name.error());
    auto r = pick_save_path(app, *name);
    if (!r) return fail(r.error());
    return text_or_null(*r);
  }
  if (cmd == "open_external") {
    auto url = call.args.string(cmd, "url");
    if (!url) return fail(url.error());
    auto r = open_external(*url);
    if (!r) return fail(r.error());
    return Json(nullptr);
  }
  return std::nullopt;
}

}  // namespace

bool dispatch(const webview::AppHandle& app, webview::Invocation& call) {
  // The update commands answer later, from a worker thread.
  if (call.command == "check_app_update") {
    self_update::check_app_update(app, std::move(call.respond));
    return true;
  }
  if (call.command == "install_app_update") {
    self_update::install_app_update(app, std::move(call.respond));
    return true;
  }
  auto result = run_folder_command(app, call);
  if (!result) return false;
  call.respond(std::move(*result));
  return true;
}

}  // namespace folder_bridge

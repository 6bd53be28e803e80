// The folder bridge's part of the command table: six commands in the application's own group.
#include "folder_bridge/commands.h"
#include "folder_bridge/folder_bridge.h"
#include "os/memory.h"

namespace folder_bridge {

namespace {

using webview::CommandResult;
using webview::CommandThread;
using webview::Invocation;
using webview::Json;

CommandResult fail(std::string text) {
  return std::unexpected(std::move(text));
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Arguments are read in the order the command declares them, and a bad one stops the command
// before it runs.
CommandResult run_pick_folder(const webview::AppHandle& app, Invocation&) {
  auto r = pick_folder(app);
  if (!r) return fail(r.error());
  return Json(text_or_null(*r));
}

CommandResult run_list_folder(const webview::AppHandle& app, Invocation& call) {
  auto path = call.args.string(call.command, "path");
  if (!path) return fail(path.error());
  auto r = list_folder(app, *path);
  if (!r) return fail(r.error());
  return std::move(*r);
}

CommandResult run_read_file(const webview::AppHandle& app, Invocation& call) {
  auto path = call.args.string(call.command, "path");
  if (!path) return fail(path.error());
  auto r = read_file(app, *path, call.args.typed_reply() ? kTypedReadFileLimit : kReadFileLimit);
  if (!r) return fail(r.error());
  return std::move(*r);
}

CommandResult run_write_to_folder(const webview::AppHandle& app, Invocation& call) {
  auto dir = call.args.string(call.command, "dir");
  if (!dir) return fail(dir.error());
  auto name = call.args.string(call.command, "name");
  if (!name) return fail(name.error());
  auto data = call.args.take_bytes(call.command, "data");
  if (!data) return fail(data.error());
  auto r = write_to_folder(app, *dir, *name, *data);
  os::release_pages(*data);
  if (!r) return fail(r.error());
  return Json(std::move(*r));
}

CommandResult run_pick_save_path(const webview::AppHandle& app, Invocation& call) {
  auto name = call.args.string(call.command, "defaultName");
  if (!name) return fail(name.error());
  auto r = pick_save_path(app, *name);
  if (!r) return fail(r.error());
  return text_or_null(*r);
}

// Answers from the opener's watch, not here: the opener is waited for up to seconds, and the UI
// thread (or the worker queue the folder commands share) must not wait with it.
void run_open_external(const webview::AppHandle&, Invocation& call) {
  auto url = call.args.string(call.command, "url");
  if (!url) return call.respond(fail(url.error()));
  open_external(*url, [respond = std::move(call.respond)](std::expected<void, std::string> r) {
    if (!r) return respond(fail(r.error()));
    respond(Json(nullptr));
  });
}

webview::CommandEntry entry(const char* name, CommandThread thread,
                            webview::ImmediateHandler handler) {
  return {name, kCommandGroup, thread, webview::answer_now(std::move(handler)), std::nullopt};
}

webview::CommandEntry later(const char* name, CommandThread thread,
                            webview::CommandHandler handler) {
  return {name, kCommandGroup, thread, std::move(handler), std::nullopt};
}

}  // namespace

std::vector<webview::CommandEntry> commands() {
  // Dialogs need the UI thread; listing, reading and writing wait on the disk; a link is only
  // started there and answered from its watch.
  return {
      entry("pick_folder", CommandThread::Ui, run_pick_folder),
      entry("list_folder", CommandThread::Worker, run_list_folder),
      entry("read_file", CommandThread::Worker, run_read_file),
      entry("write_to_folder", CommandThread::Worker, run_write_to_folder),
      entry("pick_save_path", CommandThread::Ui, run_pick_save_path),
      later("open_external", CommandThread::Ui, run_open_external),
  };
}

}  // namespace folder_bridge

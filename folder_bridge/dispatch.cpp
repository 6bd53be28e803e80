// The folder bridge's part of the command table: six commands in the application's own group.
#include "folder_bridge/dispatch.h"

#include "folder_bridge/folder_bridge.h"
#include "os/memory.h"

namespace folder_bridge {

namespace {

using webview::AppHandle;
using webview::CommandResult;
using webview::CommandThread;
using webview::Invocation;
using webview::Json;
namespace arg = webview::arg;

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

template <class T>
CommandResult answer(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_same_v<T, std::optional<std::string>>)
    return Json(text_or_null(*r));
  else
    return std::move(*r);
}

webview::RowHead head(const char* name, CommandThread thread) {
  return {name, kCommandGroup, thread};
}

}  // namespace

std::vector<webview::CommandEntry> commands() {
  // Dialogs need the UI thread; listing, reading and writing wait on the disk; a link is only
  // started there and answered from its watch.
  return {
      row(head("pick_folder", CommandThread::Ui),
          [](const AppHandle& app, Invocation&) { return answer(pick_folder(app)); }),
      row(
          head("list_folder", CommandThread::Worker),
          [](const AppHandle& app, Invocation&, const std::string& path) {
            return answer(list_folder(app, path));
          },
          arg::text("path")),
      row(
          head("read_file", CommandThread::Worker),
          [](const AppHandle& app, Invocation& call, const std::string& path) {
            return answer(read_file(
                app, path, call.args.typed_reply() ? kTypedReadFileLimit : kReadFileLimit));
          },
          arg::text("path")),
      row(
          head("write_to_folder", CommandThread::Worker),
          [](const AppHandle& app, Invocation&, const std::string& dir, const std::string& name,
             webview::Bytes data) -> CommandResult {
            auto r = write_to_folder(app, dir, name, data);
            os::release_pages(data);
            if (!r) return std::unexpected(std::move(r.error()));
            return Json(std::move(*r));
          },
          arg::text("dir"), arg::text("name"), arg::data("data")),
      row(
          head("pick_save_path", CommandThread::Ui),
          [](const AppHandle& app, Invocation&, const std::string& name) {
            return answer(pick_save_path(app, name));
          },
          arg::text("defaultName")),
      // Answers from the opener's watch, not here: the opener is waited for up to seconds, and the
      // UI thread (or the worker queue the folder commands share) must not wait with it.
      row(
          head("open_external", CommandThread::Ui),
          [](const AppHandle&, Invocation& call, const std::string& url) {
            open_external(url,
                          [respond = std::move(call.respond)](std::expected<void, std::string> r) {
                            if (!r) return respond(std::unexpected(r.error()));
                            respond(Json(nullptr));
                          });
          },
          arg::text("url")),
  };
}

}  // namespace folder_bridge

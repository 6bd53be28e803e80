// The shell's own portable commands: application information, events, paths and resources.
#include "webview/core_commands.h"

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "os/text.h"
#include "webview/resources.h"
#include "webview/user_dirs.h"

namespace webview {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::unexpected(std::string("HOME is not set"));
  return fs::path(home);
}

std::expected<fs::path, std::string> xdg_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v != nullptr && *v == '/') return fs::path(v);
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / fallback;
}

// Standard directories by the names the page API uses.
std::expected<fs::path, std::string> standard_directory(const AppHandle& app,
                                                        std::string_view name) {
  const std::string& id = app.config().package.identifier;
  if (name == "home") return home_dir();
  if (name == "appData" || name == "appLocalData") return app.app_data_dir();
  if (name == "resource") return app.resource_dir();
  if (name == "temp") {
    const char* t = std::getenv("TMPDIR");
    return fs::path(t != nullptr && *t == '/' ? t : "/tmp");
  }
  if (name == "data" || name == "localData") return xdg_dir("XDG_DATA_HOME", ".local/share");
  if (name == "config") return xdg_dir("XDG_CONFIG_HOME", ".config");
  if (name == "appConfig") {
    auto c = xdg_dir("XDG_CONFIG_HOME", ".config");
    if (!c) return c;
    return *c / id;
  }
  if (name == "cache") return xdg_dir("XDG_CACHE_HOME", ".cache");
  if (name == "appCache") {
    auto c = xdg_dir("XDG_CACHE_HOME", ".cache");
    if (!c) return c;
    return *c / id;
  }
  if (name == "appLog") {
    auto d = app.app_data_dir();
    if (!d) return d;
    return *d / "logs";
  }
  if (name == "download") {
    // The same folder the save dialog starts in.
    if (auto folder = downloads_folder()) return *folder;
    return home_dir();
  }
  if (name == "document") return xdg_dir("XDG_DOCUMENTS_DIR", "Documents");
  if (name == "desktop") return xdg_dir("XDG_DESKTOP_DIR", "Desktop");
  if (name == "picture") return xdg_dir("XDG_PICTURES_DIR", "Pictures");
  if (name == "video") return xdg_dir("XDG_VIDEOS_DIR", "Videos");
  if (name == "audio") return xdg_dir("XDG_MUSIC_DIR", "Music");
  return std::unexpected("unknown directory: " + std::string(name));
}

Json path_text(const fs::path& p) {
  return os::plain(p);
}

CommandResult string_of(const Invocation& call, std::string_view key,
                        const std::function<Json(const std::string&)>& f) {
  auto v = call.args.string(call.command, key);
  if (!v) return std::unexpected(v.error());
  return Value(f(*v));
}

// `base` joined with every string of the argument "paths".
std::expected<fs::path, std::string> join_paths(const Invocation& call, fs::path base) {
  auto paths = call.args.json(call.command, "paths");
  if (!paths) return std::unexpected(paths.error());
  auto bad = [&] {
    return invalid_args_text(call.command, "paths", "expected an array of strings");
  };
  if (!paths->is_array()) return std::unexpected(bad());
  for (const Json& part : *paths) {
    if (!part.is_string()) return std::unexpected(bad());
    base /= part.get<std::string>();
  }
  return base;
}

struct CoreCommand {
  const char* name;
  ImmediateHandler handler;
};

// The group of a core command: "core:" and the text before its first ".".
std::string group_of(std::string_view name) {
  return "core:" + std::string(name.substr(0, name.find('.')));
}

const std::vector<CoreCommand>& handlers() {
  static const auto* table = new std::vector<CoreCommand>{
      {"app.name",
       [](const AppHandle& app, Invocation&) -> CommandResult {
         return Value(Json(app.config().package.product_name));
       }},
      {"app.version",
       [](const AppHandle& app, Invocation&) -> CommandResult {
         return Value(Json(app.package_version()));
       }},
      {"app.identifier",
       [](const AppHandle& app, Invocation&) -> CommandResult {
         return Value(Json(app.config().package.identifier));
       }},
      {"app.bundle_type",
       [](const AppHandle&, Invocation&) -> CommandResult { return Value(Json(bundle_type())); }},
      {"app.shell_version",
       [](const AppHandle& app, Invocation&) -> CommandResult {
         return Value(Json(app.package_version()));
       }},
      {"app.supports_multiple_windows",
       [](const AppHandle&, Invocation&) -> CommandResult { return Value(Json(false)); }},
      // Application-level listeners (such as a back button) have no source on the desktop.
      {"app.register_listener",
       [](const AppHandle&, Invocation&) -> CommandResult { return Value(Json(nullptr)); }},
      {"app.remove_listener",
       [](const AppHandle&, Invocation&) -> CommandResult { return Value(Json(nullptr)); }},
      {"event.emit",
       [](const AppHandle& app, Invocation& call) -> CommandResult {
         auto event = call.args.string(call.command, "event");
         if (!event) return std::unexpected(event.error());
         Json payload =
             call.args.has("payload") ? *call.args.json(call.command, "payload") : Json(nullptr);
         if (auto r = app.emit(*event, std::move(payload)); !r) return std::unexpected(r.error());
         return Value(Json(nullptr));
       }},
      {"event.emit_to",
       [](const AppHandle& app, Invocation& call) -> CommandResult {
         auto target = call.args.string(call.command, "target");
         if (!target) return std::unexpected(target.error());
         auto event = call.args.string(call.command, "event");
         if (!event) return std::unexpected(event.error());
         Json payload =
             call.args.has("payload") ? *call.args.json(call.command, "payload") : Json(nullptr);
         if (auto r = app.emit_to(*target, *event, std::move(payload)); !r)
           return std::unexpected(r.error());
         return Value(Json(nullptr));
       }},
      {"event.listen",
       [](const AppHandle&, Invocation& call) -> CommandResult {
         auto event = call.args.string(call.command, "event");
         if (!event) return std::unexpected(event.error());
         auto handler = call.args.json(call.command, "handler");
         if (!handler) return std::unexpected(handler.error());
         if (!handler->is_number_integer())
           return std::unexpected(
               invalid_args_text(call.command, "handler", "expected an integer"));
         return Value(*handler);
       }},
      {"event.unlisten",
       [](const AppHandle&, Invocation& call) -> CommandResult {
         auto event = call.args.string(call.command, "event");
         if (!event) return std::unexpected(event.error());
         return Value(Json(nullptr));
       }},
      {"path.basename",
       [](const AppHandle&, Invocation& call) {
         return string_of(call, "path", [](const std::string& p) {
           fs::path q(p);
           if (q.has_relative_path() && !q.has_filename()) q = q.parent_path();
           return path_text(q.filename());
         });
       }},
      {"path.dirname",
       [](const AppHandle&, Invocation& call) {
         return string_of(call, "path", [](const std::string& p) {
           fs::path q(p);
           if (q.has_relative_path() && !q.has_filename()) q = q.parent_path();
           return path_text(q.parent_path());
         });
       }},
      {"path.extname",
       [](const AppHandle&, Invocation& call) {
         return string_of(call, "path", [](const std::string& p) {
           std::string ext = fs::path(p).extension().string();
           return Json(ext.empty() ? ext : ext.substr(1));
         });
       }},
      {"path.is_absolute",
       [](const AppHandle&, Invocation& call) {
         return string_of(call, "path",
                          [](const std::string& p) { return Json(fs::path(p).is_absolute()); });
       }},
      {"path.normalize",
       [](const AppHandle&, Invocation& call) {
         return string_of(call, "path", [](const std::string& p) {
           return path_text(fs::path(p).lexically_normal());
         });
       }},
      {"path.join",
       [](const AppHandle&, Invocation& call) -> CommandResult {
         auto joined = join_paths(call, fs::path());
         if (!joined) return std::unexpected(joined.error());
         return Value(path_text(joined->lexically_normal()));
       }},
      {"path.resolve",
       [](const AppHandle&, Invocation& call) -> CommandResult {
         std::error_code ec;
         auto joined = join_paths(call, fs::current_path(ec));
         if (!joined) return std::unexpected(joined.error());
         return Value(path_text(joined->lexically_normal()));
       }},
      {"path.resolve_directory",
       [](const AppHandle& app, Invocation& call) -> CommandResult {
         auto dir = call.args.string(call.command, "directory");
         if (!dir) return std::unexpected(dir.error());
         auto base = standard_directory(app, *dir);
         if (!base) return std::unexpected(base.error());
         fs::path out = *base;
         if (call.args.has("path")) {
           auto rel = call.args.string(call.command, "path");
           if (!rel) return std::unexpected(rel.error());
           out /= *rel;
         }
         return Value(path_text(out));
       }},
      {"path.resolve_sidecar",
       [](const AppHandle&, Invocation& call) -> CommandResult {
         auto name = call.args.string(call.command, "name");
         if (!name) return std::unexpected(name.error());
         if (name->empty() || name->find('/') != std::string::npos)
           return std::unexpected(invalid_args_text(call.command, "name", "not a program name"));
         auto exe = current_executable();
         if (!exe) return std::unexpected(exe.error());
         return Value(path_text(exe->parent_path() / *name));
       }},
      // Closing the last handle of an object frees it.
      {"resources.close",
       [](const AppHandle& app, Invocation& call) -> CommandResult {
         auto rid = resource_arg(call, "rid");
         if (!rid) return std::unexpected(rid.error());
         if (!resources(app).close(*rid))
           return std::unexpected("resource " + std::to_string(*rid) + " not found");
         return Value(Json(nullptr));
       }},
  };
  return *table;
}

}  // namespace

std::vector<CommandEntry> core_commands() {
  std::vector<CommandEntry> out;
  for (const CoreCommand& c : handlers())
    out.push_back(
        {c.name, group_of(c.name), CommandThread::Ui, answer_now(c.handler), std::nullopt});
  return out;
}

}  // namespace webview

// The shell's own portable commands: application information, events, paths and resources.
#include "webview/channel/core_commands.h"

#include <cstdlib>
#include <filesystem>

#include "os/text.h"
#include "webview/base/resources.h"
#include "webview/base/user_dirs.h"

namespace webview {

namespace fs = std::filesystem;

namespace {

// An empty HOME counts as unset. Otherwise the fallbacks joined to it would come out as relative
// paths, such as ".config", and depend on the working directory.
std::expected<fs::path, std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::unexpected(std::string("HOME is not set"));
  return fs::path(home);
}

// Takes the variable only when its value starts with "/"; unset, empty and relative values all
// fall back to a folder under home. With XDG_DATA_HOME=data and HOME=/home/u the result is
// /home/u/.local/share. HOME is read only on that fallback, so an absolute variable works even
// where HOME is missing.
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
    // As in xdg_dir, a relative or empty value is ignored, but here the fallback is fixed, so this
    // name resolves without HOME.
    const char* t = std::getenv("TMPDIR");
    return fs::path(t != nullptr && *t == '/' ? t : "/tmp");
  }
  if (name == "data" || name == "localData") return xdg_dir("XDG_DATA_HOME", ".local/share");
  if (name == "config") return xdg_dir("XDG_CONFIG_HOME", ".config");
  if (name == "appConfig") {
    auto c = xdg_dir("XDG_CONFIG_HOME", ".config");
    // The error has to be passed on before the identifier is appended: dereferencing an expected
    // that holds an error is undefined behaviour. The appCache and appLog branches keep the same
    // order.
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
    // Without a downloads folder the answer is home itself, not a "Downloads" folder below it, and
    // it fails only if HOME is unusable too.
    return home_dir();
  }
  if (name == "document") return xdg_dir("XDG_DOCUMENTS_DIR", "Documents");
  if (name == "desktop") return xdg_dir("XDG_DESKTOP_DIR", "Desktop");
  if (name == "picture") return xdg_dir("XDG_PICTURES_DIR", "Pictures");
  if (name == "video") return xdg_dir("XDG_VIDEOS_DIR", "Videos");
  if (name == "audio") return xdg_dir("XDG_MUSIC_DIR", "Music");
  // Names are compared exactly, so "Home" or an empty name ends here, and the text becomes the
  // call's answer.
  return std::unexpected("unknown directory: " + std::string(name));
}

Json path_text(const fs::path& p) {
  return os::plain(p);
}

// `base` joined with every one of `parts`.
fs::path joined(fs::path base, const std::vector<std::string>& parts) {
  // The /= operator follows std::filesystem: an absolute part discards everything before it, so
  // "a", "/b", "c" gives "/b/c". An empty part after "a" leaves a trailing separator, "a/". With
  // no parts the base comes back unchanged.
  for (const std::string& part : parts) base /= part;
  return base;
}

// The row of a core command: its group is "core:" and the text before its first ".".
RowHead core(std::string name) {
  // The group must be computed before the name is moved from below. "path.join" gives "core:path";
  // a name without a "." would be used whole, since substr accepts npos as its length.
  std::string group = "core:" + name.substr(0, name.find('.'));
  return {std::move(name), std::move(group)};
}

RowHead core_on(std::string name, CommandThread thread) {
  RowHead head = core(std::move(name));
  head.thread = thread;
  return head;
}

// The success answer of commands with nothing to report: a JSON null, as opposed to an error text.
CommandResult done() {
  return Value(Json(nullptr));
}

// Sends an event to every window (target empty) or one, its payload as it came: bytes stay
// bytes, JSON is serialised once.
CommandResult emitted(const AppHandle& app, const Invocation& call, std::string target,
                      std::string event, Payload payload) {
  std::expected<void, std::string> sent;
  // Bytes are tested first because emit_bytes takes the target as it is, empty or not, while JSON
  // needs a choice between emit and emit_to. With Bytes ruled out the variant can only hold Json,
  // so the std::get calls below cannot throw. An absent payload arrives as JSON null and takes the
  // JSON path.
  if (auto* bytes = std::get_if<Bytes>(&payload.value)) {
    sent = app.emit_bytes(std::move(target), std::move(event), std::move(*bytes), payload.typed);
  } else if (target.empty()) {
    sent = app.emit(std::move(event), std::move(std::get<Json>(payload.value)));
  } else {
    sent =
        app.emit_to(std::move(target), std::move(event), std::move(std::get<Json>(payload.value)));
  }
  // The oversize failure is recognised by its text, so it must stay equal to what the emit
  // functions return. It is reworded to name the "payload" argument; other failures reach the page
  // unchanged.
  if (!sent && sent.error() == event_payload_too_large_text())
    return std::unexpected(invalid_args_text(call.command, "payload", sent.error()));
  if (!sent) return std::unexpected(sent.error());
  return done();
}

// A path without its trailing separator, so that "a/b/" names "b" as "a/b" does.
fs::path without_trailing_separator(const std::string& p) {
  fs::path q(p);
  // A path ending in a separator has an empty filename, and parent_path drops just that empty last
  // element: "a/b/" becomes "a/b". The has_relative_path test leaves the root "/" and the empty
  // path alone.
  if (q.has_relative_path() && !q.has_filename()) q = q.parent_path();
  return q;
}

// Builds the whole list anew on each call. In each row the arg:: entries must stand in the order
// of the lambda's parameters after app and call, because row passes the decoded values by
// position. Lambdas returning a CommandResult are answered by row itself, so none of them may also
// call call.respond.
std::vector<CommandEntry> rows() {
  using App = const AppHandle&;
  using Call = Invocation&;
  return {
      row(core("app.name"),
          [](App app, Call) -> CommandResult {
            return Value(Json(app.config().package.product_name));
          }),
      row(core("app.version"),
          [](App app, Call) -> CommandResult { return Value(Json(app.package_version())); }),
      row(core("app.identifier"),
          [](App app, Call) -> CommandResult {
            return Value(Json(app.config().package.identifier));
          }),
      row(core("app.bundle_type"),
          [](App, Call) -> CommandResult { return Value(Json(bundle_type())); }),
      row(core("app.shell_version"),
          [](App app, Call) -> CommandResult { return Value(Json(app.package_version())); }),
      row(core("app.supports_multiple_windows"),
          [](App, Call) -> CommandResult { return Value(Json(false)); }),
      // Application-level listeners (such as a back button) have no source on the desktop.
      row(core("app.register_listener"), [](App, Call) { return done(); }),
      row(core("app.remove_listener"), [](App, Call) { return done(); }),
      // Off the UI thread: a large payload is read, serialised and encoded on the side queue,
      // and only the finished script goes to the UI thread.
      row(
          core_on("event.emit", CommandThread::SideWorker),
          [](App app, Call call, std::string event, Payload payload) -> CommandResult {
            return emitted(app, call, {}, std::move(event), std::move(payload));
          },
          arg::text("event"), arg::optional_payload("payload")),
      row(
          core_on("event.emit_to", CommandThread::SideWorker),
          [](App app, Call call, std::string target, std::string event,
             Payload payload) -> CommandResult {
            return emitted(app, call, std::move(target), std::move(event), std::move(payload));
          },
          arg::text("target"), arg::text("event"), arg::optional_payload("payload")),
      // The page keeps its listeners; the shell only acknowledges the id.
      row(
          core("event.listen"),
          [](App, Call call, const std::string&, Json handler) -> CommandResult {
            // arg::json lets any JSON value through, so the type is checked here: 1.5 or "3" is
            // refused, and an integer is sent back as it came.
            if (!handler.is_number_integer())
              return std::unexpected(
                  invalid_args_text(call.command, "handler", "expected an integer"));
            return Value(std::move(handler));
          },
          arg::text("event"), arg::json("handler")),
      row(
          core("event.unlisten"), [](App, Call, const std::string&) { return done(); },
          arg::text("event")),
      row(
          core("path.basename"),
          [](App, Call, const std::string& p) -> CommandResult {
            // "a/b/" gives "b", and "/" gives an empty text.
            return Value(path_text(without_trailing_separator(p).filename()));
          },
          arg::text("path")),
      row(
          core("path.dirname"),
          [](App, Call, const std::string& p) -> CommandResult {
            // "a/b/" gives "a"; with the separator left on, parent_path would give "a/b". A bare
            // "b" gives an empty text.
            return Value(path_text(without_trailing_separator(p).parent_path()));
          },
          arg::text("path")),
      row(
          core("path.extname"),
          [](App, Call, const std::string& p) -> CommandResult {
            std::string ext = fs::path(p).extension().string();
            // The extension comes with its dot, which is cut off: "a.tar.gz" gives "gz", and "a."
            // gives an empty text. An empty extension, as for ".profile", must skip substr(1),
            // which would throw on an empty string.
            return Value(Json(ext.empty() ? ext : ext.substr(1)));
          },
          arg::text("path")),
      row(
          core("path.is_absolute"),
          [](App, Call, const std::string& p) -> CommandResult {
            return Value(Json(fs::path(p).is_absolute()));
          },
          arg::text("path")),
      row(
          core("path.normalize"),
          [](App, Call, const std::string& p) -> CommandResult {
            // Purely textual: the disk is not read and symbolic links are not followed, so
            // "a/link/../b" becomes "a/b" wherever link points.
            return Value(path_text(fs::path(p).lexically_normal()));
          },
          arg::text("path")),
      row(
          core("path.join"),
          [](App, Call, const std::vector<std::string>& paths) -> CommandResult {
            return Value(path_text(joined(fs::path(), paths).lexically_normal()));
          },
          arg::texts("paths")),
      row(
          core("path.resolve"),
          [](App, Call, const std::vector<std::string>& paths) -> CommandResult {
            std::error_code ec;
            // The parts are applied to the working directory from left to right: in /w, "a" and
            // "../b" give "/w/b", while an absolute "/x" takes the place of /w.
            return Value(path_text(joined(fs::current_path(ec), paths).lexically_normal()));
          },
          arg::texts("paths")),
      // An unknown directory is named before a bad "path", so "path" is read once the
      // directory is known.
      row(
          core("path.resolve_directory"),
          [](App app, Call call, const std::string& dir) -> CommandResult {
            auto base = standard_directory(app, dir);
            if (!base) return std::unexpected(base.error());
            auto rel = decode_args({arg::optional_text("path").param}, call);
            if (!rel) return std::unexpected(rel.error());
            // An absent "path" decodes to monostate, for which get_if returns null, and the
            // directory itself is the answer. front() is there because one parameter decodes to
            // one value.
            if (auto* p = std::get_if<std::string>(&rel->front()))
              return Value(path_text(*base / *p));
            return Value(path_text(*base));
          },
          arg::text("directory")),
      row(
          core("path.resolve_sidecar"),
          [](App, Call call, const std::string& name) -> CommandResult {
            // An empty name would yield the program's own folder, and one starting with "/" would
            // replace that folder in the join below. Whether the file exists is not checked.
            if (name.empty() || name.find('/') != std::string::npos)
              return std::unexpected(invalid_args_text(call.command, "name", "not a program name"));
            auto exe = current_executable();
            if (!exe) return std::unexpected(exe.error());
            return Value(path_text(exe->parent_path() / name));
          },
          arg::text("name")),
      // Closing the last handle of an object frees it.
      row(
          core("resources.close"),
          [](App app, Call, ResourceId rid) -> CommandResult {
            // The parameter's range, 0 to the 32-bit maximum, is enforced before this runs, so
            // narrowing the decoded value loses nothing. When close returns false, for example for
            // 7, the page gets "resource 7 not found".
            if (!resources(app).close(rid))
              return std::unexpected("resource " + std::to_string(rid) + " not found");
            return done();
          },
          arg::resource("rid")),
  };
}

}  // namespace

std::vector<CommandEntry> core_commands() {
  return rows();
}

}  // namespace webview

// GTK 3 + WebKitGTK backend: the run loop, the windows, the application scheme and the command
// channel.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "os/process.h"
#include "webview/access.h"
#include "webview/application.h"
#include "webview/assets.h"
#include "webview/channel.h"
#include "webview/dialogs_gtk.h"
#include "webview/gobject_gtk.h"
#include "webview/window_gtk.h"

namespace webview {

extern const char* const kPageApiScript;

namespace {

using gtk::GRef;

// The page calls a command by a POST to this scheme. The path after its first slash is the
// percent-encoded command name and the body carries the arguments, which handle_call takes apart.
constexpr const char* kChannelScheme = "varek-ipc";
// The engine keeps page storage and its caches in folders of this name under the user's data and
// cache folders: the name it derived from the executable before the program name became the
// application id. Kept, so no page storage is lost, and never the application data directory
// that the local server is given.
constexpr const char* kWebStorageFolder = "varek";

// Must run after GTK is initialised and before the first view exists, because a view gets its
// context at construction. The g_free calls right after the manager is built are in order, since
// GObject string properties keep their own copies.
GRef<WebKitWebContext> make_web_context() {
  gchar* data = g_build_filename(g_get_user_data_dir(), kWebStorageFolder, nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), kWebStorageFolder, nullptr);
  auto manager = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data, "base-cache-directory", cache, nullptr));
  g_free(data);
  g_free(cache);
  return GRef<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));
}

// One open window, as the UI thread sees it. Both pointers are borrowed, so a state is usable only
// until on_destroy removes it from the backend. Look it up again by label instead of keeping a
// pointer across callbacks.
struct WindowState {
  std::string label;
  GtkWidget* window = nullptr;    // owned by GTK as a toplevel
  WebKitWebView* view = nullptr;  // owned by the window
  // Scripts asked for before the start page has loaded run once it has, so that a failure
  // reported during start-up reaches the splash page.
  bool start_page_loaded = false;
  // Filled by GtkBackend::eval and emptied once, in order, by on_load_changed.
  std::vector<std::string> pending_scripts;
};

// The length is passed explicitly, so the view needs no terminating NUL. With no callback given,
// the script's result and any exception it throws are dropped.
void run_script(WebKitWebView* view, std::string_view script) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

class GtkBackend;

// One heap closure per queued UI task, freed by GLib's destroy-notify whether it ran or not.
struct UiTask {
  std::function<void()> fn;
};

// G_SOURCE_REMOVE makes the task one-shot: returning TRUE would have GLib call the same closure
// again.
gboolean run_ui_task(gpointer data) {
  static_cast<UiTask*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_ui_task(gpointer data) {
  delete static_cast<UiTask*>(data);
}

// Holds the windows and brings work from other threads to the UI thread. Only post_to_ui,
// request_exit, has_window and is_ui_thread guard against use from other threads; whatever touches
// windows_ or a widget takes no lock and must run on the UI thread.
class GtkBackend final : public Backend {
 public:
  // The constructing thread is recorded as the UI thread, so the backend has to be built on the
  // thread that later runs the main loop.
  GtkBackend() : ui_thread_(std::this_thread::get_id()) {}

  bool is_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }

  // Fails once stop_accepting has been called, since no loop would be left to run the task. A
  // caller on the thread that already owns the default context gets the task run at once, before
  // this returns, so don't call it while holding a lock that the task also takes.
  std::expected<void, std::string> post_to_ui(std::function<void()> task) override {
    if (!accepting_.load())
      return std::unexpected(std::string("the event loop is no longer running"));
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_ui_task,
                               new UiTask{std::move(task)}, free_ui_task);
    return {};
  }

  // Reads labels_ under its mutex instead of windows_, so a worker thread can ask while the UI
  // thread adds or removes windows.
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(labels_mutex_);
    return labels_.contains(label);
  }

  std::expected<void, std::string> navigate(std::string_view label, std::string_view url) override {
    WindowState* w = find(label);
    if (w == nullptr) return std::unexpected("window not found: " + std::string(label));
    // The temporary string supplies the NUL that the C call needs and a string_view does not
    // promise.
    webkit_web_view_load_uri(w->view, std::string(url).c_str());
    return {};
  }

  std::expected<void, std::string> eval(std::string_view label, std::string_view script) override {
    WindowState* w = find(label);
    if (w == nullptr) return std::unexpected("window not found: " + std::string(label));
    // Queued scripts report success too: the return value says that the window exists, not that
    // the script has run.
    if (!w->start_page_loaded)
      w->pending_scripts.emplace_back(script);
    else
      run_script(w->view, script);
    return {};
  }

  // UI thread only, as it walks windows_. An empty target_label means every window. Unlike eval,
  // nothing is queued for a start page that is still loading; the script runs in whatever document
  // the view holds at that moment.
  void emit_to_pages(std::string_view event, std::string_view payload_json,
                     std::string_view target_label) override {
    // The guard on window.__VAREK__ makes the script do nothing in a document without the page
    // API. The event name is quoted by the JSON writer, with invalid UTF-8 replaced instead of
    // throwing. The payload is pasted in unchanged, so the caller must pass complete, valid JSON;
    // an empty payload would leave a syntax error.
    std::string script =
        "window.__VAREK__&&window.__VAREK__.__emit(" +
        Json(std::string(event)).dump(-1, ' ', false, Json::error_handler_t::replace) + "," +
        std::string(payload_json) + ")";
    for (auto& [label, w] : windows_) {
      if (!target_label.empty() && label != target_label) continue;
      run_script(w->view, script);
    }
  }

  Dialogs& dialogs() override {
    // Built on first use. The dialogs get a lookup by label, not a widget, so a window that has
    // since closed comes back as null and not as a dangling pointer. The captured this stays valid
    // because the backend owns the dialogs.
    if (!dialogs_)
      dialogs_ = make_gtk_dialogs([this](std::string_view label) -> void* {
        WindowState* w = find(label);
        return w != nullptr ? w->window : nullptr;
      });
    return *dialogs_;
  }

  // Returns true when the call has been taken, false when another route may still claim it. The
  // target is the calling window unless the arguments name another by "label".
  bool window_command(Invocation& call) override {
    std::string label = call.window_label;
    if (call.args.has("label")) {
      auto l = call.args.string(call.command, "label");
      if (!l) {
        // An unusable "label" is an error only for window commands. Another command may use an
        // argument of that name in its own way, so the call is passed on unanswered.
        if (!is_window_command(call.command)) return false;
        call.respond(std::unexpected(l.error()));
        return true;
      }
      label = *l;
    }
    // An unknown label does not end the call here: null widgets go on to dispatch_window_command,
    // together with the labels that do exist.
    WindowState* w = find(label);
    return dispatch_window_command(call, w != nullptr ? w->window : nullptr,
                                   w != nullptr ? GTK_WIDGET(w->view) : nullptr, labels());
  }

  // May be called from any thread. The result is ignored because a refused post means the loop has
  // already ended and there is nothing left to exit.
  void request_exit(int exit_code) override {
    (void)post_to_ui([this, exit_code] {
      if (exit_hook_) exit_hook_(exit_code);
    });
  }

  // UI thread.
  WindowState* find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  // WebKit's callbacks hand over only the view, so this is the way back from a view to its window.
  // It gives null once the window has been removed.
  WindowState* find(WebKitWebView* view) {
    for (auto& [label, w] : windows_)
      if (w->view == view) return w.get();
    return nullptr;
  }
  std::string label_of(WebKitWebView* view) {
    WindowState* w = find(view);
    return w != nullptr ? w->label : std::string();
  }

  // Labels must be unique: emplace keeps an existing entry and would drop the new state. The label
  // is copied out first because w is moved from in the same call that needs the key.
  void add(std::unique_ptr<WindowState> w) {
    {
      std::lock_guard lock(labels_mutex_);
      labels_.insert(w->label);
    }
    std::string label = w->label;
    windows_.emplace(std::move(label), std::move(w));
  }
  // Destroys the WindowState, so pointers from find are dead afterwards. Removing an absent label
  // does nothing.
  void remove(std::string_view label) {
    {
      std::lock_guard lock(labels_mutex_);
      labels_.erase(std::string(label));
    }
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
  }
  bool empty() const { return windows_.empty(); }
  // A copy, so that run can destroy windows while walking the list even though each destruction
  // changes windows_.
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (auto& [l, _] : windows_) out.push_back(l);
    return out;
  }

  void stop_accepting() { accepting_.store(false); }

  // Set by the application: what an exit request does on the UI thread.
  std::function<void(int)> exit_hook_;

 private:
  std::thread::id ui_thread_;
  std::atomic<bool> accepting_{true};
  mutable std::mutex labels_mutex_;
  // The same labels as the keys of windows_, kept apart so that labels_mutex_ is held only for
  // short set operations and never while GTK or WebKit is called.
  std::set<std::string, std::less<>> labels_;
  std::map<std::string, std::unique_ptr<WindowState>, std::less<>> windows_;
  std::unique_ptr<Dialogs> dialogs_;
};

// Answers one channel request exactly once, on the UI thread, from whatever thread responds.
class PendingRequest {
 public:
  PendingRequest(GRef<WebKitURISchemeRequest> request, std::string origin,
                 std::shared_ptr<GtkBackend> backend)
      : request_(std::move(request)), origin_(std::move(origin)), backend_(std::move(backend)) {}

  // The exchange lets the first answer win and turns later ones into no-ops, even when two threads
  // answer together. Encoding happens on the answering thread, which keeps that work off the UI
  // thread when a worker responds.
  void finish(CommandResult result) {
    if (done_.exchange(true)) return;
    auto reply = std::make_shared<Reply>(encode_reply(std::move(result)));
    // The closure holds its own request reference, origin and reply instead of this, so the
    // PendingRequest may be gone by the time the UI thread sends. The reply sits in a shared_ptr
    // because std::function needs a copyable closure.
    auto request = request_;
    auto origin = origin_;
    auto send = [request, origin, reply] { send_reply(request.get(), origin, *reply); };
    if (backend_->is_ui_thread())
      send();
    else
      (void)backend_->post_to_ui(std::move(send));
  }

  // UI thread only. Empties reply.body by moving it out, so a reply can be sent once.
  static void send_reply(WebKitURISchemeRequest* request, const std::string& origin, Reply& reply) {
    GBytes* bytes = nullptr;
    if (auto* text = std::get_if<std::string>(&reply.body)) {
      // The text moves to the heap and GBytes frees it when the last reader is done, so a large
      // body is not copied again. The Bytes branch works the same way.
      auto* owned = new std::string(std::move(*text));
      bytes = g_bytes_new_with_free_func(
          owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
          owned);
    } else {
      auto* owned = new Bytes(std::move(std::get<Bytes>(reply.body)));
      bytes = g_bytes_new_with_free_func(
          owned->data(), owned->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
    }
    gsize size = g_bytes_get_size(bytes);
    auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    // The stream keeps its own reference to the bytes, so this drops only the local one.
    g_bytes_unref(bytes);
    auto response =
        GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), reply.status,
                                          reply.status == 200 ? "OK" : "Refused");
    webkit_uri_scheme_response_set_content_type(response.get(), reply.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // These headers replace the response's own, content type included.
    soup_message_headers_set_content_type(headers, reply.content_type.c_str(), nullptr);
    // Refusals carry only their own text, so they are readable by whichever origin asked.
    if (!origin.empty())
      soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes ownership of the headers here; they must not be freed or used afterwards.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

 private:
  GRef<WebKitURISchemeRequest> request_;
  std::string origin_;
  std::shared_ptr<GtkBackend> backend_;
  std::atomic<bool> done_{false};
};

// Falls back to the raw text when GLib refuses the escapes, as it does for an encoded NUL. "a%20b"
// becomes "a b", while "a%00b" stays as written and is then looked up under that literal name.
std::string percent_decode(std::string_view s) {
  char* d = g_uri_unescape_segment(s.data(), s.data() + s.size(), nullptr);
  if (d == nullptr) return std::string(s);
  std::string out(d);
  g_free(d);
  return out;
}

// Ties the parts together on the UI thread. run registers the schemes and starts the loop;
// on_ready then creates the windows and calls the setup hook. Pages load through on_asset_request
// and call commands through handle_call, which answers by way of a PendingRequest. GTK signals and
// exit requests end in exit_requested, which stops the loop and lets run finish up. GLib and GTK
// hold a plain this for their callbacks, so the object must stay in place while they can fire.
class GtkApplication final : public Application {
 public:
  GtkApplication(Builder builder, std::shared_ptr<const AppConfig> config)
      : builder_(std::move(builder)), config_(std::move(config)) {
    backend_ = std::make_shared<GtkBackend>();
    core_ = std::make_shared<AppCore>();
    core_->backend = backend_;
    core_->config = config_;
    // Without a known executable the paths are resolved from an empty one; start-up goes on.
    auto exe = current_executable();
    core_->paths = resolve_paths(exe ? *exe : std::filesystem::path(), config_->package.identifier);
    routes_.facilities = builder_.facilities();
    routes_.dispatcher = builder_.command_dispatcher();
    backend_->exit_hook_ = [this](int code) { exit_requested(code); };
    web_context_ = make_web_context();
  }

  AppHandle handle() const override { return AppHandle(core_); }

  int run(RunEventHandler on_event) override {
    on_event_ = std::move(on_event);
    // Has to come before any page load. The windows are created later, by on_ready inside the
    // loop, so this order holds.
    register_schemes();
    // GLib calls on_signal from the main loop and not from the signal handler itself, so it may
    // allocate, take locks and deliver events.
    g_unix_signal_add(SIGTERM, on_signal, this);
    g_unix_signal_add(SIGINT, on_signal, this);
    g_idle_add_full(G_PRIORITY_HIGH, on_ready, this, nullptr);
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;

    // Order matters from here on. Posting is closed first, so an Exit handler cannot queue work
    // that nobody would run. Exit is delivered while the windows still exist, and they are
    // destroyed after it, which is why their closing sends no WindowDestroyed event.
    backend_->stop_accepting();
    deliver({RunEventKind::Exit, {}, {}, exit_code_});
    for (const std::string& label : backend_->labels()) {
      if (WindowState* w = backend_->find(label)) gtk_widget_destroy(w->window);
    }
    // The restart code is for internal use: the new process is started and this one reports
    // success.
    if (exit_code_ == kRestartExitCode) {
      relaunch();
      return 0;
    }
    return exit_code_;
  }

 private:
  // Nothing is delivered after the final exit event.
  void deliver(const RunEvent& event) {
    if (exited_ || !on_event_) return;
    // Set before the handler runs, so events that the handler itself causes are dropped as well.
    if (event.kind == RunEventKind::Exit) exited_ = true;
    on_event_(handle(), event);
  }

  static gboolean on_signal(gpointer data) {
    static_cast<GtkApplication*>(data)->exit_requested(0);
    // The source stays installed, so a second SIGTERM or SIGINT also lands here, where
    // exit_requested ignores it, instead of killing the process during shutdown.
    return G_SOURCE_CONTINUE;
  }

  // Runs once, as the loop's first high-priority work. Ready is delivered before there are
  // windows, while the setup hook runs after they are created and can therefore address them by
  // label.
  static gboolean on_ready(gpointer data) {
    auto* self = static_cast<GtkApplication*>(data);
    self->deliver({RunEventKind::Ready});
    for (const WindowConfig& wc : self->config_->windows)
      if (wc.create_at_start) self->create_window(wc);
    if (const SetupHook& hook = self->builder_.setup_hook()) {
      auto r = hook(self->handle());
      // A failed hook ends the process on the spot with status 101: run never returns and no Exit
      // event is delivered.
      if (!r) {
        std::fprintf(stderr, "启动桌面端失败: %s\n", r.error().c_str());
        std::exit(101);
      }
    }
    return G_SOURCE_REMOVE;
  }

  // UI thread. The first request wins; later ones change nothing.
  void exit_requested(int code) {
    if (exiting_) return;
    deliver({RunEventKind::ExitRequested, {}, {}, code});
    exiting_ = true;
    exit_code_ = code;
    // A dialog runs its own nested loop; the outer one only ends once every dialog is closed.
    backend_->dialogs().dismiss_all();
    // loop_ is null outside run, when there is nothing to quit.
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  void register_schemes() {
    WebKitWebContext* context = web_context_.get();
    webkit_web_context_register_uri_scheme(context, config_->app_scheme.c_str(), on_asset_request,
                                           this, nullptr);
    webkit_web_context_register_uri_scheme(context, kChannelScheme, on_channel_request, this,
                                           nullptr);
    // Secure keeps the engine from treating these schemes as insecure content, and CORS-enabled
    // lets a page of another origin send requests to them. The channel needs the latter because
    // its scheme differs from that of the pages calling it.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, config_->app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                config_->app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, kChannelScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kChannelScheme);
    // Starts the engine's network process now, while the window is still being built, rather
    // than when the window first leaves the splash page for the local server.
    webkit_web_context_prefetch_dns(context, "127.0.0.1");
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApplication*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request without a path is looked up as "/".
    std::optional<std::string> page = lookup_asset(self->config_->assets, path ? path : "/");
    if (!page) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
      webkit_uri_scheme_request_finish_error(request, error);
      // WebKit copies the error, so it is still ours to free.
      g_error_free(error);
      return;
    }
    auto* owned = new std::string(std::move(*page));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                     "text/html; charset=utf-8");
    // The request holds its own reference to the stream while it reads, so only the local one is
    // released here.
    g_object_unref(stream);
  }

  static void on_channel_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkApplication*>(data)->handle_call(request);
  }

  void handle_call(WebKitURISchemeRequest* raw) {
    // The callback only borrows the request. A command may answer long after this function
    // returns, so a reference is kept until the reply has been sent.
    auto request = GRef<WebKitURISchemeRequest>::retain(raw);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(raw);
    const char* origin_header =
        headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    std::string origin = origin_header != nullptr ? origin_header : "";
    auto pending = std::make_shared<PendingRequest>(request, origin, backend_);

    const char* method = webkit_uri_scheme_request_get_http_method(raw);
    const char* path = webkit_uri_scheme_request_get_path(raw);
    // "/open%20it" yields "open it". A missing path, or one without the leading slash, yields an
    // empty command name.
    std::string command = percent_decode(path != nullptr && *path == '/' ? path + 1 : "");
    // Refused before anything else runs: only the engine's own POSTs with a real origin count.
    if (method == nullptr || std::string_view(method) != "POST" || origin.empty() ||
        origin == "null") {
      pending->finish(std::unexpected(not_allowed_text(command)));
      return;
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(raw);
    // The label is taken from the view the engine names, not from anything the page sent. It is
    // empty when the view belongs to no registered window.
    std::string label = backend_->label_of(view);
    switch (check_access(*config_, command, label, label, origin)) {
      case AccessVerdict::NotAllowed:
        pending->finish(std::unexpected(not_allowed_text(command)));
        return;
      case AccessVerdict::NotFound:
        pending->finish(std::unexpected(not_found_text(command)));
        return;
      case AccessVerdict::Allowed:
        break;
    }
    auto body = GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(raw));
    // The body is read only after the call was let through, so a refused call costs no parsing. A
    // request without a body reads as empty, and a stream error reaches read_call_body as a
    // negative count.
    auto args = read_call_body([&body](char* buf, std::size_t n) -> std::ptrdiff_t {
      if (!body) return 0;
      return g_input_stream_read(body.get(), buf, n, nullptr, nullptr);
    });
    if (!args) {
      pending->finish(std::unexpected(args.error()));
      return;
    }
    // The responder shares ownership of pending, so a command may keep it and answer later from
    // another thread; finish brings the reply back to the UI thread.
    Invocation call{command, std::move(*args), label, origin,
                    [pending](CommandResult r) { pending->finish(std::move(r)); }};
    route_call(handle(), routes_, call);
  }

  // Signals are connected and the state is registered before the load starts, since
  // on_load_changed finds the window through the backend and would otherwise miss it.
  void create_window(const WindowConfig& wc) {
    auto state = std::make_unique<WindowState>();
    state->label = wc.label;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    state->window = window;
    gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
    gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    set_icon(GTK_WINDOW(window));

    auto content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // Injected at document start in every frame, so the page API is there before the page's own
    // scripts run.
    WebKitUserScript* script =
        webkit_user_script_new(kPageApiScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);

    auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    // The workbench is a document page: without GL compositing every web process (a new one
    // comes with the move from the splash page to the local server) starts about 100 ms sooner.
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A web view sinks its floating reference when it is added to the window.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                              web_context_.get(), "user-content-manager",
                                              content.get(), "settings", settings.get(), nullptr));
    state->view = view;
    gtk_widget_set_size_request(GTK_WIDGET(view), wc.min_width, wc.min_height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    auto* label_copy = g_strdup(wc.label.c_str());
    // The window owns this copy and frees it with g_free. The signal handlers can thus read the
    // label from the widget alone, without a WindowState.
    g_object_set_data_full(G_OBJECT(window), "varek-label", label_copy, g_free);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), this);

    backend_->add(std::move(state));
    gtk_widget_show_all(window);
    std::string url = config_->app_scheme + "://localhost/" + wc.start_page;
    webkit_web_view_load_uri(view, url.c_str());
  }

  void set_icon(GtkWindow* window) {
    const Icon& icon = config_->default_icon;
    // The buffer must be exactly four bytes per pixel, because the pixbuf reads rows of width * 4
    // bytes: a 32 by 32 icon needs 4096. With any other size the window keeps its default icon.
    if (icon.width <= 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width) *
                                                   static_cast<std::size_t>(icon.height) * 4)
      return;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }

  static std::string label_of_window(GtkWidget* window) {
    auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "varek-label"));
    return label != nullptr ? label : "";
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // The cast below is valid only for these two types; a response decision is another class.
    // Returning FALSE leaves the decision to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // A file dropped on the page and not handled there would replace the page with the file.
    // There is only one window: requests for new ones are not followed either.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        (uri != nullptr && g_ascii_strncasecmp(uri, "file:", 5) == 0)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // WebKit reports FINISHED after a failed load too, so a start page that could not load still
    // releases its queued scripts.
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* self = static_cast<GtkApplication*>(data);
    if (WindowState* w = self->backend_->find(view); w != nullptr && !w->start_page_loaded) {
      w->start_page_loaded = true;
      // The exchange empties the queue before the first script runs. The queue is flushed ahead of
      // PageLoaded, so scripts the event handler asks for run after the queued ones.
      for (const std::string& script : std::exchange(w->pending_scripts, {}))
        run_script(view, script);
    }
    const char* uri = webkit_web_view_get_uri(view);
    self->deliver({RunEventKind::PageLoaded, self->backend_->label_of(view), uri ? uri : ""});
  }

  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkApplication*>(data);
    self->deliver({RunEventKind::WindowCloseRequested, label_of_window(window)});
    // FALSE lets GTK go on and destroy the window, so the event only informs; on_destroy follows.
    return FALSE;
  }

  static void on_destroy(GtkWidget* window, gpointer data) {
    auto* self = static_cast<GtkApplication*>(data);
    std::string label = label_of_window(window);
    // Removed before the event is delivered, so a handler that asks for the window no longer finds
    // it. When the last window goes, the application exits with code 0.
    self->backend_->remove(label);
    self->deliver({RunEventKind::WindowDestroyed, label});
    if (self->backend_->empty()) self->exit_requested(0);
  }

  // Ctrl+Q quits and Ctrl+W closes the window, as the standard menu does on macOS.
  static gboolean on_key(GtkWidget* window, GdkEventKey* key, gpointer data) {
    auto* self = static_cast<GtkApplication*>(data);
    // The mask drops Caps Lock and Num Lock but keeps Shift and Alt, so Ctrl+Shift+Q does not
    // match. Lowering the key value makes Ctrl+Q work with Caps Lock on.
    if ((key->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
    guint k = gdk_keyval_to_lower(key->keyval);
    if (k == GDK_KEY_q) {
      self->exit_requested(0);
      return TRUE;
    }
    if (k == GDK_KEY_w) {
      // Goes through delete-event, so the close is announced by on_delete just as with the title
      // bar's button.
      gtk_window_close(GTK_WINDOW(window));
      return TRUE;
    }
    return FALSE;
  }

  // Starts this executable again with the arguments the process was started with.
  static void relaunch() {
    auto exe = current_executable();
    if (!exe) return;
    std::vector<std::string> args;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    bool first = true;
    // The kernel separates the arguments with NUL bytes. The first entry is the program name and
    // is skipped, since the spawn gets the program separately: "prog\0--a\0b\0" gives "--a" and
    // "b".
    while (std::getline(cmdline, arg, '\0')) {
      if (!first) args.push_back(arg);
      first = false;
    }
    os::SpawnOptions options;
    options.program = exe->string();
    options.args = std::move(args);
    options.stdin_fd = STDIN_FILENO;
    options.stdout_fd = STDOUT_FILENO;
    options.stderr_fd = STDERR_FILENO;
    (void)os::spawn(options);
  }

  Builder builder_;
  std::shared_ptr<const AppConfig> config_;
  GRef<WebKitWebContext> web_context_;
  std::shared_ptr<GtkBackend> backend_;
  std::shared_ptr<AppCore> core_;
  CommandRoutes routes_;
  RunEventHandler on_event_;
  GMainLoop* loop_ = nullptr;
  // Set by the first exit request, while the loop may still be running; exited_ follows only with
  // the final Exit event and silences deliver.
  bool exiting_ = false;
  bool exited_ = false;
  int exit_code_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Application>, std::string> build_application(
    Builder builder, std::shared_ptr<const AppConfig> config) {
  // Checked first because the configuration is read before it is moved into the application on the
  // last line.
  if (!config) return std::unexpected(std::string("no configuration"));
  // Launchers and docks match a window to its desktop entry by this name: it becomes the X11
  // window class (instance and class alike) and the Wayland app id.
  g_set_prgname(config->package.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("cannot open the display"));
  // GDK's default class is the program name with its first letter in upper case, so the class is
  // set explicitly to match the identifier exactly.
  gdk_set_program_class(config->package.identifier.c_str());
  return std::make_unique<GtkApplication>(std::move(builder), std::move(config));
}

}  // namespace webview

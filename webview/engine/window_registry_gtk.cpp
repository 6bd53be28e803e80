// The GTK backend's window registry: the UI-thread hop, windows and their web views, page
// scripts and events, and the window signals that become run events.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "os/fs.h"
#include "webview/base/gobject_gtk.h"
#include "webview/engine/backend_gtk.h"
#include "webview/engine/dialogs_gtk.h"
#include "webview/engine/navigation.h"
#include "webview/engine/sandbox.h"

namespace webview::gtk {

namespace {

// One heap closure per queued UI task, freed by GLib's destroy-notify whether it ran or not.
struct UiTask {
  std::function<void()> fn;
};

gboolean run_ui_task(gpointer data) {
  static_cast<UiTask*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_ui_task(gpointer data) {
  delete static_cast<UiTask*>(data);
}

void set_icon(GtkWindow* window, const Icon& icon) {
  if (icon.width <= 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width) *
                                                 static_cast<std::size_t>(icon.height) * 4)
    return;
  os::Handle<GBytes, g_bytes_unref> bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  auto pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
      bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4));
  gtk_window_set_icon(window, pixbuf.get());
}

// The engine keeps page storage and its caches in folders of this name under the user's data and
// cache folders: the name it derived from the executable before the program name became the
// application id. Kept, so no page storage is lost, and never the application data directory
// that the local server is given.
constexpr const char* kWebStorageFolder = "varek";

constexpr const char* kNoWebView = "the window has no web view";
// The start page is given a failure or two; a page that is given more keeps the latest.
constexpr std::size_t kStartPageScripts = 16;

GRef<WebKitWebContext> make_web_context() {
  GFree<> data(g_build_filename(g_get_user_data_dir(), kWebStorageFolder, nullptr));
  GFree<> cache(g_build_filename(g_get_user_cache_dir(), kWebStorageFolder, nullptr));
  // Made (or fixed) before the engine writes there: the page's storage holds the note draft.
  (void)os::make_private_dir(data.get());
  (void)os::make_private_dir(cache.get());
  auto manager = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data.get(), "base-cache-directory", cache.get(), nullptr));
  return GRef<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));
}

std::string label_of_window(GtkWidget* window) {
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "varek-label"));
  return label != nullptr ? label : "";
}

// The engine's downloads are never written: it does not say which frame started one, so a
// permitted page cannot be told from a foreign frame inside it, and the workbench saves through
// the save dialog, where the user chooses the place.
gboolean refuse_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;  // no default destination is chosen either
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
  webkit_download_cancel(download);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The top-level page stays on the origins the window may show, whatever led there (a
    // link, a script, a form, a redirect): judged on the response, where the engine says
    // whether it is the main frame's.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
    const char* uri = webkit_uri_response_get_uri(answer);
    auto* backend = static_cast<GtkBackend*>(data);
    WindowState* w = backend->find(view);
    if (w == nullptr || uri == nullptr ||
        !top_window_may_show(backend->config(), uri, w->server_port) ||
        !backend->main_answer_loaded(*w, uri, webkit_uri_response_get_status_code(answer))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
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

// The first size: the configured one, but no larger than the work area of the monitor the window
// opens on (the primary one, or the first), and never below the minimum. GDK gives the work
// area in logical pixels, as the configuration counts, at any scale.
std::pair<int, int> first_size(const WindowConfig& wc) {
  int width = wc.width;
  int height = wc.height;
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      if (area.width > 0) width = std::min(width, area.width);
      if (area.height > 0) height = std::min(height, area.height);
    }
  }
  return {std::max(width, wc.min_width), std::max(height, wc.min_height)};
}

}  // namespace

void run_script(WebKitWebView* view, std::string_view script) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

GtkBackend* backend_of(const AppHandle& app) {
  return dynamic_cast<GtkBackend*>(app.core()->backend.get());
}

GtkBackend::GtkBackend(std::shared_ptr<const AppConfig> config, std::string page_api_script)
    : config_(std::move(config)),
      page_api_script_(std::move(page_api_script)),
      web_context_(make_web_context()),
      ui_thread_(std::this_thread::get_id()) {
  g_signal_connect(web_context_.get(), "download-started", G_CALLBACK(on_download_started),
                   nullptr);
}

std::expected<void, std::string> GtkBackend::post_to_ui(std::function<void()> task) {
  if (!accepting_.load())
    return std::unexpected(std::string("the event loop is no longer running"));
  if (is_ui_thread()) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_ui_task,
                               new UiTask{std::move(task)}, free_ui_task);
    return {};
  }
  // From another thread the task is always queued: invoking would run it on the calling thread
  // whenever that thread can take the default context, which then waits on it meanwhile.
  os::Handle<GSource, g_source_unref> source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), run_ui_task, new UiTask{std::move(task)}, free_ui_task);
  g_source_attach(source.get(), nullptr);
  return {};
}

bool GtkBackend::has_window(std::string_view label) const {
  std::lock_guard lock(labels_mutex_);
  return labels_.contains(label);
}

std::expected<void, std::string> GtkBackend::navigate(std::string_view label,
                                                      std::string_view url) {
  WindowState* w = find(label);
  if (w == nullptr) return std::unexpected("window not found: " + std::string(label));
  if (w->view == nullptr) return std::unexpected(std::string(kNoWebView));
  move_to(*w, std::string(url));
  return {};
}

void GtkBackend::move_to(WindowState& w, std::string url) {
  w.moved_to = std::move(url);
  w.start_page_scripts.clear();
  // A page that stopped is replaced by the one asked for.
  hide_bar(w.label, Bar::Page);
  webkit_web_view_load_uri(w.view, w.moved_to->c_str());
}

std::expected<void, std::string> GtkBackend::show_server(std::string_view label, std::uint16_t port,
                                                         std::string_view path) {
  WindowState* w = find(label);
  if (w == nullptr) return std::unexpected("window not found: " + std::string(label));
  if (w->view == nullptr) return std::unexpected(std::string(kNoWebView));
  // Set in the same task as the load, so the server's first response is judged by it.
  w->server_port = port;
  move_to(*w, local_server_url(port, path));
  return {};
}

std::expected<void, std::string> GtkBackend::eval(std::string_view label, std::string_view script) {
  WindowState* w = find(label);
  if (w == nullptr) return std::unexpected("window not found: " + std::string(label));
  if (w->view == nullptr) return std::unexpected(std::string(kNoWebView));
  if (!w->moved_to) {
    if (w->start_page_scripts.size() >= kStartPageScripts)
      w->start_page_scripts.erase(w->start_page_scripts.begin());
    w->start_page_scripts.emplace_back(script);
  }
  if (!w->start_page_loaded)
    w->pending_scripts.emplace_back(script);
  else
    run_script(w->view, script);
  return {};
}

void GtkBackend::emit_to_pages(std::string_view event, std::string payload_json,
                               std::string_view target_label) {
  // Built in one buffer of its final size, and the payload freed before the engine makes its own
  // copies of the script: the payload may be tens of MiB, and each copy alive at once raises the
  // peak by as much.
  constexpr std::string_view kHead = "window.__VAREK__&&window.__VAREK__.__emit(";
  const std::string name =
      Json(std::string(event)).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string script;
  script.reserve(kHead.size() + name.size() + 1 + payload_json.size() + 1);
  script.append(kHead).append(name).append(",").append(payload_json).append(")");
  std::string().swap(payload_json);
  for (auto& [label, w] : windows_) {
    if ((!target_label.empty() && label != target_label) || w->view == nullptr) continue;
    run_script(w->view, script);
  }
}

Dialogs& GtkBackend::dialogs() {
  if (!dialogs_)
    dialogs_ = make_gtk_dialogs([this](std::string_view label) -> void* {
      WindowState* w = find(label);
      return w != nullptr ? w->window : nullptr;
    });
  return *dialogs_;
}

std::unique_ptr<Dialogs> GtkBackend::replace_dialogs(std::unique_ptr<Dialogs> dialogs) {
  return std::exchange(dialogs_, std::move(dialogs));
}

void GtkBackend::request_exit(int exit_code) {
  if (on_exit_asked) on_exit_asked(exit_code);
  (void)post_to_ui([this, exit_code] {
    if (on_exit_request) on_exit_request(exit_code);
  });
}

WindowState* GtkBackend::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

WindowState* GtkBackend::find(WebKitWebView* view) {
  for (auto& [label, w] : windows_)
    if (w->view == view) return w.get();
  return nullptr;
}

std::string GtkBackend::label_of(WebKitWebView* view) {
  WindowState* w = find(view);
  return w != nullptr ? w->label : std::string();
}

std::optional<std::uint16_t> GtkBackend::server_port_of(WebKitWebView* view) {
  WindowState* w = find(view);
  return w != nullptr ? w->server_port : std::nullopt;
}

std::vector<std::string> GtkBackend::labels() const {
  std::vector<std::string> out;
  for (auto& [l, _] : windows_) out.push_back(l);
  return out;
}

void GtkBackend::add(std::unique_ptr<WindowState> w) {
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(w->label);
  }
  std::string label = w->label;
  windows_.emplace(std::move(label), std::move(w));
}

void GtkBackend::remove(std::string_view label) {
  {
    std::lock_guard lock(labels_mutex_);
    labels_.erase(std::string(label));
  }
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

bool GtkBackend::add_bar(std::string_view label, GtkWidget* bar, bool top) {
  WindowState* w = find(label);
  if (w == nullptr) return false;
  gtk_box_pack_start(GTK_BOX(w->layout), bar, FALSE, FALSE, 0);
  if (top) gtk_box_reorder_child(GTK_BOX(w->layout), bar, 0);
  gtk_widget_show_all(bar);
  return true;
}

void GtkBackend::destroy_all_windows() {
  for (const std::string& label : labels())
    if (WindowState* w = find(label)) gtk_widget_destroy(w->window);
}

// The toplevel window with its layout box and the window's own signals; the web view, if any,
// goes into the layout.
void GtkBackend::make_frame(WindowState& state, const WindowConfig& wc) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state.window = window;
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  const auto [width, height] = first_size(wc);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icon(GTK_WINDOW(window), config_->default_icon);
  GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  state.layout = layout;
  gtk_container_add(GTK_CONTAINER(window), layout);
  g_object_set_data_full(G_OBJECT(window), "varek-label", g_strdup(wc.label.c_str()), g_free);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), this);
  // A page waiting to be painted is not painted out of sight: its verdict waits no longer.
  g_signal_connect(window, "unmap", G_CALLBACK(on_unmap), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
}

// A web view with the page API script, the window's settings and the backend's signals; it is
// floating until it is packed.
WebKitWebView* GtkBackend::make_view() {
  auto content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  os::Handle<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(page_api_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());

  auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  // The workbench is a document page: without GL compositing every web process (a new one
  // comes with the move from the splash page to the local server) starts about 100 ms sooner.
  webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                            "user-content-manager", content.get(), "settings",
                                            settings.get(), nullptr));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  watch_process_reports(view, this);
  if (on_view_created) on_view_created(view);
  return view;
}

void GtkBackend::create_window(const WindowConfig& wc) {
  auto state = std::make_unique<WindowState>();
  state->label = wc.label;
  if (sandbox_.refused) {
    // The build requires the sandbox and it cannot run here: no web process may start, so the
    // window only says why.
    make_frame(*state, wc);
    GtkWidget* window = state->window;
    add(std::move(state));
    (void)show_bar(wc.label, Bar::Sandbox, Notice{sandbox_refused_text(sandbox_.reason), {}, {}});
    gtk_widget_show_all(window);
    return;
  }

  // The start page is asked for before the window is made: the engine's process chain for the
  // page (the sandbox, the D-Bus proxy, the web process) is what the first paint waits for, and
  // it starts on this load. Its signals come from the loop, once the window is registered.
  WebKitWebView* view = make_view();
  state->view = view;
  state->start_url = config_->app_scheme + "://localhost/" + wc.start_page;
  webkit_web_view_load_uri(view, state->start_url.c_str());

  make_frame(*state, wc);
  // Bars a page or the shell adds later (a menu bar, a notice) go above the web view; the view
  // sinks its floating reference here.
  gtk_box_pack_end(GTK_BOX(state->layout), GTK_WIDGET(view), TRUE, TRUE, 0);
  GtkWidget* window = state->window;
  add(std::move(state));
  if (!sandbox_.enabled) tell_unsandboxed(*this, wc.label, sandbox_.reason);
  gtk_widget_show_all(window);
}

void GtkBackend::reload_shown(WindowState& w) {
  if (w.moved_to) {
    webkit_web_view_load_uri(w.view, w.moved_to->c_str());
    return;
  }
  // The start page shows only what it was given, so the new document is given the same again
  // once it has loaded.
  w.start_page_loaded = false;
  w.pending_scripts = w.start_page_scripts;
  webkit_web_view_load_uri(w.view, w.start_url.c_str());
}

void GtkBackend::on_web_process_terminated(WebKitWebView* view,
                                           WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
  // Ended through the API: whoever ended it decides what the view shows next.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* self = static_cast<GtkBackend*>(data);
  WindowState* w = self->find(view);
  if (w == nullptr) return;
  std::string label = w->label;
  bool out_of_memory = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
  std::fprintf(stderr, "varek: the web process of window %s ended (%s)\n", label.c_str(),
               out_of_memory ? "memory limit" : "crash");
  w->process.reset();
  // What was waiting to be painted is gone: the page loaded again is judged anew.
  w->shown = Verdict::None;
  // The page's native objects go with its document, which went with the process.
  self->document_gone(label);
  auto now = std::chrono::steady_clock::now();
  bool again = w->last_crash && now - *w->last_crash < self->crash_repeat_limit_;
  w->last_crash = now;
  if (!again) {
    self->reload_shown(*w);
    return;
  }
  // A page that ends its process again and again is not loaded in a loop: the user decides.
  Notice notice{out_of_memory ? "页面意外停止（内存不足）" : "页面意外停止", "重新载入",
                [self, label] {
                  self->hide_bar(label, Bar::Page);
                  if (WindowState* shown = self->find(label)) self->reload_shown(*shown);
                }};
  (void)self->show_bar(label, Bar::Page, std::move(notice));
}

void GtkBackend::document_gone(const std::string& label) {
  for (auto& hook : on_document_gone) hook(label);
}

void GtkBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  WindowState* w = self->find(view);
  if (w == nullptr) return;
  const std::string label = w->label;
  // Copied: a load started below replaces the view's address.
  const char* current = webkit_web_view_get_uri(view);
  const std::string uri = current != nullptr ? current : "";
  if (event == WEBKIT_LOAD_STARTED) w->incoming = Verdict::None;
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->document_gone(label);
    if ((w = self->find(view)) != nullptr) self->document_committed(*w, uri);
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (w->back_to_start) {
    // The failed load has ended; what the start page is given from now on waits for it.
    self->go_back_to_start(*w);
  } else {
    if (!w->start_page_loaded) {
      w->start_page_loaded = true;
      for (const std::string& script : std::exchange(w->pending_scripts, {}))
        run_script(view, script);
    }
    self->document_loaded(*w);
  }
  if (self->on_event) self->on_event({RunEventKind::PageLoaded, label, uri});
}

gboolean GtkBackend::on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  if (self->on_event) self->on_event({RunEventKind::WindowCloseRequested, label_of_window(window)});
  return FALSE;
}

void GtkBackend::on_destroy(GtkWidget* window, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  std::string label = label_of_window(window);
  self->document_gone(label);
  for (auto& hook : self->on_window_destroyed) hook(label);
  self->remove(label);
  if (self->on_event) self->on_event({RunEventKind::WindowDestroyed, label});
  if (self->empty() && self->on_exit_request) self->on_exit_request(0);
}

// Ctrl+Q quits and Ctrl+W closes the window, as the standard menu does on macOS.
gboolean GtkBackend::on_key(GtkWidget* window, GdkEventKey* key, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  if ((key->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  guint k = gdk_keyval_to_lower(key->keyval);
  if (k == GDK_KEY_q) {
    if (self->on_exit_request) self->on_exit_request(0);
    return TRUE;
  }
  if (k == GDK_KEY_w) {
    gtk_window_close(GTK_WINDOW(window));
    return TRUE;
  }
  return FALSE;
}

}  // namespace webview::gtk

// The GTK backend's window registry and UI-thread hop, shared by the backend's own files (run
// loop, schemes, window commands). Not for use outside webview/.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "webview/base/app_handle.h"
#include "webview/base/gobject_gtk.h"

namespace webview::gtk {

// What a window's web process said of itself when its page was created.
struct WebProcessReport {
  std::string pid_namespace;  // "pid:[N]", as the kernel names it
  std::string mount_namespace;
  long long pid = 0;  // as the process sees itself, inside its namespace
};

// How far the verdict on a top-level document of the window's server has come.
enum class Verdict {
  None,      // not a page of the window's server, or its verdict is given
  Answered,  // answered with a 2xx status: shown once it has loaded without failure and painted
  Painting,  // loaded; waits for two frames, or for the window to go out of sight
};

struct WindowState {
  std::string label;
  GtkWidget* window = nullptr;    // owned by GTK as a toplevel
  GtkWidget* layout = nullptr;    // vertical box: optional bars above the web view; owned by window
  WebKitWebView* view = nullptr;  // owned by the layout; null when no web view may start
  std::string start_url;
  // Scripts asked for before the start page has loaded run once it has, so that a failure
  // reported during start-up reaches the splash page.
  bool start_page_loaded = false;
  std::vector<std::string> pending_scripts;
  // Where the shell moved the window; until then, the scripts the start page was given: all
  // that it shows, so a new web process can be given the same again.
  std::optional<std::string> moved_to;
  std::vector<std::string> start_page_scripts;
  // When the web process last died unasked.
  std::optional<std::chrono::steady_clock::time_point> last_crash;
  std::optional<WebProcessReport> process;
  bool told_unsandboxed = false;
  // The port of the local server the window was moved to: the one loopback port it trusts.
  std::optional<std::uint16_t> server_port;
  // The verdict on the window's documents from its server: the answer of the load on its way,
  // taken over by the document it commits. Each document is judged once.
  Verdict incoming = Verdict::None;
  Verdict shown = Verdict::None;
  std::uint64_t document = 0;  // counts commits: a paint reported for an earlier one is dropped
  std::string shown_uri;
  // A page of the server failed: once that load has ended, the window goes back to its start
  // page (an error page is never left as the workbench).
  bool back_to_start = false;
};

// What the web processes are started with. Decided once, before the first web process.
struct SandboxState {
  bool enabled = false;  // asked of the engine for every web process
  bool refused = false;  // required by the build and not possible here: no web view starts
  std::string reason;    // why it is off
};

// The bars a window can show at once, each in its own place above the web view.
enum class Bar { Notice, Page, Sandbox };

class GtkBackend final : public Backend {
 public:
  GtkBackend(std::shared_ptr<const AppConfig> config, std::string page_api_script);

  bool is_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
  [[nodiscard]] std::expected<void, std::string> post_to_ui(std::function<void()> task) override;
  bool has_window(std::string_view label) const override;
  [[nodiscard]] std::expected<void, std::string> navigate(std::string_view label,
                                                          std::string_view url) override;
  [[nodiscard]] std::expected<void, std::string> eval(std::string_view label,
                                                      std::string_view script) override;
  [[nodiscard]] std::expected<void, std::string> show_server(std::string_view label,
                                                             std::uint16_t port,
                                                             std::string_view path) override;
  void emit_to_pages(std::string_view event, std::string payload_json,
                     std::string_view target_label) override;
  Dialogs& dialogs() override;
  // Puts `dialogs` in the place of the native ones (null: the native ones again) and gives back
  // what was there: tests answer the dialogs that a call would leave waiting for a person.
  std::unique_ptr<Dialogs> replace_dialogs(std::unique_ptr<Dialogs> dialogs);
  void request_exit(int exit_code) override;
  [[nodiscard]] std::expected<void, std::string> show_notice(std::string_view label,
                                                             Notice notice) override;
  void hide_notice(std::string_view label) override;

  // UI thread from here on.
  WindowState* find(std::string_view label);
  WindowState* find(WebKitWebView* view);
  std::string label_of(WebKitWebView* view);
  // The local server port the view's window trusts; nothing before it was moved to a server.
  std::optional<std::uint16_t> server_port_of(WebKitWebView* view);
  std::vector<std::string> labels() const;
  bool empty() const { return windows_.empty(); }
  WebKitWebContext* web_context() const { return web_context_.get(); }
  const AppConfig& config() const { return *config_; }

  void create_window(const WindowConfig& wc);
  // Decides the sandbox for every web process of the context; before the first view only.
  void set_sandbox(SandboxState state);
  const SandboxState& sandbox() const { return sandbox_; }
  // A second unasked end of a window's web process within this time shows a bar instead of
  // loading the page again.
  void set_crash_repeat_limit(std::chrono::milliseconds limit) { crash_repeat_limit_ = limit; }
  // Loads again what the window showed: the address it was moved to, else its start page with
  // the scripts that page was given.
  void reload_shown(WindowState& w);
  // A web process's report of itself: the window says so when it runs outside the sandbox.
  void process_reported(WebKitWebView* view, WebProcessReport report);

  [[nodiscard]] std::expected<void, std::string> show_bar(std::string_view label, Bar which,
                                                          Notice notice);
  void hide_bar(std::string_view label, Bar which);
  GtkWidget* bar(std::string_view label, Bar which);
  void destroy_all_windows();
  void stop_accepting() { accepting_.store(false); }

  // Set by the application: what an exit request does, and where window events go.
  std::function<void(int)> on_exit_request;
  // Told at once, on the asking thread, of every exit asked for through request_exit. Set before
  // the run loop starts.
  std::function<void(int)> on_exit_asked;
  std::function<void(const RunEvent&)> on_event;
  // Called as a window goes, before its widgets are freed; the window's own state lets go here.
  std::vector<std::function<void(const std::string& label)>> on_window_destroyed;
  // Called when the top-level document of a window has gone (another committed in its place,
  // or the window goes): what that page made (images, menus, tray icons) goes with it.
  std::vector<std::function<void(const std::string& label)>> on_document_gone;
  void document_gone(const std::string& label);

  // Places `bar` at the top of the window's layout, above the web view, or at the bottom of what
  // is above it (`top` false: a notice below the menu bar). The window owns it from then on.
  bool add_bar(std::string_view label, GtkWidget* bar, bool top);
  // Called once for each web view as it is created, before its first load.
  std::function<void(WebKitWebView*)> on_view_created;

  // The verdict on the server's pages (verdict_gtk.cpp). Whether the main resource's answer, of
  // a page the window may show, is loaded: a page of the window's server with an error status is
  // not, and is reported failed.
  bool main_answer_loaded(WindowState& w, const char* uri, guint status);

 private:
  void add(std::unique_ptr<WindowState> w);
  void make_frame(WindowState& state, const WindowConfig& wc);
  WebKitWebView* make_view();
  // Loads `url` as what the window shows from now on (what a new web process loads again).
  void move_to(WindowState& w, std::string url);
  void remove(std::string_view label);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri,
                                 GError* error, gpointer data);
  static void on_unmap(GtkWidget* window, gpointer data);
  static gboolean on_window_state(GtkWidget* window, GdkEventWindowState* event, gpointer data);
  static void on_painted(GObject* view, GAsyncResult* result, gpointer data);

  void document_committed(WindowState& w, std::string uri);
  // The document has loaded: a healthy one is shown once painted, or at once out of sight.
  void document_loaded(WindowState& w);
  void server_page_failed(WindowState& w, std::string uri, std::string reason);
  void server_page_shown(WindowState& w);
  // Loads the start page again after a failed page of the server, without the scripts it was
  // given before.
  void go_back_to_start(WindowState& w);
  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget* window, gpointer data);
  static gboolean on_key(GtkWidget* window, GdkEventKey* key, gpointer data);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer data);

  std::shared_ptr<const AppConfig> config_;
  std::string page_api_script_;
  GRef<WebKitWebContext> web_context_;
  std::thread::id ui_thread_;
  std::atomic<bool> accepting_{true};
  mutable std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;
  std::map<std::string, std::unique_ptr<WindowState>, std::less<>> windows_;
  std::unique_ptr<Dialogs> dialogs_;
  SandboxState sandbox_;
  std::chrono::milliseconds crash_repeat_limit_{30000};
  // Expires with the backend: a paint that reports back later finds nothing to tell.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// The GTK backend behind `app`; null under another backend.
GtkBackend* backend_of(const AppHandle& app);

void run_script(WebKitWebView* view, std::string_view script);

// The sandbox's side of the backend (sandbox_gtk.cpp): hears each web process's report of itself
// on `view`, and tells the user (a bar in the window, a line in the log) that the window's web
// content runs outside the sandbox.
void watch_process_reports(WebKitWebView* view, GtkBackend* backend);
void tell_unsandboxed(GtkBackend& backend, const std::string& label, const std::string& reason);

}  // namespace webview::gtk

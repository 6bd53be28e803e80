// Runs the display tests inside a real application with the compiled-in configuration, plus a
// second window "other" for the window-label rule.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "local_server/local_server.h"
#include "shell/context.h"
#include "shell/run_events.h"
#include "tests/display/harness.h"
#include "tests/support/http_server.h"
#include "webview/base/gobject_gtk.h"
#include "webview/channel/command_table.h"
#include "webview/engine/application.h"

namespace display {

namespace {
std::optional<webview::AppHandle> g_app;
std::mutex g_mutex;
std::vector<webview::Json> g_probes;
std::vector<RecordedCall> g_calls;
std::map<std::string, int> g_loads;   // finished loads per window, UI thread only
std::vector<PageVerdict> g_verdicts;  // UI thread only
std::vector<std::string> g_failures_told;
std::filesystem::path g_ext_base;  // temp folder: "ext" is a link to the folder in use
std::condition_variable g_hold_changed;
bool g_held = false;
std::atomic<bool> g_real_app_commands{false};
std::shared_ptr<const webview::CommandTable> g_real_table;

void wait_while_held() {
  std::unique_lock lock(g_mutex);
  g_hold_changed.wait_for(lock, std::chrono::seconds(10), [] { return !g_held; });
}
}  // namespace

void run_app_commands(bool real) {
  g_real_app_commands.store(real);
}

void hold_calls(bool held) {
  std::lock_guard lock(g_mutex);
  g_held = held;
  g_hold_changed.notify_all();
}

void use_web_extension(Extension which) {
  namespace fs = std::filesystem;
  fs::path target = which == Extension::Build ? fs::path(VAREK_BINARY_DIR "/web-extension")
                    : which == Extension::OtherVersion
                        ? fs::path(VAREK_BINARY_DIR "/tests/web-extension-next")
                        : g_ext_base / "empty";
  std::error_code ec;
  fs::remove(g_ext_base / "ext.new", ec);
  fs::create_directory_symlink(target, g_ext_base / "ext.new");
  fs::rename(g_ext_base / "ext.new", g_ext_base / "ext");
}

bool go(const std::string& window, const std::string& url) {
  auto w = app().get_window(window);
  if (!w) return false;
  // http://<host>:<port><path>
  constexpr std::string_view kHttp = "http://";
  std::string_view rest = url;
  if (!rest.starts_with(kHttp)) return w->navigate(url).has_value();
  rest.remove_prefix(kHttp.size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string path(slash == std::string_view::npos ? "/" : rest.substr(slash));
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.ends_with(']'))
    return w->navigate(url).has_value();
  int port = std::atoi(std::string(authority.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535) return w->navigate(url).has_value();
  if (authority.substr(0, colon) == "127.0.0.1")
    return w->show_server(static_cast<std::uint16_t>(port), path).has_value();
  return w->show_server(static_cast<std::uint16_t>(port), "/").has_value() &&
         w->navigate(url).has_value();
}

bool load(const std::string& window, const std::string& url) {
  int before = g_loads[window];
  if (!go(window, url)) return false;
  return pump_until([&] { return g_loads[window] > before; });
}

namespace {
GtkWidget* toplevel(const std::string& window) {
  webview::gtk::GListLinks toplevels(gtk_window_list_toplevels());
  for (GList* l = toplevels.get(); l != nullptr; l = l->next) {
    auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "varek-label"));
    if (label != nullptr && window == label) return GTK_WIDGET(l->data);
  }
  return nullptr;
}
}  // namespace

std::vector<PageVerdict> page_verdicts() {
  return g_verdicts;
}
void clear_page_verdicts() {
  g_verdicts.clear();
}
std::vector<std::string> failures_told() {
  std::lock_guard lock(g_mutex);
  return g_failures_told;
}
void clear_failures_told() {
  std::lock_guard lock(g_mutex);
  g_failures_told.clear();
}

bool set_window_visible(const std::string& window, bool visible) {
  GtkWidget* w = toplevel(window);
  if (w == nullptr) return false;
  if (visible)
    gtk_widget_show(w);
  else
    gtk_widget_hide(w);
  return pump_until([w, visible] { return gtk_widget_get_mapped(w) == visible; });
}

void end_web_process(const std::string& window) {
  webview::gtk::GListLinks toplevels(gtk_window_list_toplevels());
  for (GList* l = toplevels.get(); l != nullptr; l = l->next) {
    auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), "varek-label"));
    if (label == nullptr || window != label) continue;
    // The view is the window's child or, below bars, in the window's box.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    webview::gtk::GListLinks inside(child != nullptr && !WEBKIT_IS_WEB_VIEW(child) &&
                                            GTK_IS_CONTAINER(child)
                                        ? gtk_container_get_children(GTK_CONTAINER(child))
                                        : g_list_prepend(nullptr, child));
    for (GList* c = inside.get(); c != nullptr; c = c->next)
      if (c->data != nullptr && WEBKIT_IS_WEB_VIEW(c->data))
        webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(c->data));
  }
}

webview::AppHandle& app() {
  return *g_app;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The loop sleeps until its next event; what `done` looks at may change on another thread
  // without one, so a short tick wakes it to look again.
  const guint tick = g_timeout_add(
      2, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      met = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return met;
}

void pump_for(std::chrono::milliseconds duration) {
  pump_until([] { return false; }, duration);
}

std::vector<webview::Json> probes() {
  std::lock_guard lock(g_mutex);
  return g_probes;
}
void clear_probes() {
  std::lock_guard lock(g_mutex);
  g_probes.clear();
}

std::optional<webview::Json> probe(const std::string& window, const std::string& expression,
                                   std::chrono::milliseconds timeout) {
  clear_probes();
  auto w = app().get_window(window);
  if (!w) return std::nullopt;
  (void)w->eval("Promise.resolve().then(() => (" + expression +
                ")).then(v => window.__VAREK__.invoke('event.emit', {event: 'probe', payload: "
                "{value: v}}), e => window.__VAREK__.invoke('event.emit', {event: 'probe', "
                "payload: {error: String(e)}}))");
  if (!pump_until([] { return !probes().empty(); }, timeout)) return std::nullopt;
  return probes().front();
}

std::vector<RecordedCall> recorded_calls() {
  std::lock_guard lock(g_mutex);
  return g_calls;
}
void clear_recorded_calls() {
  std::lock_guard lock(g_mutex);
  g_calls.clear();
}

}  // namespace display

namespace {

int run_tests(int argc, char** argv, const std::filesystem::path& base) {
  ::testing::InitGoogleTest(&argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  // The engine runs as the app runs it.
  webview::prepare_engine_process();
  auto context = shell::build_context(shell::compiled_source());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 1;
  }
  auto config = std::make_shared<webview::AppConfig>(**context);
  webview::WindowConfig other = config->windows.front();
  other.label = "other";
  other.title = "other";
  config->windows.push_back(other);
  // A host that has a parent domain, so that a page there can relax document.domain.
  config->remote_origins.push_back("http://app.localhost:*/*");

  display::g_ext_base = base;
  std::filesystem::create_directory(display::g_ext_base / "empty");
  // The application data directory and the engine's storage live in the run's temp folder, so a
  // command run for real never meets the user's authorized folders.
  ::setenv("XDG_DATA_HOME", (display::g_ext_base / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (display::g_ext_base / "cache").c_str(), 1);
  // An update check asks a loopback feed that has nothing new.
  testing_support::HttpServer feed("127.0.0.1");
  if (!feed.ok()) return 1;
  feed.route("/latest.json", testing_support::HttpReply{204, "text/plain", "", {}});
  config->updater.endpoints = {feed.url("127.0.0.1", "/latest.json")};
  config->updater.dangerous_insecure_transport_protocol = true;
  display::use_web_extension(display::Extension::Build);

  // The application's own commands are recorded instead of run, unless a test asks for them;
  // the shell's own stay real.
  display::g_real_table = config->commands;
  auto table = std::make_shared<webview::CommandTable>(*config->commands);
  for (const std::string& name : table->names_in("varek"))
    table->replace_handler(name, [](const webview::AppHandle& app, webview::Invocation& call) {
      if (display::g_real_app_commands.load()) {
        display::g_real_table->find(call.command)->handler(app, call);
        return;
      }
      {
        std::lock_guard lock(display::g_mutex);
        display::g_calls.push_back({call.command, call.origin, call.window_label, call.args.raw()});
      }
      if (call.args.has("hold")) {
        display::wait_while_held();
        call.respond(webview::Json{{"on_ui_thread", app.on_ui_thread()}});
        return;
      }
      // Bytes both ways: "read_file" answers three bytes (or `size` bytes counting up),
      // "write_to_folder" sums up its data.
      if (call.command == "read_file") {
        std::size_t size = call.args.raw().value("size", std::size_t{0});
        if (size == 0) {
          call.respond(webview::Bytes{0, 127, 255});
        } else {
          webview::Bytes out(size);
          for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i);
          call.respond(std::move(out));
        }
      } else if (call.command == "write_to_folder") {
        auto data = call.args.take_bytes(call.command, "data");
        if (!data) {
          call.respond(std::unexpected(data.error()));
        } else {
          webview::Json sum = {{"size", data->size()},
                               {"first", data->empty() ? -1 : (*data)[0]},
                               {"last", data->empty() ? -1 : data->back()}};
          call.respond(sum);
        }
      } else {
        call.respond(webview::Json("recorded"));
      }
    });
  config->commands = table;

  int result = 1;
  webview::Builder builder;
  builder.web_extension_folder(display::g_ext_base / "ext");
  builder.setup([&](const webview::AppHandle& app) -> std::expected<void, std::string> {
    display::g_app = app;
    // What the splash page is given to show, as an update on probation hears it.
    (void)app.manage(std::make_shared<local_server::FailureListener>(
        local_server::FailureListener{[](const std::string& message) {
          std::lock_guard lock(display::g_mutex);
          display::g_failures_told.push_back(message);
        }}));
    app.listen("probe", [](std::string_view payload) {
      std::lock_guard lock(display::g_mutex);
      display::g_probes.push_back(webview::Json::parse(payload));
    });
    // Let both windows load their start page before the tests begin: a test's first navigation
    // must not meet a start page that is still loading.
    display::pump_until(
        [] { return display::g_loads["main"] > 0 && display::g_loads["other"] > 0; });
    display::pump_for(std::chrono::milliseconds(200));
    result = RUN_ALL_TESTS();
    app.exit(result);
    return {};
  });
  auto application = webview::build_application(std::move(builder), config);
  if (!application) {
    std::fprintf(stderr, "application: %s\n", application.error().c_str());
    return 1;
  }
  (*application)->run([](const webview::AppHandle& handle, const webview::RunEvent& event) {
    if (event.kind == webview::RunEventKind::PageLoaded) ++display::g_loads[event.window_label];
    if (event.kind == webview::RunEventKind::ServerPageShown ||
        event.kind == webview::RunEventKind::ServerPageFailed) {
      display::g_verdicts.push_back({event.window_label,
                                     event.kind == webview::RunEventKind::ServerPageShown,
                                     event.url, event.message});
      shell::on_run_event(handle, event);
    }
  });
  return result;
}

pid_t g_tests = 0;
volatile sig_atomic_t g_alarmed = 0;

void pass_on(int signal) {
  if (g_tests > 0) ::kill(g_tests, signal);
}

}  // namespace

// The tests run in a child. The engine's helper processes outlive it by a moment and keep
// writing the page storage into the run's temp folder, so this parent takes them over as they
// are orphaned, waits until they are gone, and only then removes the folder.
int main(int argc, char** argv) {
  char base_template[] = "/tmp/varek-display-XXXXXX";
  if (::mkdtemp(base_template) == nullptr) return 1;
  const std::filesystem::path base = base_template;
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  g_tests = ::fork();
  if (g_tests < 0) return 1;
  if (g_tests == 0) return run_tests(argc, argv, base);
  ::signal(SIGINT, pass_on);
  ::signal(SIGTERM, pass_on);
  int status = 0;
  while (::waitpid(g_tests, &status, 0) < 0 && errno == EINTR) {
  }
  // Ten seconds at most: the timer breaks the wait of a descendant that does not end (and rings
  // again, should it have rung just before the wait began).
  struct sigaction alarm_action {};
  alarm_action.sa_handler = [](int) { g_alarmed = 1; };
  ::sigaction(SIGALRM, &alarm_action, nullptr);
  itimerval timer{};
  timer.it_value.tv_sec = 10;
  timer.it_interval.tv_usec = 100000;
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  while (!g_alarmed) {
    const pid_t done = ::waitpid(-1, nullptr, 0);
    if (done < 0 && errno != EINTR) break;  // no one left
  }
  timer = {};
  ::setitimer(ITIMER_REAL, &timer, nullptr);
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

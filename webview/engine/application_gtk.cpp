// GTK 3 + WebKitGTK backend: the application's run loop, its start and its exit sequence.
#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "os/handle.h"
#include "os/launch_env.h"
#include "os/process.h"
#include "webview/base/resources.h"
#include "webview/channel/command_table.h"
#include "webview/channel/serial_queue.h"
#include "webview/engine/application.h"
#include "webview/engine/backend_gtk.h"
#include "webview/engine/exit_watchdog.h"
#include "webview/engine/sandbox.h"
#include "webview/engine/schemes_gtk.h"

namespace webview {

extern const char* const kPageApiScript;

namespace {

using gtk::GtkBackend;
using MainLoop = os::Handle<GMainLoop, g_main_loop_unref>;

constexpr int kSandboxRefusedExitCode = 101;

// Every web process runs in the engine's sandbox when its tools can run here. The check was
// started beside the early start; its result is in before the first view.
gtk::SandboxState decide_sandbox(bool required) {
  auto probe = sandbox_probe_result();
  if (probe) return {true, false, {}};
  return {false, required, probe.error()};
}

// Starts `program` (by default this executable) with the arguments the process was started
// with, without waiting for it. A failure is said on standard error; the exit goes on.
void relaunch(std::optional<std::filesystem::path> program) {
  if (!program) {
    auto exe = current_executable();
    if (!exe) {
      std::fprintf(stderr, "cannot restart: %s\n", exe.error().c_str());
      return;
    }
    program = *exe;
  }
  std::vector<std::string> args;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  bool first = true;
  while (std::getline(cmdline, arg, '\0')) {
    if (!first) args.push_back(arg);
    first = false;
  }
  os::SpawnOptions options;
  options.program = program->string();
  options.args = std::move(args);
  options.stdin_fd = STDIN_FILENO;
  options.stdout_fd = STDOUT_FILENO;
  options.stderr_fd = STDERR_FILENO;
  if (auto child = os::spawn(options); !child)
    std::fprintf(stderr, "cannot start %s: %s\n", program->c_str(), child.error().c_str());
}

class GtkApplication final : public Application {
 public:
  GtkApplication(Builder builder, std::shared_ptr<const AppConfig> config)
      : builder_(std::move(builder)), config_(std::move(config)) {
    backend_ = std::make_shared<GtkBackend>(
        config_, page_api_with_bindings(kPageApiScript, *config_->commands));
    backend_->set_sandbox(decide_sandbox(builder_.sandbox_required()));
    core_ = std::make_shared<AppCore>();
    core_->backend = backend_;
    core_->config = config_;
    auto exe = current_executable();
    core_->paths = resolve_paths(exe ? *exe : std::filesystem::path(), config_->package.identifier);
    backend_->on_exit_request = [this](int code) { exit_requested(code); };
    watchdog_ = std::make_unique<ExitWatchdog>(builder_.exit_watchdog_limit(),
                                               [this](int code) { end_now(code); });
    backend_->on_exit_asked = [this](int code) { watchdog_->arm(code); };
    backend_->on_event = [this](const RunEvent& event) { deliver(event); };
    backend_->on_document_gone.push_back(
        [weak = std::weak_ptr<AppCore>(core_)](const std::string& label) {
          if (auto core = weak.lock()) resources(AppHandle(core)).document_gone(label);
        });
    schemes_ = {backend_, core_, builder_.web_extension_folder(), {}, {}};
    backend_->on_view_created = [this](WebKitWebView* view) {
      gtk::attach_bridge(&schemes_, view);
    };
  }

  AppHandle handle() const override { return AppHandle(core_); }

  int run(RunEventHandler on_event) override {
    on_event_ = std::move(on_event);
    gtk::register_schemes(&schemes_);
    start_signal_thread();
    g_idle_add_full(G_PRIORITY_HIGH, on_ready, this, nullptr);
    loop_.reset(g_main_loop_new(nullptr, FALSE));
    g_main_loop_run(loop_.get());
    loop_.reset();

    // The exit has been served: from here on the exit event runs here (it kills the server
    // first, then lets an update finish its last rename, which must not be cut short).
    watchdog_->done();
    backend_->stop_accepting();
    close_worker_queues(handle());
    deliver({RunEventKind::Exit, {}, {}, exit_code_});
    backend_->destroy_all_windows();
    stop_signal_thread();
    // A build that requires the sandbox did not start where it cannot run.
    if (backend_->sandbox().refused) return kSandboxRefusedExitCode;
    if (exit_code_ == kRestartExitCode) {
      std::optional<std::filesystem::path> program;
      {
        std::lock_guard lock(core_->restart_mutex);
        program = core_->restart_program;
      }
      relaunch(std::move(program));
      return 0;
    }
    return exit_code_;
  }

 private:
  // Nothing is delivered after the final exit event, which is delivered once: by the run loop's
  // end, or by the watchdog when that end does not come.
  void deliver(const RunEvent& event) {
    if (!on_event_) return;
    if (event.kind == RunEventKind::Exit ? exited_.exchange(true) : exited_.load()) return;
    on_event_(handle(), event);
  }

  // The watchdog's thread, when an exit was not served in time: the exit event (which kills the
  // launched server), the restart asked for, and the end, without waiting for the UI thread.
  void end_now(int code) {
    deliver({RunEventKind::Exit, {}, {}, code});
    if (code == kRestartExitCode) {
      std::optional<std::filesystem::path> program;
      {
        std::lock_guard lock(core_->restart_mutex);
        program = core_->restart_program;
      }
      relaunch(std::move(program));
      std::_Exit(0);
    }
    std::_Exit(code);
  }

  // SIGTERM and SIGINT are heard on a thread of their own, so that a stuck UI thread still
  // hears them and the watchdog starts; the exit itself is asked of the run loop as any other.
  void start_signal_thread() {
    // The loop holds the context and the context its sources: the loop is the one kept.
    os::Handle<GMainContext, g_main_context_unref> context(g_main_context_new());
    signal_loop_.reset(g_main_loop_new(context.get(), FALSE));
    for (int signal : {SIGTERM, SIGINT}) {
      os::Handle<GSource, g_source_unref> source(g_unix_signal_source_new(signal));
      g_source_set_callback(source.get(), on_signal, this, nullptr);
      g_source_attach(source.get(), context.get());
    }
    signal_thread_ = std::thread([loop = signal_loop_.get()] { g_main_loop_run(loop); });
  }

  void stop_signal_thread() {
    if (!signal_loop_) return;
    g_main_loop_quit(signal_loop_.get());
    if (signal_thread_.joinable()) signal_thread_.join();
    signal_loop_.reset();
  }

  static gboolean on_signal(gpointer data) {
    static_cast<GtkApplication*>(data)->backend_->request_exit(0);
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_ready(gpointer data) {
    auto* self = static_cast<GtkApplication*>(data);
    self->deliver({RunEventKind::Ready});
    for (const WindowConfig& wc : self->config_->windows)
      if (wc.create_at_start) self->backend_->create_window(wc);
    if (const SetupHook& hook = self->builder_.setup_hook()) {
      auto r = hook(self->handle());
      if (!r) {
        std::fprintf(stderr, "启动桌面端失败: %s\n", r.error().c_str());
        std::exit(101);
      }
    }
    return G_SOURCE_REMOVE;
  }

  // UI thread. The first request wins; later ones change nothing.
  void exit_requested(int code) {
    watchdog_->arm(code);  // the loop may still not end: a dialog's own loop, a stuck task
    if (exiting_) return;
    deliver({RunEventKind::ExitRequested, {}, {}, code});
    exiting_ = true;
    exit_code_ = code;
    // A dialog runs its own nested loop; the outer one only ends once every dialog is closed.
    backend_->dialogs().dismiss_all();
    if (loop_) g_main_loop_quit(loop_.get());
  }

  Builder builder_;
  std::shared_ptr<const AppConfig> config_;
  std::shared_ptr<GtkBackend> backend_;
  std::shared_ptr<AppCore> core_;
  gtk::Schemes schemes_;
  RunEventHandler on_event_;
  MainLoop loop_;
  bool exiting_ = false;
  std::atomic<bool> exited_{false};
  std::unique_ptr<ExitWatchdog> watchdog_;
  MainLoop signal_loop_;  // runs on signal_thread_, which ends before the loop goes
  std::thread signal_thread_;
  int exit_code_ = 0;
};

}  // namespace

void prepare_engine_process() {
  // Every view is made with compositing off (the window registry's settings). Said to the engine
  // for the whole process as well, it no longer probes the GPU (EGL and the DMA-BUF renderer's
  // device) while it makes its web context: 70-90 ms on the UI thread before the first view can
  // exist. Children other than the engine's own get the user's value back.
  os::set_for_engine("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
}

std::expected<std::unique_ptr<Application>, std::string> build_application(
    Builder builder, std::shared_ptr<const AppConfig> config) {
  if (!config) return std::unexpected(std::string("no configuration"));
  if (!config->commands) return std::unexpected(std::string("no command table"));
  // Launchers and docks match a window to its desktop entry by this name: it becomes the X11
  // window class (instance and class alike) and the Wayland app id.
  g_set_prgname(config->package.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("cannot open the display"));
  gdk_set_program_class(config->package.identifier.c_str());
  return std::make_unique<GtkApplication>(std::move(builder), std::move(config));
}

}  // namespace webview

// Process entry: early start of the local server, shell construction, context, event loop.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_server/local_server.h"
#include "os/fs.h"
#include "os/launch_env.h"
#include "self_update/admin_step.h"
#include "self_update/install.h"
#include "self_update/probation.h"
#include "self_update/self_update.h"
#include "self_update/updater.h"
#include "shell/command_line.h"
#include "shell/context.h"
#include "shell/instance.h"
#include "shell/run_events.h"
#include "webview/application.h"
#include "webview/present.h"
#include "webview/sandbox.h"

namespace {

using ContextResult = std::expected<std::shared_ptr<const webview::AppConfig>, std::string>;

// The context is built on its own thread with an 8 MiB stack, joined before the shell is built.
ContextResult build_context_on_thread(const shell::ContextSource& source) {
  struct Job {
    const shell::ContextSource* source;
    ContextResult result = std::unexpected(std::string("not built"));
  } job{&source};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        j->result = shell::build_context(*j->source);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("fatal: cannot create the thread that builds the application context\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

// A start that fails before the shell runs ends here: the early start's scan and the sandbox
// check run on threads of their own, and the process must not end (and tear down its globals)
// under them, nor leave a server it launched behind.
int leave_before_shell(int status) {
  local_server::abandon_early_start();
  webview::finish_sandbox_probe();
  return status;
}

webview::SandboxTools sandbox_tools() {
  webview::SandboxTools tools = webview::engine_sandbox_tools();
#ifdef VAREK_E2E_SANDBOX_TOOLS
  // Test variants: a bubblewrap that fails, to drive the start without the sandbox.
  if (const char* bwrap = std::getenv("VAREK_E2E_BWRAP")) tools.bwrap = bwrap;
#endif
  return tools;
}

#ifdef VAREK_REPORT_PAGE_LOADS
// Benchmark builds: what the program says of its start, on the system-wide monotonic clock.
void report_moment(const char* what, const std::string& detail) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("%s %lld %s\n", what, static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
              detail.c_str());
  std::fflush(stdout);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // The administrator step of an update, run as root through pkexec: it installs the package on
  // its standard input into its own bundle and ends, before anything else of the app (no
  // server, no display) can start as root.
  if (argc >= 2 && std::string_view(argv[1]) == "--admin-install") {
    const shell::ContextSource source = shell::compiled_source();
    return self_update::run_admin_step(std::vector<std::string>(argv + 2, argv + argc),
                                       source.updater_pubkey, source.version_text);
  }

  // The root step's rollback of an update that failed, run from the previous version's bundle.
  if (argc == 3 && std::string_view(argv[1]) == "--admin-rollback") {
    // pkexec's parent-death SIGTERM must not cut the swap in half.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    auto exe = webview::current_executable();
    if (!exe) return 1;
    return self_update::admin_rollback(*exe, argv[2], self_update::default_seams());
  }

  // "--install" and "--uninstall" end here, before any server is looked for or started and
  // before any claim of the running instance, so that they can see a running app.
  if (std::optional<int> status = shell::run_install_mode(argc, argv)) return *status;

  // A write to a socket whose peer has gone must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // The workbench is on loopback: the engine keeps the desktop's proxy lookup for everything
  // else, but never sends 127.0.0.1 to a proxy. Set before any thread runs.
  os::exempt_loopback_from_proxies();

  // One instance per data directory, decided before anything else: a second launch must never
  // attach to or start a server. It shows the running one's window and ends.
  // The desktop's startup token lets the running instance take the focus (Wayland gives it
  // to no window unasked); read before GTK starts, which removes it from the environment.
  const std::string startup_token = shell::startup_token_from_environment();
  std::shared_ptr<shell::InstanceClaim> instance;
  if (auto data_dir = webview::app_data_dir_for(shell::kIdentifier)) {
    // Its user's alone, also where an earlier version left it readable by everyone.
    os::make_private_tree(*data_dir);
    auto claim = shell::claim_instance(*data_dir);
    if (claim && claim->outcome == shell::ClaimOutcome::HeldElsewhere) {
      if (auto activated = shell::activate_running_instance(*data_dir, startup_token); !activated)
        std::fprintf(stderr, "Varek 已在运行，但没有回应：%s\n", activated.error().c_str());
      return 0;
    }
    // Without a claim (an unwritable data directory) the app runs as it did before.
    if (claim) instance = std::move(claim->claim);
  }
  auto probation_limits = std::make_shared<self_update::ProbationLimits>();
#ifdef VAREK_PROBATION_BACKSTOP_MS
  probation_limits->backstop = std::chrono::milliseconds(VAREK_PROBATION_BACKSTOP_MS);
  probation_limits->grace = std::chrono::milliseconds(VAREK_PROBATION_BACKSTOP_MS / 10);
#endif
  // An update on probation (or just rolled back) concerns only the process that holds the claim.
  // The old version started at its rescue name during an open probation first goes back to the
  // installed name; the report is then that of the installed bundle.
  std::shared_ptr<self_update::ProbationReport> probation;
  if (auto data_dir = webview::app_data_dir_for(shell::kIdentifier); data_dir && instance) {
    if (auto exe = webview::current_executable()) {
      const std::string version = shell::compiled_source().version_text;
      std::filesystem::path bundle = exe->parent_path().parent_path().parent_path();
      if (auto back = self_update::leave_rescue_name(*data_dir, version, bundle,
                                                     self_update::default_seams()))
        bundle = *back;
      probation = self_update::ProbationReport::open(*data_dir, version, bundle, *probation_limits);
    }
  }
  if (instance) {
    // The clean-up of cut installations leaves alone the old bundle an open probation keeps.
    if (auto data_dir = webview::app_data_dir_for(shell::kIdentifier))
      self_update::set_leftover_keeper([dir = *data_dir](const std::filesystem::path& path) {
        return self_update::kept_by_probation(dir, path);
      });
    self_update::tidy_after_start();
  }

  local_server::Limits server_limits = local_server::default_limits();
#ifdef VAREK_SERVER_WAIT_LIMIT_MS
  server_limits.wait_limit = std::chrono::milliseconds(VAREK_SERVER_WAIT_LIMIT_MS);
#endif

  // The engine's sandbox is checked on a thread of its own beside the early start; the window
  // takes the result before its first web process.
  webview::start_sandbox_probe(sandbox_tools());
  local_server::early_start(server_limits);

  webview::Builder builder;
#ifdef VAREK_REQUIRE_SANDBOX
  builder.require_sandbox(true);
#endif
  builder.setup([instance, probation, probation_limits,
                 server_limits](const webview::AppHandle& app) -> std::expected<void, std::string> {
    (void)app.manage(probation_limits);
    if (probation) shell::report_probation(app, probation);
    if (instance) {
      // Kept in the managed state so that the exit path can release it before a restart.
      (void)app.manage(instance);
      std::weak_ptr<webview::AppCore> core = app.core();
      instance->on_activate([core](const std::string& token) {
        if (auto alive = core.lock())
          (void)webview::AppHandle(alive).run_on_ui(
              [token] { webview::present_window("main", token); });
      });
    }
    // On probation a failure to start is the verdict on the update, not something to try again.
    local_server::offer_retry(
        app, !probation || probation->role() != self_update::ProbationReport::Role::OnProbation);
#ifdef VAREK_REPORT_PAGE_LOADS
    // The moment the splash page is told of a failure (a bench without an update's listener).
    (void)app.manage(std::make_shared<local_server::FailureListener>(
        local_server::FailureListener{[](const std::string&) { report_moment("failed", ""); }}));
#endif
    local_server::start(app, server_limits);
#ifdef VAREK_RESTART_ONCE
    // Test variant: restart once, right after start-up, to drive the restart path.
    if (const char* marker = std::getenv("VAREK_E2E_RESTART_MARKER");
        marker != nullptr && ::access(marker, F_OK) != 0) {
      if (std::FILE* f = std::fopen(marker, "w")) std::fclose(f);
      app.restart();
    }
#endif
    return {};
  });

  shell::ContextSource source = shell::compiled_source();
#ifdef VAREK_BREAK_CONTEXT
  source.version_text = "0.62";  // not a semantic version
#endif
#ifdef VAREK_E2E_PACKAGE_MANAGED
  source.package_managed = true;  // test variant: the package build's updates, with this sidecar
#endif
  ContextResult context = build_context_on_thread(source);
  if (!context) {
    std::fprintf(stderr, "error while building the application context: %s\n",
                 context.error().c_str());
    return leave_before_shell(101);
  }

  // The updater's settings are checked with the shell: a feed that is not https stops start-up.
  if (auto ok = self_update::check_settings((*context)->updater); !ok) {
    std::fprintf(stderr, "启动桌面端失败: %s\n", ok.error().c_str());
    return leave_before_shell(101);
  }

  auto app = webview::build_application(std::move(builder), *context);
  if (!app) {
    std::fprintf(stderr, "启动桌面端失败: %s\n", app.error().c_str());
    return leave_before_shell(101);
  }
  const webview::AppHandle shell_app = (*app)->handle();
#ifdef VAREK_REPORT_PAGE_LOADS
  // Benchmark builds: say when each page has loaded, on the system-wide monotonic clock.
  const int status =
      (*app)->run([](const webview::AppHandle& handle, const webview::RunEvent& event) {
        if (event.kind == webview::RunEventKind::PageLoaded) report_moment("loaded", event.url);
        shell::on_run_event(handle, event);
      });
#else
  const int status = (*app)->run(shell::on_run_event);
#endif
  // An installed update: this process has closed its window and stopped its server, and now
  // watches the new version start.
  if (auto watch = shell_app.state<self_update::ProbationWatch>())
    return shell::watch_update(*watch, *probation_limits);
  // This process judged its own start a failure: the old version goes back and starts.
  if (probation && probation->rolling_back())
    return shell::roll_back_update(*probation, *probation_limits);
  return status;
}

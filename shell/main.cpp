// Process entry: early start of the local server, shell construction, context, event loop.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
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
#include "webview/base/present.h"
#include "webview/engine/application.h"
#include "webview/engine/sandbox.h"

namespace {

// What this executable was built as. This file is compiled once per variant (the app, and the
// end-to-end tests' and benchmarks' own apps), each with its own definitions; they are read here
// alone, and the code below reads the record.
struct BuildVariant {
  std::optional<std::chrono::milliseconds> probation_backstop;  // a shorter probation
  std::optional<std::chrono::milliseconds> server_wait_limit;   // a shorter wait for the server
  bool require_sandbox = false;         // no window without the engine's sandbox
  bool sandbox_tools_from_env = false;  // the bubblewrap to check named by VAREK_E2E_BWRAP
  bool restart_once = false;            // restart right after start-up, once per marker file
  bool break_context = false;           // a compiled-in version that is not a semantic version
  bool package_managed = false;         // the package build's update answers
  bool report_page_loads = false;       // start moments on stdout, for the benchmarks
};

constexpr BuildVariant build_variant() {
  BuildVariant variant;
#ifdef VAREK_PROBATION_BACKSTOP_MS
  variant.probation_backstop = std::chrono::milliseconds(VAREK_PROBATION_BACKSTOP_MS);
#endif
#ifdef VAREK_SERVER_WAIT_LIMIT_MS
  variant.server_wait_limit = std::chrono::milliseconds(VAREK_SERVER_WAIT_LIMIT_MS);
#endif
#ifdef VAREK_REQUIRE_SANDBOX
  variant.require_sandbox = true;
#endif
#ifdef VAREK_E2E_SANDBOX_TOOLS
  variant.sandbox_tools_from_env = true;
#endif
#ifdef VAREK_RESTART_ONCE
  variant.restart_once = true;
#endif
#ifdef VAREK_BREAK_CONTEXT
  variant.break_context = true;
#endif
#ifdef VAREK_E2E_PACKAGE_MANAGED
  variant.package_managed = true;
#endif
#ifdef VAREK_REPORT_PAGE_LOADS
  variant.report_page_loads = true;
#endif
  return variant;
}

constexpr BuildVariant kVariant = build_variant();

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
  // Test variants: a bubblewrap that fails, to drive the start without the sandbox.
  if (kVariant.sandbox_tools_from_env)
    if (const char* bwrap = std::getenv("VAREK_E2E_BWRAP")) tools.bwrap = bwrap;
  return tools;
}

// Benchmark builds: what the program says of its start, on the system-wide monotonic clock.
void report_moment(const char* what, const std::string& detail) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("%s %lld %s\n", what, static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
              detail.c_str());
  std::fflush(stdout);
}

// The modes that run one job and end before anything of the app starts: the administrator step
// of an update and its rollback (run as root through pkexec), "--install" and "--uninstall".
std::optional<int> run_single_job_mode(int argc, char** argv) {
  // The administrator step installs the package on its standard input into its own bundle and
  // ends, before anything else of the app (no server, no display) can start as root.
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
  return shell::run_install_mode(argc, argv);
}

// Process-wide settings made before any thread runs.
void prepare_process() {
  // A write to a socket whose peer has gone must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // The workbench is on loopback: the engine keeps the desktop's proxy lookup for everything
  // else, but never sends 127.0.0.1 to a proxy.
  os::exempt_loopback_from_proxies();
  webview::prepare_engine_process();
}

struct InstanceOutcome {
  bool held_elsewhere = false;                  // shown the running one's window: end
  std::shared_ptr<shell::InstanceClaim> claim;  // null without a writable data directory
};

// One instance per data directory, decided before anything else: a second launch must never
// attach to or start a server. It shows the running one's window and ends.
InstanceOutcome claim_this_instance() {
  // The desktop's startup token lets the running instance take the focus (Wayland gives it
  // to no window unasked); read before GTK starts, which removes it from the environment.
  const std::string startup_token = shell::startup_token_from_environment();
  auto data_dir = webview::app_data_dir_for(shell::kIdentifier);
  if (!data_dir) return {};
  // Its user's alone, also where an earlier version left it readable by everyone.
  os::make_private_tree(*data_dir);
  auto claim = shell::claim_instance(*data_dir);
  if (claim && claim->outcome == shell::ClaimOutcome::HeldElsewhere) {
    if (auto activated = shell::activate_running_instance(*data_dir, startup_token); !activated)
      std::fprintf(stderr, "Varek 已在运行，但没有回应：%s\n", activated.error().c_str());
    return {.held_elsewhere = true, .claim = nullptr};
  }
  // Without a claim (an unwritable data directory) the app runs as it did before.
  if (!claim) return {};
  return {.held_elsewhere = false, .claim = std::move(claim->claim)};
}

std::shared_ptr<self_update::ProbationLimits> probation_limits() {
  auto limits = std::make_shared<self_update::ProbationLimits>();
  if (kVariant.probation_backstop) {
    limits->backstop = *kVariant.probation_backstop;
    limits->grace = *kVariant.probation_backstop / 10;
  }
  return limits;
}

// An update on probation (or just rolled back) concerns only the process that holds the claim.
// The old version started at its rescue name during an open probation first goes back to the
// installed name; the report is then that of the installed bundle.
std::shared_ptr<self_update::ProbationReport> open_probation(
    const self_update::ProbationLimits& limits) {
  auto data_dir = webview::app_data_dir_for(shell::kIdentifier);
  if (!data_dir) return nullptr;
  auto exe = webview::current_executable();
  if (!exe) return nullptr;
  const std::string version = shell::compiled_source().version_text;
  std::filesystem::path bundle = exe->parent_path().parent_path().parent_path();
  if (auto back =
          self_update::leave_rescue_name(*data_dir, version, bundle, self_update::default_seams()))
    bundle = *back;
  return self_update::ProbationReport::open(*data_dir, version, bundle, limits);
}

// The clean-up of cut installations leaves alone the old bundle an open probation keeps.
void tidy_leftovers() {
  self_update::LeftoverKeeper keep;
  if (auto data_dir = webview::app_data_dir_for(shell::kIdentifier))
    keep = [dir = *data_dir](const std::filesystem::path& path) {
      return self_update::kept_by_probation(dir, path);
    };
  self_update::tidy_after_start(std::move(keep));
}

local_server::Limits server_limits() {
  local_server::Limits limits = local_server::default_limits();
  if (kVariant.server_wait_limit) limits.wait_limit = *kVariant.server_wait_limit;
  return limits;
}

// Test variant: restart once, right after start-up, to drive the restart path.
void restart_once(const webview::AppHandle& app) {
  if (const char* marker = std::getenv("VAREK_E2E_RESTART_MARKER");
      marker != nullptr && ::access(marker, F_OK) != 0) {
    if (std::FILE* f = std::fopen(marker, "w")) std::fclose(f);
    app.restart();
  }
}

struct StartState {
  std::shared_ptr<shell::InstanceClaim> instance;
  std::shared_ptr<self_update::ProbationReport> probation;
  std::shared_ptr<self_update::ProbationLimits> probation_limits;
  local_server::Limits server_limits;
};

// What the shell does once its app exists, before the event loop: the probation, the instance's
// activation, the server.
std::expected<void, std::string> set_up_app(const webview::AppHandle& app,
                                            const StartState& start) {
  (void)app.manage(start.probation_limits);
  if (start.probation) shell::report_probation(app, start.probation);
  if (start.instance) {
    // Kept in the managed state so that the exit path can release it before a restart.
    (void)app.manage(start.instance);
    std::weak_ptr<webview::AppCore> core = app.core();
    start.instance->on_activate([core](const std::string& token) {
      if (auto alive = core.lock())
        (void)webview::AppHandle(alive).run_on_ui(
            [token] { webview::present_window("main", token); });
    });
  }
  // On probation a failure to start is the verdict on the update, not something to try again.
  local_server::offer_retry(
      app, !start.probation ||
               start.probation->role() != self_update::ProbationReport::Role::OnProbation);
  if (kVariant.report_page_loads) {
    // The moment the splash page is told of a failure (a bench without an update's listener).
    (void)app.manage(std::make_shared<local_server::FailureListener>(
        local_server::FailureListener{[](const std::string&) { report_moment("failed", ""); }}));
  }
  local_server::start(app, start.server_limits);
  if (kVariant.restart_once) restart_once(app);
  return {};
}

shell::ContextSource context_source() {
  shell::ContextSource source = shell::compiled_source();
  if (kVariant.break_context) source.version_text = "0.62";     // not a semantic version
  if (kVariant.package_managed) source.package_managed = true;  // with this sidecar
  return source;
}

// The event loop. Benchmark builds also say when each page has loaded.
int run_event_loop(webview::Application& app) {
  if (!kVariant.report_page_loads) return app.run(shell::on_run_event);
  return app.run([](const webview::AppHandle& handle, const webview::RunEvent& event) {
    if (event.kind == webview::RunEventKind::PageLoaded) report_moment("loaded", event.url);
    shell::on_run_event(handle, event);
  });
}

// After the event loop: an installed update is watched as the new version starts; a start this
// process judged a failure gives the old version back.
int after_event_loop(int status, const webview::AppHandle& app, const StartState& start) {
  // This process has closed its window and stopped its server, and now watches the new version.
  if (auto watch = app.state<self_update::ProbationWatch>())
    return shell::watch_update(*watch, *start.probation_limits);
  if (start.probation && start.probation->rolling_back())
    return shell::roll_back_update(*start.probation, *start.probation_limits);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = run_single_job_mode(argc, argv)) return *status;
  prepare_process();

  InstanceOutcome instance = claim_this_instance();
  if (instance.held_elsewhere) return 0;
  StartState start{.instance = std::move(instance.claim),
                   .probation = nullptr,
                   .probation_limits = probation_limits(),
                   .server_limits = server_limits()};
  if (start.instance) {
    start.probation = open_probation(*start.probation_limits);
    tidy_leftovers();
  }

  // The engine's sandbox is checked on a thread of its own beside the early start; the window
  // takes the result before its first web process.
  webview::start_sandbox_probe(sandbox_tools());
  local_server::early_start(start.server_limits);

  webview::Builder builder;
  if (kVariant.require_sandbox) builder.require_sandbox(true);
  builder.setup([start](const webview::AppHandle& app) { return set_up_app(app, start); });

  ContextResult context = build_context_on_thread(context_source());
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
  const int status = run_event_loop(**app);
  return after_event_loop(status, shell_app, start);
}

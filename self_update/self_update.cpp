// The two update commands of the page, on top of the updater and the installer.
#include "self_update/self_update.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <list>
#include <mutex>
#include <utility>

#include "os/memory.h"
#include "product/product.h"
#include "self_update/install.h"
#include "self_update/probation.h"
#include "self_update/updater.h"
#include "webview/channel/serial_queue.h"

namespace self_update {

namespace {

// Each call runs on a thread of its own: a check or a download must never hold the UI thread.
void on_worker(std::function<void()> body) {
  webview::start_long_work(std::move(body));
}

// A build for a distribution's package has no updater: the user is told where updates come from.
constexpr char kManagedUpdatesText[] =
    "此 Varek 由系统的软件包管理器更新，请用它升级（例如 apt）。";

// The checks in flight, each with the calls waiting for its answer.
struct SharedCheck {
  webview::UpdaterConfig settings;
  std::string version;
  std::filesystem::path executable;
  std::string barred;
  UpdateLimits limits;  // the first caller's; the others join on the rest
  std::vector<std::function<void(const UpdateStatus&)>> waiting;
};
}  // namespace

struct CheckBoard {
  std::mutex mutex;
  std::list<SharedCheck> checks;
};

std::shared_ptr<CheckBoard> make_check_board() {
  return std::make_shared<CheckBoard>();
}

UpdateStatus status_of(const webview::UpdaterConfig& settings, const std::string& current_version,
                       const std::filesystem::path& executable, const std::string& barred,
                       const UpdateLimits& limits) {
  UpdateStatus status;
  status.current_version = current_version;
  auto updater = build_updater(settings, current_version, executable, limits);
  if (!updater) return status;  // skipped; the reason is not the page's business here
  auto release = check(*updater);
  if (!release) return status;
  status.skipped = false;
  if (!*release) return status;
  // The version that failed here and was rolled back is not offered again; a newer one is.
  if (!barred.empty() && semver::to_string((*release)->version) == barred) return status;
  status.available = true;
  status.version = semver::to_string((*release)->version);
  status.notes = (*release)->notes;
  if ((*release)->pub_date) status.pub_date = format_pub_date(*(*release)->pub_date);
  return status;
}

webview::Json to_json(const UpdateStatus& s) {
  auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? webview::Json(*t) : webview::Json(nullptr);
  };
  webview::Json j = webview::Json::object();
  j["available"] = s.available;
  j["currentVersion"] = s.current_version;
  j["version"] = text_or_null(s.version);
  j["notes"] = text_or_null(s.notes);
  j["pubDate"] = text_or_null(s.pub_date);
  j["skipped"] = s.skipped;
  if (s.managed) j["managed"] = true;
  return j;
}

webview::Json progress_json(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  webview::Json j = webview::Json::object();
  j["downloaded"] = downloaded;
  j["total"] = total ? webview::Json(*total) : webview::Json(nullptr);
  j["percent"] = nullptr;
  if (total && *total != 0) {
    const std::uint64_t scaled =
        downloaded > UINT64_MAX / 100 ? UINT64_MAX : downloaded * 100;  // saturating
    j["percent"] = std::min<std::uint64_t>(scaled / *total, 100);
  }
  return j;
}

namespace {

// Joins a running check of equal settings, version and executable, else opens one: the check
// that the caller then runs, answering every call that joined it meanwhile.
std::optional<std::list<SharedCheck>::iterator> join_or_open_check(
    CheckBoard& board, const webview::UpdaterConfig& settings, const std::string& current_version,
    const std::filesystem::path& executable, const std::string& barred, const UpdateLimits& limits,
    std::function<void(const UpdateStatus&)> done) {
  std::lock_guard lock(board.mutex);
  for (SharedCheck& c : board.checks) {
    if (c.settings == settings && c.version == current_version && c.executable == executable &&
        c.barred == barred) {
      c.waiting.push_back(std::move(done));
      return std::nullopt;
    }
  }
  board.checks.push_back({settings, current_version, executable, barred, limits, {}});
  auto mine = std::prev(board.checks.end());
  mine->waiting.push_back(std::move(done));
  return mine;
}

void run_check(CheckBoard& board, std::list<SharedCheck>::iterator mine) {
  const UpdateStatus status =
      status_of(mine->settings, mine->version, mine->executable, mine->barred, mine->limits);
  std::vector<std::function<void(const UpdateStatus&)>> waiting;
  {
    std::lock_guard lock(board.mutex);
    waiting = std::move(mine->waiting);
    board.checks.erase(mine);
  }
  for (auto& answer : waiting) answer(status);
}

}  // namespace

void shared_status(const std::shared_ptr<CheckBoard>& board, const webview::UpdaterConfig& settings,
                   const std::string& current_version, const std::filesystem::path& executable,
                   const UpdateLimits& limits, std::function<void(const UpdateStatus&)> done) {
  if (auto mine = join_or_open_check(*board, settings, current_version, executable, "", limits,
                                     std::move(done)))
    on_worker([board, mine = *mine] { run_check(*board, mine); });
}

namespace {

constexpr char kInstallFailurePrefix[] = "下载或校验更新包失败：";

// One installation at a time in this process: held for the length of one.
class InstallTurn {
 public:
  static std::optional<InstallTurn> take() {
    if (running().exchange(true)) return std::nullopt;
    return InstallTurn();
  }
  InstallTurn(InstallTurn&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  InstallTurn(const InstallTurn&) = delete;
  InstallTurn& operator=(const InstallTurn&) = delete;
  InstallTurn& operator=(InstallTurn&&) = delete;
  ~InstallTurn() {
    if (held_) running() = false;
  }

 private:
  InstallTurn() = default;
  static std::atomic<bool>& running() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  bool held_ = true;
};

// The last update still on probation: a watcher judges it (wait for it), or it is this running
// version that has shown the workbench, and it is committed first. Answers the record that
// still stands (a failed or restoring one), if any.
std::expected<std::optional<ProbationRecord>, std::string> settle_last_update(
    const UpdateJob& job, const std::filesystem::path& bundle) {
  if (job.data_dir.empty()) return std::nullopt;
  std::optional<ProbationRecord> open = read_checked_probation(job.data_dir, bundle);
  if (!open || open->state != ProbationState::Pending) return open;
  if (watcher_running(job.data_dir))
    return std::unexpected(kInstallFailurePrefix +
                           std::string("上一个更新还在确认能否正常启动，请稍后再试"));
  // Only the version on probation, running and asked from its workbench, has proved itself; a
  // record another version finds (the user went back by hand) is dropped and the bundle it
  // names is left alone.
  if (open->new_version == job.current_version)
    commit_probation(job.data_dir, bundle);
  else
    remove_probation(job.data_dir);
  return std::nullopt;
}

// A version that failed here and was rolled back is not installed again. A restored version
// asked from its workbench has reached health, even when the mark is still being written.
std::expected<void, std::string> check_not_refused(const std::optional<ProbationRecord>& open,
                                                   const std::string& offered) {
  if (open && (open->state == ProbationState::Failed || open->state == ProbationState::Restoring) &&
      open->new_version == offered)
    return std::unexpected(refused_install_text(*open));
  return {};
}

// The package pages go back in slices before it is freed: it may be hundreds of MiB, and the UI
// thread must never wait on the memory map meanwhile.
struct DownloadedPackage {
  std::vector<std::uint8_t> bytes;
  explicit DownloadedPackage(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;
  ~DownloadedPackage() { os::release_pages(bytes); }
};

// Download (one progress event per piece) and the signature check.
std::expected<std::unique_ptr<DownloadedPackage>, std::string> fetch_verified(
    const Updater& updater, const Release& release,
    const std::function<void(webview::Json)>& emit_progress) {
  std::uint64_t downloaded = 0;
  auto bytes =
      download(updater, release, [&](std::size_t length, std::optional<std::uint64_t> total) {
        downloaded += length;
        emit_progress(progress_json(downloaded, total));
      });
  if (!bytes) return std::unexpected(kInstallFailurePrefix + bytes.error());
  auto package = std::make_unique<DownloadedPackage>(std::move(*bytes));
  if (auto ok = verify(updater, release, package->bytes); !ok)
    return std::unexpected(kInstallFailurePrefix + ok.error());
  return package;
}

// The new version starts on probation when an old bundle is kept to go back to; without one
// (or without a data directory) nothing is on probation.
void open_watch(const UpdateJob& job, const InstalledUpdate& installed, const std::string& offered,
                const std::filesystem::path& bundle, Restart& restart) {
  if (job.data_dir.empty()) return;
  if (installed.previous.empty()) {
    remove_probation(job.data_dir);
    return;
  }
  // A newer version replaces the mark of one that failed.
  ProbationRecord record;
  record.new_version = offered;
  record.old_version = job.current_version;
  record.installed = bundle;
  record.old_bundle = installed.previous;
  record.by_admin = installed.by_admin;
  auto watch = open_probation(job.data_dir, record, job.limits);
  if (!watch) {
    // The update stands without a watcher; the old bundle stays where it waits.
    std::fprintf(stderr, "cannot watch the new version's start: %s\n", watch.error().c_str());
    remove_probation(job.data_dir);
    return;
  }
  restart.watch = *watch;
  restart.watch->program = restart.program;
}

}  // namespace

std::expected<std::optional<Restart>, std::string> install_update(
    const UpdateJob& job, const std::function<void(webview::Json)>& emit_progress) {
  std::optional<InstallTurn> turn = InstallTurn::take();
  if (!turn) return std::unexpected(std::string("下载或校验更新包失败：另一个更新正在安装"));
  const std::string prefix = kInstallFailurePrefix;
  auto updater =
      build_updater(job.settings, job.current_version, job.executable, job.updater_limits);
  if (!updater) return std::unexpected("初始化更新器失败：" + updater.error());
  const std::filesystem::path bundle = updater->installed_bundle;
  // The copy kept at the rescue name is never installed into: the update goes to the bundle at
  // the installed name, started from there.
  if (auto name = installed_name_of_rescue(bundle.filename().string()))
    return std::unexpected(prefix + "请先从 " + *name + " 启动");
  auto open = settle_last_update(job, bundle);
  if (!open) return std::unexpected(open.error());

  auto release = check(*updater);
  if (!release) return std::unexpected("检查更新失败：" + release.error());
  if (!*release) return std::optional<Restart>();
  const std::string offered = semver::to_string((*release)->version);
  if (auto ok = check_not_refused(*open, offered); !ok) return std::unexpected(ok.error());
  if (auto ok = can_replace(bundle, job.seams); !ok) return std::unexpected(prefix + ok.error());
  auto package = fetch_verified(*updater, **release, emit_progress);
  if (!package) return std::unexpected(package.error());
  const PackageFacts facts{offered, (*release)->signature};
  auto installed = install_package((*package)->bytes, bundle, facts, job.seams);
  if (!installed) return std::unexpected(prefix + installed.error());
  // The new instance is the installed bundle's own executable, as the new Info.plist names it:
  // this process's executable path now points at the old bundle's files.
  Restart restart{bundle / "Contents" / "MacOS" / bundle_executable_name(bundle), nullptr};
  open_watch(job, *installed, offered, bundle, restart);
  return std::optional<Restart>(std::move(restart));
}

void tidy_after_start(LeftoverKeeper keep) {
  auto exe = webview::current_executable();
  if (!exe || !updater_available()) return;
  auto bundle = bundle_of(*exe);
  if (!bundle) return;
  std::filesystem::path installed = *bundle;
  if (auto back = return_from_rescue_name(installed); !back)
    std::fprintf(stderr, "无法把应用移回原来的名字：%s\n", back.error().c_str());
  else if (*back)
    installed = **back;
  on_worker([installed, keep = std::move(keep)] { remove_leftovers(installed, keep); });
}

namespace {

bool refused_here(const webview::AppHandle& app, const webview::Responder& respond) {
  if (updater_available() && !app.config().package.managed) return false;
  respond(std::unexpected(std::string(kManagedUpdatesText)));
  return true;
}

// The version an update was rolled back from here, marked in the probation record; empty
// when none is.
std::string failed_here(const webview::AppHandle& app, const std::filesystem::path& executable) {
  auto data_dir = app.app_data_dir();
  auto bundle = bundle_of(executable);
  if (!data_dir || !bundle) return {};
  auto record = read_checked_probation(*data_dir, installed_path_of(*bundle));
  if (!record ||
      (record->state != ProbationState::Failed && record->state != ProbationState::Restoring))
    return {};
  return record->new_version;
}

// The updater's limits: the shipped ones, unless the app's managed state holds others.
UpdateLimits updater_limits_of(const webview::AppHandle& app) {
  auto limits = app.state<UpdateLimits>();
  return limits ? *limits : default_limits();
}

// A build without an updater still answers the check, which never fails: skipped, and managed
// where the package manager updates it.
bool skipped_here(const webview::AppHandle& app, const webview::Responder& respond) {
  if (updater_available() && !app.config().package.managed) return false;
  UpdateStatus status;
  status.current_version = app.package_version();
  status.managed = app.config().package.managed;
  respond(webview::Value(to_json(status)));
  return true;
}

// The check on the calling thread: the first of equal calls checks, the others join it and are
// answered with it.
void check_here(const webview::AppHandle& app, CheckBoard& board, webview::Responder respond) {
  if (skipped_here(app, respond)) return;
  auto exe = webview::current_executable();
  const std::filesystem::path executable = exe ? *exe : "";
  auto mine = join_or_open_check(board, app.config().updater, app.package_version(), executable,
                                 failed_here(app, executable), updater_limits_of(app),
                                 [respond = std::move(respond)](const UpdateStatus& status) {
                                   respond(webview::Value(to_json(status)));
                                 });
  if (mine) run_check(board, *mine);
}

UpdateJob job_of(const webview::AppHandle& app) {
  UpdateJob job{app.config().updater, app.package_version(), {}, default_seams()};
  job.updater_limits = updater_limits_of(app);
  if (auto data_dir = app.app_data_dir()) {
    job.data_dir = *data_dir;
    // The clean-up before an installation leaves alone the old bundle an open probation keeps.
    job.seams.keep = [dir = *data_dir](const std::filesystem::path& path) {
      return kept_by_probation(dir, path);
    };
  }
  if (auto limits = app.state<ProbationLimits>()) job.limits = *limits;
  return job;
}

// The installation on the calling thread.
void install_here(const webview::AppHandle& app, UpdateJob job, const webview::Responder& respond) {
  auto exe = webview::current_executable();
  job.executable = exe ? *exe : "";
  auto r = install_update(job, [&app](webview::Json progress) {
    (void)app.emit("updater:progress", std::move(progress));  // best effort
  });
  if (!r) return respond(std::unexpected(r.error()));
  if (!*r) return respond(webview::Value(webview::Json(false)));
  // No answer: the page sees the last progress event, then the new instance. With a
  // probation, this process leaves its run loop as for any exit and then watches the new
  // version's start without a window (the entry point runs the watcher).
  if ((*r)->watch && app.manage((*r)->watch)) return app.exit(0);
  app.restart_into((*r)->program);
}

}  // namespace

std::vector<webview::CommandEntry> commands() {
  using webview::AppHandle;
  using webview::CommandThread;
  using webview::Invocation;
  // Each call runs on a thread of its own (the table's long-work thread), never on a window's
  // queue: a check joins the one running, a second installation is refused while one runs.
  // The checks in flight belong to the table the rows are in.
  auto board = make_check_board();
  std::vector<webview::CommandEntry> out = {
      webview::row({"check_app_update", product::kCommandGroup, CommandThread::Long},
                   [board](const AppHandle& app, Invocation& call) {
                     check_here(app, *board, std::move(call.respond));
                   }),
      webview::row({"install_app_update", product::kCommandGroup, CommandThread::Long},
                   [](const AppHandle& app, Invocation& call) {
                     if (refused_here(app, call.respond)) return;
                     install_here(app, job_of(app), call.respond);
                   }),
  };
  // The facility's own bindings: the page API offers them, no page is granted them.
  for (const char* name :
       {"updater.check", "updater.download", "updater.install", "updater.download_and_install"})
    out.push_back(webview::row({name, "updater", CommandThread::Ui, webview::Exposure::Refused},
                               [](const AppHandle&, Invocation& call) -> webview::CommandResult {
                                 return std::unexpected(webview::not_allowed_text(call.command));
                               }));
  return out;
}

}  // namespace self_update

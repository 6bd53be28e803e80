// The probation record, the texts, and the starting process's reports.
#include "self_update/probation.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "os/error.h"
#include "os/fs.h"
#include "os/text.h"
#include "self_update/probation_socket.h"

namespace self_update {

namespace fs = std::filesystem;

namespace {

// A record is a few hundred bytes; anything much larger is not ours.
constexpr std::size_t kRecordLimit = 64 * 1024;

const char* state_name(ProbationState s) {
  switch (s) {
    case ProbationState::Pending:
      return "pending";
    case ProbationState::Restoring:
      return "restoring";
    case ProbationState::Failed:
      return "failed";
    case ProbationState::Kept:
      return "kept";
  }
  return "pending";
}

std::optional<ProbationState> state_of(std::string_view name) {
  for (ProbationState s : {ProbationState::Pending, ProbationState::Restoring,
                           ProbationState::Failed, ProbationState::Kept})
    if (name == state_name(s)) return s;
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<ProbationRecord>, std::string> read_probation(
    const fs::path& data_dir) {
  os::UniqueFd fd(
      ::open((data_dir / kProbationRecordName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<ProbationRecord>();
    return std::unexpected(os::error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os::error_text(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kRecordLimit)
    return std::unexpected(std::string("更新确认记录不是一个小的普通文件"));
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::unexpected(std::string("更新确认记录不是 JSON"));
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto state = str("state");
  auto new_version = str("newVersion"), old_version = str("oldVersion");
  auto installed = str("installed"), old_bundle = str("oldBundle");
  auto deadline = j.find("deadline");
  auto by_admin = j.find("byAdmin");
  if (!state || !state_of(*state) || !new_version || !old_version || !installed || !old_bundle ||
      deadline == j.end() || !deadline->is_number_integer() || by_admin == j.end() ||
      !by_admin->is_boolean())
    return std::unexpected(std::string("更新确认记录缺少字段"));
  ProbationRecord r;
  r.state = *state_of(*state);
  r.new_version = *new_version;
  r.old_version = *old_version;
  r.installed = *installed;
  r.old_bundle = *old_bundle;
  r.deadline_ms = deadline->get<std::int64_t>();
  r.by_admin = by_admin->get<bool>();
  // Absent in records of earlier versions: no verdict was recorded.
  if (auto verdict = j.find("failedVerdict"); verdict != j.end()) {
    if (!verdict->is_boolean())
      return std::unexpected(std::string("更新确认记录里的结论不是布尔值"));
    r.failed_verdict = verdict->get<bool>();
  }
  if (!r.installed.is_absolute() || !r.old_bundle.is_absolute())
    return std::unexpected(std::string("更新确认记录里有相对路径"));
  return std::optional<ProbationRecord>(std::move(r));
}

std::expected<void, std::string> write_probation(const fs::path& data_dir,
                                                 const ProbationRecord& r) {
  nlohmann::json j = {
      {"state", state_name(r.state)},
      {"newVersion", r.new_version},
      {"oldVersion", r.old_version},
      {"installed", r.installed.string()},
      {"oldBundle", r.old_bundle.string()},
      {"deadline", r.deadline_ms},
      {"byAdmin", r.by_admin},
      {"failedVerdict", r.failed_verdict},
  };
  // Paths that are not UTF-8 must still round-trip: nlohmann refuses them, so they are written
  // as they are only when valid, else the write fails and no probation is opened.
  std::string text;
  try {
    text = j.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("更新确认记录存不下这些路径：") + e.what());
  }
  return os::atomic_replace_file(data_dir / kProbationRecordName, text);
}

void remove_probation(const fs::path& data_dir) {
  (void)::unlink((data_dir / kProbationRecordName).c_str());
  unlink_report_socket(data_dir);
}

fs::path installed_path_of(const fs::path& bundle) {
  if (auto name = installed_name_of_rescue(bundle.filename().string()))
    return bundle.parent_path() / *name;
  return bundle;
}

namespace {

// ".<installed name>.new-XXXXXX", as mkdtemp makes it.
bool hidden_installation_name(std::string_view name, std::string_view installed_name) {
  const std::string prefix = "." + std::string(installed_name) + ".new-";
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  for (char c : name.substr(prefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// The folder at the absolute `path`, opened one component at a time without following a link.
os::UniqueFd open_folder_without_links(const fs::path& path) {
  os::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const fs::path& part : path.relative_path()) {
    if (!dir) break;
    dir = os::UniqueFd(
        ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

bool folder_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<void, std::string> check_probation(const ProbationRecord& r,
                                                 const fs::path& installed) {
  auto refuse = [](std::string why) { return std::unexpected(std::move(why)); };
  if (r.installed != r.installed.lexically_normal() ||
      r.old_bundle != r.old_bundle.lexically_normal())
    return refuse("its paths are not plain");
  if (!os::path_equal(r.installed, installed))
    return refuse("it concerns " + os::plain(r.installed) + ", not " + os::plain(installed));
  const std::string name = r.installed.filename().string();
  const std::string old_name = r.old_bundle.filename().string();
  if (!os::path_equal(r.old_bundle.parent_path(), r.installed.parent_path()) ||
      (old_name != previous_version_name(name) && !hidden_installation_name(old_name, name)))
    return refuse("its old bundle " + os::plain(r.old_bundle) + " is not the one kept beside " +
                  os::plain(r.installed));
  os::UniqueFd folder = open_folder_without_links(r.installed.parent_path());
  if (!folder)
    return refuse("the folder " + os::plain(r.installed.parent_path()) +
                  " cannot be opened without following a link");
  if (!folder_at(folder.get(), name) && !folder_at(folder.get(), old_name))
    return refuse("neither bundle it names is a folder");
  // A bundle kept for going back must be a folder of its own, not a link to one.
  if ((r.state == ProbationState::Pending || r.state == ProbationState::Kept) &&
      !folder_at(folder.get(), old_name)) {
    struct stat st {};
    if (::fstatat(folder.get(), old_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return refuse("its old bundle " + os::plain(r.old_bundle) + " is not a folder");
  }
  return {};
}

std::optional<ProbationRecord> read_checked_probation(const fs::path& data_dir,
                                                      const fs::path& installed) {
  auto record = read_probation(data_dir);
  std::expected<void, std::string> ok;
  if (record && !*record) return std::nullopt;
  if (!record)
    ok = std::unexpected(record.error());
  else
    ok = check_probation(**record, installed);
  if (ok) return **record;
  std::fprintf(stderr, "忽略并删除了更新的试用记录 %s：%s\n",
               (data_dir / kProbationRecordName).c_str(), ok.error().c_str());
  remove_probation(data_dir);
  return std::nullopt;
}

bool kept_by_probation(const fs::path& data_dir, const fs::path& path) {
  auto record = read_probation(data_dir);
  if (!record || !*record) return false;
  if ((*record)->state != ProbationState::Pending && (*record)->state != ProbationState::Kept)
    return false;
  return os::path_equal((*record)->old_bundle, path);
}

bool watcher_running(const fs::path& data_dir) {
  return connect_report_socket(data_dir).has_value();
}

void commit_probation(const fs::path& data_dir, const fs::path& installed) {
  auto record = read_checked_probation(data_dir, installed);
  if (!record) return;
  // The root-owned copy of an administrator install is the next root step's to remove.
  if (record->state == ProbationState::Pending && !record->by_admin)
    discard_bundle(record->old_bundle);
  remove_probation(data_dir);
}

std::string restored_notice(const ProbationRecord& r) {
  return "更新到 " + r.new_version + " 后无法正常启动，已恢复到 " + r.old_version;
}

std::string refused_install_text(const ProbationRecord& r) {
  return "下载或校验更新包失败：" + r.new_version + " 在本机未能正常启动，已恢复到 " +
         r.old_version;
}

std::string kept_notice(const ProbationRecord& r) {
  return "更新到 " + r.new_version + " 后无法正常启动，未能恢复到 " + r.old_version +
         "；上一版本保存在 " + os::plain(r.old_bundle);
}

// ---- the starting process ----

ProbationReport::ProbationReport(fs::path data_dir, ProbationRecord record, Role role)
    : data_dir_(std::move(data_dir)), record_(std::move(record)), role_(role) {}

ProbationReport::~ProbationReport() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (server_thread_.joinable()) server_thread_.join();
  if (backstop_thread_.joinable()) backstop_thread_.join();
}

std::shared_ptr<ProbationReport> ProbationReport::open(const fs::path& data_dir,
                                                       const std::string& version,
                                                       const fs::path& bundle,
                                                       const ProbationLimits& limits,
                                                       const os::Clock* clock) {
  // A start from the rescue name is never the installed bundle's: it has nothing to report.
  if (installed_name_of_rescue(bundle.filename().string())) return nullptr;
  auto record = read_checked_probation(data_dir, bundle);
  if (!record) return nullptr;
  const ProbationRecord& r = *record;
  std::shared_ptr<ProbationReport> report;
  if (r.state == ProbationState::Pending && r.new_version == version)
    report.reset(new ProbationReport(data_dir, r, Role::OnProbation));
  else if (r.state == ProbationState::Restoring && r.old_version == version)
    report.reset(new ProbationReport(data_dir, r, Role::Restored));
  else if (r.state == ProbationState::Kept && r.new_version == version)
    report.reset(new ProbationReport(data_dir, r, Role::Kept));
  if (!report) return nullptr;
  report->clock_ = clock;
  report->limits_ = limits;
  report->backstop_at_ = clock->now() + limits.backstop;
  if (report->role_ == Role::OnProbation) {
    // Without a watcher the reports go nowhere; the verdict is then this process's own.
    if (auto fd = connect_report_socket(data_dir)) {
      report->socket_ = std::move(*fd);
      (void)report->send("hello " + std::to_string(::getpid()) + " " + version + "\n");
    }
  }
  return report;
}

bool ProbationReport::judging_self() const {
  return role_ == Role::OnProbation && !socket_;
}

bool ProbationReport::rolling_back() const {
  std::lock_guard lock(mutex_);
  return rolling_back_;
}

bool ProbationReport::send(const std::string& line) {
  if (!socket_) return false;
  return send_line(socket_.get(), line);
}

void ProbationReport::watch_server(std::function<std::optional<pid_t>()> server_pid) {
  std::lock_guard lock(mutex_);
  if (role_ != Role::OnProbation || !socket_ || server_thread_.joinable()) return;
  try {
    server_thread_ = std::thread([this, server_pid = std::move(server_pid)] {
      const os::Clock& clock = *clock_;
      const auto give_up = clock.now() + limits_.server_ask_for;
      std::unique_lock inner(mutex_);
      for (;;) {
        if (stop_ || decided_ || !socket_) return;
        if (auto pid = server_pid()) {
          (void)send("server " + std::to_string(*pid) + "\n");
          return;
        }
        const auto now = clock.now();
        if (now >= give_up) return;
        const auto next = std::min(give_up, now + limits_.server_ask);
        while (!stop_ && !decided_ && clock.now() < next)
          wake_.wait_for(inner, clock.wait_span(next));
      }
    });
  } catch (const std::system_error&) {
    // Without the thread the watcher only misses the server's pid; the exit path still kills it.
  }
}

void ProbationReport::judge_self(std::function<void()> leave) {
  std::lock_guard lock(mutex_);
  if (!judging_self() || backstop_thread_.joinable()) return;
  leave_ = std::move(leave);
  try {
    backstop_thread_ = std::thread([this] {
      std::unique_lock waiting(mutex_);
      while (!stop_ && !decided_ && clock_->now() < backstop_at_)
        wake_.wait_for(waiting, clock_->wait_span(backstop_at_));
      if (stop_ || decided_) return;
      std::fprintf(stderr, "Varek %s 在 %lld 秒内没有打开工作台，正在恢复到 %s\n",
                   record_.new_version.c_str(),
                   static_cast<long long>((limits_.backstop.count() + 999) / 1000),
                   record_.old_version.c_str());
      fail_self(waiting);
    });
  } catch (const std::system_error&) {
    // No backstop: a failure verdict still rolls back, and the rescue copy undoes the rest.
  }
}

void ProbationReport::fail_self(std::unique_lock<std::mutex>& lock) {
  decided_ = true;
  rolling_back_ = true;
  // Said in the record before anything moves: a power loss from here on still ends with the
  // release marked, whichever bundle the user starts next.
  ProbationRecord failed = record_;
  failed.failed_verdict = true;
  (void)write_probation(data_dir_, failed);
  record_ = failed;
  std::function<void()> leave = leave_;
  lock.unlock();
  if (leave) leave();
  lock.lock();
}

std::optional<std::string> ProbationReport::healthy() {
  std::unique_lock lock(mutex_);
  if (decided_) return std::nullopt;
  decided_ = true;
  wake_.notify_all();
  switch (role_) {
    case Role::Restored: {
      // The old version runs again: from now on the failed one is not installed again.
      ProbationRecord mark = record_;
      mark.state = ProbationState::Failed;
      (void)write_probation(data_dir_, mark);
      return restored_notice(record_);
    }
    case Role::Kept:
      return std::nullopt;
    case Role::OnProbation:
      break;
  }
  if (socket_ && send("healthy\n")) {
    // The watcher commits and answers; it may be rolling back already (then it says so and
    // this process is about to be asked to quit).
    const std::string answer = read_line(socket_.get(), *clock_, clock_->now() + limits_.answer);
    if (answer == "commit\n" || answer == "rollback\n") return std::nullopt;
  }
  // A watcher that still listens is deciding (it may be rolling back): never commit under it.
  if (watcher_running(data_dir_)) return std::nullopt;
  // No watcher (it ended, or was ended): the commit is this process's.
  commit_probation(data_dir_, record_.installed);
  return std::nullopt;
}

std::optional<std::string> ProbationReport::notice_at_start() {
  std::lock_guard lock(mutex_);
  if (role_ != Role::Kept) return std::nullopt;
  remove_probation(data_dir_);
  return kept_notice(record_);
}

void ProbationReport::failed() {
  std::unique_lock lock(mutex_);
  if (decided_) return;
  if (role_ == Role::Restored) {
    decided_ = true;
    // The old version fails the same way: the cause was not the release.
    remove_probation(data_dir_);
    return;
  }
  if (role_ != Role::OnProbation) {
    decided_ = true;
    return;
  }
  if (judging_self()) {
    std::fprintf(stderr, "Varek %s 未能正常启动（本机服务或页面失败），正在恢复到 %s\n",
                 record_.new_version.c_str(), record_.old_version.c_str());
    wake_.notify_all();
    fail_self(lock);
    return;
  }
  decided_ = true;
  (void)send("failed\n");
}

void ProbationReport::quitting() {
  std::lock_guard lock(mutex_);
  if (decided_ || role_ != Role::OnProbation) return;
  decided_ = true;
  wake_.notify_all();
  (void)send("quitting\n");
}

}  // namespace self_update

// Linux: the watcher (processes followed through pidfds) and the root step's rollback mode.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "os/clock.h"
#include "os/error.h"
#include "os/fs.h"
#include "os/process.h"
#include "os/text.h"
#include "self_update/admin_step.h"
#include "self_update/platform.h"
#include "self_update/probation.h"
#include "self_update/probation_socket.h"

namespace self_update {

namespace fs = std::filesystem;

namespace {

using TimePoint = os::Clock::time_point;

// At most this many processes report at once: the one started, one the user started meanwhile,
// and room for stray connections that say nothing.
constexpr std::size_t kConnectionLimit = 8;

os::UniqueFd pidfd_of(pid_t pid) {
  if (pid <= 0) return os::UniqueFd();
  return os::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

void signal_pidfd(int pidfd, int sig) {
  if (pidfd >= 0) (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

bool ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Waits until every process has ended or the deadline passed by `clock`; true when all have.
// A pidfd is readable once its process has ended, so the wait is one poll on those still running.
bool wait_all_ended(const std::vector<int>& pidfds, TimePoint deadline, const os::Clock& clock) {
  for (;;) {
    std::vector<pollfd> running;
    for (int fd : pidfds)
      if (fd >= 0 && !ended(fd)) running.push_back({fd, POLLIN, 0});
    if (running.empty()) return true;
    if (clock.now() >= deadline) return false;
    (void)::poll(running.data(), running.size(), os::poll_timeout_ms(clock, deadline));
  }
}

struct Connection {
  os::UniqueFd fd;
  std::string pending;  // bytes of a line not yet ended
  pid_t pid = -1;       // from its hello
  os::UniqueFd pidfd;
  bool hello = false;
  bool stranger = false;  // another version, or a line it should not send: ignored
};

// The parent of a process, from /proc; -1 when it cannot be read.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = -1;
  rest >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

}  // namespace

std::expected<pid_t, std::string> start_with_own_arguments(const fs::path& program) {
  std::vector<std::string> args;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  for (bool first = true; std::getline(cmdline, arg, '\0'); first = false)
    if (!first) args.push_back(arg);
  os::SpawnOptions options;
  options.program = program.string();
  options.args = std::move(args);
  options.stdin_fd = STDIN_FILENO;
  options.stdout_fd = STDOUT_FILENO;
  options.stderr_fd = STDERR_FILENO;
  auto child = os::spawn(options);
  if (!child) return std::unexpected(child.error());
  return child->pid;
}

std::expected<std::shared_ptr<ProbationWatch>, std::string> open_probation(
    const fs::path& data_dir, ProbationRecord record, const ProbationLimits& limits) {
  auto listener = bind_report_socket(data_dir);
  if (!listener) return std::unexpected(listener.error());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  record.state = ProbationState::Pending;
  record.deadline_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now + limits.backstop).count();
  if (auto ok = write_probation(data_dir, record); !ok) {
    unlink_report_socket(data_dir);
    return std::unexpected(ok.error());
  }
  auto watch = std::make_shared<ProbationWatch>();
  watch->data_dir = data_dir;
  watch->record = std::move(record);
  watch->listener = std::move(*listener);
  return watch;
}

namespace {

enum class Verdict { None, Healthy, Failed, Quit };

// What the watch has learned of the new version's processes while it waits.
struct Followed {
  pid_t child = -1;  // the process the watcher started
  os::UniqueFd child_fd;
  bool child_said_hello = false;
  std::vector<Connection> conns;
  std::vector<os::UniqueFd> servers;
  Connection* healthy = nullptr;  // the connection that said so
  std::string reason;             // of a failure
};

// Takes one line of a connection; answers the verdict it gives, if any.
Verdict take_line(Connection& c, std::string_view text, const ProbationRecord& record,
                  Followed& f) {
  using Kind = ReportLine::Kind;
  const ReportLine line = read_report_line(text, c.hello, record.new_version);
  switch (line.kind) {
    case Kind::Nothing:
      return Verdict::None;
    case Kind::Stranger:
      c.stranger = true;
      return Verdict::None;
    case Kind::Hello: {
      // The pid must be the peer's own: the watcher signals it later.
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(c.fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
          peer.pid != line.pid || peer.uid != ::geteuid()) {
        c.stranger = true;
        return Verdict::None;
      }
      c.hello = true;
      c.pid = line.pid;
      c.pidfd = pidfd_of(line.pid);
      if (line.pid == f.child) f.child_said_hello = true;
      return Verdict::None;
    }
    case Kind::Server:
      // Only a child of the reporting process is taken for its server.
      if (f.servers.size() < kConnectionLimit && parent_of(line.pid) == c.pid)
        f.servers.push_back(pidfd_of(line.pid));
      return Verdict::None;
    case Kind::Healthy:
      f.healthy = &c;
      return Verdict::Healthy;
    case Kind::Failed:
      f.reason = "新版本显示了失败页面";
      return Verdict::Failed;
    case Kind::Quitting:
      return Verdict::Quit;
  }
  return Verdict::None;
}

// Reads what a connection sent; answers the verdict of its lines, or of its end.
Verdict read_connection(Connection& c, const ProbationRecord& record, Followed& f) {
  char buf[kReportLineLimit];
  const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Verdict::None;
  if (n <= 0) {
    const bool ours = c.hello && !c.stranger;
    c.fd.reset();
    if (!ours) return Verdict::None;
    f.reason = "新版本没有给出结论就退出了";
    return Verdict::Failed;
  }
  c.pending.append(buf, static_cast<std::size_t>(n));
  Verdict verdict = Verdict::None;
  for (std::size_t end; verdict == Verdict::None && !c.stranger &&
                        (end = c.pending.find('\n')) != std::string::npos;) {
    const std::string text = c.pending.substr(0, end);
    c.pending.erase(0, end + 1);
    verdict = take_line(c, text, record, f);
  }
  if (c.pending.size() >= kReportLineLimit) c.stranger = true;
  // What a refused peer sends next is not read.
  if (c.stranger) c.fd.reset();
  return verdict;
}

// The started process ended: a failure unless it said hello (its connection judges it) or it
// found another instance holding the claim (the user started one meanwhile, which reports).
Verdict child_ended(Followed& f, const WatchSeams& seams) {
  int status = 0;
  (void)::waitpid(f.child, &status, 0);
  f.child_fd.reset();
  if (f.child_said_hello ||
      (WIFEXITED(status) && WEXITSTATUS(status) == 0 && seams.instance_claimed()))
    return Verdict::None;
  f.reason = WIFEXITED(status) ? "新版本启动时退出，退出码 " + std::to_string(WEXITSTATUS(status))
                               : "新版本启动时被信号结束，信号 " + std::to_string(WTERMSIG(status));
  return Verdict::Failed;
}

// Waits on the report socket, the connections and the started process until a verdict, or the
// backstop by the watch's clock.
Verdict await_verdict(ProbationWatch& w, Followed& f, TimePoint deadline, const WatchSeams& seams) {
  const os::Clock& clock = *seams.clock;
  for (;;) {
    if (clock.now() >= deadline) {
      f.reason = "新版本在时限内没有给出结论";
      return Verdict::Failed;
    }
    std::vector<pollfd> fds;
    fds.push_back({w.listener.get(), POLLIN, 0});
    fds.push_back({f.child_fd ? f.child_fd.get() : -1, POLLIN, 0});
    for (const Connection& c : f.conns) fds.push_back({c.fd.get(), POLLIN, 0});
    const int rc = ::poll(fds.data(), fds.size(), os::poll_timeout_ms(clock, deadline));
    if (rc <= 0) continue;  // interrupted, or the clock's wait ended: the deadline is read again
    // Reports first: a process that said what it does and then ended is judged by its words.
    for (std::size_t i = 0; i < f.conns.size(); ++i) {
      if ((fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (Verdict v = read_connection(f.conns[i], w.record, f); v != Verdict::None) return v;
    }
    std::erase_if(f.conns, [](const Connection& c) { return !c.fd; });
    if ((fds[0].revents & POLLIN) != 0) {
      os::UniqueFd fd(::accept4(w.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (fd && f.conns.size() < kConnectionLimit) {
        f.conns.emplace_back();
        f.conns.back().fd = std::move(fd);
      }
    }
    if (f.child_fd && (fds[1].revents & POLLIN) != 0)
      if (Verdict v = child_ended(f, seams); v != Verdict::None) return v;
  }
}

// The new processes leave through their exit path, or are killed after the grace; their
// servers go too (a dead server's port no longer answers).
void end_new_processes(Followed& f, const ProbationLimits& limits, const os::Clock& clock) {
  // A late "healthy" is answered so that the process does not commit under the rollback.
  for (Connection& c : f.conns)
    if (c.fd && c.hello) (void)send_line(c.fd.get(), "rollback\n");
  std::vector<int> procs;
  if (f.child_fd) procs.push_back(f.child_fd.get());
  for (Connection& c : f.conns)
    if (c.pidfd) procs.push_back(c.pidfd.get());
  for (int fd : procs) signal_pidfd(fd, SIGTERM);
  if (!wait_all_ended(procs, clock.now() + limits.grace, clock)) {
    for (int fd : procs) signal_pidfd(fd, SIGKILL);
    (void)wait_all_ended(procs, clock.now() + limits.settle, clock);
  }
  if (f.child_fd) (void)::waitpid(f.child, nullptr, 0);
  std::vector<int> server_fds;
  for (os::UniqueFd& s : f.servers)
    if (s) server_fds.push_back(s.get());
  for (int fd : server_fds) signal_pidfd(fd, SIGKILL);
  (void)wait_all_ended(server_fds, clock.now() + limits.settle, clock);
}

// The instance claim, retried on the clock until the settle time has passed.
std::shared_ptr<void> claim_for_swap(const ProbationLimits& limits, const WatchSeams& seams) {
  const os::Clock& clock = *seams.clock;
  const auto until = clock.now() + limits.settle;
  for (;;) {
    if (auto claim = seams.claim_instance()) return claim;
    if (clock.now() >= until) return nullptr;
    os::sleep_until(clock, std::min(clock.now() + std::chrono::milliseconds(50), until));
  }
}

// Runs the root step's rollback from the old bundle's executable.
std::expected<void, std::string> swap_as_admin(const fs::path& old_bundle,
                                               const std::string& failed_version,
                                               const InstallSeams& seams) {
  const fs::path exe = old_bundle / "Contents" / "MacOS" / bundle_executable_name(old_bundle);
  // The root step's rollback mode reads nothing on its input.
  auto result =
      seams.run_as_admin({kPkexec, exe.string(), "--admin-rollback", failed_version}, {}, {});
  if (result && result->status == 0) return {};
  return std::unexpected(result ? result->error_output : result.error());
}

// The rollback: the failure recorded first, then, under the instance claim, the old bundle put
// back at the installed name and the old version started from there.
WatchOutcome swap_back(const fs::path& data_dir, ProbationRecord record,
                       const ProbationLimits& limits, const WatchSeams& seams) {
  record.failed_verdict = true;
  (void)write_probation(data_dir, record);
  // No start may run either bundle meanwhile.
  std::shared_ptr<void> claim = claim_for_swap(limits, seams);
  bool needs_admin = record.by_admin;
  std::expected<void, std::string> restored = std::unexpected(std::string("not tried"));
  if (!needs_admin)
    restored = restore_previous(record.installed, record.old_bundle, seams.install, &needs_admin);
  if (needs_admin) restored = swap_as_admin(record.old_bundle, record.new_version, seams.install);
  record.state = restored ? ProbationState::Restoring : ProbationState::Kept;
  if (!restored)
    std::fprintf(stderr, "未能恢复到 %s：%s\n", record.old_version.c_str(),
                 restored.error().c_str());
  (void)write_probation(data_dir, record);
  unlink_report_socket(data_dir);
  claim.reset();
  const fs::path start =
      record.installed / "Contents" / "MacOS" / bundle_executable_name(record.installed);
  if (auto started = seams.start(start))
    os::reap_in_background(*started);
  else
    std::fprintf(stderr, "cannot start %s: %s\n", start.c_str(), started.error().c_str());
  return restored ? WatchOutcome::RolledBack : WatchOutcome::Kept;
}

}  // namespace

WatchOutcome watch_probation(ProbationWatch& w, const fs::path& program,
                             const ProbationLimits& limits, const WatchSeams& seams) {
  const os::Clock& clock = *seams.clock;
  const auto deadline = clock.now() + limits.backstop;
  const auto close_socket = [&] {
    w.listener.reset();
    unlink_report_socket(w.data_dir);
  };

  Followed f;
  Verdict verdict = Verdict::Failed;
  if (auto started = seams.start(program)) {
    f.child = *started;
    f.child_fd = pidfd_of(f.child);
    verdict = await_verdict(w, f, deadline, seams);
  } else {
    f.reason = "新版本无法启动：" + started.error();
  }

  if (verdict == Verdict::Healthy) {
    (void)send_line(f.healthy->fd.get(), "commit\n");
    commit_probation(w.data_dir, w.record.installed);
    close_socket();
    if (f.child_fd) os::reap_in_background(f.child);
    return WatchOutcome::Committed;
  }
  if (verdict == Verdict::Quit) {
    // The record and the old bundle stay: the next start that shows the workbench commits.
    close_socket();
    if (f.child_fd) os::reap_in_background(f.child);
    return WatchOutcome::Quit;
  }
  std::fprintf(stderr, "Varek %s 未能正常启动（%s），正在恢复到 %s\n", w.record.new_version.c_str(),
               f.reason.c_str(), w.record.old_version.c_str());
  end_new_processes(f, limits, clock);
  close_socket();
  return swap_back(w.data_dir, w.record, limits, seams);
}

WatchOutcome roll_back_self(const ProbationReport& report, const ProbationLimits& limits,
                            const WatchSeams& seams) {
  return swap_back(report.data_dir(), report.record(), limits, seams);
}

std::optional<fs::path> leave_rescue_name(const fs::path& data_dir, const std::string& version,
                                          const fs::path& bundle, const InstallSeams& seams) {
  const auto name = installed_name_of_rescue(bundle.filename().string());
  if (!name) return std::nullopt;
  const fs::path installed = bundle.parent_path() / *name;
  auto record = read_checked_probation(data_dir, installed);
  if (!record || record->old_version != version || !os::path_equal(record->old_bundle, bundle) ||
      (record->state != ProbationState::Pending && record->state != ProbationState::Kept))
    return std::nullopt;
  // A watcher still judges the new version; the user's start leaves it to that.
  if (watcher_running(data_dir)) return std::nullopt;
  bool needs_admin = record->by_admin;
  std::expected<void, std::string> back = std::unexpected(std::string("not tried"));
  if (!needs_admin) back = restore_previous(installed, bundle, seams, &needs_admin);
  if (needs_admin) back = swap_as_admin(bundle, record->new_version, seams);
  if (!back) {
    std::fprintf(stderr, "无法把 %s 换回 %s：%s\n", os::plain(bundle).c_str(),
                 os::plain(installed).c_str(), back.error().c_str());
    return std::nullopt;
  }
  std::fprintf(stderr, "Varek %s 已从 %s 换回 %s，%s 已移除\n", version.c_str(),
               os::plain(bundle).c_str(), os::plain(installed).c_str(),
               record->new_version.c_str());
  if (record->failed_verdict || record->state == ProbationState::Kept) {
    // The failure was recorded: the restored start shows the bar and marks the version.
    record->state = ProbationState::Restoring;
    (void)write_probation(data_dir, *record);
  } else {
    remove_probation(data_dir);  // cut off before any verdict: the release stays offered
  }
  return installed;
}

int admin_rollback(const fs::path& own_executable, const std::string& failed_version,
                   const InstallSeams& seams) {
  auto refuse = [](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  };
  // Only the old bundle at its rescue name may roll back: the installed one beside it is the
  // bundle that failed.
  const fs::path macos = own_executable.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path own_bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents")
    return refuse("the rollback runs only from Contents/MacOS of a bundle");
  const auto installed_name = installed_name_of_rescue(own_bundle.filename().string());
  if (!installed_name) return refuse("the rollback runs only from the previous version's bundle");
  const fs::path installed = own_bundle.parent_path() / *installed_name;
  std::ifstream in(installed / kRecordedVersionPath);
  std::string recorded;
  std::getline(in, recorded);
  if (recorded != failed_version)
    return refuse("the installed bundle records version `" + os::lossy_utf8(recorded) +
                  "`, not the version that failed");
  bool needs_admin = false;
  auto ok = restore_previous(installed, own_bundle, seams, &needs_admin);
  if (!ok) return refuse(ok.error());
  return 0;
}

}  // namespace self_update

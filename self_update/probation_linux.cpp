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
bool wait_all_ended(const std::vector<int>& pidfds, TimePoint deadline, const os::Clock& clock) {
  for (;;) {
    bool all = true;
    for (int fd : pidfds)
      if (fd >= 0 && !ended(fd)) all = false;
    if (all) return true;
    if (clock.now() >= deadline) return false;
    ::poll(nullptr, 0, std::min(20, os::poll_timeout_ms(clock, deadline)));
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

enum class Verdict { None, Healthy, Failed, Quit, NoVerdict };

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string w;
  while (in >> w && out.size() < 4) out.push_back(w);
  return out;
}

std::optional<pid_t> pid_of(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 1 || v > 0x3fffffff) return std::nullopt;
  return static_cast<pid_t>(v);
}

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

WatchOutcome watch_probation(ProbationWatch& w, const fs::path& program,
                             const ProbationLimits& limits, const WatchSeams& seams) {
  const os::Clock& clock = *seams.clock;
  const auto deadline = clock.now() + limits.backstop;
  const auto close_socket = [&] {
    w.listener.reset();
    unlink_report_socket(w.data_dir);
  };

  pid_t child = -1;
  os::UniqueFd child_fd;
  std::string reason;
  if (auto started = seams.start(program)) {
    child = *started;
    child_fd = pidfd_of(child);
  } else {
    reason = "the new version could not be started: " + started.error();
  }
  bool child_said_hello = false;
  std::vector<Connection> conns;
  std::vector<os::UniqueFd> servers;

  Verdict verdict = reason.empty() ? Verdict::None : Verdict::Failed;
  Connection* healthy_conn = nullptr;
  while (verdict == Verdict::None) {
    std::vector<pollfd> fds;
    fds.push_back({w.listener.get(), POLLIN, 0});
    fds.push_back({child_fd ? child_fd.get() : -1, POLLIN, 0});
    for (const Connection& c : conns) fds.push_back({c.fd.get(), POLLIN, 0});
    const int rc = ::poll(fds.data(), fds.size(), os::poll_timeout_ms(clock, deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0 && clock.now() < deadline) continue;  // the clock's wait ended before the limit
    if (rc == 0 || clock.now() >= deadline) {
      reason = "no verdict within the time limit";
      verdict = Verdict::Failed;
      break;
    }
    // Reports first: a process that said what it does and then ended is judged by its words.
    for (std::size_t i = 0; i < conns.size() && verdict == Verdict::None; ++i) {
      if ((fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Connection& c = conns[i];
      char buf[kReportLineLimit];
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        if (c.hello && !c.stranger) {
          reason = "the new version ended without a verdict";
          verdict = Verdict::Failed;
        }
        c.fd.reset();
        continue;
      }
      c.pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end;
           verdict == Verdict::None && (end = c.pending.find('\n')) != std::string::npos;) {
        const std::vector<std::string> line = words(std::string_view(c.pending).substr(0, end));
        c.pending.erase(0, end + 1);
        if (c.stranger || line.empty()) continue;
        if (line[0] == "hello" && line.size() == 3 && !c.hello) {
          auto pid = pid_of(line[1]);
          // The pid must be the peer's own: the watcher signals it later.
          ucred peer{};
          socklen_t len = sizeof peer;
          if (!pid || line[2] != w.record.new_version ||
              ::getsockopt(c.fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
              peer.pid != *pid || peer.uid != ::geteuid()) {
            c.stranger = true;
            continue;
          }
          c.hello = true;
          c.pid = *pid;
          c.pidfd = pidfd_of(*pid);
          if (*pid == child) child_said_hello = true;
        } else if (!c.hello) {
          c.stranger = true;
        } else if (line[0] == "server" && line.size() == 2) {
          // Only a child of the reporting process is taken for its server.
          if (auto pid = pid_of(line[1]);
              pid && servers.size() < kConnectionLimit && parent_of(*pid) == c.pid)
            servers.push_back(pidfd_of(*pid));
        } else if (line[0] == "healthy") {
          verdict = Verdict::Healthy;
          healthy_conn = &c;
        } else if (line[0] == "failed") {
          reason = "the new version showed the failure page";
          verdict = Verdict::Failed;
        } else if (line[0] == "quitting") {
          verdict = Verdict::Quit;
        }
      }
      if (c.pending.size() >= kReportLineLimit) c.stranger = true;
      // What a refused peer sends next is not read.
      if (c.stranger) c.fd.reset();
    }
    if (verdict != Verdict::None) break;
    std::erase_if(conns, [](const Connection& c) { return !c.fd; });

    if ((fds[0].revents & POLLIN) != 0) {
      os::UniqueFd fd(::accept4(w.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (fd && conns.size() < kConnectionLimit) {
        conns.emplace_back();
        conns.back().fd = std::move(fd);
      }
    }
    if (child_fd && (fds[1].revents & POLLIN) != 0) {
      int status = 0;
      (void)::waitpid(child, &status, 0);
      child_fd.reset();
      // A process that said hello is judged by its connection. One that never did may have
      // found another instance holding the claim (the user started one meanwhile): that one
      // reports for itself.
      if (!child_said_hello &&
          !(WIFEXITED(status) && WEXITSTATUS(status) == 0 && seams.instance_claimed())) {
        reason = WIFEXITED(status) ? "the new version ended at start with status " +
                                         std::to_string(WEXITSTATUS(status))
                                   : "the new version was ended at start by signal " +
                                         std::to_string(WTERMSIG(status));
        verdict = Verdict::Failed;
      }
    }
  }

  if (verdict == Verdict::Healthy) {
    (void)send_line(healthy_conn->fd.get(), "commit\n");
    commit_probation(w.data_dir);
    close_socket();
    if (child_fd) os::reap_in_background(child);
    return WatchOutcome::Committed;
  }
  if (verdict == Verdict::Quit) {
    // The record and the old bundle stay: the next start that shows the workbench commits.
    close_socket();
    if (child_fd) os::reap_in_background(child);
    return WatchOutcome::Quit;
  }

  std::fprintf(stderr, "Varek %s 未能正常启动（%s），正在恢复到 %s\n", w.record.new_version.c_str(),
               reason.c_str(), w.record.old_version.c_str());
  // A late "healthy" is answered so that the process does not commit under the rollback.
  for (Connection& c : conns)
    if (c.fd && c.hello) (void)send_line(c.fd.get(), "rollback\n");
  // The new processes leave through their exit path, or are killed after the grace.
  std::vector<int> procs;
  if (child_fd) procs.push_back(child_fd.get());
  for (Connection& c : conns)
    if (c.pidfd) procs.push_back(c.pidfd.get());
  for (int fd : procs) signal_pidfd(fd, SIGTERM);
  if (!wait_all_ended(procs, clock.now() + limits.grace, clock)) {
    for (int fd : procs) signal_pidfd(fd, SIGKILL);
    (void)wait_all_ended(procs, clock.now() + limits.settle, clock);
  }
  if (child_fd) (void)::waitpid(child, nullptr, 0);
  // Their servers go too; a dead server's port no longer answers.
  std::vector<int> server_fds;
  for (os::UniqueFd& s : servers)
    if (s) server_fds.push_back(s.get());
  for (int fd : server_fds) signal_pidfd(fd, SIGKILL);
  (void)wait_all_ended(server_fds, clock.now() + limits.settle, clock);

  // The instance lock for the swap: no start may run either bundle meanwhile.
  std::shared_ptr<void> claim;
  for (const auto until = clock.now() + limits.settle;;) {
    claim = seams.claim_instance();
    if (claim || clock.now() >= until) break;
    ::poll(nullptr, 0, 50);
  }

  bool needs_admin = w.record.by_admin;
  std::expected<void, std::string> restored = std::unexpected(std::string("not tried"));
  if (!needs_admin)
    restored =
        restore_previous(w.record.installed, w.record.old_bundle, seams.install, &needs_admin);
  if (needs_admin) {
    const fs::path exe =
        w.record.old_bundle / "Contents" / "MacOS" / bundle_executable_name(w.record.old_bundle);
    // The root step's rollback mode reads nothing on its input.
    auto result = seams.install.run_as_admin(
        {kPkexec, exe.string(), "--admin-rollback", w.record.new_version}, {}, {});
    if (result && result->status == 0)
      restored = {};
    else
      restored = std::unexpected(result ? result->error_output : result.error());
  }
  ProbationRecord next = w.record;
  next.state = restored ? ProbationState::Restoring : ProbationState::Kept;
  if (!restored)
    std::fprintf(stderr, "未能恢复到 %s：%s\n", w.record.old_version.c_str(),
                 restored.error().c_str());
  (void)write_probation(w.data_dir, next);
  close_socket();
  claim.reset();
  const fs::path start =
      w.record.installed / "Contents" / "MacOS" / bundle_executable_name(w.record.installed);
  if (auto started = seams.start(start))
    os::reap_in_background(*started);
  else
    std::fprintf(stderr, "cannot start %s: %s\n", start.c_str(), started.error().c_str());
  return restored ? WatchOutcome::RolledBack : WatchOutcome::Kept;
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

/*
 * Launches child processes through posix_spawnp and collects their exit. spawn prepares streams,
 * directory, environment and arguments, taking the environment from environment_with. The
 * background helpers both finish in wait_for_exit, which reaps the child, so a pid belongs to one
 * of them at most. watch_child first looks without reaping, which leaves the status there for
 * wait_for_exit to fetch.
 */
#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "os/error.h"
#include "os/fd.h"
#include "os/launch_env.h"

extern char** environ;

namespace os {

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  auto named = [](std::string_view entry, const std::string& name) {
    // The '=' check keeps the name "PATH" from matching "PATHEXT=x"; the size check keeps the
    // index in range.
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : overrides) replaced = replaced || named(entry, name);
    // A child gets what the user started the app with, not what was changed for the engine.
    for (const auto& [name, value] : changed_variables()) replaced = replaced || named(entry, name);
    if (!replaced) env.emplace_back(entry);
  }
  // Puts back the starting value of each changed variable. One that was unset at start stays
  // absent, and one named in the overrides gets its value from the loop below.
  for (const auto& [name, value] : changed_variables()) {
    bool overridden = false;
    for (const auto& [o, v] : overrides) overridden = overridden || o == name;
    if (value && !overridden) env.push_back(name + "=" + *value);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

namespace {

// Owns the spawn file actions. It cannot be copied, because destroy must run once per successful
// init.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// The posix_spawn functions return the error number instead of setting errno, so it is passed up
// as the result. A duplicate made by dup2 lacks close-on-exec, so a descriptor opened with
// O_CLOEXEC still reaches the child.
int stream(FileActions& fa, int fd, int target, int flags) {
  if (fd >= 0) return posix_spawn_file_actions_adddup2(fa.get(), fd, target);
  return posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", flags, 0);
}

}  // namespace

std::expected<Child, std::string> spawn(const SpawnOptions& options) {
  FileActions fa;
  if (!fa.ok()) return std::unexpected(error_text(ENOMEM));
  int rc = 0;
  if ((rc = stream(fa, options.stdin_fd, STDIN_FILENO, O_RDONLY)) != 0 ||
      (rc = stream(fa, options.stdout_fd, STDOUT_FILENO, O_WRONLY)) != 0 ||
      (rc = stream(fa, options.stderr_fd, STDERR_FILENO, O_WRONLY)) != 0)
    return std::unexpected(error_text(rc));
  if (options.working_dir &&
      (rc = posix_spawn_file_actions_addchdir_np(fa.get(), options.working_dir->c_str())) != 0)
    return std::unexpected(error_text(rc));

  std::vector<std::string> env = environment_with(options.env);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, which must stay unchanged and alive until
  // posix_spawnp returns; argv depends on argv_store in the same way.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_store;
  argv_store.push_back(options.program);
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child starts with default signal dispositions, not our ignored SIGPIPE.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec, so without an empty one the child would inherit whatever the
  // calling thread blocks.
  posix_spawnattr_setsigmask(&attr, &none);
  // The two settings above take effect only with their flags set here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, options.program.c_str(), fa.get(), &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(error_text(rc));
  return Child{pid, false};
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  // Retries only when a signal interrupted the wait. The pid must be an unreaped child of this
  // process: on another failure the loop ends with status still 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void reap_in_background(pid_t pid) {
  std::thread([pid] { (void)wait_for_exit(pid); }).detach();
}

namespace {

// Whether the child has ended within `limit`, without reaping it.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
#ifdef SYS_pidfd_open
  // A process descriptor becomes readable when the child ends: one wait, no polling.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{pidfd.get(), POLLIN, 0};
      // Clamped to 0, since a negative timeout would make poll wait without limit. The time left
      // is worked out anew after each EINTR, so signals do not extend the deadline.
      int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) break;
    }
  }
#endif
  // Kernels without process descriptors: look now and then, without reaping.
  for (;;) {
    // With WNOHANG, waitid also returns 0 when nothing has ended; the zeroed si_pid then tells
    // that case apart.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return true;
    // Tested after the look, so even a limit of 0 checks the child once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

void watch_child(pid_t pid, std::chrono::milliseconds limit,
                 std::function<void(std::optional<int> status)> done) {
  // Copies done instead of moving it, because the catch below still needs it.
  auto watch = [pid, limit, done] {
    if (ended_within(pid, limit)) return done(wait_for_exit(pid));
    // Answers before the blocking wait, which may last as long as the child runs.
    done(std::nullopt);
    (void)wait_for_exit(pid);
  };
  try {
    std::thread(std::move(watch)).detach();
  } catch (const std::system_error&) {
    // No thread for the watch: the child is left unwatched, and the caller still gets its answer.
    done(std::nullopt);
  }
}

}  // namespace os

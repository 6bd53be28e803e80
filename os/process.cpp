#include "os/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "os/error.h"

extern char** environ;

namespace os {

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : overrides) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

namespace {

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
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, options.program.c_str(), fa.get(), &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(error_text(rc));
  return Child{pid, false};
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void reap_in_background(pid_t pid) {
  std::thread([pid] { (void)wait_for_exit(pid); }).detach();
}

}  // namespace os

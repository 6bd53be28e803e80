// Linux: renameat2 for the exchange and the no-replace rename, pkexec for administrator rights.
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "os/error.h"
#include "os/fd.h"
#include "os/process.h"
#include "self_update/platform.h"

namespace self_update {

namespace fs = std::filesystem;

int exchange_paths(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

int rename_noreplace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

std::expected<AdminResult, std::string> run_with_pkexec(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os::error_text(errno));
  os::UniqueFd read_end(fds[0]), write_end(fds[1]);
  os::SpawnOptions options;
  options.program = argv.at(0);
  options.args.assign(argv.begin() + 1, argv.end());
  options.stderr_fd = write_end.get();
  auto child = os::spawn(options);
  write_end.reset();
  if (!child) return std::unexpected(child.error());
  AdminResult result;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.error_output.append(buf, static_cast<std::size_t>(n));
  }
  const int status = os::wait_for_exit(child->pid);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

namespace {
uid_t g_uid;
gid_t g_gid;
int g_chown_error;
int chown_entry(const char* path, const struct stat*, int, FTW*) {
  if (::lchown(path, g_uid, g_gid) != 0) g_chown_error = errno;
  return g_chown_error != 0 ? 1 : 0;
}
}  // namespace

std::expected<void, std::string> chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
  // Runs once, in the short-lived administrator process.
  g_uid = uid;
  g_gid = gid;
  g_chown_error = 0;
  if (::nftw(root.c_str(), chown_entry, 16, FTW_PHYS) != 0)
    return std::unexpected(os::error_text(g_chown_error != 0 ? g_chown_error : errno));
  return {};
}

}  // namespace self_update

// Linux: renameat2 for the exchange and the no-replace rename, pkexec for administrator rights.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "os/error.h"
#include "os/fd.h"
#include "os/process.h"
#include "self_update/admin_step.h"
#include "self_update/platform.h"

namespace self_update {

namespace fs = std::filesystem;

const char* feed_os_name() {
  return "linux";
}

int exchange_paths(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

int rename_noreplace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

bool admin_step_available() {
  return ::access(kPkexec, X_OK) == 0;
}

namespace {

// Writes everything unless the reader goes first (a dismissed prompt): then answers false.
bool write_all(int fd, std::string_view header, std::span<const std::uint8_t> package) {
  // A closed pipe must fail with EPIPE here, not end the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  bool whole = true;
  for (std::span<const std::uint8_t> part :
       {std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(header.data()),
                                      header.size()),
        package}) {
    while (whole && !part.empty()) {
      const ssize_t n = ::write(fd, part.data(), part.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        whole = false;
        break;
      }
      part = part.subspan(static_cast<std::size_t>(n));
    }
  }
  // The SIGPIPE this thread may have drawn is taken, so that it never reaches the process.
  const timespec now{0, 0};
  while (::sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
  }
  return whole;
}

}  // namespace

std::expected<AdminResult, std::string> run_with_pkexec(const std::vector<std::string>& argv,
                                                        std::string_view header,
                                                        std::span<const std::uint8_t> package) {
  int err_fds[2], in_fds[2];
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return std::unexpected(os::error_text(errno));
  os::UniqueFd err_read(err_fds[0]), err_write(err_fds[1]);
  if (::pipe2(in_fds, O_CLOEXEC) != 0) return std::unexpected(os::error_text(errno));
  os::UniqueFd in_read(in_fds[0]), in_write(in_fds[1]);
  os::SpawnOptions options;
  options.program = argv.at(0);
  options.args.assign(argv.begin() + 1, argv.end());
  options.stdin_fd = in_read.get();
  options.stderr_fd = err_write.get();
  auto child = os::spawn(options);
  err_write.reset();
  in_read.reset();
  if (!child) return std::unexpected(child.error());
  AdminResult result;
  std::thread writer;
  try {
    writer = std::thread([&] {
      result.input_cut = !write_all(in_write.get(), header, package);
      in_write.reset();
    });
  } catch (const std::system_error&) {
    in_write.reset();  // the step reads a cut message and refuses it
    result.input_cut = true;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(err_read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only the first lines matter; the rest is read and dropped so the step never blocks.
    if (result.error_output.size() < 64 * 1024)
      result.error_output.append(buf, static_cast<std::size_t>(n));
  }
  const int status = os::wait_for_exit(child->pid);
  if (writer.joinable()) writer.join();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace self_update

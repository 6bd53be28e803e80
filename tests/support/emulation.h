// What a test cannot show where it runs, probed rather than guessed: under a user-mode emulator
// (qemu through binfmt_misc, as the arm64 tests run) and in a user namespace of one uid.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

extern char** environ;

namespace testing_support {

// Why posix_spawn cannot be taken to return after the child's exec here, or nothing. glibc waits
// for the exec through CLONE_VFORK and hears a failed one through the memory it shares with the
// child; qemu-user runs that clone as a plain fork, so the call returns at once, the parent goes
// on while the child still holds its descriptors, and a failed exec shows only as exit 127.
inline std::optional<std::string> spawn_returns_before_exec() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    char program[] = "/nonexistent/varek-spawn-probe";
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return "posix_spawn returned before the child's exec and did not report that it failed "
           "(exit " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
           "): a user-mode emulator runs CLONE_VFORK as a fork";
  }();
  return why;
}

// Why no process of this test can run as another user, or nothing.
inline std::optional<std::string> no_second_uid() {
  if (::getuid() != 0) return "needs root to act as another user";
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::setuid(65534) == 0 ? 0 : 1);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      return "root here cannot become another user (a user namespace that maps one uid)";
    return std::nullopt;
  }();
  return why;
}

// Why a mount inside a tree cannot be told from the tree's own file system by its mount id, or
// nothing. qemu-user's statx leaves the mount id out, so a bind mount from the same file system
// looks like a plain folder there.
inline std::optional<std::string> no_mount_ids() {
  // "/" and "/proc" are two mounts wherever the tests run; alike ids mean none are given.
  struct statx root {
  }, proc{};
  if (::statx(AT_FDCWD, "/", AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &root) != 0 ||
      ::statx(AT_FDCWD, "/proc", AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &proc) != 0 ||
      (root.stx_mask & STATX_MNT_ID) == 0 || root.stx_mnt_id == proc.stx_mnt_id)
    return "statx gives no mount id here (a user-mode emulator leaves it out)";
  return std::nullopt;
}

}  // namespace testing_support

// Skips the test with the reason a probe above gives, when it gives one.
#define SKIP_WHERE(probe)                                            \
  do {                                                               \
    if (auto why_ = testing_support::probe()) GTEST_SKIP() << *why_; \
  } while (false)

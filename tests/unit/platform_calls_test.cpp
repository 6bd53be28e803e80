// The system calls behind the installation's and the instance socket's platform headers, on real
// files and sockets of this machine.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "os/fd.h"
#include "self_update/install_steps.h"
#include "shell/instance_platform.h"
#include "tests/support/scoped.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

std::string header_of_this_program() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string head(sizeof(Elf64_Ehdr), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return head;
}

bool native(const fs::path& file) {
  os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && self_update::installing::native_executable(fd.get());
}

TEST(NativeExecutable, OnlyA64BitElfProgramForThisMachine) {
  TempDir tmp;
  const std::string own = header_of_this_program();
  auto changed = [&](std::size_t offset, std::string_view bytes) {
    std::string h = own;
    h.replace(offset, bytes.size(), bytes);
    return h;
  };
#if defined(__x86_64__)
  const Elf64_Half other_machine = EM_AARCH64;
#else
  const Elf64_Half other_machine = EM_X86_64;
#endif
  const std::string other(reinterpret_cast<const char*>(&other_machine), sizeof other_machine);
  const struct {
    const char* name;
    std::string content;
    bool native;
  } cases[] = {
      {"this program's header", own + "rest", true},
      {"another machine's", changed(offsetof(Elf64_Ehdr, e_machine), other), false},
      {"a 32-bit program", changed(EI_CLASS, std::string(1, ELFCLASS32)), false},
      {"no ELF magic",
       changed(0,
               "\x7f"
               "ELG"),
       false},
      {"shorter than a header", own.substr(0, sizeof(Elf64_Ehdr) - 1), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const fs::path file = tmp.path() / "exe";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(native(file), c.native) << c.name;
  }
}

TEST(DirectoryBase, OpensFoldersOnlyAndFollowsALinkOnlyWhenAsked) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "dir");
  fs::create_directory_symlink("dir", tmp.path() / "link");
  std::ofstream(tmp.path() / "file") << "x";
  const struct {
    const char* name;
    bool follow;
    int error;  // 0: opened; -1: refused, whatever the reason
  } cases[] = {
      {"dir", false, 0},   {"dir", true, 0},        {"link", true, 0},
      {"link", false, -1}, {"file", true, ENOTDIR}, {"missing", true, ENOENT},
  };
  os::UniqueFd root(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  for (const auto& c : cases) {
    errno = 0;
    os::UniqueFd fd = self_update::installing::open_directory_base(root.get(), c.name, c.follow);
    const std::string what = std::string(c.name) + (c.follow ? " followed" : " not followed");
    if (c.error == 0) {
      ASSERT_TRUE(fd) << what << ": " << std::strerror(errno);
      // A base for the *at calls, closed on exec.
      EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0) << what;
      EXPECT_EQ(::faccessat(fd.get(), ".", F_OK, 0), 0) << what;
    } else {
      EXPECT_FALSE(fd) << what;
      if (c.error > 0) {
        EXPECT_EQ(errno, c.error) << what;
      }
    }
  }
  // A path from the working directory's base as well.
  EXPECT_TRUE(self_update::installing::open_directory_base(AT_FDCWD, tmp.path().c_str(), false));
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(InstanceWake, TurnsReadableOnlyOnceRung) {
  os::UniqueFd wake = shell::open_wake();
  ASSERT_TRUE(wake);
  EXPECT_NE(::fcntl(wake.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(readable_now(wake.get()));
  shell::ring_wake(wake.get());
  EXPECT_TRUE(readable_now(wake.get()));
  shell::ring_wake(wake.get());  // ringing again is harmless
  EXPECT_TRUE(readable_now(wake.get()));
}

TEST(InstanceAccept, TakesPendingConnectionsNonBlockingAndClosedOnExec) {
  TempDir tmp;
  const fs::path path = tmp.path() / "s";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  os::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(listener);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  EXPECT_FALSE(shell::accept_connection(listener.get())) << "nothing pending";

  os::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  os::UniqueFd conn = shell::accept_connection(listener.get());
  ASSERT_TRUE(conn);
  EXPECT_NE(::fcntl(conn.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(conn.get(), F_GETFD) & FD_CLOEXEC, 0);
  char byte = 0;
  errno = 0;
  EXPECT_EQ(::recv(conn.get(), &byte, 1, 0), -1) << "a read with nothing sent must not block";
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(shell::accept_connection(listener.get())) << "taken once";
}

}  // namespace

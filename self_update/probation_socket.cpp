#include "self_update/probation_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/error.h"
#include "os/socket.h"
#include "self_update/probation.h"

namespace self_update {

namespace fs = std::filesystem;

std::expected<os::UniqueFd, std::string> bind_report_socket(const fs::path& data_dir) {
  const fs::path path = data_dir / kProbationSocketName;
  sockaddr_un addr{};
  os::UniqueFd folder;
  if (!os::unix_socket_address(path, addr, folder))
    return std::unexpected(std::string("the report socket path is too long"));
  // A socket left there belongs to a watcher that is gone: whoever installs holds the claim.
  ::unlink(path.c_str());
  os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(os::error_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(os::error_text(errno));
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), 8) != 0) return std::unexpected(os::error_text(errno));
  return fd;
}

std::expected<os::UniqueFd, std::string> connect_report_socket(const fs::path& data_dir) {
  sockaddr_un addr{};
  os::UniqueFd folder;
  if (!os::unix_socket_address(data_dir / kProbationSocketName, addr, folder))
    return std::unexpected(std::string("the report socket path is too long"));
  os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os::error_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(os::error_text(errno));
  return fd;
}

void unlink_report_socket(const fs::path& data_dir) {
  ::unlink((data_dir / kProbationSocketName).c_str());
}

bool send_line(int fd, const std::string& line) {
  std::string_view data = line;
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_line(int fd, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::string got;
  while (got.size() < kReportLineLimit) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return {};
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return {};
    got += c;
    if (c == '\n') return got;
  }
  return {};
}

}  // namespace self_update

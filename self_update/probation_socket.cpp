#include "self_update/probation_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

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

std::string read_line(int fd, const os::Clock& clock, os::Clock::time_point deadline) {
  std::string got;
  while (got.size() < kReportLineLimit) {
    if (clock.now() >= deadline) return {};
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, os::poll_timeout_ms(clock, deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return {};
    if (rc == 0) continue;  // a hand-moved clock's wait comes back early: look at it again
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return {};
    got += c;
    if (c == '\n') return got;
  }
  return {};
}

namespace {

// Up to four words: a longer line is no message of ours.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (out.size() < 5) {
    const std::size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find_first_of(" \t\r"), line.size());
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return out;
}

std::optional<pid_t> pid_of(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 1 || v > 0x3fffffff) return std::nullopt;
  return static_cast<pid_t>(v);
}

}  // namespace

ReportLine read_report_line(std::string_view line, bool said_hello, std::string_view version) {
  using Kind = ReportLine::Kind;
  const std::vector<std::string_view> w = words(line);
  if (w.empty() || w.size() > 4) return {};
  if (!said_hello) {
    if (w[0] != "hello" || w.size() != 3 || w[2] != version) return {Kind::Stranger};
    auto pid = pid_of(w[1]);
    if (!pid) return {Kind::Stranger};
    return {Kind::Hello, *pid};
  }
  if (w[0] == "server" && w.size() == 2) {
    auto pid = pid_of(w[1]);
    return pid ? ReportLine{Kind::Server, *pid} : ReportLine{};
  }
  if (w.size() != 1) return {};
  if (w[0] == "healthy") return {Kind::Healthy};
  if (w[0] == "failed") return {Kind::Failed};
  if (w[0] == "quitting") return {Kind::Quitting};
  return {};
}

}  // namespace self_update

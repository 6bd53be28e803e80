#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "local_server/internal.h"
#include "os/fd.h"
#include "os/text.h"

namespace local_server {

namespace {

using TimePoint = os::Clock::time_point;

// Polls for `events` until `deadline` by `clock`, resuming after signals with the time that is
// left. Returns the revents, or 0 on time-out or error.
short wait_for(int fd, short events, TimePoint deadline, const os::Clock& clock) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, os::poll_timeout_ms(clock, deadline));
    if (rc > 0) return p.revents;
    if (rc == 0 && clock.now() >= deadline) return 0;
    if (rc < 0 && errno != EINTR) return 0;
  }
}

// Whether the connection was made; `refused` tells that nothing listens on the port.
bool connect_loopback(int fd, std::uint16_t port, const Limits& limits, bool& refused) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const os::Clock& clock = *limits.clock;
  auto deadline = clock.now() + limits.connect_timeout;
  refused = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED) refused = true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (wait_for(fd, POLLOUT, deadline, clock) == 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      refused = err == ECONNREFUSED;
      return false;
    }
  }
  // Back to blocking for the exchange; the waits below carry their own limits.
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes, a read fails or waits longer than the read time-out, or the
// answer reaches its size or time bound. What arrived until then is the answer.
std::string read_answer(int fd, const Limits& limits) {
  std::string answer;
  char buf[4096];
  const os::Clock& clock = *limits.clock;
  auto answer_deadline = clock.now() + limits.max_answer_time;
  while (answer.size() < limits.max_answer_bytes) {
    auto deadline = std::min(answer_deadline, clock.now() + limits.read_timeout);
    if (wait_for(fd, POLLIN, deadline, clock) == 0) break;
    std::size_t want = std::min(sizeof buf, limits.max_answer_bytes - answer.size());
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

}  // namespace

bool healthy(std::uint16_t port, const Limits& limits) {
  return probe(port, limits) == Probe::Healthy;
}

Probe probe(std::uint16_t port, const Limits& limits) {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Probe::Unhealthy;
  bool refused = false;
  if (!connect_loopback(fd.get(), port, limits, refused))
    return refused ? Probe::NoListener : Probe::Unhealthy;

  auto ms = limits.read_timeout.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  if (!send_all(fd.get(), request)) return Probe::Unhealthy;

  std::string answer = read_answer(fd.get(), limits);
  if (!os::is_valid_utf8(answer)) answer.clear();
  bool ok = answer.size() >= 12 && answer.starts_with("HTTP/1.1 200") &&
            answer.find("\"ok\":true") != std::string::npos;
  return ok ? Probe::Healthy : Probe::Unhealthy;
}

}  // namespace local_server

#include "shell/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "os/error.h"
#include "os/fs.h"
#include "os/socket.h"
#include "shell/instance_platform.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

using TimePoint = os::Clock::time_point;

// A later launch sends "activate\n", then optionally "token <startup token>\n", in one write;
// an instance that knows only the first line answers after it all the same.
constexpr std::string_view kActivate = "activate\n";
constexpr std::string_view kTokenPrefix = "token ";
constexpr std::string_view kAnswer = "ok\n";
constexpr std::size_t kMaxMessage =
    kActivate.size() + kTokenPrefix.size() + kMaxStartupTokenLength + 1;

// Connections are served side by side, each for a short while (InstanceLimits::connection).
// Past the cap the oldest is dropped for the newest.
constexpr std::size_t kMaxConnections = 32;
constexpr int kBacklog = 64;

bool printable_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxStartupTokenLength) return false;
  for (char c : token)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

bool wait_for(int fd, short events, const os::Clock& clock, TimePoint deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, os::poll_timeout_ms(clock, deadline));
    if (rc > 0) return (p.revents & events) != 0;
    if (rc < 0 && errno != EINTR) return false;
    // A hand-moved clock's wait comes back early: the deadline decides.
    if (rc == 0 && clock.now() >= deadline) return false;
  }
}

// Reads until `want` bytes came, the peer closed, or the deadline passed.
std::string read_some(int fd, std::size_t want, const os::Clock& clock, TimePoint deadline) {
  std::string got;
  char buf[64];
  while (got.size() < want && wait_for(fd, POLLIN, clock, deadline)) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool send_all(int fd, std::string_view data, const os::Clock& clock, TimePoint deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_for(fd, POLLOUT, clock, deadline)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class Verdict { More, Answer, Drop };

struct Reading {
  Verdict verdict = Verdict::More;
  std::string token;
};

// What the bytes a peer sent so far ask for. `quiet` says nothing more is there to read now:
// "activate\n" alone is then a whole message from a launch that has no token.
Reading read_message(std::string_view got, bool quiet) {
  if (got.size() < kActivate.size())
    return {kActivate.starts_with(got) ? Verdict::More : Verdict::Drop, {}};
  if (!got.starts_with(kActivate)) return {Verdict::Drop, {}};
  std::string_view rest = got.substr(kActivate.size());
  std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) {
    if (rest.empty() && quiet) return {Verdict::Answer, {}};
    // A line longer than any token is answered without one.
    return {got.size() >= kMaxMessage ? Verdict::Answer : Verdict::More, {}};
  }
  std::string_view line = rest.substr(0, end);
  if (line.starts_with(kTokenPrefix) && printable_token(line.substr(kTokenPrefix.size())))
    return {Verdict::Answer, std::string(line.substr(kTokenPrefix.size()))};
  return {Verdict::Answer, {}};  // a line we do not know: still an activation
}

struct Peer {
  os::UniqueFd fd;
  std::string got;
  TimePoint deadline;
};

}  // namespace

InstanceClaim::InstanceClaim(fs::path data_dir, os::UniqueFd lock, InstanceLimits limits)
    : data_dir_(std::move(data_dir)), limits_(limits), lock_(std::move(lock)) {}

InstanceClaim::~InstanceClaim() {
  release();
}

bool InstanceClaim::held() const {
  std::lock_guard lock(mutex_);
  return lock_.valid();
}

void InstanceClaim::on_activate(std::function<void(const std::string& token)> handler) {
  std::lock_guard lock(mutex_);
  on_activate_ = std::move(handler);
}

bool InstanceClaim::listen() {
  std::lock_guard lock(mutex_);
  if (!lock_ || listener_) return false;
  fs::path path = data_dir_ / kInstanceSocketName;
  sockaddr_un addr{};
  os::UniqueFd folder;
  if (!os::unix_socket_address(path, addr, folder)) return false;
  // Whatever socket is there was left by an instance that ended without removing it: we hold
  // the lock, so nobody listens on it.
  ::unlink(path.c_str());
  os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), kBacklog) != 0) return false;
  os::UniqueFd wake = open_wake();
  if (!wake) return false;
  listener_ = std::move(fd);
  wake_ = std::move(wake);
  try {
    thread_ = std::thread([this] { serve(); });
  } catch (const std::system_error&) {
    listener_.reset();
    wake_.reset();
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

void InstanceClaim::serve() {
  int listener = listener_.get();
  int wake = wake_.get();
  const os::Clock& clock = *limits_.clock;
  std::vector<Peer> peers;
  std::vector<pollfd> polled;
  for (;;) {
    polled.assign({{listener, POLLIN, 0}, {wake, POLLIN, 0}});
    auto next = TimePoint::max();
    for (const Peer& peer : peers) {
      polled.push_back({peer.fd.get(), POLLIN, 0});
      next = std::min(next, peer.deadline);
    }
    int rc =
        ::poll(polled.data(), polled.size(), peers.empty() ? -1 : os::poll_timeout_ms(clock, next));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (polled[1].revents & POLLIN) != 0) return;

    auto now = clock.now();
    for (std::size_t i = 0; i < peers.size(); ++i) {
      Peer& peer = peers[i];
      bool ready = polled[i + 2].revents != 0;
      bool closed = false;
      char buf[256];
      while (ready && peer.got.size() < kMaxMessage) {
        ssize_t n =
            ::recv(peer.fd.get(), buf, std::min(sizeof buf, kMaxMessage - peer.got.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          closed = n == 0 || errno != EAGAIN;
          break;
        }
        peer.got.append(buf, static_cast<std::size_t>(n));
      }
      bool late = now >= peer.deadline;
      Reading r = read_message(peer.got, ready || closed || late);
      // A peer that ran out of time after a whole first line is still an activation.
      if (r.verdict == Verdict::More && (closed || late))
        r.verdict = peer.got.starts_with(kActivate) ? Verdict::Answer : Verdict::Drop;
      if (r.verdict == Verdict::More) continue;
      if (r.verdict == Verdict::Answer) {
        activated(r.token);
        (void)send_all(peer.fd.get(), kAnswer, clock, now);
      }
      peer.fd.reset();
    }
    std::erase_if(peers, [](const Peer& peer) { return !peer.fd; });

    if ((polled[0].revents & POLLIN) == 0) continue;
    for (;;) {
      os::UniqueFd conn = accept_connection(listener);
      if (!conn) break;
      if (peers.size() >= kMaxConnections) peers.erase(peers.begin());
      peers.push_back({std::move(conn), {}, clock.now() + limits_.connection});
    }
  }
}

void InstanceClaim::activated(const std::string& token) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = on_activate_;
  }
  if (handler) handler(token);
}

void InstanceClaim::release() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (wake_) ring_wake(wake_.get());
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
  std::lock_guard lock(mutex_);
  if (listener_) {
    // The socket goes before the lock, so the next instance never meets a socket of ours.
    listener_.reset();
    ::unlink((data_dir_ / kInstanceSocketName).c_str());
  }
  wake_.reset();
  lock_.reset();
}

std::expected<Claim, std::string> claim_instance(const fs::path& data_dir,
                                                 const InstanceLimits& limits) {
  (void)os::make_private_dir(data_dir);
  // Close-on-exec, so that no server or relaunched process we start keeps the lock.
  os::UniqueFd fd(::open((data_dir / kInstanceLockName).c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(os::error_text(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Claim{ClaimOutcome::HeldElsewhere, nullptr};
    return std::unexpected(os::error_text(errno));
  }
  auto claim = std::make_shared<InstanceClaim>(data_dir, std::move(fd), limits);
  (void)claim->listen();
  return Claim{ClaimOutcome::Claimed, std::move(claim)};
}

std::string startup_token_from_environment() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && printable_token(value)) return value;
  }
  return {};
}

std::expected<void, std::string> activate_running_instance(const fs::path& data_dir,
                                                           const std::string& token,
                                                           const InstanceLimits& limits) {
  const os::Clock& clock = *limits.clock;
  const auto deadline = clock.now() + limits.activate;
  sockaddr_un addr{};
  os::UniqueFd folder;
  if (!os::unix_socket_address(data_dir / kInstanceSocketName, addr, folder))
    return std::unexpected(std::string("数据文件夹的路径太长，无法与正在运行的 Varek 通信"));
  std::string message(kActivate);
  if (printable_token(token)) message.append(kTokenPrefix).append(token).append("\n");
  std::string failure = "没有收到它的答复";
  // The running instance may hold the lock but not listen yet, or have its backlog full:
  // try again until the deadline, each attempt waiting a while (a second) for the answer.
  for (;;) {
    os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(os::error_text(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const auto attempt = std::min(deadline, clock.now() + limits.attempt);
      if (send_all(fd.get(), message, clock, attempt) &&
          read_some(fd.get(), kAnswer.size(), clock, attempt) == kAnswer)
        return {};
      failure = "没有收到它的答复";
    } else {
      failure = os::error_text(errno);
    }
    if (clock.now() >= deadline) return std::unexpected(failure);
    os::sleep_until(clock, std::min(deadline, clock.now() + limits.retry));
  }
}

bool instance_claimed(const fs::path& data_dir) {
  os::UniqueFd fd(
      ::open((data_dir / kInstanceLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK;
  }
  // Ours only for this look; closing the descriptor drops it.
  return false;
}

}  // namespace shell

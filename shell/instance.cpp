#include "shell/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "os/error.h"
#include "os/fs.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kActivate = "activate\n";
constexpr std::string_view kAnswer = "ok\n";

// A socket address for `path`. Paths longer than sun_path are reached through the folder's
// descriptor under /proc/self/fd, which `folder` keeps open for as long as the address is used.
bool socket_address(const fs::path& path, sockaddr_un& addr, os::UniqueFd& folder) {
  addr = {};
  addr.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) {
    folder.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return false;
    text = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.filename().string();
    if (text.size() >= sizeof addr.sun_path) return false;
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

int wait_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, wait_ms(deadline));
    if (rc > 0) return (p.revents & events) != 0;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// Reads until `want` bytes came, the peer closed, or the deadline passed.
std::string read_some(int fd, std::size_t want, Clock::time_point deadline) {
  std::string got;
  char buf[64];
  while (got.size() < want && wait_for(fd, POLLIN, deadline)) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

InstanceClaim::InstanceClaim(fs::path data_dir, os::UniqueFd lock)
    : data_dir_(std::move(data_dir)), lock_(std::move(lock)) {}

InstanceClaim::~InstanceClaim() {
  release();
}

bool InstanceClaim::held() const {
  std::lock_guard lock(mutex_);
  return lock_.valid();
}

void InstanceClaim::on_activate(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  on_activate_ = std::move(handler);
}

bool InstanceClaim::listen() {
  std::lock_guard lock(mutex_);
  if (!lock_ || listener_) return false;
  fs::path path = data_dir_ / kInstanceSocketName;
  sockaddr_un addr{};
  os::UniqueFd folder;
  if (!socket_address(path, addr, folder)) return false;
  // Whatever socket is there was left by an instance that ended without removing it: we hold
  // the lock, so nobody listens on it.
  ::unlink(path.c_str());
  os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), 8) != 0) return false;
  os::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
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
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (p[1].revents & POLLIN) != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    os::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) handle_one(conn.get());
  }
}

bool InstanceClaim::handle_one(int fd) {
  // A peer that connects and says nothing holds up the next one for a second at most.
  auto deadline = Clock::now() + std::chrono::seconds(1);
  if (read_some(fd, kActivate.size(), deadline) != kActivate) return false;
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    handler = on_activate_;
  }
  if (handler) handler();
  return send_all(fd, kAnswer);
}

void InstanceClaim::release() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (wake_) {
      std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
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

std::expected<Claim, std::string> claim_instance(const fs::path& data_dir) {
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
  auto claim = std::make_shared<InstanceClaim>(data_dir, std::move(fd));
  (void)claim->listen();
  return Claim{ClaimOutcome::Claimed, std::move(claim)};
}

std::expected<void, std::string> activate_running_instance(const fs::path& data_dir,
                                                           std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  sockaddr_un addr{};
  os::UniqueFd folder;
  if (!socket_address(data_dir / kInstanceSocketName, addr, folder))
    return std::unexpected(std::string("the instance socket path is too long"));
  int last_error = 0;
  // The running instance may hold the lock but not listen yet: try again until the deadline.
  for (;;) {
    os::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(os::error_text(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      if (!send_all(fd.get(), kActivate)) return std::unexpected(os::error_text(errno));
      if (read_some(fd.get(), kAnswer.size(), deadline) == kAnswer) return {};
      return std::unexpected(std::string("the running instance did not answer"));
    }
    last_error = errno;
    if (Clock::now() >= deadline) return std::unexpected(os::error_text(last_error));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

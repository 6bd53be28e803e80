// Shared by the local server tests: temp directories, scoped environment, short limits, owned child
// processes, port holders and bundle layouts built from the fixtures.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local_server/internal.h"
#include "os/fd.h"
#include "tests/support/scoped.h"
#include "tests/support/test_clock.h"
#include "tests/support/wait.h"

namespace local_server_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kFixtures =
    fs::path(VAREK_SOURCE_DIR) / "tests" / "fixtures" / "local_server";

using testing_support::EnvGuard;
using testing_support::TempDir;

// Short limits, for what a test starts.
// How many times longer a server may take to start: a Node.js server under an emulator takes
// seconds where it takes a fraction of one natively (scripts/test-arm64 sets
// VAREK_TEST_WAIT_SCALE). Whole numbers from 1 to 6; the tests' own waits allow 10 s.
inline int wait_scale() {
  const char* v = std::getenv("VAREK_TEST_WAIT_SCALE");
  if (v == nullptr || v[0] < '1' || v[0] > '6' || v[1] != '\0') return 1;
  return v[0] - '0';
}

inline local_server::Limits short_limits() {
  local_server::Limits l;
  l.connect_timeout = 300ms;
  l.read_timeout = 200ms;
  l.max_answer_time = 1000ms;
  l.poll_interval = 50ms;
  l.wait_limit = 1500ms * wait_scale();
  // Tests of the watch turn it on; elsewhere a waiting thread ends once it has navigated.
  l.watch = false;
  l.watch_interval = 20ms;
  l.watch_probe_interval = 20ms;
  l.unanswered_limit = 300ms;
  return l;
}

// The clock of the tests that move time by hand. One for the whole run, so that it outlives every
// waiting thread a test starts.
inline testing_support::TestClock& hand_clock() {
  static testing_support::TestClock clock;
  return clock;
}

// The short limits, measured by the hand-moved clock.
inline local_server::Limits hand_limits() {
  local_server::Limits l = short_limits();
  l.clock = &hand_clock();
  return l;
}

// The hand-clock limits for a wait that meets a server at last: its probes never run out of
// hand-moved time, so that a slow answer on a loaded machine is still an answer.
inline local_server::Limits hand_limits_for_a_server() {
  local_server::Limits l = hand_limits();
  l.connect_timeout = l.read_timeout = l.max_answer_time = std::chrono::hours(1);
  return l;
}

// Lets `polls` polls of a wait on the hand clock go by: each move by the poll interval is seen
// by the waiting thread before the next is made.
inline void pass_polls(int polls, const local_server::Limits& limits) {
  for (int i = 0; i < polls; ++i) {
    hand_clock().advance(limits.poll_interval);
    ASSERT_TRUE(hand_clock().await_reads(2));
  }
}

// Kills and reaps a child when the test ends, however it ends.
class ChildGuard {
 public:
  ChildGuard() = default;
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() { reset(); }
  void reset(pid_t pid = -1) {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = pid;
  }

 private:
  pid_t pid_ = -1;
};

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  return testing_support::eventually(done, timeout);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// How the fake node found itself started: "key=value" lines, repeated keys in order.
struct Record {
  std::multimap<std::string, std::string> values;
  std::vector<std::string> environ;  // in the order the process received it

  std::string get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
  std::vector<std::string> all(const std::string& key) const {
    std::vector<std::string> out;
    auto [first, last] = values.equal_range(key);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return out;
  }
  std::optional<std::string> env(const std::string& name) const {
    for (const auto& e : environ)
      if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
    return std::nullopt;
  }
};

// Waits for the fake node in `sidecar` to write its record.
inline std::optional<Record> wait_for_record(const fs::path& sidecar) {
  fs::path file = sidecar / "record.txt";
  if (!wait_until([&] { return fs::exists(file); })) return std::nullopt;
  Record r;
  std::istringstream lines(read_text(file));
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) r.values.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  std::string env = read_text(sidecar / "environ.bin");
  for (std::size_t at = 0; at < env.size();) {
    std::size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    r.environ.push_back(env.substr(at, end - at));
    at = end + 1;
  }
  return r;
}

// A sidecar folder with "launcher.mjs" and, optionally, the recording fake node.
enum class SidecarNode { None, Recording };
inline fs::path make_sidecar(const fs::path& dir, const fs::path& launcher_fixture,
                             SidecarNode node) {
  fs::create_directories(dir);
  fs::copy_file(launcher_fixture, dir / "launcher.mjs", fs::copy_options::overwrite_existing);
  if (node == SidecarNode::Recording) {
    fs::copy_file(kFixtures / "record_node", dir / "node", fs::copy_options::overwrite_existing);
    fs::permissions(dir / "node", fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  }
  return dir;
}

// How many descriptors of this process refer to `path`.
inline int descriptors_on(const fs::path& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(entry.path(), lec) == path) ++n;
  }
  return n;
}

// Holds a loopback port with a listener that accepts and counts connections, never answering.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_.get(), 16) != 0) {
      fd_.reset();
      return;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        std::lock_guard lock(mutex_);
        int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        held_.emplace_back(c);
        ++accepted_;
      }
    });
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  ~PortHolder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return fd_.valid(); }
  int accepted() const { return accepted_; }
  // Whether anyone has connected so far, accepted yet or still waiting in the queue: for a
  // connection that must never be made, checked without waiting for the accepting thread.
  bool reached() const {
    std::lock_guard lock(mutex_);
    pollfd p{fd_.get(), POLLIN, 0};
    return accepted_ > 0 || ::poll(&p, 1, 0) > 0;
  }

 private:
  os::UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;        // an accept and its count, seen together by reached()
  std::vector<os::UniqueFd> held_;  // listener thread only
  std::thread thread_;
};

inline std::string fail_script(const std::string& message) {
  return "window.__varekFail && window.__varekFail(" + local_server::json_string_literal(message) +
         ")";
}

inline constexpr uid_t kNobody = 65534;

// A loopback HTTP server answering the health probe, run by the user `uid` (root only).
class OtherUsersServer {
 public:
  // On `port`, or any free port when none is given.
  explicit OtherUsersServer(uid_t uid, std::uint16_t port = 0) {
    // Everything the child needs is made before the fork: it only changes its user and runs node.
    std::string node;
    for (std::string dir : {"/usr/bin", "/usr/local/bin", "/bin"})
      if (::access((dir + "/node").c_str(), X_OK) == 0) node = dir + "/node";
    if (node.empty()) return;
    port_ = port != 0 ? port : free_port();
    std::string script =
        "require('http').createServer((q, s) => { s.writeHead(200, {Connection: 'close'}); "
        "s.end('{\"ok\":true}'); }).listen(" +
        std::to_string(port_) + ", '127.0.0.1')";
    const char* argv[] = {node.c_str(), "-e", script.c_str(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
      gid_t gid = uid;
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(127);
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    guard_.reset(pid);
  }
  std::uint16_t port() const { return port_; }
  bool listening() const {
    return wait_until([&] {
      return !local_server::loopback_listener_uids(local_server::loopback_socket_tables(), port_)
                  .empty();
    });
  }

 private:
  static std::uint16_t free_port() {
    os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return 0;
    return ntohs(a.sin_port);
  }
  std::uint16_t port_ = 0;
  ChildGuard guard_;
};

inline std::string server_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

}  // namespace local_server_test

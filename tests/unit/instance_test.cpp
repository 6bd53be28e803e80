// The single-instance claim: the lock, the activation socket beside it, and what a restart
// and the processes we start do to it.
#include "shell/instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "os/process.h"
#include "tests/support/emulation.h"
#include "tests/support/scoped.h"
#include "tests/support/test_clock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

// The default limits but a launch's whole try.
shell::InstanceLimits within(std::chrono::milliseconds activate) {
  shell::InstanceLimits limits;
  limits.activate = activate;
  return limits;
}

std::shared_ptr<shell::InstanceClaim> claim_or_fail(const fs::path& dir,
                                                    const shell::InstanceLimits& limits = {}) {
  auto claim = shell::claim_instance(dir, limits);
  if (!claim) ADD_FAILURE() << claim.error();
  if (!claim || claim->outcome != shell::ClaimOutcome::Claimed) return nullptr;
  return claim->claim;
}

TEST(InstanceClaim, OneHolderAtATimeUntilReleased) {
  TempDir tmp;
  fs::path dir = tmp.path() / "data" / "com.example";  // made when missing
  EXPECT_FALSE(shell::instance_claimed(dir));

  auto first = claim_or_fail(dir);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(shell::instance_claimed(dir));
  // A lock taken through another descriptor conflicts even within one process, as a second
  // launch's would.
  auto second = shell::claim_instance(dir);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->outcome, shell::ClaimOutcome::HeldElsewhere);
  EXPECT_TRUE(shell::instance_claimed(dir)) << "looking must not take the claim";

  first->release();
  EXPECT_FALSE(first->held());
  EXPECT_FALSE(shell::instance_claimed(dir));
  EXPECT_FALSE(fs::exists(dir / shell::kInstanceSocketName)) << "the socket goes with the claim";
  auto again = claim_or_fail(dir);
  ASSERT_TRUE(again);
  first->release();  // a second release changes nothing
  EXPECT_TRUE(shell::instance_claimed(dir));
}

TEST(InstanceClaim, ActivationReachesTheHolder) {
  struct Case {
    const char* name;
    std::string leaf;   // a data directory name, long enough or not for a socket address
    bool stale_socket;  // a socket file left behind by an instance that crashed
  };
  const Case cases[] = {
      {"plain", "data", false},
      {"stale socket from a crash", "data", true},
      {"path longer than a socket address", std::string(120, 'd'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path dir = tmp.path() / c.leaf;
    if (c.stale_socket) {
      fs::create_directories(dir);
      std::ofstream(dir / shell::kInstanceSocketName) << "left";
    }
    auto claim = claim_or_fail(dir);
    ASSERT_TRUE(claim);
    std::atomic<int> activations{0};
    claim->on_activate([&](const std::string&) { ++activations; });

    auto answered = shell::activate_running_instance(dir, {}, within(2s));
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(activations, 1);
    ASSERT_TRUE(shell::activate_running_instance(dir, {}, within(2s)));
    EXPECT_EQ(activations, 2);
    claim->release();
  }
}

// A connected socket to the instance socket of `dir`, or -1. An idle one never waits for room
// in the backlog: it fails instead.
enum class Mode { Talking, Idle };
int connect_to(const fs::path& dir, Mode mode = Mode::Talking) {
  int fd =
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (mode == Mode::Idle ? SOCK_NONBLOCK : 0), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / shell::kInstanceSocketName).string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the instance answers on `fd` within `limit` ("" for nothing).
std::string answer_on(int fd, std::chrono::milliseconds limit) {
  timeval tv{0, static_cast<suseconds_t>(limit.count() * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(InstanceClaim, ActivationWithoutAListenerFailsAtItsDeadline) {
  TempDir tmp;
  testing_support::TestClock clock;
  shell::InstanceLimits limits;
  limits.clock = &clock;
  testing_support::ClockTicker ticker(clock, limits.activate / 10);
  auto answered = shell::activate_running_instance(tmp.path(), {}, limits);
  EXPECT_FALSE(answered);
  EXPECT_GE(clock.peek() - clock.start(), limits.activate) << "tried until its limit";
}

// Peers that connect and never speak (more of them than the listen backlog of old and than
// the connections served at once) must not keep a real launch from being answered.
TEST(InstanceClaim, IdleConnectionsDoNotHoldUpALaunch) {
  TempDir tmp;
  auto claim = claim_or_fail(tmp.path());
  ASSERT_TRUE(claim);
  std::atomic<int> activations{0};
  claim->on_activate([&](const std::string&) { ++activations; });
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = connect_to(tmp.path(), Mode::Idle);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  auto answered = shell::activate_running_instance(tmp.path(), {}, within(5s));
  EXPECT_TRUE(answered) << answered.error();
  EXPECT_EQ(activations, 1);
  // Again while more idle peers arrive beside the launch.
  for (int i = 0; i < 10; ++i) idle.push_back(connect_to(tmp.path(), Mode::Idle));
  EXPECT_TRUE(shell::activate_running_instance(tmp.path(), {}, within(5s)));
  EXPECT_EQ(activations, 2);
  for (int fd : idle)
    if (fd >= 0) ::close(fd);
}

TEST(InstanceClaim, TheStartupTokenReachesTheHolderWhenItIsSane) {
  struct Case {
    const char* name;
    std::string token;
    std::string arrives;
  };
  const std::string longest(shell::kMaxStartupTokenLength, 't');
  const Case cases[] = {
      {"none", "", ""},
      {"an X11 startup id", "launcher-1234-host-varek-0_TIME5678",
       "launcher-1234-host-varek-0_TIME5678"},
      {"the longest", longest, longest},
      {"too long", longest + "t", ""},
      {"a line break", "abc\ntoken evil", ""},
      {"a space", "a b", ""},
      {"not ASCII", "令牌", ""},
  };
  TempDir tmp;
  auto claim = claim_or_fail(tmp.path());
  ASSERT_TRUE(claim);
  std::mutex mutex;
  std::vector<std::string> tokens;
  claim->on_activate([&](const std::string& token) {
    std::lock_guard lock(mutex);
    tokens.push_back(token);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answered = shell::activate_running_instance(tmp.path(), c.token, within(2s));
    ASSERT_TRUE(answered) << answered.error();
    std::lock_guard lock(mutex);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens.front(), c.arrives);
    tokens.clear();
  }
}

// Launches and instances of other versions meet during an update: a launch that sends the
// first line alone is answered at once, one that stops within its token line is answered at
// its deadline, and a peer that says something else is not taken for an activation.
TEST(InstanceClaim, OtherVersionsOfThePeerAreUnderstood) {
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;
    int activations;
    bool runs_out = false;  // answered at the connection's limit: the clock is moved on
  };
  const Case cases[] = {
      {"the first line alone", "activate\n", "ok\n", 1},
      {"a token line cut short", "activate\ntoken abc", "ok\n", 1, true},
      {"a line we do not know", "activate\nfocus please\n", "ok\n", 1},
      {"something else", "hello\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    testing_support::TestClock clock;
    shell::InstanceLimits limits;
    limits.clock = &clock;
    auto claim = claim_or_fail(tmp.path(), limits);
    ASSERT_TRUE(claim);
    std::atomic<int> activations{0};
    claim->on_activate([&](const std::string& token) {
      EXPECT_EQ(token, "");
      ++activations;
    });
    int fd = connect_to(tmp.path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.sent.size()));
    std::optional<testing_support::ClockTicker> ticker;
    if (c.runs_out) ticker.emplace(clock, limits.connection / 5);
    EXPECT_EQ(answer_on(fd, 3s), c.answer);
    ::close(fd);
    claim->release();
    EXPECT_EQ(activations, c.activations);
  }
}

// An instance that reads the first line only and answers: the token that follows is left
// unread, and the launch still takes the answer.
TEST(InstanceClaim, AnInstanceThatKnowsNoTokenStillAnswersALaunchThatSendsOne) {
  TempDir tmp;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (tmp.path() / shell::kInstanceSocketName).string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::string first;
  std::thread old_instance([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    char buf[9];
    std::size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::recv(conn, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    first.assign(buf, got);
    (void)::send(conn, "ok\n", 3, MSG_NOSIGNAL);
    ::close(conn);
  });
  auto answered = shell::activate_running_instance(tmp.path(), std::string(200, 'x'), within(3s));
  old_instance.join();
  ::close(listener);
  EXPECT_TRUE(answered) << answered.error();
  EXPECT_EQ(first, "activate\n");
}

TEST(InstanceClaim, TheStartupTokenIsReadFromTheDesktopsVariables) {
  struct Case {
    const char* name;
    std::optional<std::string> wayland;  // XDG_ACTIVATION_TOKEN
    std::optional<std::string> x11;      // DESKTOP_STARTUP_ID
    std::string token;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, ""},
      {"Wayland's", "wl-token", std::nullopt, "wl-token"},
      {"X11's", std::nullopt, "x11_TIME1", "x11_TIME1"},
      {"both: Wayland's first", "wl-token", "x11_TIME1", "wl-token"},
      {"Wayland's unusable: X11's", std::string(600, 'w'), "x11_TIME1", "x11_TIME1"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::EnvGuard wayland("XDG_ACTIVATION_TOKEN", c.wayland);
    testing_support::EnvGuard x11("DESKTOP_STARTUP_ID", c.x11);
    EXPECT_EQ(shell::startup_token_from_environment(), c.token);
  }
}

// A server or a relaunched app that we start must not inherit the lock: it would keep the
// claim after we end, and every later launch would take itself for a second one.
TEST(InstanceClaim, ChildProcessesDoNotKeepTheClaim) {
  SKIP_WHERE(spawn_returns_before_exec);
  TempDir tmp;
  auto claim = claim_or_fail(tmp.path());
  ASSERT_TRUE(claim);
  auto child = os::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error();
  claim->release();
  EXPECT_FALSE(shell::instance_claimed(tmp.path()));
  ::kill(child->pid, SIGKILL);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
}

}  // namespace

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

#include "os/process.h"
#include "tests/support/scoped.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

std::shared_ptr<shell::InstanceClaim> claim_or_fail(const fs::path& dir) {
  auto claim = shell::claim_instance(dir);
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
    claim->on_activate([&] { ++activations; });

    auto answered = shell::activate_running_instance(dir, 2s);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(activations, 1);
    ASSERT_TRUE(shell::activate_running_instance(dir, 2s));
    EXPECT_EQ(activations, 2);
    claim->release();
  }
}

TEST(InstanceClaim, ActivationWithoutAListenerFailsAtItsDeadline) {
  TempDir tmp;
  auto answered = shell::activate_running_instance(tmp.path(), 100ms);
  EXPECT_FALSE(answered);

  // A peer that connects and never speaks does not keep the holder from the next activation.
  auto claim = claim_or_fail(tmp.path());
  ASSERT_TRUE(claim);
  std::atomic<int> activations{0};
  claim->on_activate([&] { ++activations; });
  int mute = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (tmp.path() / shell::kInstanceSocketName).string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto after_mute = shell::activate_running_instance(tmp.path(), 5s);
  ::close(mute);
  ASSERT_TRUE(after_mute) << after_mute.error();
  EXPECT_EQ(activations, 1);
}

// A server or a relaunched app that we start must not inherit the lock: it would keep the
// claim after we end, and every later launch would take itself for a second one.
TEST(InstanceClaim, ChildProcessesDoNotKeepTheClaim) {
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

// start taking over what the early start left: attaching to a found server, adopting a launched
// one, and the attach wait around a missing window.
#include <gtest/gtest.h>

#include "os/process.h"
#include "tests/support/fake_backend.h"
#include "tests/support/http_server.h"
#include "tests/unit/local_server_fixture.h"

namespace local_server_test {
namespace {

// Drives local_server::start and attach_or_wait with a fake app and an HTTP server inside the
// test. Most tests put an early state into the process-wide early_slot, call start, then pump the
// fake backend until a navigation or a failure script turns up. Where a launched server is needed,
// a real "sleep 30" gives the pid, and the port is chosen apart from it. The slot outlives each
// test, so the fixture resets it. The last tests begin with the slot at Scanning and end the scan
// themselves through settle_early.
void route_healthy(testing_support::HttpServer& server) {
  server.route("/api/health", testing_support::HttpReply{200, "application/json", "{\"ok\":true}"});
}

// Overwrites whatever the slot held, under its mutex, because a thread waiting on behalf of start
// may look at it too. It sets up the state that start will find; ending a scan goes through
// settle_early instead.
void put_early(local_server::EarlyState state) {
  auto& slot = local_server::early_slot();
  std::lock_guard lock(slot.mutex);
  slot.state = std::move(state);
}

bool early_empty() {
  auto& slot = local_server::early_slot();
  std::lock_guard lock(slot.mutex);
  return std::holds_alternative<std::monostate>(slot.state);
}

class LocalServerAttach : public ::testing::Test {
 protected:
  void TearDown() override {
    // put_early has let go of the mutex before the next line takes it; calling it below that lock
    // would lock the same mutex twice on one thread.
    put_early(std::monostate{});
    std::lock_guard lock(local_server::early_slot().mutex);
    local_server::early_slot().exiting = false;
  }
  const local_server::Limits limits_ = short_limits();
  TempDir tmp_;
};

TEST_F(LocalServerAttach, EarlyAttachedIsShownWithoutServerChild) {
  testing_support::HttpServer server;
  route_healthy(server);
  ASSERT_TRUE(server.ok());
  put_early(local_server::Attached{server.port()});
  auto app = testing_support::make_fake_app(tmp_.path() / "data", tmp_.path() / "res");

  local_server::start(app.handle, limits_);
  // Checked before any pumping: start takes the state out of the slot during the call, not in
  // later UI work.
  EXPECT_TRUE(early_empty());
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->navigations().empty(); }));
  EXPECT_EQ(app.backend->navigations(), std::vector<std::string>{server_url(server.port())});
  EXPECT_EQ(app.handle.state<local_server::ServerChild>(), nullptr);
  EXPECT_TRUE(app.backend->scripts().empty());
}

TEST_F(LocalServerAttach, EarlyLaunchedIsAdoptedAndWaitedForByPort) {
  auto child = os::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error();
  ChildGuard guard(child->pid);
  testing_support::HttpServer server;
  route_healthy(server);
  ASSERT_TRUE(server.ok());
  // The pid and the port belong to different processes here: sleep answers nothing, the HTTP
  // server does. A navigation therefore proves that the wait asks the port, while the pid is
  // checked through ServerChild.
  put_early(local_server::Launched{*child, server.port()});
  auto app = testing_support::make_fake_app(tmp_.path() / "data", tmp_.path() / "res");

  local_server::start(app.handle, limits_);
  auto registered = app.handle.state<local_server::ServerChild>();
  ASSERT_NE(registered, nullptr);
  ASSERT_TRUE(registered->child);
  EXPECT_EQ(registered->child->pid, child->pid);
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->navigations().empty(); }));
  EXPECT_EQ(app.backend->navigations(), std::vector<std::string>{server_url(server.port())});
}

TEST_F(LocalServerAttach, EarlyLaunchedThatNeverAnswersNamesThePort) {
  auto child = os::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error();
  ChildGuard guard(child->pid);
  std::uint16_t port;
  {
    testing_support::HttpServer probe_port;  // an ephemeral port nobody answers on afterwards
    port = probe_port.port();
  }
  put_early(local_server::Launched{*child, port});
  auto app = testing_support::make_fake_app(tmp_.path() / "data", tmp_.path() / "res");

  const local_server::Limits limits = hand_limits();
  local_server::start(app.handle, limits);
  // The wait is measured on the hand clock, which the ticker moves on in steps of the poll
  // interval, so the limit is reached without sitting it out.
  testing_support::ClockTicker ticker(hand_clock(), limits.poll_interval);
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->scripts().empty(); }));
  EXPECT_EQ(app.backend->scripts(),
            std::vector<std::string>{
                fail_script("等待本机服务超过 90 秒（端口 " + std::to_string(port) + "）")});
  EXPECT_TRUE(app.backend->navigations().empty());
  // Giving up the wait does not give up the child: it stays registered.
  EXPECT_NE(app.handle.state<local_server::ServerChild>(), nullptr);
}

TEST_F(LocalServerAttach, AttachWaitKeepsPollingWhileWindowIsAbsent) {
  testing_support::HttpServer server;
  route_healthy(server);
  ASSERT_TRUE(server.ok());
  auto app = testing_support::make_fake_app(tmp_.path() / "data", tmp_.path() / "res");
  app.backend->remove_window("main");

  const local_server::Limits limits = hand_limits_for_a_server();
  local_server::attach_or_wait(app.handle, server.port(), limits);
  // The server is healthy all along; several polls pass without a window.
  pass_polls(6, limits);
  // A navigation could still be queued for the UI thread; running the queue first makes the empty
  // list below mean something.
  app.backend->run_pending();
  EXPECT_TRUE(app.backend->navigations().empty());
  app.backend->add_window("main");
  // Started only once the window is back; before that the test moves time on through pass_polls
  // alone.
  testing_support::ClockTicker ticker(hand_clock(), limits.poll_interval);
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->navigations().empty(); }));
  EXPECT_EQ(app.backend->navigations(), std::vector<std::string>{server_url(server.port())});
}

TEST_F(LocalServerAttach, AttachWaitPicksUpAServerThatComesLater) {
  std::uint16_t port;
  {
    testing_support::HttpServer probe_port;
    port = probe_port.port();
  }
  auto app = testing_support::make_fake_app(tmp_.path() / "data", tmp_.path() / "res");
  const local_server::Limits limits = hand_limits_for_a_server();
  local_server::attach_or_wait(app.handle, port, limits);
  pass_polls(3, limits);
  // Binds the very port that was polled in vain; had something else taken it since, the ok() check
  // below would stop the test.
  testing_support::HttpServer server("127.0.0.1", port);
  route_healthy(server);
  ASSERT_TRUE(server.ok());
  testing_support::ClockTicker ticker(hand_clock(), limits.poll_interval);
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->navigations().empty(); }));
  EXPECT_EQ(app.backend->navigations(), std::vector<std::string>{server_url(port)});
  EXPECT_TRUE(app.backend->scripts().empty());
}

// --- start while the early start is still scanning ---

bool killed(pid_t pid) {
  // waitpid blocks until the child ends and reaps it, so this works once per pid. A sleep left
  // alone would exit normally after 30 seconds and give false, as would a child already reaped
  // elsewhere, for which waitpid returns -1.
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(LocalServerAttach, StartDuringTheScanLeavesTheUiThreadAndAdoptsTheScansServer) {
  auto child = os::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error();
  ChildGuard guard(child->pid);
  testing_support::HttpServer server;
  route_healthy(server);
  ASSERT_TRUE(server.ok());
  put_early(local_server::Scanning{});
  auto app = testing_support::make_fake_app(tmp_.path() / "data", tmp_.path() / "res");

  local_server::start(app.handle, limits_);
  // Returned at once, and neither launched nor took over anything while the scan runs.
  app.backend->run_pending();
  EXPECT_TRUE(std::holds_alternative<local_server::Scanning>(local_server::early_slot().state));
  EXPECT_EQ(app.handle.state<local_server::ServerChild>(), nullptr);
  EXPECT_FALSE(fs::exists(tmp_.path() / "data"));

  // Plays the end of the scan. The start already waiting must pick up this very child, which the
  // pid check below confirms.
  local_server::settle_early(local_server::Launched{*child, server.port()});
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->navigations().empty(); }));
  EXPECT_EQ(app.backend->navigations(), std::vector<std::string>{server_url(server.port())});
  auto registered = app.handle.state<local_server::ServerChild>();
  ASSERT_NE(registered, nullptr);
  ASSERT_TRUE(registered->child);
  EXPECT_EQ(registered->child->pid, child->pid);
  EXPECT_TRUE(early_empty());
}

// The exit path can run while the scan or the waiting thread has not handed its server over
// yet; such a server must not outlive the app.
TEST_F(LocalServerAttach, AServerLaunchedAfterTheExitPathIsKilledNotRegistered) {
  struct Case {
    const char* name;
    bool start_waiting;  // start ran and its waiting thread waits for the scan
    bool settle_first;   // the scan settled before the exit path, start had not taken it
  };
  const Case cases[] = {
      {"scan settles after the exit path, nobody waiting", false, false},
      {"scan settles after the exit path, start waiting", true, false},
      {"scan settled, not yet taken over when the exit path runs", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = os::spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error();
    ChildGuard guard;
    put_early(local_server::Scanning{});
    auto app = testing_support::make_fake_app(tmp_.path() / "data", tmp_.path() / "res");
    if (c.start_waiting) local_server::start(app.handle, limits_);
    if (c.settle_first) local_server::settle_early(local_server::Launched{*child, 1});

    // The order decides when the child can be killed. With settle_first the slot already holds
    // Launched and the exit path finds the pid there; otherwise it finds only Scanning, and the
    // child that settle_early brings afterwards must be killed then.
    local_server::stop_early_at_exit();
    if (!c.settle_first) local_server::settle_early(local_server::Launched{*child, 1});

    EXPECT_TRUE(killed(child->pid));
    EXPECT_TRUE(early_empty());
    // The waiting thread ends without touching the app again.
    EXPECT_TRUE(wait_until([&] { return app.handle.core().use_count() == 1; }));
    app.backend->run_pending();
    EXPECT_EQ(app.handle.state<local_server::ServerChild>(), nullptr);
    EXPECT_TRUE(app.backend->navigations().empty());
    // The cases share one test, so the slot and its exiting flag are reset by hand before the next
    // one. The framework calls TearDown again after the last case, which only writes the same
    // values once more.
    TearDown();
  }
}

}  // namespace
}  // namespace local_server_test

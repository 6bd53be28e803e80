// Everything that uses the real port range 18787..18886: the launch, start with nothing found
// early, and the early start. One suite, so that these never run alongside each other; a test is
// skipped when some other program holds a port of the range.
#include <gtest/gtest.h>

#include <cstring>

#include "os/text.h"
#include "tests/support/emulation.h"
#include "tests/support/fake_backend.h"
#include "tests/support/http_server.h"
#include "tests/unit/local_server_fixture.h"
#include "tests/unit/permission_checks.h"

namespace local_server_test {
namespace {

using local_server::kFirstPort;
using local_server::kLastPort;

// Gives each test a free port range, a temp folder that holds the resources in "res", and guards
// for the processes it launches. SetUp checks the 100 ports, and TearDown collects what an early
// start left behind. The members are destroyed after that, children first.
class LocalServerRange : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, while TearDown still runs. The ports are
    // tried with port_free, so one that is held without a healthy server also skips the test.
    for (std::uint32_t p = kFirstPort; p <= kLastPort; ++p)
      if (!local_server::port_free(static_cast<std::uint16_t>(p)))
        GTEST_SKIP() << "port " << p << " is in use on this machine";
  }
  void TearDown() override {
    // A scan a test left running settles before the next test starts.
    auto left = local_server::take_settled_early();
    // The guard is a local of this if, so a launched child that no test took over is killed and
    // reaped right here, which frees its port before the next SetUp looks at the range.
    if (auto* launched = std::get_if<local_server::Launched>(&left))
      ChildGuard kill_it(launched->child.pid);
  }

  // Puts the sidecar where an app made with tmp_/res as its resource directory looks for it.
  // Calling it again in one test is fine, since the copies overwrite what is there.
  fs::path sidecar(SidecarNode node,
                   const fs::path& launcher = kFixtures / "healthy_launcher.mjs") {
    return make_sidecar(tmp_.path() / "res" / "sidecar", launcher, node);
  }
  // Kills whatever the test's application launched.
  void adopt(const webview::AppHandle& app) {
    // Does nothing when no server was registered, so tests that expect no launch may call it too.
    // It notes the pid of the moment, so it must be called again after a restart or a retry to
    // cover the new process.
    if (auto sc = app.state<local_server::ServerChild>(); sc && sc->child)
      children_.emplace_back(std::make_unique<ChildGuard>(sc->child->pid));
  }

  const local_server::Limits limits_ = short_limits();
  TempDir tmp_;
  // Declared after tmp_ and so destroyed before it: the processes are gone before the folder with
  // their log and sidecar is removed.
  std::vector<std::unique_ptr<ChildGuard>> children_;
};

// --- launch ---

TEST_F(LocalServerRange, LaunchRunsTheSidecarNodeAsTheContractSays) {
  fs::path dir = sidecar(SidecarNode::Recording);
  fs::path data = tmp_.path() / "home" / "data";  // missing: made by the launch
  // The old log is long and has two lines, so that the comparison at the end shows whether the
  // launch kept it whole.
  const std::string previous_run = std::string(10000, 'o') + "\nold run\n";
  write_text(data / "server.log", previous_run);
  write_text(data / "server.log.1", "the run before\n");
  TempDir empty_path;
  EnvGuard path("PATH", empty_path.path().string());  // a lookup through PATH would fail

  auto launched = local_server::spawn_sidecar(dir, data);
  ASSERT_TRUE(launched) << launched.error();
  ChildGuard guard(launched->child.pid);
  EXPECT_EQ(launched->port, kFirstPort);
  // The child has been spawned by now, so a log descriptor still open in this process would be one
  // the launch forgot to close.
  EXPECT_EQ(descriptors_on(data / "server.log"), 0);  // only the child keeps the log open

  auto r = wait_for_record(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get("argv0"), (dir / "node").string());
  EXPECT_EQ(r->all("arg"), std::vector<std::string>{(dir / "launcher.mjs").string()});
  EXPECT_EQ(r->get("cwd"), dir.string());
  EXPECT_EQ(r->get("stdin"), "/dev/null");
  EXPECT_EQ(r->get("stdout"), (data / "server.log").string());
  EXPECT_EQ(r->get("stderr"), (data / "server.log").string());
  // Two descriptors on the log are just stdout and stderr, which leaves no room for a third one
  // inherited from the launch.
  EXPECT_EQ(r->get("log_descriptors"), "2");

  // The shell's environment unchanged, then the four variables in this order.
  ASSERT_GE(r->environ.size(), 4u);
  // The four variables must be the last entries and in this order, so the raw environment list is
  // compared instead of single lookups.
  std::vector<std::string> tail(r->environ.end() - 4, r->environ.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"VAREK_DATA_DIR=" + data.string(),
                                            "VAREK_PARENT_PID=" + std::to_string(::getpid()),
                                            "PORT=18787", "NODE_SKIP_PLATFORM_CHECK=1"}));
  // The child is given the empty PATH as it is: the launch found the bundled node by its full path
  // and did not repair the variable.
  EXPECT_EQ(r->env("PATH"), empty_path.path().string());

  // A new log at launch, the previous one kept beside it (and the one before that gone); both
  // outputs share one file position, so nothing is overwritten.
  EXPECT_TRUE(wait_until([&] { return read_text(data / "server.log") == "out1\nerr1\nout2\n"; }))
      << read_text(data / "server.log");
  // The log that was there before the launch moved to server.log.1 and replaced the text "the run
  // before", so one older log is kept and no more.
  EXPECT_EQ(read_text(data / "server.log.1"), previous_run);
}

TEST_F(LocalServerRange, LaunchWithoutAnyNodeFailsWithTheSystemText) {
  // Where a spawn returns before the exec, a failed exec cannot appear in its result, and the
  // error expected below would not be there.
  SKIP_WHERE(spawn_returns_before_exec);
  fs::path dir = sidecar(SidecarNode::None);
  fs::path data = tmp_.path() / "data";
  TempDir empty_path;
  EnvGuard path("PATH", empty_path.path().string());

  auto launched = local_server::spawn_sidecar(dir, data);
  // Should a node be started after all, this guard ends it before the assertion below leaves the
  // test.
  if (launched) ChildGuard guard(launched->child.pid);
  ASSERT_FALSE(launched);
  // The text is built from strerror, as its wording belongs to the system, while the number is
  // fixed: ENOENT is 2 on Linux.
  EXPECT_EQ(launched.error(), std::string(std::strerror(ENOENT)) + " (os error 2)");
  EXPECT_TRUE(launched.error().ends_with("(os error 2)"));
  EXPECT_EQ(descriptors_on(data / "server.log"), 0);
}

struct PortCase {
  std::string name;
  std::vector<std::uint16_t> held;
  std::uint16_t expected;
};

// Holds some ports and checks both the port the launch reports and the PORT the child receives. In
// the "gap" case 18787, 18788 and 18790 are held, so 18789 is the first free one. With all 100
// held, the launch still goes ahead and names 18787.
TEST_F(LocalServerRange, LaunchTakesTheFirstFreePort) {
  std::vector<std::uint16_t> all;
  for (std::uint32_t p = kFirstPort; p <= kLastPort; ++p)
    all.push_back(static_cast<std::uint16_t>(p));
  const std::vector<PortCase> cases = {
      {"first held", {18787}, 18788},
      {"gap", {18787, 18788, 18790}, 18789},
      {"all held: the first anyway", all, 18787},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the child's guard, so at the end of a round the child is killed first and
    // the ports are released last. Both are gone before the next case takes its own ports.
    std::vector<std::unique_ptr<PortHolder>> holders;
    for (auto p : c.held) {
      holders.push_back(std::make_unique<PortHolder>(p));
      // PortHolder reports a failed bind only through ok(). Without this check a port that was not
      // really held would look like a wrong choice by the launch.
      ASSERT_TRUE(holders.back()->ok()) << p;
    }
    TempDir t;
    fs::path dir = make_sidecar(t.path() / "sidecar", kFixtures / "healthy_launcher.mjs",
                                SidecarNode::Recording);
    auto launched = local_server::spawn_sidecar(dir, t.path() / "data");
    ASSERT_TRUE(launched) << launched.error();
    ChildGuard guard(launched->child.pid);
    EXPECT_EQ(launched->port, c.expected);
    auto r = wait_for_record(dir);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->env("PORT"), std::to_string(c.expected));
  }
}

TEST_F(LocalServerRange, LaunchGoesOnWithoutALogFile) {
  fs::path dir = sidecar(SidecarNode::Recording);
  fs::path blocker = tmp_.path() / "not-a-folder";
  // A regular file in the parent's place makes it impossible to create the data directory, and
  // this works for root too, unlike taking away permissions.
  write_text(blocker, "a file where the data directory's parent should be");
  fs::path data = blocker / "data";

  auto launched = local_server::spawn_sidecar(dir, data);
  ASSERT_TRUE(launched) << launched.error();
  ChildGuard guard(launched->child.pid);
  auto r = wait_for_record(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get("stdout"), "/dev/null");
  EXPECT_EQ(r->get("stderr"), "/dev/null");
  // The child is still told the data directory that was asked for, although no log could be opened
  // in it.
  EXPECT_EQ(r->env("VAREK_DATA_DIR"), data.string());
}

TEST_F(LocalServerRange, LaunchIntoReadOnlyDataDirectory) {
  testing_support::PermissionChecksApply as_a_user;
  if (!as_a_user.active()) GTEST_SKIP() << "root writes into read-only folders";
  fs::path dir = sidecar(SidecarNode::Recording);
  fs::path data = tmp_.path() / "data";
  fs::create_directories(data);
  // The owner may still list and enter the folder but not create files in it, so opening the log
  // fails while the exists() check below can still look inside.
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);

  auto launched = local_server::spawn_sidecar(dir, data);
  ASSERT_TRUE(launched) << launched.error();
  ChildGuard guard(launched->child.pid);
  auto r = wait_for_record(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get("stdout"), "/dev/null");
  EXPECT_FALSE(fs::exists(data / "server.log"));
}

TEST_F(LocalServerRange, LaunchPassesInvalidUtf8DataDirectoryAsReplacementText) {
  fs::path dir = sidecar(SidecarNode::Recording);
  fs::path data = tmp_.path() / "data\xff\xfe-x";

  auto launched = local_server::spawn_sidecar(dir, data);
  ASSERT_TRUE(launched) << launched.error();
  ChildGuard guard(launched->child.pid);
  auto r = wait_for_record(dir);
  ASSERT_TRUE(r);
  // Each of the two invalid bytes becomes its own replacement character, EF BF BD in UTF-8, so
  // \xff\xfe turns into six bytes and the "-x" after them is kept.
  EXPECT_EQ(r->env("VAREK_DATA_DIR"), tmp_.path().string() + "/data\xEF\xBF\xBD\xEF\xBF\xBD-x");
  // The real directory, with its real name, holds the log.
  EXPECT_EQ(r->get("stdout"), (data / "server.log").string());
}

// --- start with nothing from the early start ---

TEST_F(LocalServerRange, StartLaunchesRegistersAndShowsTheServer) {
  sidecar(SidecarNode::None);  // node from PATH runs the launcher
  fs::path data = tmp_.path() / "data";
  auto app = testing_support::make_fake_app(data, tmp_.path() / "res");

  local_server::start(app.handle, limits_);
  adopt(app.handle);
  auto sc = app.handle.state<local_server::ServerChild>();
  ASSERT_NE(sc, nullptr);
  ASSERT_TRUE(sc->child);
  EXPECT_GT(sc->child->pid, 0);
  // The navigation is made by a waiting thread through the app's loop, so the test must pump until
  // it shows up. The server's log is printed on failure, as it holds the reason when node did not
  // start.
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->navigations().empty(); }))
      << read_text(data / "server.log");
  std::string port = read_text(tmp_.path() / "res" / "sidecar" / "listening.txt");
  EXPECT_EQ(port, "18787");
  EXPECT_EQ(app.backend->navigations(), std::vector<std::string>{"http://127.0.0.1:18787/"});
  EXPECT_TRUE(app.backend->scripts().empty());
  // The launcher's log shows that a probe reached the server, so the window was moved after a real
  // answer.
  EXPECT_NE(read_text(data / "server.log").find("GET /api/health"), std::string::npos);
}

TEST_F(LocalServerRange, StartAttachesToAHealthyServerInTheRange) {
  testing_support::HttpServer server("127.0.0.1", 18800);
  server.route("/api/health", testing_support::HttpReply{200, "application/json", "{\"ok\":true}"});
  ASSERT_TRUE(server.ok());
  PortHolder silent(18787);  // taken but not healthy: passed over
  ASSERT_TRUE(silent.ok());
  // The sidecar could be launched, so it is the healthy server on 18800 that keeps a launch from
  // happening.
  sidecar(SidecarNode::Recording);
  auto app = testing_support::make_fake_app(tmp_.path() / "data", tmp_.path() / "res");

  local_server::start(app.handle, limits_);
  adopt(app.handle);
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->navigations().empty(); }));
  EXPECT_EQ(app.backend->navigations(), std::vector<std::string>{"http://127.0.0.1:18800/"});
  // A server that was merely found is not registered as a child, so nothing later treats it as a
  // process of the app.
  EXPECT_EQ(app.handle.state<local_server::ServerChild>(), nullptr);
  EXPECT_FALSE(fs::exists(tmp_.path() / "data"));  // nothing launched
}

TEST_F(LocalServerRange, StartWithoutLauncherWaitsOnTheFirstPort) {
  fs::create_directories(tmp_.path() / "res" / "sidecar");
  auto app = testing_support::make_fake_app(tmp_.path() / "data", tmp_.path() / "res");

  const local_server::Limits limits = hand_limits();
  local_server::start(app.handle, limits);
  // Time on the hand clock passes only through this ticker. At a wait scale of 1 it takes 30 steps
  // of 50 ms to reach the limit of 1500 ms, however loaded the machine is.
  testing_support::ClockTicker ticker(hand_clock(), limits.poll_interval);
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->scripts().empty(); }));
  EXPECT_EQ(app.backend->scripts(),
            std::vector<std::string>{fail_script("等待本机服务超过 90 秒（端口 18787）")});
  EXPECT_TRUE(app.backend->navigations().empty());
  EXPECT_EQ(app.handle.state<local_server::ServerChild>(), nullptr);
}

TEST_F(LocalServerRange, StartWithoutLauncherPicksUpALateServerOnTheFirstPort) {
  fs::create_directories(tmp_.path() / "res" / "sidecar");
  auto app = testing_support::make_fake_app(tmp_.path() / "data", tmp_.path() / "res");

  const local_server::Limits limits = hand_limits_for_a_server();
  local_server::start(app.handle, limits);
  // Three polls, or 150 ms of hand time, find no listener before the server is made. This proves
  // that the wait goes on after refused probes and is not decided by the first one.
  pass_polls(3, limits);
  testing_support::HttpServer server("127.0.0.1", kFirstPort);
  server.route("/api/health", testing_support::HttpReply{200, "application/json", "{\"ok\":true}"});
  ASSERT_TRUE(server.ok());
  testing_support::ClockTicker ticker(hand_clock(), limits.poll_interval);
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->navigations().empty(); }));
  EXPECT_EQ(app.backend->navigations(), std::vector<std::string>{"http://127.0.0.1:18787/"});
  EXPECT_TRUE(app.backend->scripts().empty());
}

TEST_F(LocalServerRange, StartReportsALaunchFailure) {
  SKIP_WHERE(spawn_returns_before_exec);
  sidecar(SidecarNode::None);
  TempDir empty_path;
  EnvGuard path("PATH", empty_path.path().string());
  auto app = testing_support::make_fake_app(tmp_.path() / "data", tmp_.path() / "res");

  local_server::start(app.handle, limits_);
  adopt(app.handle);
  // No pumping with a time limit is needed: when start returns, the failure is already queued, and
  // one pass over the pending work shows it.
  app.backend->run_pending();
  EXPECT_EQ(app.backend->scripts(), std::vector<std::string>{fail_script(
                                        "无法启动本机服务：" + std::string(std::strerror(ENOENT)) +
                                        " (os error 2)。找不到 node：请安装 Node.js")});
  EXPECT_EQ(app.handle.state<local_server::ServerChild>(), nullptr);
}

// A bundled node that cannot run is no missing Node.js: the system's text stands alone.
TEST_F(LocalServerRange, StartReportsABrokenBundledNodeWithoutTheInstallHint) {
  SKIP_WHERE(spawn_returns_before_exec);
  fs::path dir = sidecar(SidecarNode::None);
  // The file exists and may be executed, but its interpreter does not exist, so the exec fails
  // with ENOENT just as for a missing node. The error number alone therefore cannot decide whether
  // the install hint is shown.
  write_text(dir / "node", "#!/nonexistent/interpreter\n");
  fs::permissions(dir / "node", fs::perms::owner_all);
  auto app = testing_support::make_fake_app(tmp_.path() / "data", tmp_.path() / "res");

  local_server::start(app.handle, limits_);
  adopt(app.handle);
  app.backend->run_pending();
  EXPECT_EQ(app.backend->scripts(),
            std::vector<std::string>{fail_script(
                "无法启动本机服务：" + std::string(std::strerror(ENOENT)) + " (os error 2)")});
}

TEST_F(LocalServerRange, StartReportsTheDataDirectoryResolverError) {
  sidecar(SidecarNode::Recording);
  // An empty data path makes app_data_dir() return an error. The page must show that error's own
  // text, without the prefix used for launch failures.
  auto app = testing_support::make_fake_app({}, tmp_.path() / "res");

  local_server::start(app.handle, limits_);
  adopt(app.handle);
  app.backend->run_pending();
  EXPECT_EQ(app.backend->scripts(),
            std::vector<std::string>{fail_script(app.handle.app_data_dir().error())});
  EXPECT_FALSE(fs::exists(tmp_.path() / "res" / "sidecar" / "record.txt"));
}

TEST_F(LocalServerRange, StartWithoutResourceDirectoryShowsNothing) {
  auto app = testing_support::make_fake_app(tmp_.path() / "data");

  const local_server::Limits limits = hand_limits();
  local_server::start(app.handle, limits);
  adopt(app.handle);
  // Past the wait's limit at once: a wait that had begun would report it now.
  hand_clock().advance(limits.wait_limit + 300ms);
  // The condition is never true, so this runs the loop for the full 200 ms and gives late work a
  // chance to appear before the checks that nothing did.
  app.backend->pump_until([] { return false; }, 200ms);
  EXPECT_TRUE(app.backend->scripts().empty());
  EXPECT_TRUE(app.backend->navigations().empty());
  EXPECT_EQ(app.handle.state<local_server::ServerChild>(), nullptr);
}

TEST_F(LocalServerRange, LaunchWaitTimesOutNamingTheLog) {
  sidecar(SidecarNode::Recording);  // never listens
  fs::path data = tmp_.path() / "data";
  auto app = testing_support::make_fake_app(data, tmp_.path() / "res");

  const local_server::Limits limits = hand_limits();
  local_server::start(app.handle, limits);
  adopt(app.handle);
  // The child is registered as soon as start returns, not only once it answers, so a server that
  // never listens can still be found and ended.
  ASSERT_NE(app.handle.state<local_server::ServerChild>(), nullptr);
  testing_support::ClockTicker ticker(hand_clock(), limits.poll_interval);
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->scripts().empty(); }));
  // For a server the app launched, the time-out names the log file. The wait for a server from
  // elsewhere names the port instead.
  EXPECT_EQ(app.backend->scripts(),
            std::vector<std::string>{
                fail_script("等待超过 90 秒。日志：" + os::plain(data / "server.log"))});
  EXPECT_TRUE(app.backend->navigations().empty());
}

TEST_F(LocalServerRange, LaunchWaitEndsWithoutNavigatingWhenTheWindowIsGone) {
  sidecar(SidecarNode::None);
  fs::path data = tmp_.path() / "data";
  auto app = testing_support::make_fake_app(data, tmp_.path() / "res");
  app.backend->remove_window("main");

  // The shipped wait: while the server starts, time passes as fast as the wait looks at it.
  local_server::Limits limits = hand_limits();
  // Node takes real time to start while the ticker makes hand time run fast. The short limit could
  // run out before the server listens, and the test would then see a time-out instead of a missing
  // window.
  limits.wait_limit = local_server::default_limits().wait_limit;
  local_server::start(app.handle, limits);
  adopt(app.handle);
  {
    // The ticker lives only in this block, so that the jump further down is the only thing that
    // moves the clock once the window is back.
    testing_support::ClockTicker ticker(hand_clock(), limits.not_listening_interval);
    // The waiting thread's probe reached the server, which was healthy, with no window there.
    ASSERT_TRUE(wait_until([&] {
      return read_text(data / "server.log").find("GET /api/health") != std::string::npos;
    }));
    // The waiting thread holds a reference to the app's core. A count of 1 means that only the app
    // itself is left, so the thread has let go.
    EXPECT_TRUE(wait_until([&] { return app.handle.core().use_count() == 1; }))
        << "the waiting thread ends";
  }
  // A window now would be navigated, or shown the time-out, by a thread still waiting.
  app.backend->add_window("main");
  hand_clock().advance(limits.wait_limit + 300ms);
  (void)hand_clock().await_reads(2, 100ms);
  app.backend->pump_until([] { return false; }, 200ms);
  EXPECT_TRUE(app.backend->navigations().empty());
  EXPECT_TRUE(app.backend->scripts().empty());
}

// The early start and start look only for servers of this user: another's, healthy or not, is
// passed over like a port that never answers.
TEST_F(LocalServerRange, AHealthyServerOfAnotherUserInTheRangeIsPassedOver) {
  SKIP_WHERE(no_second_uid);
  OtherUsersServer theirs(kNobody, 18790);
  ASSERT_TRUE(theirs.listening());
  // Shows that the server on 18790 would pass on its answer alone. SetUp found the rest of the
  // range free, so the empty result below means that this one was turned down for its owner.
  ASSERT_TRUE(local_server::healthy(18790, short_limits()));
  EXPECT_EQ(local_server::find_healthy_port(short_limits()), std::nullopt);
}

// --- the watch after start-up ---

TEST_F(LocalServerRange, AServerThatEndsOrHangsIsOfferedARestartThatKeepsItsPortWhenItCan) {
  struct Case {
    const char* name;
    int signal;      // what happens to the server
    bool take_port;  // another program takes its port before the restart
    std::string text;
    std::vector<std::string> navigations;
  };
  // A stopped process stays alive and keeps its port, so only unanswered probes reveal it, and it
  // must be ended before 18787 can be used again. A restart on the same port adds no navigation,
  // so the list keeps its one entry. With 18787 taken meanwhile, the new server gets 18788 and the
  // window is moved there.
  const Case cases[] = {
      {"killed", SIGKILL, false, "本机服务被系统结束（信号 9）", {server_url(18787)}},
      {"hung", SIGSTOP, false, "本机服务已停止响应", {server_url(18787)}},
      {"killed, port taken meanwhile",
       SIGKILL,
       true,
       "本机服务被系统结束（信号 9）",
       {server_url(18787), server_url(18788)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    local_server::Limits watching = short_limits();
    watching.watch = true;
    sidecar(SidecarNode::None);
    auto app = testing_support::make_fake_app(tmp_.path() / "data", tmp_.path() / "res");
    local_server::start(app.handle, watching);
    adopt(app.handle);
    ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->navigations().empty(); }));
    auto server = app.handle.state<local_server::ServerChild>();
    pid_t first = server->child->pid;

    ::kill(first, c.signal);
    ASSERT_TRUE(app.backend->pump_until([&] { return app.backend->notice().has_value(); }));
    // Kept as a copy, because the button's handler is called below and the restart replaces the
    // notice on the window.
    auto offered = *app.backend->notice();
    EXPECT_EQ(offered.text, c.text);
    EXPECT_EQ(offered.button, local_server::kRestartButton);

    std::unique_ptr<PortHolder> holder;
    // The port can be taken only now: before the signal the server held it, and after the button
    // is pressed the restart would race for it.
    if (c.take_port) holder = std::make_unique<PortHolder>(18787);
    offered.on_button();
    ASSERT_TRUE(app.backend->pump_until([&] {
      // The restart replaces the child from another thread, so the pid is read under the server's
      // mutex. The condition also waits for the "restarting" notice to go, which marks the end of
      // the restart.
      std::lock_guard lock(server->mutex);
      return server->child->pid != first && !app.backend->notice().has_value();
    })) << (app.backend->notice() ? app.backend->notice()->text : "");
    adopt(app.handle);
    EXPECT_EQ(app.backend->notice_texts(),
              (std::vector<std::string>{c.text, "正在重新启动本机服务…"}));
    ASSERT_TRUE(
        app.backend->pump_until([&] { return app.backend->navigations() == c.navigations; }));
    // Each was a move of the window's server: the window trusts the port it is on now.
    std::vector<std::uint16_t> ports;
    for (const std::string& url : c.navigations)
      ports.push_back(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
    EXPECT_EQ(app.backend->server_ports(), ports);

    // The watch must end before the server is killed, or it would report the kill as a crash.
    // Clearing the guards then frees the port for the next case, which expects to start on 18787
    // again.
    local_server::stop_watching(app.handle);
    EXPECT_TRUE(wait_until([&] { return app.handle.core().use_count() == 1; }))
        << "the watching thread ends";
    children_.clear();
    holder.reset();
  }
}

TEST_F(LocalServerRange, TheEndOfTheAppIsNoCrashToReport) {
  local_server::Limits watching = short_limits();
  watching.watch = true;
  sidecar(SidecarNode::None);
  auto app = testing_support::make_fake_app(tmp_.path() / "data", tmp_.path() / "res");
  local_server::start(app.handle, watching);
  adopt(app.handle);
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->navigations().empty(); }));

  // As the exit path does: the watch stops first, then the server is killed.
  local_server::stop_watching(app.handle);
  ::kill(app.handle.state<local_server::ServerChild>()->child->pid, SIGKILL);
  // Once the watching thread has ended it can queue nothing more, so one pass over the pending
  // work shows whatever it had to say.
  EXPECT_TRUE(wait_until([&] { return app.handle.core().use_count() == 1; }))
      << "the watching thread ends";
  app.backend->run_pending();
  EXPECT_FALSE(app.backend->notice().has_value());
  // The list of texts keeps notices that were taken down again, so it also catches one that was
  // shown for a moment.
  EXPECT_TRUE(app.backend->notice_texts().empty());
}

TEST_F(LocalServerRange, AServerFoundRunningIsReportedNeverRestarted) {
  local_server::Limits watching = short_limits();
  watching.watch = true;
  sidecar(SidecarNode::Recording);
  // Held by a pointer so that the test can end this server while the app is still watching it.
  auto outside = std::make_unique<testing_support::HttpServer>("127.0.0.1", 18790);
  outside->route("/api/health",
                 testing_support::HttpReply{200, "application/json", "{\"ok\":true}"});
  ASSERT_TRUE(outside->ok());
  auto app = testing_support::make_fake_app(tmp_.path() / "data", tmp_.path() / "res");
  local_server::start(app.handle, watching);
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->navigations().empty(); }));

  outside.reset();
  ASSERT_TRUE(app.backend->pump_until([&] { return app.backend->notice().has_value(); }));
  EXPECT_EQ(app.backend->notice()->text, "本机服务已停止响应（它不是由 Varek 启动的）");
  // The app did not start this server and has nothing to start again, so the notice comes without
  // a button.
  EXPECT_TRUE(app.backend->notice()->button.empty());
  EXPECT_EQ(app.handle.state<local_server::ServerChild>(), nullptr);
  EXPECT_FALSE(fs::exists(tmp_.path() / "res/sidecar/record.txt")) << "nothing was launched";
  local_server::stop_watching(app.handle);
  EXPECT_TRUE(wait_until([&] { return app.handle.core().use_count() == 1; }))
      << "the watching thread ends";
}

// --- early start ---

enum class Bundle { NoLauncher, RecordingNode, NodeFromPath };

// Lays out an application bundle and returns the path of its executable. That file is empty and
// never run: the early start needs only its path, from which it finds Resources/sidecar beside the
// MacOS folder. NoLauncher makes the sidecar folder but leaves it empty.
fs::path make_bundle(const fs::path& root, Bundle kind) {
  fs::path exe = root / "Varek.app" / "Contents" / "MacOS" / "varek";
  write_text(exe, "");
  fs::path sidecar = root / "Varek.app" / "Contents" / "Resources" / "sidecar";
  if (kind == Bundle::NoLauncher)
    fs::create_directories(sidecar);
  else
    make_sidecar(sidecar, kFixtures / "healthy_launcher.mjs",
                 kind == Bundle::RecordingNode ? SidecarNode::Recording : SidecarNode::None);
  return exe;
}

// Taking the state empties the slot, so a child in it now belongs to the test. TearDown no longer
// finds it, and the test needs a guard of its own or must put the state back.
local_server::EarlyState take_early() {
  return local_server::take_settled_early();
}

// A port that could not be bound still yields a holder, so callers check ok() on each one before
// they rely on it.
std::vector<std::unique_ptr<PortHolder>> hold(std::initializer_list<std::uint16_t> ports) {
  std::vector<std::unique_ptr<PortHolder>> out;
  for (auto p : ports) out.push_back(std::make_unique<PortHolder>(p));
  return out;
}

TEST_F(LocalServerRange, EarlyStartWithoutBundleProbesNothing) {
  PortHolder held(kFirstPort);  // a probe would show up as a connection here
  ASSERT_TRUE(held.ok());
  // The first case has the sidecar folder but no launcher in it. In the second not even the
  // bundle's folders exist, so a path that leads nowhere must end as quietly.
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"launcher missing", make_bundle(tmp_.path() / "a", Bundle::NoLauncher)},
      {"bundle folders missing", tmp_.path() / "gone" / "MacOS" / "varek"},
  };
  for (const auto& [name, exe] : cases) {
    SCOPED_TRACE(name);
    local_server::early_start_for(exe, tmp_.path() / "data", limits_);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(take_early()));
  }
  // Nothing was left scanning (the settled slot is empty): a probe would have come before.
  EXPECT_FALSE(held.reached());
  EXPECT_FALSE(fs::exists(tmp_.path() / "data"));
}

TEST_F(LocalServerRange, EarlyStartAttachesToAHealthyServerBehindSilentListeners) {
  auto silent = hold({18787, 18788, 18789});
  for (auto& h : silent) ASSERT_TRUE(h->ok());
  testing_support::HttpServer server("127.0.0.1", 18790);
  server.route("/api/health", testing_support::HttpReply{200, "application/json", "{\"ok\":true}"});
  ASSERT_TRUE(server.ok());
  fs::path exe = make_bundle(tmp_.path(), Bundle::RecordingNode);

  local_server::early_start_for(exe, tmp_.path() / "data", limits_);
  auto state = take_early();
  ASSERT_TRUE(std::holds_alternative<local_server::Attached>(state));
  EXPECT_EQ(std::get<local_server::Attached>(state).port, 18790);
  // Exactly one connection each: the silent ports were probed, and none of them twice. The holder
  // counts on its own thread, so the count may come a little after the scan's verdict.
  for (auto& h : silent) EXPECT_TRUE(wait_until([&] { return h->accepted() == 1; }));
  // Nothing launched: no data directory made, no node started.
  EXPECT_FALSE(fs::exists(tmp_.path() / "data"));
  EXPECT_FALSE(fs::exists(exe.parent_path().parent_path() / "Resources/sidecar/record.txt"));
}

TEST_F(LocalServerRange, EarlyStartLaunchesAfterProbingEachTakenPortOnce) {
  auto silent = hold({18787, 18788, 18789});
  for (auto& h : silent) ASSERT_TRUE(h->ok());
  fs::path exe = make_bundle(tmp_.path(), Bundle::RecordingNode);
  fs::path data = tmp_.path() / "data";

  local_server::early_start_for(exe, data, limits_);
  auto state = take_early();
  ASSERT_TRUE(std::holds_alternative<local_server::Launched>(state));
  auto& launched = std::get<local_server::Launched>(state);
  ChildGuard guard(launched.child.pid);
  // The launch takes the first free port after the three that are held. None of those gave a
  // healthy answer, so the scan went on to a launch.
  EXPECT_EQ(launched.port, 18790);
  auto r = wait_for_record(exe.parent_path().parent_path() / "Resources" / "sidecar");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->env("PORT"), "18790");
  EXPECT_EQ(r->env("VAREK_DATA_DIR"), data.string());
  for (auto& h : silent) EXPECT_EQ(h->accepted(), 1);
}

TEST_F(LocalServerRange, EarlyStartProbesTakenPortsSideBySideWithoutHoldingTheCaller) {
  // Probes that would each wait far longer than this test does: one after another, the second
  // listener would never see its probe in time.
  local_server::Limits slow = short_limits();
  slow.read_timeout = 60s;
  slow.max_answer_time = 60s;
  auto silent = hold({18787, 18788, 18789});
  for (auto& h : silent) ASSERT_TRUE(h->ok());
  fs::path exe = make_bundle(tmp_.path(), Bundle::RecordingNode);

  local_server::early_start_for(exe, tmp_.path() / "data", slow);
  {
    // Locked because the scan stores its result in this slot from another thread. The block ends
    // the lock before the test waits for the scan to move on.
    std::lock_guard lock(local_server::early_slot().mutex);
    EXPECT_TRUE(std::holds_alternative<local_server::Scanning>(local_server::early_slot().state));
  }
  // wait_until gives up after 10 s and a single probe may last 60 s, so the second and third
  // listener see a connection in time only if the probes overlap.
  for (auto& h : silent) EXPECT_TRUE(wait_until([&] { return h->accepted() == 1; }));
  EXPECT_FALSE(fs::exists(tmp_.path() / "data")) << "launched before the probes ended";

  // The listeners close their connections: every probe fails, and the scan launches.
  silent.clear();
  auto state = take_early();
  ASSERT_TRUE(std::holds_alternative<local_server::Launched>(state));
  ChildGuard guard(std::get<local_server::Launched>(state).child.pid);
  // Clearing the holders closed their listeners as well as the connections, so 18787 is free
  // again. The port is chosen after the probes have ended, not when the scan began.
  EXPECT_EQ(std::get<local_server::Launched>(state).port, kFirstPort);
}

TEST_F(LocalServerRange, TheLowestHealthyPortWinsBehindASilentListener) {
  // The probes run side by side; the verdict is still the lowest healthy port.
  auto silent = hold({18787});
  ASSERT_TRUE(silent[0]->ok());
  testing_support::HttpServer low("127.0.0.1", 18788), high("127.0.0.1", 18790);
  for (auto* s : {&low, &high}) {
    s->route("/api/health", testing_support::HttpReply{200, "application/json", "{\"ok\":true}"});
    ASSERT_TRUE(s->ok());
  }
  // 18790 may answer while the probe of 18787 is still waiting for its read time-out. The result
  // must still be 18788, so the first answer to arrive does not decide.
  auto port = local_server::find_healthy_port(limits_);
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, 18788);
}

TEST_F(LocalServerRange, EarlyLaunchFailureIsSilentAndStartShowsItsOwn) {
  SKIP_WHERE(spawn_returns_before_exec);
  fs::path exe = make_bundle(tmp_.path(), Bundle::NodeFromPath);
  TempDir empty_path;
  EnvGuard path("PATH", empty_path.path().string());

  local_server::early_start_for(exe, tmp_.path() / "data", limits_);
  // The failed early launch leaves nothing in the slot, and no window exists yet that could show
  // it. start then begins afresh, meets the same missing node and reports it once.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(take_early()));
  auto app = testing_support::make_fake_app(tmp_.path() / "data",
                                            exe.parent_path().parent_path() / "Resources");
  local_server::start(app.handle, limits_);
  adopt(app.handle);
  app.backend->run_pending();
  EXPECT_EQ(app.backend->scripts(), std::vector<std::string>{fail_script(
                                        "无法启动本机服务：" + std::string(std::strerror(ENOENT)) +
                                        " (os error 2)。找不到 node：请安装 Node.js")});
}

// --- a server that dies at start ---

// A bundled "node" that writes a few lines and ends the way `ending` says.
fs::path dying_sidecar(const fs::path& dir, const std::string& ending) {
  // The launcher is copied although the script below never reads it, because a sidecar without one
  // is not launched at all. The script writes one line to stdout and one to stderr, so that both
  // are expected in the reported log text.
  make_sidecar(dir, kFixtures / "healthy_launcher.mjs", SidecarNode::None);
  write_text(dir / "node",
             "#!/bin/sh\necho 'starting the workbench server'\necho 'node: bad option: "
             "--frobnicate' >&2\n" +
                 ending + "\n");
  fs::permissions(dir / "node", fs::perms::owner_all);
  return dir;
}

struct DeathCase {
  const char* name;
  std::string ending;
  int code;
};
// A death by signal is reported as 128 plus the signal's number: SIGTERM is 15, which gives 143.
const DeathCase kDeaths[] = {
    {"exit 9", "exit 9", 9},
    {"killed by SIGTERM", "kill -TERM $$", 143},
};

// Tells whether the child has already been collected. waitpid returns 0 for a child still running
// and the pid for a zombie, and fails with ECHILD only when there is no such child left. Asking
// about a zombie collects it, so a second call would then say yes.
bool reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// The wait limit stays long: the failure must come from the exit, long before it.
local_server::Limits patient_limits() {
  local_server::Limits l = short_limits();
  l.wait_limit = 60s;
  return l;
}

// Builds the script expected for a server that exited early: the exit code in the message, the two
// lines that dying_sidecar prints without the final newline, and the path of the log. retry says
// whether the page offers its button.
std::string exited_script(const fs::path& data, int code, bool retry) {
  local_server::Failure f{"本机服务启动后立即退出（退出码 " + std::to_string(code) + "）",
                          "starting the workbench server\nnode: bad option: --frobnicate",
                          os::plain(data / "server.log")};
  return local_server::fail_script(f, retry);
}

TEST_F(LocalServerRange, AServerThatExitsBeforeItAnswersIsReportedAtOnceAndReaped) {
  // Both waits: start's own launch, and the early start's launch that start takes over (also
  // while the early start is still waiting for it).
  enum class Via { Start, EarlySettled, EarlyStillWaiting };
  for (Via via : {Via::Start, Via::EarlySettled, Via::EarlyStillWaiting}) {
    for (const DeathCase& c : kDeaths) {
      SCOPED_TRACE(c.name + std::string(via == Via::Start          ? " via start"
                                        : via == Via::EarlySettled ? " via the early start"
                                                                   : " during the early start"));
      TempDir t;
      const fs::path exe = make_bundle(t.path(), Bundle::NodeFromPath);
      const fs::path resources = exe.parent_path().parent_path() / "Resources";
      dying_sidecar(resources / "sidecar", c.ending);
      const fs::path data = t.path() / "data";
      auto app = testing_support::make_fake_app(data, resources);
      const local_server::Limits limits = patient_limits();

      if (via != Via::Start) local_server::early_start_for(exe, data, limits);
      // Looks into the finished early start and puts its state back, so that start takes it over
      // as usual. In the third way start is called straight after the early start, without waiting
      // for it to settle.
      if (via == Via::EarlySettled) {
        auto state = take_early();
        auto* launched = std::get_if<local_server::Launched>(&state);
        ASSERT_NE(launched, nullptr);
        EXPECT_EQ(launched->wait, local_server::LaunchWait::Ended);
        EXPECT_TRUE(launched->child.reaped);
        // The flag in the child and the kernel must agree: once a child is reaped its pid may go
        // to another process, so code that still took it for the server's could signal a stranger.
        EXPECT_TRUE(reaped(launched->child.pid)) << "no zombie";
        local_server::settle_early(std::move(state));
      }
      const auto began = std::chrono::steady_clock::now();
      local_server::start(app.handle, limits);
      // The pump waits up to 20 s, longer than the 15 s allowed by the next check (a quarter of 60
      // s), so a slow report fails there with its time shown.
      ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->scripts().empty(); }, 20s));
      EXPECT_LT(std::chrono::steady_clock::now() - began, limits.wait_limit / 4);
      EXPECT_EQ(app.backend->scripts(),
                std::vector<std::string>{exited_script(data, c.code, false)});
      EXPECT_TRUE(app.backend->navigations().empty());
      auto server = app.handle.state<local_server::ServerChild>();
      ASSERT_NE(server, nullptr);
      // The waiting thread may write to the child, so its fields are read under the mutex. No
      // guard is set for this pid, since the process has already been reaped.
      std::lock_guard lock(server->mutex);
      ASSERT_TRUE(server->child);
      EXPECT_TRUE(server->child->reaped);
      EXPECT_TRUE(reaped(server->child->pid)) << "no zombie";
    }
  }
}

TEST_F(LocalServerRange, RetryAfterAFailureLaunchesAgainAndOnlyWhenOffered) {
  TempDir t;
  const fs::path sidecar_dir = dying_sidecar(t.path() / "res" / "sidecar", "exit 9");
  const fs::path data = t.path() / "data";
  auto app = testing_support::make_fake_app(data, t.path() / "res");
  // Set before start, because the failure script says whether a retry is offered. With false, as
  // in the second half, the same failure comes without a button.
  local_server::offer_retry(app.handle, true);
  local_server::start(app.handle, patient_limits());
  adopt(app.handle);
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->scripts().empty(); }, 20s));
  EXPECT_EQ(app.backend->scripts(), std::vector<std::string>{exited_script(data, 9, true)});

  // The cause is mended; the page's button asks again.
  fs::remove(sidecar_dir / "node");
  // Without the bundled script, node is looked up through PATH and runs the healthy launcher. The
  // retry is asked for by the event, not by calling retry, so the handler for it is covered too.
  ASSERT_TRUE(app.handle.emit(std::string(local_server::kRetryEvent), nullptr));
  ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->navigations().empty(); }, 20s))
      << read_text(data / "server.log");
  adopt(app.handle);
  EXPECT_EQ(app.backend->navigations(), std::vector<std::string>{server_url(kFirstPort)});
  // Once only: nothing failed since.
  EXPECT_FALSE(local_server::retry(app.handle));

  // On probation the failure is the verdict: no button, and no second launch.
  children_.clear();
  TempDir p;
  dying_sidecar(p.path() / "res" / "sidecar", "exit 9");
  auto verdict = testing_support::make_fake_app(p.path() / "data", p.path() / "res");
  local_server::offer_retry(verdict.handle, false);
  local_server::start(verdict.handle, patient_limits());
  ASSERT_TRUE(
      verdict.backend->pump_until([&] { return !verdict.backend->scripts().empty(); }, 20s));
  EXPECT_EQ(verdict.backend->scripts(),
            std::vector<std::string>{exited_script(p.path() / "data", 9, false)});
  EXPECT_FALSE(local_server::retry(verdict.handle));
}

TEST_F(LocalServerRange, RetryEndsAServerThatNeverAnsweredBeforeItLaunchesAgain) {
  sidecar(SidecarNode::Recording);  // runs, never listens
  fs::path data = tmp_.path() / "data";
  auto app = testing_support::make_fake_app(data, tmp_.path() / "res");
  local_server::offer_retry(app.handle, true);
  const local_server::Limits limits = hand_limits();
  local_server::start(app.handle, limits);
  auto server = app.handle.state<local_server::ServerChild>();
  ASSERT_NE(server, nullptr);
  const pid_t first = server->child->pid;
  ChildGuard first_guard;
  {
    // The ticker stops with this block, so the wait begun by the retry cannot time out while the
    // checks on the first process are made.
    testing_support::ClockTicker ticker(hand_clock(), limits.poll_interval);
    ASSERT_TRUE(app.backend->pump_until([&] { return !app.backend->scripts().empty(); }));
  }
  EXPECT_TRUE(app.backend->scripts()[0].find("等待超过 90 秒") != std::string::npos);
  EXPECT_TRUE(app.backend->scripts()[0].find("\"retry\": true") != std::string::npos);

  ASSERT_TRUE(local_server::retry(app.handle));
  // retry may return before the new server is in place, so the test waits for the pid to change,
  // reading it under the mutex because another thread writes it.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(server->mutex);
    return server->child->pid != first;
  }));
  adopt(app.handle);
  // Signal 0 sends nothing and only asks whether the pid exists. It would still succeed for a
  // zombie, so a failure means that the first server was both ended and reaped.
  EXPECT_NE(::kill(first, 0), 0) << "the silent server was ended";
  EXPECT_TRUE(reaped(first));
  // The second launch waits for a server that never answers, too: its limit on the hand clock
  // ends that wait, and then nothing holds the app any more.
  {
    testing_support::ClockTicker ticker(hand_clock(), limits.poll_interval);
    // The first time-out stays in the list of scripts, so the second wait has reported when there
    // are two.
    ASSERT_TRUE(app.backend->pump_until([&] { return app.backend->scripts().size() >= 2; }));
  }
  EXPECT_TRUE(wait_until([&] { return app.handle.core().use_count() == 1; }))
      << "the second wait ends";
}

// The early start waits for the server it launched itself, from the spawn on, while the window
// is still being made: start finds it answered and shows it at once.
TEST_F(LocalServerRange, TheEarlyStartProbesItsServerFromTheSpawnAndStartShowsItAtOnce) {
  const fs::path exe = make_bundle(tmp_.path(), Bundle::NodeFromPath);
  const fs::path data = tmp_.path() / "data";
  local_server::early_start_for(exe, data, limits_);
  auto state = take_early();
  auto* launched = std::get_if<local_server::Launched>(&state);
  ASSERT_NE(launched, nullptr);
  // Guards the child by its pid, which stays the same when the state moves back into the slot and
  // on to the app, so it is killed however the test ends.
  ChildGuard guard(launched->child.pid);
  // Answered means that the early start's own wait has seen the server reply, and the log shows
  // that probe. start relies on this result and need not ask again.
  EXPECT_EQ(launched->wait, local_server::LaunchWait::Answered);
  EXPECT_FALSE(launched->child.reaped);
  EXPECT_NE(read_text(data / "server.log").find("GET /api/health"), std::string::npos);
  const pid_t pid = launched->child.pid;

  // Moving the state back leaves the launched pointer without a use, which is why the pid was
  // copied out before this step.
  local_server::settle_early(std::move(state));
  auto app = testing_support::make_fake_app(data, exe.parent_path().parent_path() / "Resources");
  local_server::start(app.handle, limits_);
  // On the calling thread, without a probe of its own.
  EXPECT_EQ(app.backend->navigations(), std::vector<std::string>{server_url(kFirstPort)});
  EXPECT_EQ(app.backend->server_ports(), std::vector<std::uint16_t>{kFirstPort});
  auto server = app.handle.state<local_server::ServerChild>();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->child);
  // The same pid shows that start took over the running child and did not launch a second server.
  EXPECT_EQ(server->child->pid, pid);
}

}  // namespace
}  // namespace local_server_test

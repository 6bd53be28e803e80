// An update on probation with real bundles in a temp dir, a real report socket and real child
// processes that speak for a new version (forked from this test, using the starting process's
// own reporting code). The watcher's time limits run on a clock the test moves: no case waits
// through them.
#include "self_update/probation.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <thread>

#include "os/fd.h"
#include "os/process.h"
#include "self_update/probation_socket.h"
#include "tests/support/test_clock.h"
#include "tests/unit/self_update_install_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using self_update::ProbationRecord;
using self_update::ProbationReport;
using self_update::ProbationState;
using self_update::WatchOutcome;
using testing_support::snapshot;

// What the forked "new version" does once it runs.
enum class Act { Healthy, Fails, ExitsAtOnce, Silent, Quits, DefersToAnother };

constexpr const char* kSilentMarker = "silent";

class Probation : public ::testing::Test {
 protected:
  void SetUp() override {
    apps_ = dir_.path() / "apps";
    data_ = dir_.path() / "data";
    fs::remove_all(apps_);
    fs::remove_all(data_);
    // Orphaned grandchildren (a killed new version's server) come back to this process; a
    // user-mode emulator refuses the call (EINVAL), and they go to init instead.
    subreaper_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    fs::create_directories(apps_);
    fs::create_directories(data_);
    testing_support::write_tree(apps_, testing_support::bundle_entries("1.0.0"));
    old_ = snapshot(installed());
    // The update as the installer leaves it: the new bundle installed, the old at its rescue
    // name.
    const auto package = testing_support::make_tar(testing_support::bundle_entries("2.0.0"));
    auto done = self_update::install_package(package, installed(), {"2.0.0", ""},
                                             self_update::default_seams());
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(done->previous, rescue());
    new_ = snapshot(installed());
    limits_.backstop = 3s;
    limits_.grace = 200ms;
    limits_.settle = 2s;
  }
  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
    server_ = -1;
    with_server_ = false;
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  fs::path installed() const { return apps_ / "Varek.app"; }
  fs::path rescue() const { return apps_ / "Varek (previous version).app"; }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(apps_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  ProbationRecord record() const {
    ProbationRecord r;
    r.new_version = "2.0.0";
    r.old_version = "1.0.0";
    r.installed = installed();
    r.old_bundle = rescue();
    return r;
  }
  std::optional<ProbationRecord> stored() const {
    auto r = self_update::read_probation(data_);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }

  // A process that reports as the starting new version does, then acts.
  pid_t fork_new_version(const fs::path& data_dir, Act act, bool server) const {
    const fs::path bundle = installed();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (act == Act::ExitsAtOnce) ::_exit(1);
    if (act == Act::DefersToAnother) ::_exit(0);  // another instance holds the claim
    auto report = ProbationReport::open(data_dir, "2.0.0", bundle);
    if (!report) ::_exit(3);
    if (server) {
      // Its server is its own child, as the shell's is; its pid goes to the test in a file.
      os::SpawnOptions o;
      o.program = "sleep";
      o.args = {"60"};
      auto child = os::spawn(o);
      if (!child) ::_exit(4);
      std::ofstream(data_dir / "server.pid") << child->pid;
      report->watch_server([pid = child->pid]() -> std::optional<pid_t> { return pid; });
    }
    // Time for its server thread to report the pid before the verdict below goes out.
    ::usleep(100000);
    switch (act) {
      case Act::Healthy:
        (void)report->healthy();
        ::_exit(0);
      case Act::Fails:
        report->failed();
        break;
      case Act::Silent:
        ::signal(SIGTERM, SIG_IGN);  // only SIGKILL ends it
        // Said all it will say (its server went out at once): from now on time may pass.
        std::ofstream(data_dir / kSilentMarker) << "";
        break;
      case Act::Quits:
        report->quitting();
        ::_exit(0);
      default:
        break;
    }
    for (;;) ::pause();
  }

  struct Run {
    WatchOutcome outcome;
    std::vector<fs::path> started;  // what the watcher started, in order
  };
  Run watch(Act act, self_update::InstallSeams install = self_update::default_seams(),
            std::function<void()> meanwhile = nullptr) {
    auto opened = self_update::open_probation(data_, record(), limits_);
    EXPECT_TRUE(opened) << opened.error();
    Run run{};
    self_update::WatchSeams seams;
    seams.install = std::move(install);
    seams.instance_claimed = [&] { return claimed_elsewhere_; };
    seams.claim_instance = [] { return std::make_shared<int>(0); };
    seams.clock = &clock_;
    seams.start = [&](const fs::path& program) -> std::expected<pid_t, std::string> {
      run.started.push_back(program);
      if (run.started.size() > 1) return ::getpid();  // the old version: not run here
      const pid_t pid = fork_new_version(data_, act, with_server_);
      if (meanwhile) meanwhile();
      return pid;
    };
    // Only a watch that waits for a time limit needs the clock moved: once the silent new
    // version has said all it will say, in steps of the grace the watcher sees one by one.
    std::optional<testing_support::ClockTicker> ticker;
    if (act == Act::Silent)
      ticker.emplace(clock_, limits_.grace, 1s,
                     [marker = data_ / kSilentMarker] { return fs::exists(marker); });
    run.outcome = self_update::watch_probation(**opened, installed() / "Contents/MacOS/varek",
                                               limits_, seams);
    return run;
  }

  // The reported server, reparented to this test (a subreaper) when its parent was killed.
  pid_t reported_server() {
    std::ifstream in(data_ / "server.pid");
    in >> server_;
    return server_;
  }

  testing_support::TempDir dir_;
  fs::path apps_, data_;
  std::map<std::string, std::string> old_, new_;
  self_update::ProbationLimits limits_;
  testing_support::TestClock clock_;
  pid_t server_ = -1;
  bool subreaper_ = false;
  bool with_server_ = false;
  bool claimed_elsewhere_ = false;
};

TEST_F(Probation, TheRecordRoundTripsAndAMalformedOneIsNoRecord) {
  ProbationRecord r = record();
  r.state = ProbationState::Failed;
  r.deadline_ms = 1234;
  r.by_admin = true;
  ASSERT_TRUE(self_update::write_probation(data_, r));
  auto back = stored();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, ProbationState::Failed);
  EXPECT_EQ(back->new_version, "2.0.0");
  EXPECT_EQ(back->old_bundle, rescue());
  EXPECT_EQ(back->deadline_ms, 1234);
  EXPECT_TRUE(back->by_admin);

  const struct {
    const char* name;
    std::string text;
  } bad[] = {
      {"not JSON", "{"},
      {"a field missing", R"({"state":"pending","newVersion":"2.0.0"})"},
      {"an unknown state",
       R"({"state":"odd","newVersion":"2","oldVersion":"1","installed":"/a","oldBundle":"/b","deadline":1,"byAdmin":false})"},
      {"a relative path",
       R"({"state":"pending","newVersion":"2","oldVersion":"1","installed":"a","oldBundle":"/b","deadline":1,"byAdmin":false})"},
      {"too large", std::string(100000, ' ')},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    std::ofstream(data_ / self_update::kProbationRecordName) << c.text;
    EXPECT_FALSE(self_update::read_probation(data_));
    EXPECT_FALSE(self_update::kept_by_probation(data_, rescue()));
  }
}

TEST_F(Probation, OnlyTheOpenProbationsOldBundleIsKept) {
  EXPECT_FALSE(self_update::kept_by_probation(data_, rescue())) << "no record";
  ASSERT_TRUE(self_update::write_probation(data_, record()));
  EXPECT_TRUE(self_update::kept_by_probation(data_, rescue()));
  EXPECT_TRUE(self_update::kept_by_probation(data_, apps_ / "." / "Varek (previous version).app"));
  EXPECT_FALSE(self_update::kept_by_probation(data_, installed()));
  EXPECT_FALSE(self_update::kept_by_probation(data_, apps_ / ".Varek.app.new-AbC123"));
  ProbationRecord mark = record();
  mark.state = ProbationState::Failed;
  ASSERT_TRUE(self_update::write_probation(data_, mark));
  EXPECT_FALSE(self_update::kept_by_probation(data_, rescue())) << "a mark keeps no bundle";
}

// What the watcher does with each way a new version can end its start.
TEST_F(Probation, TheWatcherCommitsOrRollsBack) {
  const struct {
    const char* name;
    Act act;
    WatchOutcome outcome;
  } cases[] = {
      {"the workbench shown", Act::Healthy, WatchOutcome::Committed},
      {"the failure page", Act::Fails, WatchOutcome::RolledBack},
      {"an exit at once", Act::ExitsAtOnce, WatchOutcome::RolledBack},
      {"no verdict before the backstop, deaf to the quit request", Act::Silent,
       WatchOutcome::RolledBack},
      {"a quit before health", Act::Quits, WatchOutcome::Quit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    with_server_ = true;
    const Run run = watch(c.act);
    EXPECT_EQ(run.outcome, c.outcome);
    ASSERT_FALSE(run.started.empty());
    EXPECT_FALSE(fs::exists(data_ / self_update::kProbationSocketName)) << "the socket is closed";
    switch (c.outcome) {
      case WatchOutcome::Committed:
        EXPECT_EQ(snapshot(installed()), new_);
        EXPECT_EQ(listing(), std::vector<std::string>{"Varek.app"});
        EXPECT_FALSE(stored());
        EXPECT_EQ(run.started.size(), 1u);
        break;
      case WatchOutcome::RolledBack: {
        EXPECT_EQ(snapshot(installed()), old_) << "the old bundle is back, byte for byte";
        EXPECT_EQ(listing(), std::vector<std::string>{"Varek.app"});
        auto r = stored();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->state, ProbationState::Restoring);
        ASSERT_EQ(run.started.size(), 2u) << "the old version is started";
        EXPECT_EQ(run.started[1], installed() / "Contents/MacOS/varek");
        break;
      }
      default:
        EXPECT_EQ(snapshot(rescue()), old_) << "a quit keeps the old bundle";
        EXPECT_EQ(stored()->state, ProbationState::Pending);
        EXPECT_EQ(run.started.size(), 1u);
        break;
    }
    if (c.act == Act::Fails || c.act == Act::Silent) {
      int status = 0;
      const pid_t server = reported_server();
      ASSERT_GT(server, 0);
      if (subreaper_) {
        ASSERT_EQ(::waitpid(server, &status, 0), server);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the reported server is killed";
      } else {
        // Not this process's child: its descriptor becomes readable once it has ended.
        os::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, server, 0)));
        if (pidfd) {
          pollfd p{pidfd.get(), POLLIN, 0};
          EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the reported server is killed";
        } else {
          EXPECT_EQ(errno, ESRCH) << "the reported server is killed";
        }
      }
      server_ = -1;
    }
    TearDown();
  }
}

TEST_F(Probation, TheRenamePathRollsBackToo) {
  self_update::InstallSeams seams = self_update::default_seams();
  seams.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
  EXPECT_EQ(watch(Act::Fails, seams).outcome, WatchOutcome::RolledBack);
  EXPECT_EQ(snapshot(installed()), old_);
  EXPECT_EQ(listing(), std::vector<std::string>{"Varek.app"});
}

// The process started ends at once because the user's own launch took the claim first: that one
// reports, and its health commits.
TEST_F(Probation, AStartThatDefersToAnotherInstanceIsNoFailure) {
  claimed_elsewhere_ = true;
  const Run run = watch(Act::DefersToAnother, self_update::default_seams(), [this] {
    const pid_t user = fork_new_version(data_, Act::Healthy, false);
    std::thread([user] { ::waitpid(user, nullptr, 0); }).detach();
  });
  EXPECT_EQ(run.outcome, WatchOutcome::Committed);
  EXPECT_EQ(listing(), std::vector<std::string>{"Varek.app"});
  EXPECT_EQ(snapshot(installed()), new_);
}

// Without a watcher (it quit, or was killed), the start that shows the workbench commits.
TEST_F(Probation, WithoutAWatcherTheHealthyStartCommits) {
  ASSERT_TRUE(self_update::write_probation(data_, record()));
  EXPECT_FALSE(ProbationReport::open(data_, "1.0.0", installed()))
      << "not the version on probation";
  auto report = ProbationReport::open(data_, "2.0.0", installed());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->judging_self());
  EXPECT_FALSE(report->healthy());
  EXPECT_FALSE(report->rolling_back());
  EXPECT_EQ(listing(), std::vector<std::string>{"Varek.app"});
  EXPECT_FALSE(stored());
}

// A watcher that listens but never answers. The report's waits run on its clock: it asks for
// its server's pid at its pace until it has one, and a health report waits for the answer only
// as long as its limit; a watcher still listening is then left to decide (nothing commits).
TEST_F(Probation, TheReportsWaitsRunOnItsClock) {
  auto opened = self_update::open_probation(data_, record(), limits_);
  ASSERT_TRUE(opened) << opened.error();
  auto report = ProbationReport::open(data_, "2.0.0", installed(), limits_, &clock_);
  ASSERT_TRUE(report);
  ASSERT_FALSE(report->judging_self());
  os::UniqueFd conn(::accept4((*opened)->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn);
  const auto line = [&] {
    return self_update::read_line(conn.get(), os::steady_clock(),
                                  std::chrono::steady_clock::now() + 10s);
  };
  EXPECT_EQ(line(), "hello " + std::to_string(::getpid()) + " 2.0.0\n");

  std::atomic<int> asks{0};
  report->watch_server([&]() -> std::optional<pid_t> {
    if (++asks < 3) return std::nullopt;
    return 4242;
  });
  {
    testing_support::ClockTicker ticker(clock_, limits_.server_ask);
    EXPECT_EQ(line(), "server 4242\n");
  }
  EXPECT_EQ(asks, 3);
  EXPECT_GE(clock_.peek() - clock_.start(), 2 * limits_.server_ask) << "asked at its pace";

  const auto before = clock_.peek();
  {
    testing_support::ClockTicker ticker(clock_, limits_.answer / 10);
    EXPECT_FALSE(report->healthy());
  }
  EXPECT_GE(clock_.peek() - before, limits_.answer) << "waited for the answer to its limit";
  EXPECT_EQ(line(), "healthy\n");
  auto r = stored();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, ProbationState::Pending) << "the listening watcher decides";
  EXPECT_EQ(snapshot(rescue()), old_);
}

TEST_F(Probation, TheRestoredVersionHoldsTheMarkOnlyOnceHealthy) {
  ProbationRecord r = record();
  r.state = ProbationState::Restoring;
  ASSERT_TRUE(self_update::write_probation(data_, r));
  auto restored = ProbationReport::open(data_, "1.0.0", installed());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->healthy(), "更新到 2.0.0 后无法正常启动，已恢复到 1.0.0");
  EXPECT_EQ(stored()->state, ProbationState::Failed);
  EXPECT_FALSE(ProbationReport::open(data_, "1.0.0", installed())) << "the bar is shown once";

  // The restored version failing the same way: the cause was not the release.
  ASSERT_TRUE(self_update::write_probation(data_, r));
  restored = ProbationReport::open(data_, "1.0.0", installed());
  ASSERT_TRUE(restored);
  restored->failed();
  EXPECT_FALSE(stored());
}

// The administrator rollback through its seam: the root step's body, run here in-process.
TEST_F(Probation, AnAdministratorInstallRollsBackThroughTheRootStep) {
  std::vector<std::string> asked;
  self_update::InstallSeams seams = self_update::default_seams();
  seams.run_as_admin = [&](const std::vector<std::string>& argv, std::string_view header,
                           std::span<const std::uint8_t> package)
      -> std::expected<self_update::AdminResult, std::string> {
    EXPECT_TRUE(header.empty() && package.empty()) << "the rollback is sent no package";
    asked = argv;
    return self_update::AdminResult{
        self_update::admin_rollback(argv.at(1), argv.at(3), self_update::default_seams()), "",
        false};
  };
  auto opened = self_update::open_probation(
      data_,
      [&] {
        ProbationRecord r = record();
        r.by_admin = true;
        return r;
      }(),
      limits_);
  ASSERT_TRUE(opened);
  self_update::WatchSeams w;
  w.install = seams;
  w.instance_claimed = [] { return false; };
  w.claim_instance = [] { return std::make_shared<int>(0); };
  std::vector<fs::path> started;
  w.start = [&](const fs::path& p) -> std::expected<pid_t, std::string> {
    started.push_back(p);
    if (started.size() == 1) return fork_new_version(data_, Act::ExitsAtOnce, false);
    return ::getpid();
  };
  EXPECT_EQ(
      self_update::watch_probation(**opened, installed() / "Contents/MacOS/varek", limits_, w),
      WatchOutcome::RolledBack);
  EXPECT_EQ(asked, (std::vector<std::string>{"/usr/bin/pkexec",
                                             (rescue() / "Contents/MacOS/varek").string(),
                                             "--admin-rollback", "2.0.0"}));
  EXPECT_EQ(snapshot(installed()), old_);
  EXPECT_EQ(listing(), std::vector<std::string>{"Varek.app"});
}

// The root step's rollback swaps only from the rescue name and only over the failed version.
TEST_F(Probation, TheRootStepsRollbackRefusesWhatIsNotTheFailedUpdate) {
  const struct {
    const char* name;
    fs::path executable;
    std::string version;
  } cases[] = {
      {"run from the installed bundle", installed() / "Contents/MacOS/varek", "2.0.0"},
      {"run from outside a bundle", apps_ / "varek", "2.0.0"},
      {"another version installed", rescue() / "Contents/MacOS/varek", "2.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(self_update::admin_rollback(c.executable, c.version, self_update::default_seams()),
              1);
    EXPECT_EQ(snapshot(installed()), new_);
    EXPECT_EQ(snapshot(rescue()), old_);
  }
  EXPECT_EQ(self_update::admin_rollback(rescue() / "Contents/MacOS/varek", "2.0.0",
                                        self_update::default_seams()),
            0);
  EXPECT_EQ(snapshot(installed()), old_);
  EXPECT_EQ(listing(), std::vector<std::string>{"Varek.app"});
}

// When the old bundle cannot be put back, the new version is started again and names where
// the old one waits.
TEST_F(Probation, ASwapBackThatFailsKeepsTheOldBundleWhereItWaits) {
  self_update::InstallSeams seams = self_update::default_seams();
  seams.exchange = [](const fs::path&, const fs::path&) { return EIO; };
  const Run run = watch(Act::Fails, seams);
  EXPECT_EQ(run.outcome, WatchOutcome::Kept);
  EXPECT_EQ(snapshot(rescue()), old_);
  EXPECT_EQ(stored()->state, ProbationState::Kept);
  EXPECT_TRUE(self_update::kept_by_probation(data_, rescue()));
  auto kept = ProbationReport::open(data_, "2.0.0", installed());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept->notice_at_start(),
            "更新到 2.0.0 后无法正常启动，未能恢复到 1.0.0；上一版本保存在 " + rescue().string());
  EXPECT_FALSE(stored()) << "said once";
}

}  // namespace

namespace {

// Records that must not be believed: each is ignored and removed with the report socket, and
// neither its commit nor a start touches the folder it names.
TEST_F(Probation, AForgedRecordChangesNothing) {
  const fs::path mine = dir_.path() / "case-files";
  const struct {
    const char* name;
    std::function<void(ProbationRecord&)> forge;
  } cases[] = {
      {"an old bundle outside", [&](ProbationRecord& r) { r.old_bundle = mine; }},
      {"the rescue name in another folder",
       [&](ProbationRecord& r) { r.old_bundle = mine / "Varek (previous version).app"; }},
      {"a hidden name that is not an installation's",
       [&](ProbationRecord& r) { r.old_bundle = apps_ / ".Varek.app.new-../x"; }},
      {"a path that climbs",
       [&](ProbationRecord& r) {
         r.old_bundle = apps_ / "sub" / ".." / "Varek (previous version).app";
       }},
      {"another installed bundle",
       [&](ProbationRecord& r) { r.installed = dir_.path() / "elsewhere" / "Varek.app"; }},
      {"an old bundle that is a link",
       [&](ProbationRecord&) {
         fs::rename(rescue(), apps_ / "real");
         fs::create_symlink(mine, rescue());
       }},
      {"a link on the way",
       [&](ProbationRecord& r) {
         fs::create_directory_symlink(apps_, dir_.path() / "via");
         r.installed = dir_.path() / "via" / "Varek.app";
         r.old_bundle = dir_.path() / "via" / "Varek (previous version).app";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fs::remove_all(mine);
    fs::remove(dir_.path() / "via");
    fs::create_directories(mine / "Contents");
    testing_support::write_text(mine / "brief.txt", "keep me");
    ProbationRecord r = record();
    c.forge(r);
    ASSERT_TRUE(self_update::write_probation(data_, r));
    testing_support::write_text(data_ / self_update::kProbationSocketName, "");
    const fs::path here = c.name == std::string("a link on the way") ? r.installed : installed();
    EXPECT_FALSE(ProbationReport::open(data_, "2.0.0", here));
    EXPECT_FALSE(fs::exists(data_ / self_update::kProbationRecordName)) << "the record goes";
    EXPECT_FALSE(fs::exists(data_ / self_update::kProbationSocketName)) << "the socket with it";
    ASSERT_TRUE(self_update::write_probation(data_, r));
    self_update::commit_probation(data_, here);
    EXPECT_EQ(testing_support::read_text(mine / "brief.txt"), "keep me");
    EXPECT_TRUE(fs::exists(mine / "Contents"));
    EXPECT_EQ(snapshot(installed()), new_);
    EXPECT_FALSE(fs::exists(data_ / self_update::kProbationRecordName));
  }
}

TEST_F(Probation, TheOldBundleMayWaitAtTheRescueOrAnInstallationsHiddenName) {
  for (const char* name : {"Varek (previous version).app", ".Varek.app.new-AbC123"}) {
    SCOPED_TRACE(name);
    SetUp();
    if (apps_ / name != rescue()) fs::rename(rescue(), apps_ / name);
    ProbationRecord r = record();
    r.old_bundle = apps_ / name;
    EXPECT_TRUE(self_update::check_probation(r, installed()));
    ASSERT_TRUE(self_update::write_probation(data_, r));
    self_update::commit_probation(data_, installed());
    EXPECT_EQ(listing(), std::vector<std::string>{"Varek.app"});
    EXPECT_EQ(snapshot(installed()), new_);
  }
}

// The watcher's reading of report lines, as a table: what each line means before and after the
// connection's hello.
TEST(ProbationLines, EachLineHasOneMeaning) {
  using Kind = self_update::ReportLine::Kind;
  const struct {
    const char* line;
    bool hello;
    Kind kind;
    pid_t pid;
  } cases[] = {
      {"hello 4242 2.0.0", false, Kind::Hello, 4242},
      {"hello 4242 2.0.1", false, Kind::Stranger, -1},
      {"hello 1 2.0.0", false, Kind::Stranger, -1},
      {"hello x 2.0.0", false, Kind::Stranger, -1},
      {"hello 4242", false, Kind::Stranger, -1},
      {"healthy", false, Kind::Stranger, -1},
      {"", false, Kind::Nothing, -1},
      {"healthy", true, Kind::Healthy, -1},
      {"failed", true, Kind::Failed, -1},
      {"quitting", true, Kind::Quitting, -1},
      {"server 77", true, Kind::Server, 77},
      {"server 77x", true, Kind::Nothing, -1},
      {"server", true, Kind::Nothing, -1},
      {"healthy now", true, Kind::Nothing, -1},
      {"hello 4242 2.0.0", true, Kind::Nothing, -1},
      {"commit", true, Kind::Nothing, -1},
      {"  failed\r", true, Kind::Failed, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + (c.hello ? " (after hello)" : ""));
    const auto got = self_update::read_report_line(c.line, c.hello, "2.0.0");
    EXPECT_EQ(got.kind, c.kind);
    if (c.pid > 0) {
      EXPECT_EQ(got.pid, c.pid);
    }
  }
}

// A start that finds the probation open and no watcher judges itself: health commits (above);
// a failure verdict or its own backstop records the failure, has the shell leave, and then
// swaps the old bundle back and starts it.
TEST_F(Probation, AStartWithoutAWatcherRollsItselfBack) {
  const struct {
    const char* name;
    bool backstop;
  } cases[] = {{"a failure verdict", false}, {"no verdict within the backstop", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A watcher killed by a power loss leaves its socket behind.
    testing_support::write_text(data_ / self_update::kProbationSocketName, "");
    ASSERT_TRUE(self_update::write_probation(data_, record()));
    auto report = ProbationReport::open(data_, "2.0.0", installed(), limits_, &clock_);
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->judging_self());
    std::atomic<int> left{0};
    report->judge_self([&] { ++left; });
    if (c.backstop) {
      testing_support::ClockTicker ticker(clock_, limits_.backstop / 10);
      for (int i = 0; i < 2000 && left == 0; ++i) (void)clock_.await_reads(1, 10ms);
    } else {
      report->failed();
    }
    ASSERT_EQ(left, 1) << "the shell is asked to leave once";
    EXPECT_TRUE(report->rolling_back());
    EXPECT_TRUE(stored()->failed_verdict) << "recorded before anything moves";
    EXPECT_EQ(snapshot(installed()), new_) << "nothing moves under the run loop";
    report->failed();
    EXPECT_EQ(left, 1);

    std::vector<fs::path> started;
    self_update::WatchSeams seams;
    seams.instance_claimed = [] { return false; };
    seams.claim_instance = [] { return std::make_shared<int>(0); };
    seams.clock = &clock_;
    seams.start = [&](const fs::path& p) -> std::expected<pid_t, std::string> {
      started.push_back(p);
      return ::getpid();
    };
    EXPECT_EQ(self_update::roll_back_self(*report, limits_, seams), WatchOutcome::RolledBack);
    EXPECT_EQ(snapshot(installed()), old_) << "the old bundle is back, byte for byte";
    EXPECT_EQ(listing(), std::vector<std::string>{"Varek.app"});
    EXPECT_EQ(stored()->state, ProbationState::Restoring);
    EXPECT_EQ(started, std::vector<fs::path>{installed() / "Contents/MacOS/varek"});
    EXPECT_FALSE(fs::exists(data_ / self_update::kProbationSocketName));
    // The old version it started shows the bar once healthy and marks the release.
    auto restored = ProbationReport::open(data_, "1.0.0", installed());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->healthy(), "更新到 2.0.0 后无法正常启动，已恢复到 1.0.0");
    EXPECT_EQ(stored()->state, ProbationState::Failed);
  }
}

// The old version started at its rescue name while the record is open: it goes back to the
// installed name and discards the new bundle; the release is marked only when its failure
// was recorded before the power went.
TEST_F(Probation, TheRescueCopyStartedDuringProbationSwapsItselfBack) {
  const struct {
    const char* name;
    bool verdict;
    bool by_admin;
    std::optional<ProbationState> after;
  } cases[] = {
      {"cut off before a verdict", false, false, std::nullopt},
      {"cut off after a failure verdict", true, false, ProbationState::Restoring},
      {"an administrator install", true, true, ProbationState::Restoring},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ProbationRecord r = record();
    r.failed_verdict = c.verdict;
    r.by_admin = c.by_admin;
    ASSERT_TRUE(self_update::write_probation(data_, r));
    EXPECT_FALSE(ProbationReport::open(data_, "1.0.0", rescue()))
        << "a bundle at the rescue name is never the installed one";
    std::vector<std::string> asked;
    self_update::InstallSeams seams = self_update::default_seams();
    seams.run_as_admin =
        [&](const std::vector<std::string>& argv, std::string_view,
            std::span<const std::uint8_t>) -> std::expected<self_update::AdminResult, std::string> {
      asked = argv;
      return self_update::AdminResult{
          self_update::admin_rollback(argv.at(1), argv.at(3), self_update::default_seams()), "",
          false};
    };
    EXPECT_FALSE(self_update::leave_rescue_name(data_, "2.0.0", rescue(), seams))
        << "another version";
    EXPECT_FALSE(self_update::leave_rescue_name(data_, "1.0.0", installed(), seams))
        << "not at the rescue name";
    EXPECT_EQ(self_update::leave_rescue_name(data_, "1.0.0", rescue(), seams), installed());
    EXPECT_EQ(snapshot(installed()), old_);
    EXPECT_EQ(listing(), std::vector<std::string>{"Varek.app"});
    if (c.by_admin)
      EXPECT_EQ(asked, (std::vector<std::string>{"/usr/bin/pkexec",
                                                 (rescue() / "Contents/MacOS/varek").string(),
                                                 "--admin-rollback", "2.0.0"}));
    else
      EXPECT_TRUE(asked.empty());
    auto left = stored();
    EXPECT_EQ(left.has_value(), c.after.has_value());
    if (left && c.after) {
      EXPECT_EQ(left->state, *c.after);
    }
  }
}

// While a watcher still judges, the rescue copy's start leaves everything to it.
TEST_F(Probation, TheRescueCopyLeavesAWatchedProbationAlone) {
  auto opened = self_update::open_probation(data_, record(), limits_);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(
      self_update::leave_rescue_name(data_, "1.0.0", rescue(), self_update::default_seams()));
  EXPECT_EQ(snapshot(installed()), new_);
  EXPECT_EQ(snapshot(rescue()), old_);
}

}  // namespace

// Replacing a real bundle in a temp dir: the exchange, the rename path, refused archives, the
// administrator step, and a kill at every file-system step.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>

#include "self_update/admin_script.h"
#include "self_update/install.h"
#include "tests/unit/self_update_install_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::bundle_entries;
using testing_support::make_tar;
using testing_support::snapshot;
using testing_support::TarEntry;

// A folder holding an installed old bundle, and the snapshots of the old and the new one.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = dir_.path() / "apps";
    fs::remove_all(parent_);
    fs::remove_all(dir_.path() / "reference");
    fs::create_directory(parent_);
    testing_support::write_tree(parent_, bundle_entries("1.0.0"));
    old_ = snapshot(installed());
    package_ = make_tar(bundle_entries("2.0.0"));
    // The same package unpacked by hand, for comparison.
    const fs::path ref = dir_.path() / "reference";
    fs::create_directory(ref);
    testing_support::write_tree(ref, bundle_entries("2.0.0"));
    new_ = snapshot(ref / "Varek.app");
  }

  fs::path installed() const { return parent_ / "Varek.app"; }
  fs::path rescue() const { return parent_ / "Varek (previous version).app"; }
  std::vector<std::string> parent_listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(parent_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static self_update::InstallSeams refusing_exchange(int err) {
    self_update::InstallSeams seams = self_update::default_seams();
    seams.exchange = [err](const fs::path&, const fs::path&) { return err; };
    return seams;
  }

  testing_support::TempDir dir_;
  fs::path parent_;
  std::map<std::string, std::string> old_, new_;
  std::vector<std::uint8_t> package_;
};

TEST_F(Installer, ExchangesTheBundles) {
  for (const auto& seams : {self_update::default_seams(), refusing_exchange(EINVAL)}) {
    SetUp();
    auto r = self_update::install_package(package_, installed(), seams);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(snapshot(installed()), new_);
    // The old bundle waits under its rescue name until the new version has started well.
    EXPECT_EQ(parent_listing(),
              (std::vector<std::string>{"Varek (previous version).app", "Varek.app"}));
    EXPECT_EQ(snapshot(rescue()), old_);
    EXPECT_EQ(r->previous, rescue());
    struct stat st {};
    ASSERT_EQ(::stat((installed() / "Contents/Resources/version.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);
    EXPECT_EQ(st.st_nlink, 2u) << "the hard link is restored";
    ASSERT_EQ(::stat((installed() / "Contents/Resources").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000) << "folder times are set after their contents";
    fs::remove_all(installed());
    fs::remove_all(rescue());
  }
}

// A rescue name already taken on the exchange path: the old bundle waits at the hidden name.
TEST_F(Installer, ATakenRescueNameKeepsTheOldBundleAtTheHiddenName) {
  fs::create_directory(rescue());
  auto r = self_update::install_package(package_, installed(), self_update::default_seams());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(snapshot(installed()), new_);
  EXPECT_TRUE(r->previous.filename().string().starts_with(".Varek.app.new-"));
  EXPECT_EQ(snapshot(r->previous), old_);
  self_update::discard_bundle(r->previous);
  EXPECT_EQ(parent_listing(),
            (std::vector<std::string>{"Varek (previous version).app", "Varek.app"}));
}

TEST_F(Installer, ATakenRescueNameStopsTheRenamePathBeforeAnythingMoves) {
  fs::create_directory(rescue());
  auto r = self_update::install_package(package_, installed(), refusing_exchange(ENOSYS));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_EQ(snapshot(installed()), old_);
  EXPECT_EQ(parent_listing(),
            (std::vector<std::string>{"Varek (previous version).app", "Varek.app"}));
}

TEST_F(Installer, AnExchangeFaultOtherThanUnsupportedIsAPlainFailure) {
  auto r = self_update::install_package(package_, installed(), refusing_exchange(EXDEV));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid cross-device link (os error 18)");
  EXPECT_EQ(snapshot(installed()), old_);
  EXPECT_EQ(parent_listing(), std::vector<std::string>{"Varek.app"});
}

TEST_F(Installer, StaleExtractionsAreRemoved) {
  fs::create_directories(parent_ / ".Varek.app.new-AbC123/Contents");
  fs::create_directories(parent_ / ".Other.app.new-AbC123");
  ASSERT_TRUE(self_update::install_package(package_, installed(), self_update::default_seams()));
  EXPECT_EQ(parent_listing(),
            (std::vector<std::string>{".Other.app.new-AbC123", "Varek (previous version).app",
                                      "Varek.app"}));
}

// Archives that must not be installed: the old bundle stays as it was and nothing appears
// outside the bundle's folder.
TEST_F(Installer, RefusesArchivesThatLeaveTheBundleOrCannotRun) {
  auto with = [](std::vector<TarEntry> extra) {
    auto entries = bundle_entries("2.0.0");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  auto without_executable = bundle_entries("2.0.0");
  std::erase_if(without_executable,
                [](const TarEntry& e) { return e.path.ends_with("MacOS/varek"); });
  auto script_executable = bundle_entries("2.0.0");
  for (auto& e : script_executable)
    if (e.path.ends_with("MacOS/varek")) e.content = "#!/bin/sh\necho hi\n";
  auto other_name = bundle_entries("2.0.0");
  for (auto& e : other_name)
    if (e.path.ends_with("Info.plist")) e.content = testing_support::info_plist("missing");

  const std::string out = "would be written outside the new bundle";
  const std::string no_exe =
      "the update package holds no executable for this machine at `Contents/MacOS/varek`";
  const struct {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error;
  } cases[] = {
      {"a .. component", with({{"Varek.app/../../escaped.txt", 'f', "x"}}),
       "archive entry `Varek.app/../../escaped.txt` " + out},
      {"an absolute path", with({{"/tmp/escaped.txt", 'f', "x"}}),
       "archive entry `/tmp/escaped.txt` " + out},
      {"a link leading out, then a file through it",
       with({{"Varek.app/Contents/out", 'l', "../../.."}, {"Varek.app/Contents/out/x", 'f', "x"}}),
       "archive entry `Varek.app/Contents/out` " + out},
      {"an absolute link", with({{"Varek.app/Contents/etc", 'l', "/etc"}}),
       "archive entry `Varek.app/Contents/etc` " + out},
      {"a link that climbs after descending",
       with({{"Varek.app/Contents/sneaky", 'l', "Resources/../../.."}}),
       "archive entry `Varek.app/Contents/sneaky` " + out},
      {"a hard link to outside", with({{"Varek.app/Contents/h", 'h', "../outside.txt"}}),
       "archive entry `Varek.app/Contents/h` " + out},
      {"no executable", without_executable, no_exe},
      {"an executable that is no ELF program", script_executable, no_exe},
      {"Info.plist naming a missing executable", other_name,
       "the update package holds no executable for this machine at `Contents/MacOS/missing`"},
  };
  const fs::path sentinel = dir_.path() / "outside.txt";
  testing_support::write_text(sentinel, "untouched");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = self_update::install_package(make_tar(c.entries), installed(),
                                          self_update::default_seams());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(snapshot(installed()), old_);
    EXPECT_EQ(parent_listing(), std::vector<std::string>{"Varek.app"});
    EXPECT_FALSE(fs::exists(dir_.path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/tmp/escaped.txt"));
    EXPECT_EQ(testing_support::read_text(sentinel), "untouched");
  }
}

TEST_F(Installer, AGarbledPackageIsRefused) {
  std::vector<std::uint8_t> truncated(package_.begin(), package_.begin() + package_.size() / 2);
  EXPECT_FALSE(self_update::install_package(truncated, installed(), self_update::default_seams()));
  EXPECT_EQ(snapshot(installed()), old_);
  EXPECT_EQ(parent_listing(), std::vector<std::string>{"Varek.app"});
}

// The user may not write to the bundle's folder: the installer asks for administrator rights.
// Root may write anywhere, so the case runs in a child as nobody over a fixture nobody owns.
TEST_F(Installer, AReadOnlyFolderLeadsToTheAdministratorStep) {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a fixture for another user";
  const fs::path home = dir_.path() / "home";
  fs::create_directory(home);
  ::chmod(dir_.path().c_str(), 0755);
  for (const auto& p : {parent_, home}) {
    for (const auto& e : fs::recursive_directory_iterator(p))
      ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  }
  ::chmod(parent_.c_str(), 0555);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      ::_exit(3);
    ::setenv("HOME", home.c_str(), 1);
    std::vector<std::string> asked;
    self_update::InstallSeams seams = self_update::default_seams();
    seams.run_as_admin = [&](const std::vector<std::string>& argv) {
      asked = argv;
      // The extraction must be complete and on the bundle's mount before the prompt.
      const bool ready = fs::exists(fs::path(argv.at(3)) / "Contents/MacOS/varek");
      return std::expected<self_update::AdminResult, std::string>(
          self_update::AdminResult{ready ? 126 : 99, ""});
    };
    auto r = self_update::install_package(package_, installed(), seams);
    std::string report = (r ? std::string("ok") : r.error()) + "\n";
    for (const auto& a : asked) report += a + "\n";
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; (nl = report.find('\n', start)) != std::string::npos;
       start = nl + 1)
    lines.push_back(report.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 7u) << report;
  EXPECT_EQ(lines[0], "Failed to move the new app into place");
  EXPECT_EQ(lines[1], "pkexec");
  EXPECT_EQ(lines[2], (installed() / "Contents/MacOS/varek").string());
  EXPECT_EQ(lines[3], "--admin-install");
  EXPECT_TRUE(fs::path(lines[4]).filename().string().starts_with(".Varek.app.new-")) << lines[4];
  EXPECT_EQ(fs::path(lines[4]).parent_path(), home);
  EXPECT_EQ(lines[5], installed().string());
  EXPECT_EQ(lines[6], rescue().string());
  ::chmod(parent_.c_str(), 0755);
  EXPECT_EQ(snapshot(installed()), old_);
  EXPECT_TRUE(fs::is_empty(home)) << "the extraction is removed";
}

// What the root helper does once the user has authorised it: the new bundle gets the folder's
// owner and is moved into place.
TEST_F(Installer, TheAdministratorHelperMovesTheBundleIntoPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const fs::path extraction = dir_.path() / ".Varek.app.new-test";
  fs::create_directory(extraction);
  ASSERT_TRUE(self_update::unpack_package(package_, extraction));
  ASSERT_EQ(::chown(parent_.c_str(), 65534, 65534), 0);
  const int status = self_update::admin_install(
      {extraction.string(), installed().string(), rescue().string()}, self_update::default_seams());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(snapshot(installed()), new_);
  struct stat st {};
  ASSERT_EQ(::lstat((installed() / "Contents/Resources/current").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_FALSE(fs::exists(extraction));
  EXPECT_EQ(snapshot(rescue()), old_) << "the old bundle waits for the probation";
  EXPECT_EQ(self_update::admin_install({"relative", "x"}, self_update::default_seams()), 2);
}

// A kill after any file-system step leaves a runnable bundle in place, or the old one at its
// visible rescue name beside it; never a half-written bundle and never nothing.
TEST_F(Installer, AKillAtAnyStepLeavesARunnableBundle) {
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "rename path");
    int completed_at = 0;
    for (int n = 1; n < 1000 && completed_at == 0; ++n) {
      SetUp();
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int steps = 0;
        self_update::set_install_step_hook([&steps, n] {
          if (++steps == n) ::raise(SIGKILL);
        });
        auto r = self_update::install_package(
            package_, installed(),
            exchange ? self_update::default_seams() : refusing_exchange(EINVAL));
        ::_exit(r ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the install failed after " << n << " steps";
        completed_at = n;
      } else {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      }
      const auto now = snapshot(installed());
      const bool ok = now == old_ || now == new_ || (now.empty() && snapshot(rescue()) == old_);
      ASSERT_TRUE(ok) << "after step " << n;
      // What the visible rescue name holds is always the whole old bundle, never part of it.
      ASSERT_TRUE(!fs::exists(rescue()) || snapshot(rescue()) == old_) << "after step " << n;
      // The next installation cleans up and succeeds.
      ASSERT_TRUE(
          self_update::install_package(package_, installed(), self_update::default_seams()) ||
          now.empty())
          << "after step " << n;
      fs::remove_all(parent_);
    }
    EXPECT_GT(completed_at, 10) << "the steps were counted";
  }
}

// The exit path waits for the moves: an exit asked for between the two renames of the rename
// path returns only once the new bundle is in place.
TEST_F(Installer, AnExitBetweenTheRenamesWaitsForTheLast) {
  std::future<std::map<std::string, std::string>> exited;
  bool exit_returned_early = false;
  self_update::set_install_step_hook([&] {
    // Right after the first rename the installed path is empty.
    if (exited.valid() || fs::exists(installed())) return;
    exited = std::async(std::launch::async, [this] {
      self_update::wait_for_install_moves();
      return snapshot(installed());
    });
    exit_returned_early =
        exited.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
  });
  auto r = self_update::install_package(package_, installed(), refusing_exchange(EINVAL));
  self_update::set_install_step_hook(nullptr);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(exited.valid()) << "the rename path was not taken";
  EXPECT_FALSE(exit_returned_early);
  EXPECT_EQ(exited.get(), new_);
}

TEST(InstallerNames, PreviousVersionAndQuoting) {
  EXPECT_EQ(self_update::previous_version_name("Varek.app"), "Varek (previous version).app");
  EXPECT_EQ(self_update::previous_version_name("Varek"), "Varek (previous version)");
  EXPECT_EQ(self_update::previous_version_name("my.tool.app"), "my.tool (previous version).app");
  EXPECT_EQ(self_update::shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(self_update::shell_quote("a\xff"), "'a\xEF\xBF\xBD'");
  EXPECT_EQ(self_update::applescript_string("say \"hi\" \\ bye"), "\"say \\\"hi\\\" \\\\ bye\"");
  const std::string cmd = self_update::admin_shell_command("/t/new", "/Apps/O'Brien.app", "/t/b");
  EXPECT_NE(cmd.find("'/Apps/O'\\''Brien.app'"), std::string::npos) << cmd;
  EXPECT_EQ(self_update::admin_applescript("echo \"x\""),
            "do shell script \"echo \\\"x\\\"\" with administrator privileges");
}

}  // namespace

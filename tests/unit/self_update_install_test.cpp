// Replacing a real bundle in a temp dir: the exchange, the rename path, refused archives, the
// administrator step, and a kill at every file-system step.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "os/fd.h"
#include "os/process.h"
#include "self_update/admin_script.h"
#include "self_update/admin_step.h"
#include "self_update/install.h"
#include "self_update/platform.h"
#include "tests/support/emulation.h"
#include "tests/support/test_clock.h"
#include "tests/unit/self_update_install_fixture.h"

namespace {

// Runs `body` in a forked child as nobody and answers what it reported (root may write anywhere,
// so a refusal for want of rights shows only there), or why the child failed.
std::expected<std::string, std::string> report_as_nobody(const std::function<std::string()>& body) {
  constexpr uid_t kNobody = 65534;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::unexpected(std::string("pipe failed"));
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork failed"));
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      ::_exit(3);
    const std::string report = body();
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("the child ended with status " + std::to_string(status));
  return report;
}

namespace fs = std::filesystem;
const self_update::PackageFacts kFacts{"2.0.0", ""};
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
    auto r = self_update::install_package(package_, installed(), kFacts, seams);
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
  }
}

TEST_F(Installer, ATakenRescueNameStopsTheRenamePathBeforeAnythingMoves) {
  fs::create_directory(rescue());
  auto r = self_update::install_package(package_, installed(), kFacts, refusing_exchange(ENOSYS));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_EQ(snapshot(installed()), old_);
  EXPECT_EQ(parent_listing(),
            (std::vector<std::string>{"Varek (previous version).app", "Varek.app"}));
}

TEST_F(Installer, AnExchangeFaultOtherThanUnsupportedIsAPlainFailure) {
  auto r = self_update::install_package(package_, installed(), kFacts, refusing_exchange(EXDEV));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid cross-device link (os error 18)");
  EXPECT_EQ(snapshot(installed()), old_);
  EXPECT_EQ(parent_listing(), std::vector<std::string>{"Varek.app"});
}

TEST_F(Installer, StaleExtractionsAreRemoved) {
  fs::create_directories(parent_ / ".Varek.app.new-AbC123/Contents");
  fs::create_directories(parent_ / ".Other.app.new-AbC123");
  ASSERT_TRUE(
      self_update::install_package(package_, installed(), kFacts, self_update::default_seams()));
  EXPECT_EQ(parent_listing(),
            (std::vector<std::string>{".Other.app.new-AbC123", "Varek (previous version).app",
                                      "Varek.app"}));
}

// A rescue name already taken on the exchange path: the old bundle waits at the hidden name,
// and a discarded bundle leaves nothing under a visible name.
TEST_F(Installer, ATakenRescueNameKeepsTheOldBundleAtTheHiddenName) {
  fs::create_directory(rescue());
  auto r =
      self_update::install_package(package_, installed(), kFacts, self_update::default_seams());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(snapshot(installed()), new_);
  EXPECT_TRUE(r->previous.filename().string().starts_with(".Varek.app.new-"));
  EXPECT_EQ(snapshot(r->previous), old_);
  self_update::discard_bundle(r->previous);
  self_update::discard_bundle(rescue());
  EXPECT_EQ(parent_listing(), std::vector<std::string>{"Varek.app"});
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

  auto with_version = [](const std::string& recorded) {
    auto entries = bundle_entries("2.0.0");
    for (auto& e : entries)
      if (e.path.ends_with("Resources/version.txt")) e.content = recorded;
    return entries;
  };
  auto without_version = bundle_entries("2.0.0");
  std::erase_if(without_version, [](const TarEntry& e) {
    return e.path.find("Resources/") != std::string::npos && e.type != 'd';
  });
  // A link 4 folders deep that climbs 4, allowed where it is, copied to the top by a hard link.
  const std::vector<TarEntry> deep_link = {
      {"Varek.app/Contents/Resources/a/b/up", 'l', "../../../.."},
      {"Varek.app/Contents/esc", 'h', "Varek.app/Contents/Resources/a/b/up"}};
  const std::string shape = "更新包的结构不对：";
  const std::string out = "would be written outside the new bundle";
  const std::string no_exe = "更新包里没有适用于本机的可执行文件（Contents/MacOS/varek）";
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
       "更新包里没有适用于本机的可执行文件（Contents/MacOS/missing）"},
      {"a hard link to a link", with(deep_link),
       shape + "硬链接 `Varek.app/Contents/esc` 的目标 `Varek.app/Contents/Resources/a/b/up` "
               "不是普通文件"},
      {"a hard link to nothing", with({{"Varek.app/Contents/new/h", 'h', "Varek.app/missing"}}),
       shape + "硬链接 `Varek.app/Contents/new/h` 的目标 `Varek.app/missing` 不在包里"},
      {"a second top folder", with({{"Other.app/x", 'f', "x"}}),
       shape + "最上层只能有一个文件夹，`Varek.app` 之外还有 `Other.app/x`"},
      {"a file at the top", with({{"README.txt", 'f', "x"}}),
       shape + "最上层只能有一个文件夹，`Varek.app` 之外还有 `README.txt`"},
      {"the top is a file",
       {{"Varek.app", 'f', "x"}},
       shape + "最上层只能有一个文件夹，`Varek.app` 不是文件夹"},
      {"a FIFO", with({{"Varek.app/Contents/fifo", 'p'}}),
       shape + "`Varek.app/Contents/fifo` 是设备、管道或套接字这样的特殊文件"},
      {"a device", with({{"Varek.app/Contents/null", 'c'}}),
       shape + "`Varek.app/Contents/null` 是设备、管道或套接字这样的特殊文件"},
      {"another recorded version", with_version("2.0.1\n"),
       "更新包里的版本是 2.0.1，而更新信息宣布的是 2.0.0"},
      {"other build metadata", with_version("2.0.0+1\n"),
       "更新包里的版本是 2.0.0+1，而更新信息宣布的是 2.0.0"},
      {"no recorded version", without_version,
       "更新包里没有记录版本（Contents/Resources/version.txt）"},
  };
  const fs::path sentinel = dir_.path() / "outside.txt";
  testing_support::write_text(sentinel, "untouched");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = self_update::install_package(make_tar(c.entries), installed(), kFacts,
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

// What one package may unpack to, and with which modes.
TEST_F(Installer, UnpacksWithinItsBoundsAndWithoutGroupOrOtherWrite) {
  const fs::path dest = dir_.path() / "dest";
  auto fresh = [&] {
    fs::remove_all(dest);
    fs::create_directory(dest);
  };
  auto entries = bundle_entries("2.0.0");
  entries.push_back({"Varek.app/Contents/Resources/big.bin", 'f', std::string(2 << 20, 'a')});
  const auto big = make_tar(entries);
  self_update::UnpackLimits capped;
  capped.max_expanded = 1 << 20;
  fresh();
  auto r = self_update::unpack_package(big, dest, capped);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "更新包展开后太大（超过 1 MiB）");
  self_update::UnpackLimits full_disk;
  full_disk.max_expanded = 1 << 30;
  full_disk.free_space = [](int) { return std::uint64_t{1000}; };
  fresh();
  r = self_update::unpack_package(big, dest, full_disk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "应用所在的磁盘空间不够，放不下更新包展开后的文件 "
            "`Varek.app/Contents/Resources/big.bin`");
  EXPECT_EQ(self_update::expansion_cap(20u << 20), 320ull << 20);
  EXPECT_EQ(self_update::expansion_cap(std::size_t{1} << 30), 8ull << 30);

  // A hard link whose target is missing makes no folder on its way.
  fresh();
  EXPECT_FALSE(self_update::unpack_package(
      make_tar({{"Varek.app/", 'd', "", 0755}, {"Varek.app/new/deeper/h", 'h', "Varek.app/x"}}),
      dest));
  EXPECT_FALSE(fs::exists(dest / "new"));

  // Packed under umask 000: every execute bit stays, no write bit for group or other.
  fresh();
  ASSERT_TRUE(self_update::unpack_package(make_tar({{"Varek.app/", 'd', "", 0777},
                                                    {"Varek.app/Contents/", 'd', "", 0777},
                                                    {"Varek.app/Contents/tool", 'f', "x", 0777},
                                                    {"Varek.app/Contents/script", 'f', "x", 0751},
                                                    {"Varek.app/Contents/data", 'f', "x", 0664}}),
                                          dest));
  auto mode = [&](const char* p) {
    struct stat st {};
    ::lstat((dest / p).c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("Contents"), 0755u);
  EXPECT_EQ(mode("Contents/tool"), 0755u);
  EXPECT_EQ(mode("Contents/script"), 0751u);
  EXPECT_EQ(mode("Contents/data"), 0644u);
}

// Leftovers of cut installations go at the next start, however deep, except what is not ours to
// remove.
TEST_F(Installer, LeftoversAreRemovedExceptKeptOrForeignOnes) {
  // Deeper than PATH_MAX, made through descriptors.
  const fs::path deep = parent_ / ".Varek.app.new-Deep01";
  fs::create_directory(deep);
  {
    os::UniqueFd at(::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 2100 && at; ++i) {
      ASSERT_EQ(::mkdirat(at.get(), "dd", 0755), 0);
      if (i % 500 == 0) ::close(::openat(at.get(), "file", O_CREAT | O_WRONLY | O_CLOEXEC, 0444));
      at = os::UniqueFd(::openat(at.get(), "dd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (at) ::fchmod(at.get(), 0555);  // a folder packed without write permission
  }
  fs::create_directories(parent_ / ".Varek.app.new-Kept01/Contents");
  fs::create_directories(parent_ / ".Varek.app.new-Other1/Contents");
  // Another user's leftover is kept, where this test can make one.
  const bool other_user = !testing_support::no_second_uid();
  if (other_user) {
    ASSERT_EQ(::chown((parent_ / ".Varek.app.new-Other1").c_str(), 65534, 65534), 0);
  }
  fs::create_symlink(parent_ / ".Varek.app.new-Kept01", parent_ / ".Varek.app.new-Link01");
  self_update::remove_leftovers(
      installed(), [](const fs::path& p) { return p.filename() == ".Varek.app.new-Kept01"; });
  std::vector<std::string> expected = {".Varek.app.new-Kept01", ".Varek.app.new-Link01"};
  if (other_user) expected.push_back(".Varek.app.new-Other1");
  expected.push_back("Varek.app");
  EXPECT_EQ(parent_listing(), expected);
  EXPECT_EQ(snapshot(installed()), old_);
}

// A folder of the user's bind-mounted inside a tree that goes: the removal stays on the tree's
// own file system and the mounted files survive, in a stale extraction and in a discarded bundle.
class BindMount {
 public:
  BindMount(const fs::path& source, const fs::path& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::string("mount --bind: ") + std::strerror(errno);
      return;
    }
    // Held by descriptor: the removal may rename a folder above it.
    root_ = os::UniqueFd(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  ~BindMount() {
    if (root_)
      (void)::umount2(("/proc/self/fd/" + std::to_string(root_.get())).c_str(), MNT_DETACH);
  }
  bool mounted() const { return static_cast<bool>(root_); }
  const std::string& why() const { return why_; }

 private:
  os::UniqueFd root_;
  std::string why_;
};

TEST_F(Installer, ARemovalNeverEntersAnotherMount) {
  SKIP_WHERE(no_mount_ids);
  const fs::path mine = dir_.path() / "case-files";
  fs::create_directories(mine / "2026");
  std::ofstream(mine / "2026" / "brief.txt") << "keep me";
  const struct {
    const char* name;
    fs::path tree;
    std::function<void()> remove;
  } cases[] = {
      {"a stale extraction", parent_ / ".Varek.app.new-Stale1",
       [this] { self_update::remove_leftovers(installed(), nullptr); }},
      {"a discarded bundle", rescue(), [this] { self_update::discard_bundle(rescue()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.tree / "Contents" / "mounted");
    std::ofstream(c.tree / "Contents" / "own.txt") << "x";
    BindMount mount(mine, c.tree / "Contents" / "mounted");
    if (!mount.mounted()) GTEST_SKIP() << "cannot make a bind mount here (" << mount.why() << ")";
    c.remove();
    EXPECT_EQ(testing_support::read_text(mine / "2026" / "brief.txt"), "keep me")
        << "the mounted files survive";
    EXPECT_FALSE(fs::exists(c.tree / "Contents" / "own.txt") && fs::exists(c.tree))
        << "the tree's own files go";
  }
}

// A kill between the rename path's two renames leaves only the rescue name: started from there,
// the app moves back under the installed name.
TEST_F(Installer, AnAppAtItsRescueNameReturnsToTheInstalledName) {
  fs::rename(installed(), rescue());
  auto back = self_update::return_from_rescue_name(rescue());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, installed());
  EXPECT_EQ(snapshot(installed()), old_);
  EXPECT_EQ(parent_listing(), std::vector<std::string>{"Varek.app"});
  // Not when a bundle holds the installed name, and not from any other name.
  fs::create_directory(rescue());
  back = self_update::return_from_rescue_name(rescue());
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);
  back = self_update::return_from_rescue_name(installed());
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);
  EXPECT_EQ(self_update::installed_name_of_rescue("my.tool (previous version).app"), "my.tool.app");
  EXPECT_EQ(self_update::installed_name_of_rescue("Varek (previous version)"), "Varek");
  EXPECT_EQ(self_update::installed_name_of_rescue("Varek (previous version).app.x"), std::nullopt);
  EXPECT_EQ(self_update::installed_name_of_rescue("Varek.app"), std::nullopt);
}

// Before the download: a folder this user cannot write and no pkexec to ask with is said
// plainly. Root may write anywhere, so the case runs in a child as nobody.
TEST_F(Installer, AFolderNobodyMayReplaceIsSaidBeforeTheDownload) {
  constexpr uid_t kNobody = 65534;
  SKIP_WHERE(no_second_uid);
  ::chmod(dir_.path().c_str(), 0755);
  const fs::path own = dir_.path() / "own";
  fs::create_directories(own / "Varek.app");
  ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  auto child = report_as_nobody([&]() -> std::string {
    auto seams = [](bool pkexec) {
      self_update::InstallSeams s = self_update::default_seams();
      s.admin_available = [pkexec] { return pkexec; };
      return s;
    };
    std::string report;
    for (const auto& [bundle, pkexec] :
         {std::pair{installed(), false}, std::pair{installed(), true},
          std::pair{own / "Varek.app", false}}) {
      auto ok = self_update::can_replace(bundle, seams(pkexec));
      report += (ok ? std::string("ok") : ok.error()) + "\n";
    }
    return report;
  });
  ASSERT_TRUE(child) << child.error();
  const std::string& report = *child;
  EXPECT_EQ(report, "Varek 所在的文件夹 " + parent_.string() +
                        " 当前用户不能写入，需要管理员权限；本机没有 pkexec，请联系管理员更新。\n"
                        "ok\nok\n");
}

TEST_F(Installer, AGarbledPackageIsRefused) {
  std::vector<std::uint8_t> truncated(package_.begin(), package_.begin() + package_.size() / 2);
  EXPECT_FALSE(
      self_update::install_package(truncated, installed(), kFacts, self_update::default_seams()));
  EXPECT_EQ(snapshot(installed()), old_);
  EXPECT_EQ(parent_listing(), std::vector<std::string>{"Varek.app"});
}

// The user may not write to the bundle's folder: the installer hands the package to the root
// step through pkexec's standard input, and names no path but the executable. Root may write
// anywhere, so the case runs in a child as nobody over a fixture nobody owns.
TEST_F(Installer, AReadOnlyFolderLeadsToTheAdministratorStep) {
  constexpr uid_t kNobody = 65534;
  SKIP_WHERE(no_second_uid);
  const fs::path home = dir_.path() / "home";
  fs::create_directory(home);
  ::chmod(dir_.path().c_str(), 0755);
  for (const auto& p : {parent_, home}) {
    for (const auto& e : fs::recursive_directory_iterator(p))
      ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  }
  ::chmod(parent_.c_str(), 0555);

  auto child = report_as_nobody([&]() -> std::string {
    ::setenv("HOME", home.c_str(), 1);
    std::vector<std::string> asked;
    std::string header;
    std::size_t sent = 0;
    self_update::InstallSeams seams = self_update::default_seams();
    seams.run_as_admin = [&](const std::vector<std::string>& argv, std::string_view h,
                             std::span<const std::uint8_t> package) {
      asked = argv;
      header = h;
      sent = package.size();
      return std::expected<self_update::AdminResult, std::string>(
          self_update::AdminResult{126, "", true});
    };
    auto r = self_update::install_package(package_, installed(), {"2.0.0", "U0lH"}, seams);
    std::string report = (r ? std::string("ok") : r.error()) + "\n";
    for (const auto& a : asked) report += a + "\n";
    report += header + std::to_string(sent) + "\n";
    return report;
  });
  ASSERT_TRUE(child) << child.error();
  const std::string& report = *child;
  const std::string expected = "Failed to move the new app into place\n/usr/bin/pkexec\n" +
                               (installed() / "Contents/MacOS/varek").string() +
                               "\n--admin-install\nvarek-admin-install 1\nversion 2.0.0\n"
                               "signature U0lH\npackage " +
                               std::to_string(package_.size()) + "\n" +
                               std::to_string(package_.size()) + "\n";
  EXPECT_EQ(report, expected);
  ::chmod(parent_.c_str(), 0755);
  EXPECT_EQ(snapshot(installed()), old_);
  EXPECT_TRUE(fs::is_empty(home)) << "nothing is unpacked where the user may write";
}

// The message reaches the step's standard input from a thread; a step that ends without reading
// it (a dismissed prompt) cuts the pipe, which is no crash of the app.
TEST(AdminRunner, WritesTheMessageAndSeesADismissal) {
  const std::vector<std::uint8_t> package(8 << 20, 0x5a);
  auto read = self_update::run_with_pkexec(
      {"/bin/sh", "-c", "n=$(wc -c); echo \"got $n\" >&2; exit 3"}, "head\n", package);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->status, 3);
  EXPECT_FALSE(read->input_cut);
  EXPECT_EQ(read->error_output, "got " + std::to_string(package.size() + 5) + "\n");
  auto dismissed = self_update::run_with_pkexec({"/bin/sh", "-c", "exit 126"}, "head\n", package);
  ASSERT_TRUE(dismissed) << dismissed.error();
  EXPECT_EQ(dismissed->status, 126);
  EXPECT_TRUE(dismissed->input_cut);
}

// The message's own bounds: a header past its cap, and a sender that stops sending.
TEST(AdminMessage, ReadsWithinItsBounds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  os::UniqueFd read_end(fds[0]), write_end(fds[1]);
  const std::string header = self_update::admin_message_header("2.0.0", "U0lH", 3);
  ASSERT_EQ(::write(write_end.get(), header.data(), header.size()),
            static_cast<ssize_t>(header.size()));
  ASSERT_EQ(::write(write_end.get(), "ab", 2), 2);
  self_update::AdminLimits limits;
  limits.stall = std::chrono::milliseconds(50);
  auto stalled = self_update::read_admin_message(read_end.get(), limits);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "管理员步骤收到的消息不对：超过 1 秒没有收到数据");

  ASSERT_EQ(::pipe(fds), 0);
  os::UniqueFd long_read(fds[0]), long_write(fds[1]);
  const std::string endless(100, 'v');
  ASSERT_EQ(::write(long_write.get(), endless.data(), endless.size()), 100);
  limits.max_header = 64;
  auto too_long = self_update::read_admin_message(long_read.get(), limits);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "管理员步骤收到的消息不对：开头超过 64 字节");
}

// The header's limit counts the whole header, not each line: short lines that add up past it
// are refused as one long line is.
TEST(AdminMessage, TheHeaderLimitCountsEveryLine) {
  const struct {
    const char* name;
    std::string signature;
    bool accepted;
  } cases[] = {
      {"a header within the limit", std::string(16000, 'S'), true},
      {"lines of under 16 KiB adding up past it", std::string(16700, 'S'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = self_update::admin_message_header("2.0.0", c.signature, 3) + "abc";
    ASSERT_LT(message.size(), 65536u) << "fits the pipe";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    os::UniqueFd read_end(fds[0]), write_end(fds[1]);
    ASSERT_EQ(::write(write_end.get(), message.data(), message.size()),
              static_cast<ssize_t>(message.size()));
    write_end.reset();
    auto read = self_update::read_admin_message(read_end.get(), {});
    if (c.accepted) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(std::string(read->package.begin(), read->package.end()), "abc");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), "管理员步骤收到的消息不对：开头超过 16384 字节");
    }
  }
}

// A sender that keeps every wait under the stall limit (a byte each 50 s of a 60 s limit) is
// still cut at the total deadline, measured on a clock the test moves.
TEST(AdminMessage, ATrickleEndsAtTheTotalDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  os::UniqueFd read_end(fds[0]), write_end(fds[1]);
  testing_support::TestClock clock;
  self_update::AdminLimits limits;
  limits.clock = &clock;
  std::atomic<bool> over{false};
  std::thread trickle([&] {
    const std::string header =
        "varek-admin-install 1\nversion 2.0.0\nsignature " + std::string(200, 'S');
    for (std::size_t i = 0; i < header.size() && !over; ++i) {
      if (::write(write_end.get(), &header[i], 1) != 1) break;
      // The byte was taken and the reader waits again; slices, so that the end is seen at once.
      while (!over && !clock.await_reads(2, std::chrono::milliseconds(100))) {
      }
      clock.advance(std::chrono::seconds(50));
    }
  });
  auto read = self_update::read_admin_message(read_end.get(), limits);
  over = true;
  trickle.join();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "管理员步骤收到的消息不对：600 秒内没有收完");
  EXPECT_GE(clock.peek() - clock.start(), std::chrono::minutes(10));
  // Within a few of the trickle's steps (where the reader looks at the clock varies), far
  // below the three hours the whole header would take at this pace.
  EXPECT_LT(clock.peek() - clock.start(), std::chrono::minutes(15));
}

// The reader alone under a 256 MiB address-space limit: a declared 2 GiB package that never
// comes reserves nothing and ends at the stall limit like any silent sender.
TEST(AdminMessage, ADeclaredPackageThatNeverComesHoldsNoMemory) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory does not fit a 256 MiB address space";
#endif
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  os::UniqueFd in_read(in[0]), in_write(in[1]);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  os::UniqueFd out_read(out[0]), out_write(out[1]);
  const std::string header = self_update::admin_message_header("2.0.0", "U0lH", 2147483648ull);
  ASSERT_EQ(::write(in_write.get(), header.data(), header.size()),
            static_cast<ssize_t>(header.size()));
  os::SpawnOptions options;
  options.program = "/usr/bin/prlimit";
  options.args = {"--as=268435456", "--", VAREK_ADMIN_READER, "300", "60000"};
  options.stdin_fd = in_read.get();
  options.stdout_fd = out_write.get();
  auto child = os::spawn(options);
  ASSERT_TRUE(child) << child.error();
  in_read.reset();
  out_write.reset();
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out_read.get(), buf, sizeof buf)) > 0;) said.append(buf, n);
  const int status = os::wait_for_exit(child->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(said, "refused: 管理员步骤收到的消息不对：超过 1 秒没有收到数据\n");
}

// The root step: its own executable names the bundle, its input carries the package, and it
// checks everything again with what was compiled into it.
class RootStep : public Installer {
 protected:
  void SetUp() override {
    Installer::SetUp();
    ASSERT_TRUE(key_.ok()) << "minisign is not installed";
    signature_ = sign(package_, "2.0.0");
  }

  std::string sign(const std::vector<std::uint8_t>& package, const std::string& version) const {
    return testing_support::base64(
        key_.sign(std::string(package.begin(), package.end()), "version:" + version));
  }

  // Runs the step on `input` (a file, so that a test can see whether it was read at all).
  int run(const std::string& input, std::vector<std::string> args = {},
          std::optional<fs::path> executable = std::nullopt, self_update::AdminLimits limits = {}) {
    const fs::path file = dir_.path() / "input";
    testing_support::write_text(file, input);
    os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    self_update::AdminStep step;
    step.executable = executable.value_or(installed() / "Contents/MacOS/varek");
    step.pubkey = key_.public_base64();
    step.own_version = "1.0.0";
    step.input = fd.get();
    step.seams = self_update::default_seams();
    step.limits = limits;
    const int status = self_update::admin_install(step, args);
    read_offset_ = ::lseek(fd.get(), 0, SEEK_CUR);
    return status;
  }

  std::string message(const std::string& version, const std::string& signature,
                      const std::vector<std::uint8_t>& package) const {
    return self_update::admin_message_header(version, signature, package.size()) +
           std::string(package.begin(), package.end());
  }

  testing_support::ReleaseKey key_;
  std::string signature_;
  off_t read_offset_ = -1;
};

TEST_F(RootStep, InstallsThePackageItReadsIntoItsOwnBundle) {
  SKIP_WHERE(no_second_uid);
  ASSERT_EQ(::chown(parent_.c_str(), 65534, 65534), 0);
  // A leftover of an earlier run that was cut off.
  fs::create_directories(parent_ / ".Varek.app.new-OLD123/Contents");
  EXPECT_EQ(run(message("2.0.0", signature_, package_)), 0);
  EXPECT_EQ(snapshot(installed()), new_);
  struct stat st {};
  ASSERT_EQ(::lstat((installed() / "Contents/Resources/current").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "the tree has the folder's owner";
  ASSERT_EQ(::lstat(installed().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The root-owned old copy waits for the probation; the next root step removes it.
  EXPECT_EQ(parent_listing(),
            (std::vector<std::string>{"Varek (previous version).app", "Varek.app"}));
  EXPECT_EQ(snapshot(rescue()), old_);
  EXPECT_EQ(run(message("2.0.0", signature_, package_)), 0);
  EXPECT_EQ(parent_listing(),
            (std::vector<std::string>{"Varek (previous version).app", "Varek.app"}));
  EXPECT_EQ(snapshot(rescue()), new_) << "the copy of the last update, not the first";
}

// A caller's paths, arguments or bytes change nothing: the bundle, its folder and a victim's
// folder stay as they were.
TEST_F(RootStep, RefusesWhatItWasNotMadeToDo) {
  const fs::path victim = dir_.path() / "victim-data";
  fs::create_directory(victim);
  testing_support::write_text(victim / "db.sqlite", "case data");
  const fs::path pwned = dir_.path() / "pwned";
  fs::create_directories(pwned / "Contents/MacOS");
  testing_support::write_text(pwned / "PWNED.txt", "x");
  // Another bundle-shaped folder whose executable is a link to the real one.
  const fs::path linked = dir_.path() / "Linked.app";
  fs::create_directories(linked / "Contents/MacOS");
  fs::create_symlink(installed() / "Contents/MacOS/varek", linked / "Contents/MacOS/varek");
  fs::create_directories(dir_.path() / "Plain.app/Contents/bin");
  testing_support::write_text(dir_.path() / "Plain.app/Contents/bin/varek", "x");

  auto changed = package_;
  changed[changed.size() / 2] ^= 0x01;
  auto old_package = make_tar(bundle_entries("1.0.0"));
  auto other_recorded = bundle_entries("2.0.0");
  for (auto& e : other_recorded)
    if (e.path.ends_with("Resources/version.txt")) e.content = "2.0.1\n";
  auto mislabelled = make_tar(other_recorded);
  const std::string good = message("2.0.0", signature_, package_);

  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<fs::path> executable;
    std::string input;
    int status;
    bool reads_input;
    const char* says = "";
  } cases[] = {
      {"paths as arguments",
       {pwned.string(), victim.string(), (victim / "db.sqlite").string()},
       {},
       good,
       2,
       false,
       "用法：varek --admin-install"},
      {"any argument", {"--help"}, {}, good, 2, false, "用法："},
      {"not in a bundle", {}, dir_.path() / "varek", good, 1, false, "只从已安装的应用包里运行"},
      {"not in Contents/MacOS",
       {},
       dir_.path() / "Plain.app/Contents/bin/varek",
       good,
       1,
       false,
       "只从已安装的应用包里运行"},
      {"a link inside another bundle",
       {},
       linked / "Contents/MacOS/varek",
       good,
       1,
       false,
       "只从已安装的应用包里运行"},
      {"not the executable the bundle names",
       {},
       installed() / "Contents/MacOS/other",
       good,
       1,
       false,
       "只从已安装的应用包里运行"},
      {"a changed byte of the package",
       {},
       {},
       message("2.0.0", signature_, changed),
       1,
       true,
       "The signature verification failed"},
      {"another announced version",
       {},
       {},
       message("2.0.1", signature_, package_),
       1,
       true,
       "was signed for version 2.0.0"},
      {"the same version",
       {},
       {},
       message("1.0.0", sign(old_package, "1.0.0"), old_package),
       1,
       true,
       "已装 1.0.0，收到 1.0.0"},
      {"an older version",
       {},
       {},
       message("0.9.0", sign(old_package, "0.9.0"), old_package),
       1,
       true,
       "已装 1.0.0，收到 0.9.0"},
      {"a bundle recording another version",
       {},
       {},
       message("2.0.0", sign(mislabelled, "2.0.0"), mislabelled),
       1,
       true,
       "更新包里的版本是 2.0.1"},
      {"a package shorter than announced",
       {},
       {},
       good.substr(0, good.size() - 1),
       1,
       true,
       "更新包比宣布的短"},
      {"a package longer than announced", {}, {}, good + "x", 1, true, "更新包比宣布的长"},
      {"a header that is not the message",
       {},
       {},
       "EXTRACTION INSTALLED RESCUE\n\n\n\n",
       1,
       true,
       "不是更新消息"},
      {"no input", {}, {}, "", 1, true, "在开头处就结束了"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(c.input, c.args, c.executable), c.status);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    if (!c.reads_input) {
      EXPECT_EQ(read_offset_, 0) << "a refused call reads nothing";
    }
    EXPECT_EQ(snapshot(installed()), old_);
    EXPECT_EQ(parent_listing(), std::vector<std::string>{"Varek.app"});
    EXPECT_EQ(testing_support::read_text(victim / "db.sqlite"), "case data");
    EXPECT_TRUE(fs::exists(pwned / "PWNED.txt"));
  }
  // A package over the cap is refused from its header.
  self_update::AdminLimits small;
  small.max_package = package_.size() - 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(good, {}, std::nullopt, small), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("不在 1 到"), std::string::npos);
  EXPECT_EQ(snapshot(installed()), old_);
}

// A kill after any file-system step leaves a runnable bundle in place, or the old one at its
// visible rescue name beside it; never a half-written bundle and never nothing.
TEST_F(Installer, AKillAtAnyStepLeavesARunnableBundle) {
  const struct {
    const char* name;
    bool exchange;
    bool as_owner;  // the administrator step's installation
  } ways[] = {{"exchange", true, false}, {"rename path", false, false}, {"root step", true, true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const bool exchange = way.exchange;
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
        const auto seams = exchange ? self_update::default_seams() : refusing_exchange(EINVAL);
        const bool ok =
            way.as_owner ? bool(self_update::install_as_owner(
                               package_, {installed(), "2.0.0", ::geteuid(), ::getegid()}, seams))
                         : bool(self_update::install_package(package_, installed(), kFacts, seams));
        ::_exit(ok ? 0 : 1);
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
      ASSERT_TRUE(self_update::install_package(package_, installed(), kFacts,
                                               self_update::default_seams()) ||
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
  auto r = self_update::install_package(package_, installed(), kFacts, refusing_exchange(EINVAL));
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

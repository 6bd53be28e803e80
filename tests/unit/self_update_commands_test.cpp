// The update commands end to end below the shell: a loopback feed, a package signed by the real
// minisign tool, a real bundle in a temp dir, and the progress events of the download.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "self_update/self_update.h"
#include "self_update/updater.h"
#include "tests/support/http_server.h"
#include "tests/unit/self_update_install_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::HttpReply;
using testing_support::HttpServer;

TEST(UpdateProgress, PercentIsComputedFromTheAnnouncedTotal) {
  const struct {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    const char* json;
  } cases[] = {
      {10, std::nullopt, R"({"downloaded":10,"total":null,"percent":null})"},
      {10, 0, R"({"downloaded":10,"total":0,"percent":null})"},
      {1, 3, R"({"downloaded":1,"total":3,"percent":33})"},
      {3, 3, R"({"downloaded":3,"total":3,"percent":100})"},
      {7, 3, R"({"downloaded":7,"total":3,"percent":100})"},  // a longer body stays at 100
      // The product saturates at 2^64-1 before the division.
      {UINT64_MAX / 50, UINT64_MAX,
       R"({"downloaded":368934881474191032,"total":18446744073709551615,"percent":1})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(self_update::progress_json(c.downloaded, c.total).dump(), c.json);
}

class UpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_UPDATER();
    if (!key_.ok()) GTEST_SKIP() << "minisign could not make a key";
    testing_support::write_tree(dir_.path(), testing_support::bundle_entries("1.0.0"));
    old_ = testing_support::snapshot(bundle());
    const auto bytes = testing_support::make_tar(testing_support::bundle_entries("2.0.0"));
    package_.assign(bytes.begin(), bytes.end());
  }

  fs::path bundle() const { return dir_.path() / "Varek.app"; }

  // A feed offering `version` at /p.tar.gz, signed for `signed_version`.
  void publish(const std::string& version, const std::string& signed_version,
               const std::string& served) {
    const std::string sig = key_.sign(package_, "timestamp:1\tversion:" + signed_version);
    server_.route("/latest.json",
                  HttpReply{200,
                            "application/json",
                            R"({"version":")" + version + R"(","platforms":{"linux-)" +
                                self_update::this_target().arch + R"(":{"url":")" +
                                server_.url("127.0.0.1", "/p.tar.gz") + R"(","signature":")" +
                                testing_support::base64(sig) + R"("}}})",
                            {}});
    server_.route("/p.tar.gz", HttpReply{200, "application/octet-stream", served, {}});
  }

  self_update::UpdateJob job() const {
    webview::UpdaterConfig settings;
    settings.endpoints = {server_.url("127.0.0.1", "/latest.json")};
    settings.pubkey = key_.public_base64();
    settings.dangerous_insecure_transport_protocol = true;
    return {settings, "1.0.0", bundle() / "Contents/MacOS/varek", self_update::default_seams()};
  }

  testing_support::ReleaseKey key_;
  testing_support::TempDir dir_;
  HttpServer server_;
  std::map<std::string, std::string> old_;
  std::string package_;
};

TEST_F(UpdateCommand, InstallsTheSignedReleaseWithProgress) {
  publish("2.0.0", "2.0.0", package_);
  std::vector<webview::Json> events;
  auto r = self_update::install_update(job(), [&](webview::Json p) { events.push_back(p); });
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->program, bundle() / "Contents/MacOS/varek");
  EXPECT_EQ(testing_support::read_text(bundle() / "Contents/Resources/version.txt"), "2.0.0\n");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["downloaded"], package_.size());
  EXPECT_EQ(events.back()["total"], package_.size());
  EXPECT_EQ(events.back()["percent"], 100);

  auto status = self_update::status_of(job().settings, "2.0.0", job().executable);
  EXPECT_EQ(self_update::to_json(status).dump(),
            R"({"available":false,"currentVersion":"2.0.0","version":null,"notes":null,)"
            R"("pubDate":null,"skipped":false})");
}

TEST_F(UpdateCommand, RefusalsLeaveTheBundleAsItWas) {
  std::string tampered = package_;
  tampered[tampered.size() / 2] ^= 1;
  const struct {
    const char* name;
    std::string version, signed_version, served;
    std::string error;
  } cases[] = {
      {"a tampered package", "2.0.0", "2.0.0", tampered,
       "下载或校验更新包失败：The signature verification failed"},
      {"a release signed for another version", "2.0.0", "1.5.0", package_,
       "下载或校验更新包失败：The update was signed for version 1.5.0 but the update endpoint "
       "announced version 2.0.0. The endpoint response may have been tampered with to force "
       "installing a different release."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.version, c.signed_version, c.served);
    auto r = self_update::install_update(job(), [](webview::Json) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(testing_support::snapshot(bundle()), old_);
  }
}

TEST_F(UpdateCommand, NothingNewerAnswersFalseWithoutDownloading) {
  publish("1.0.0", "1.0.0", package_);
  bool emitted = false;
  auto r = self_update::install_update(job(), [&](webview::Json) { emitted = true; });
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(emitted);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(UpdateCommand, FailuresCarryTheirStagePrefix) {
  auto j = job();
  j.settings.endpoints = {"http://127.0.0.1:1/latest.json"};
  auto r = self_update::install_update(j, [](webview::Json) {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("检查更新失败：")) << r.error();
  EXPECT_EQ(self_update::to_json(self_update::status_of(j.settings, "1.0.0", j.executable)).dump(),
            R"({"available":false,"currentVersion":"1.0.0","version":null,"notes":null,)"
            R"("pubDate":null,"skipped":true})");

  j = job();
  j.executable = "/usr/bin/varek";
  r = self_update::install_update(j, [](webview::Json) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "初始化更新器失败：Failed to determine updater package extract path.");
}

// A second install while one runs is refused at once; a check may run meanwhile.
TEST_F(UpdateCommand, OneInstallAtATime) {
  publish("2.0.0", "2.0.0", package_);
  std::promise<void> release_download;
  std::shared_future<void> released = release_download.get_future().share();
  std::promise<void> download_started;
  const std::string body = package_;
  server_.route("/p.tar.gz", [&, released, body](const testing_support::HttpRequest&) {
    download_started.set_value();
    released.wait();
    return HttpReply{200, "application/octet-stream", body, {}};
  });
  auto first = std::async(std::launch::async,
                          [&] { return self_update::install_update(job(), [](webview::Json) {}); });
  download_started.get_future().wait();
  auto second = self_update::install_update(job(), [](webview::Json) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "下载或校验更新包失败：另一个更新正在安装");
  EXPECT_TRUE(self_update::status_of(job().settings, "1.0.0", job().executable).available);
  release_download.set_value();
  auto r = first.get();
  EXPECT_TRUE(r && *r) << (r ? "" : r.error());
}

// With a data directory the install opens a probation; what an earlier one left decides
// whether the next install runs.
TEST_F(UpdateCommand, AnInstallOpensAProbationAndHonoursTheLastOne) {
  testing_support::TempDir data;
  const fs::path rescue = dir_.path() / "Varek (previous version).app";
  auto probation_job = [&] {
    auto j = job();
    j.data_dir = data.path();
    return j;
  };
  auto record = [&](self_update::ProbationState state, const std::string& version) {
    self_update::ProbationRecord r;
    r.state = state;
    r.new_version = version;
    r.old_version = "1.0.0";
    r.installed = bundle();
    r.old_bundle = rescue;
    ASSERT_TRUE(self_update::write_probation(data.path(), r));
  };
  publish("2.0.0", "2.0.0", package_);

  // The version that failed here: refused after the check, without a download.
  record(self_update::ProbationState::Failed, "2.0.0");
  auto r = self_update::install_update(probation_job(), [](webview::Json) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "下载或校验更新包失败：2.0.0 在本机未能正常启动，已恢复到 1.0.0");
  EXPECT_EQ(server_.requests().size(), 1u) << "only the feed was asked";
  EXPECT_EQ(testing_support::snapshot(bundle()), old_);

  // A watcher still judging the last update: refused before anything is asked.
  record(self_update::ProbationState::Pending, "1.0.0");
  auto listener =
      self_update::open_probation(data.path(), *self_update::read_probation(data.path()).value(),
                                  self_update::ProbationLimits{});
  ASSERT_TRUE(listener);
  r = self_update::install_update(probation_job(), [](webview::Json) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "下载或校验更新包失败：上一个更新还在确认能否正常启动，请稍后再试");
  EXPECT_EQ(server_.requests().size(), 1u);
  (*listener)->listener.reset();

  // Without a watcher the open probation is committed first (its old bundle goes), and a
  // newer version than a mark names installs as usual and opens its own probation.
  fs::create_directories(rescue / "Contents");
  r = self_update::install_update(probation_job(), [](webview::Json) {});
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ(testing_support::read_text(bundle() / "Contents/Resources/version.txt"), "2.0.0\n");
  EXPECT_EQ(testing_support::snapshot(rescue), old_) << "the old bundle waits again";
  ASSERT_TRUE((*r)->watch);
  auto open = self_update::read_probation(data.path());
  ASSERT_TRUE(open && *open);
  EXPECT_EQ((*open)->state, self_update::ProbationState::Pending);
  EXPECT_EQ((*open)->new_version, "2.0.0");
  EXPECT_EQ((*open)->old_version, "1.0.0");
  EXPECT_EQ((*open)->old_bundle, rescue);
  EXPECT_TRUE(self_update::watcher_running(data.path()));
}

// The copy kept at the rescue name never installs: the user is sent to the installed bundle.
TEST_F(UpdateCommand, TheRescueCopyRefusesToInstall) {
  publish("2.0.0", "2.0.0", package_);
  const fs::path rescue = dir_.path() / "Varek (previous version).app";
  fs::rename(bundle(), rescue);
  self_update::UpdateJob j = job();
  j.executable = rescue / "Contents/MacOS/varek";
  auto r = self_update::install_update(j, [](webview::Json) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "下载或校验更新包失败：请先从 Varek.app 启动");
  EXPECT_TRUE(server_.requests().empty()) << "nothing is asked";
  EXPECT_EQ(testing_support::snapshot(rescue), old_);
}

// After a rollback the check does not offer the version that failed here; a newer one it does.
TEST_F(UpdateCommand, TheCheckDoesNotOfferTheVersionThatFailedHere) {
  publish("2.0.0", "2.0.0", package_);
  const auto j = job();
  const struct {
    const char* barred;
    bool available;
  } cases[] = {{"", true}, {"2.0.0", false}, {"1.5.0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.barred);
    const auto status = self_update::status_of(j.settings, "1.0.0", j.executable, c.barred);
    EXPECT_FALSE(status.skipped);
    EXPECT_EQ(status.available, c.available);
  }
}

// The caps reach the page with their stage's prefix, the feed's with the cap as set.
TEST_F(UpdateCommand, OversizedFeedsAndPackagesAreRefusedWithTheirStage) {
  publish("2.0.0", "2.0.0", package_);
  auto j = job();
  self_update::UpdateLimits small = self_update::default_limits();
  small.package_size = package_.size() - 1;
  {
    auto small_job = j;
    small_job.updater_limits = small;
    auto r = self_update::install_update(small_job, [](webview::Json) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "下载或校验更新包失败：更新包太大");
  }
  // The default cap: a feed one byte over 1 MiB.
  std::string feed = R"({"version":"2.0.0","url":"http://h/p","signature":"s","pad":"")";
  feed.insert(feed.size() - 2, (1u << 20) + 1 - feed.size(), ' ');
  server_.route("/latest.json", HttpReply{200, "application/json", feed, {}});
  auto r = self_update::install_update(j, [](webview::Json) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "检查更新失败：更新信息太大（超过 1 MiB）");
  EXPECT_EQ(testing_support::snapshot(bundle()), old_);
}

// The answers of shared checks, gathered for the test; shared with the workers that answer, so
// a test that fails early leaves them nothing dangling.
struct Answers : std::enable_shared_from_this<Answers> {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> json;

  std::function<void(const self_update::UpdateStatus&)> collector() {
    return [self = shared_from_this()](const self_update::UpdateStatus& status) {
      std::lock_guard lock(self->mutex);
      self->json.push_back(self_update::to_json(status).dump());
      self->changed.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return json.size() >= n; });
  }
};

// Forty checks against a slow feed make one request and get one answer each; a check after
// they end asks again, and an install always asks for itself.
TEST_F(UpdateCommand, ConcurrentChecksShareTheOneInFlight) {
  publish("2.0.0", "2.0.0", package_);
  std::promise<void> open_feed;
  std::shared_future<void> opened = open_feed.get_future().share();
  std::promise<void> first_asked;
  std::atomic<int> asked{0};
  const std::string body =
      R"({"version":"2.0.0","url":"http://127.0.0.1:1/p","signature":"s","notes":"n"})";
  server_.route("/latest.json", [&, opened, body](const testing_support::HttpRequest&) {
    if (asked++ == 0) {
      first_asked.set_value();
      opened.wait();  // only the first request is held
    }
    return HttpReply{200, "application/json", body, {}};
  });
  struct Open {
    std::promise<void>& p;
    bool done = false;
    ~Open() {
      if (!done) p.set_value();  // never leave the server's thread waiting
    }
  } open{open_feed};

  const auto j = job();
  auto answers = std::make_shared<Answers>();
  const auto board = self_update::make_check_board();
  for (int i = 0; i < 40; ++i)
    self_update::shared_status(board, j.settings, "1.0.0", j.executable, j.updater_limits,
                               answers->collector());
  first_asked.get_future().wait();
  // An install makes its own check while the shared one waits.
  auto install = self_update::install_update(j, [](webview::Json) {});
  EXPECT_EQ(asked.load(), 2);
  ASSERT_FALSE(install);
  EXPECT_TRUE(install.error().starts_with("下载或校验更新包失败：")) << install.error();

  open_feed.set_value();
  open.done = true;
  ASSERT_TRUE(answers->wait_for(40));
  const std::string offered =
      R"({"available":true,"currentVersion":"1.0.0","version":"2.0.0","notes":"n",)"
      R"("pubDate":null,"skipped":false})";
  EXPECT_EQ(answers->json, std::vector<std::string>(40, offered));
  EXPECT_EQ(asked.load(), 2);

  self_update::shared_status(board, j.settings, "1.0.0", j.executable, j.updater_limits,
                             answers->collector());
  ASSERT_TRUE(answers->wait_for(41));
  EXPECT_EQ(asked.load(), 3);
}

}  // namespace

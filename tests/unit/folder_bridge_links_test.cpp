// open_external: which links are handed to the opener, unchanged, and which are refused; and
// what the system's opener answers for each way its program can end.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "folder_bridge/dispatch.h"
#include "folder_bridge/folder_bridge.h"
#include "folder_bridge/opener.h"
#include "tests/support/emulation.h"
#include "tests/support/wait.h"
#include "tests/unit/folder_bridge_fixture.h"
#include "webview/channel/command_table.h"

namespace folder_bridge_test {
namespace {

// Links are first sent through open_external with a recording function in place of the real
// opener, which shows what is passed on and what is refused. The later tests run the system opener
// against a shell script named xdg-open, placed first on PATH. Answers arrive through callbacks,
// possibly on another thread, so each goes into a shared promise that the test waits on for at
// most ten seconds. The link opener is a global setting: the fixture installs it before each test
// and clears it afterwards.
constexpr char kHttpsOnly[] = "只能打开 https 官方页面";
constexpr char kOfficialOnly[] = "只能打开政府官方网站";

using LinkResult = std::expected<void, std::string>;

// The answer to one link, waited for (it may come from another thread).
LinkResult open_and_wait(const std::string& url) {
  // Shared, because a promise cannot be copied and because the callback may still run after the
  // wait below has given up. A callback that answered twice would make set_value throw.
  auto promise = std::make_shared<std::promise<LinkResult>>();
  auto answer = promise->get_future();
  folder_bridge::open_external(url, [promise](LinkResult r) { promise->set_value(std::move(r)); });
  // A lost answer becomes an ordinary error text, so the test fails instead of hanging.
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return std::unexpected(std::string("<no answer>"));
  return answer.get();
}

class FolderBridgeLinks : public ::testing::Test {
 protected:
  // Holds the links the opener received, in order. Tests read it only after open_and_wait has
  // returned.
  std::vector<std::string> opened;
  void SetUp() override {
    folder_bridge::set_link_opener(
        [this](const std::string& url) -> std::expected<void, std::string> {
          opened.push_back(url);
          return {};
        });
  }
  // The installed function captures this fixture, so it must be removed before the fixture is
  // destroyed. This also clears an opener that a test body put in its place.
  void TearDown() override { folder_bridge::set_link_opener({}); }
};

TEST_F(FolderBridgeLinks, OfficialHttpsLinksAreOpenedAsSent) {
  // The host may be in capitals, and a query or fragment may follow it without a slash. Raw UTF-8
  // is accepted in the path, though not in the host, as the refusal table shows.
  const char* links[] = {
      "https://gov.cn",
      "https://www.court.gov.cn/zixun/xiangqing.html?id=12&q=a#part-2",
      "https://WWW.GOV.CN/Path?Q=A",
      "https://www.gov.cn/a%20b.html",
      "https://a-b.c.gov.cn/",
      "https://www.gov.cn?x",
      "https://www.gov.cn#top",
      "https://www.gov.cn/\xe6\xb3\x95\xe5\xbe\x8b",
  };
  for (const char* link : links) {
    SCOPED_TRACE(link);
    opened.clear();
    auto r = open_and_wait(link);
    EXPECT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(opened, std::vector<std::string>{link});
  }
}

TEST_F(FolderBridgeLinks, OtherLinksAreRefused) {
  struct Case {
    // A std::string rather than a char pointer, so that the last row can carry a NUL: its 20 bytes
    // are the 19 visible characters and the NUL.
    std::string link;
    const char* refusal;
  };
  const Case cases[] = {
      {"http://www.gov.cn/", kHttpsOnly},
      {"HTTPS://www.gov.cn/", kHttpsOnly},
      {"https:/www.gov.cn", kHttpsOnly},
      {"https:", kHttpsOnly},
      {"", kHttpsOnly},
      {" https://www.gov.cn/", kHttpsOnly},
      {"https://", kOfficialOnly},
      {"https:///path", kOfficialOnly},
      {"https://www.gov.cn:443/", kOfficialOnly},
      {"https://user@www.gov.cn/", kOfficialOnly},
      {"https://user:pw@www.gov.cn/", kOfficialOnly},
      {"https://gov.cn.example.com/", kOfficialOnly},
      {"https://notgov.cn/", kOfficialOnly},
      {"https://www.gov.cn./", kOfficialOnly},
      {"https://cn/", kOfficialOnly},
      {"https://www.gov.cn\\@evil.com/", kOfficialOnly},
      {"https://\xe6\x94\xbf\xe5\xba\x9c.gov.cn/", kOfficialOnly},
      {"https://www.gov.cn/a b", kOfficialOnly},
      {"https://www.gov.cn/a\"b", kOfficialOnly},
      {"https://www.gov.cn/a\tb", kOfficialOnly},
      {"https://www.gov.cn/a\x7f", kOfficialOnly},
      {"https://www.gov.cn/a\xc2\x85", kOfficialOnly},
      {std::string("https://www.gov.cn/\0", 20), kOfficialOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto r = open_and_wait(c.link);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.refusal);
  }
  // The list is not cleared inside the loop, so a single refused link that still reached the
  // opener would fail here.
  EXPECT_TRUE(opened.empty());
}

TEST_F(FolderBridgeLinks, AnOpenerThatCannotStartIsReported) {
  folder_bridge::set_link_opener([](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No such file or directory (os error 2)"));
  });
  // The opener's own error text reaches the caller unchanged.
  EXPECT_EQ(open_and_wait("https://www.gov.cn/").error(), "No such file or directory (os error 2)");
}

// The system opener, with a stand-in "xdg-open" on PATH.
class FolderBridgeSystemOpener : public ::testing::Test {
 protected:
  TempDir tmp;
  // Optional because its value depends on tmp and the old PATH, which SetUp puts together.
  // Declared after tmp, so it is destroyed first.
  std::optional<EnvGuard> path;

  void SetUp() override {
    const char* old_path = ::getenv("PATH");
    path.emplace("PATH", tmp.path().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  }
  void stand_in(const std::string& body) {
    // Each call overwrites the previous script, which lets one test go through several bodies.
    write_text(tmp.path() / "xdg-open", "#!/bin/sh\n" + body + "\n");
    ::chmod((tmp.path() / "xdg-open").c_str(), 0755);
  }
  // Starts the opener and waits for its answer; `returned_first` tells whether the call came
  // back before the answer did.
  LinkResult open(const std::string& url, std::chrono::milliseconds limit,
                  bool* returned_first = nullptr) {
    auto promise = std::make_shared<std::promise<LinkResult>>();
    auto answer = promise->get_future();
    folder_bridge::system_open_link(
        url, [promise](LinkResult r) { promise->set_value(std::move(r)); }, limit);
    // A wait of zero only asks whether the answer is already there, so it must come before the
    // long wait. The result is meaningful only for a program that keeps running, since a quick one
    // may have answered already.
    if (returned_first)
      *returned_first = answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return std::unexpected(std::string("<no answer>"));
    return answer.get();
  }
};

TEST_F(FolderBridgeSystemOpener, StartsTheProgramWithTheLinkAsItsOneArgument) {
  fs::path out = tmp.path() / "args";
  // printf repeats its format for each value: first the argument count, then every argument, each
  // followed by "|". One unsplit link therefore gives "1|<link>|".
  stand_in("printf '%s|' \"$#\" \"$@\" > \"" + out.string() + "\"");
  // Full of characters a shell would act on. If the link passed through a shell on its way, the
  // recorded argument would differ from it.
  std::string link = "https://x.gov.cn/a;$(touch pwned)&b=`id`";
  auto r = open(link, folder_bridge::kOpenerWaitLimit);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Answered after the program ended, so what it wrote is there.
  EXPECT_EQ(read_text(out), "1|" + link + "|");
  EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
}

// A link is reported as opened only when the program says so; its exit code picks the text.
TEST_F(FolderBridgeSystemOpener, AnUnsuccessfulExitIsAFailureNamedByItsCode) {
  struct Case {
    const char* body;
    const char* expected;  // null: success
  };
  // Codes 1 to 4 have texts of their own; any other code, such as 77, is named by number, and
  // signal 15 is the SIGTERM the script sends itself. The rows that sleep show that the answer
  // waits for the exit. The wait limit has to be longer than those 0.2 seconds, or "exit 3" would
  // be reported as opened.
  const Case cases[] = {
      {"sleep 0.2; exit 0", nullptr},
      {"exit 1", "无法打开链接：xdg-open 不接受这个链接（参数有误）。"},
      {"exit 2", "无法打开链接：xdg-open 找不到要打开的内容。"},
      {"sleep 0.2; exit 3", "无法打开链接：没有找到可用的浏览器，请安装浏览器或设置默认浏览器。"},
      {"exit 4", "无法打开链接：浏览器没有打开这个链接，请检查默认浏览器的设置。"},
      {"exit 77", "无法打开链接：xdg-open 以退出码 77 结束。"},
      {"kill -TERM $$", "无法打开链接：xdg-open 被信号 15 中止。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    stand_in(c.body);
    auto r = open("https://www.gov.cn/", folder_bridge::kOpenerWaitLimit);
    if (c.expected == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

// An opener that runs the browser in the foreground has the link once its limit has passed;
// the call never waits for it, and the program is reaped whenever it ends.
TEST_F(FolderBridgeSystemOpener, AProgramStillRunningAtTheLimitHasOpenedTheLink) {
  fs::path pid_file = tmp.path() / "pid";
  // The pid is written to a second name and then moved, so the test cannot read a half-written
  // file. exec keeps the same pid for sleep; without it, the kill below would hit the shell and
  // leave sleep running.
  stand_in("echo $$ > \"" + pid_file.string() + ".tmp\"; mv \"" + pid_file.string() + ".tmp\" \"" +
           pid_file.string() + "\"; exec sleep 60");
  bool returned_first = false;
  // The limit of 300 ms passes long before the 60 seconds of sleep, so success here comes from the
  // limit and not from an exit code.
  auto r = open("https://www.gov.cn/", std::chrono::milliseconds(300), &returned_first);
  EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(returned_first);
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(pid_file); }));
  pid_t pid = std::stoi(read_text(pid_file));
  // Signal 0 sends nothing and only tells whether the pid exists. It succeeds for a zombie too, so
  // the final check passes only once the process has been reaped.
  ASSERT_EQ(::kill(pid, 0), 0);  // still running: the answer did not wait for it
  ::kill(pid, SIGKILL);
  // The watch reaps it: no zombie stays behind.
  EXPECT_TRUE(testing_support::eventually([&] { return ::kill(pid, 0) != 0; }));
}

// Through the command table: the handler returns at once and the page's answer comes later.
TEST_F(FolderBridgeSystemOpener, TheCommandAnswersFromTheWatchNotFromTheHandler) {
  // The delay leaves time to see that no answer has come when the handler returns; exit code 3
  // then gives a text that can be recognised.
  stand_in("sleep 0.3; exit 3");
  // The fixture's invoke helper does not fit here: it copies the outcome as soon as the handler
  // returns and would miss a later answer.
  webview::CommandTable table;
  ASSERT_TRUE(table.add_all(folder_bridge::commands()));
  const webview::CommandEntry* entry = table.find("open_external");
  ASSERT_NE(entry, nullptr);
  auto answers = std::make_shared<std::atomic<int>>(0);
  auto promise = std::make_shared<std::promise<webview::CommandResult>>();
  auto answer = promise->get_future();
  webview::Invocation call;
  call.command = "open_external";
  call.args = webview::Args(webview::Json{{"url", "https://www.gov.cn/"}}, {});
  call.respond = [answers, promise](webview::CommandResult r) {
    // Only the first answer goes into the promise, because setting it twice would throw.
    if (answers->fetch_add(1) == 0) promise->set_value(std::move(r));
  };
  TempDir data;
  auto app = testing_support::make_fake_app(data.path());
  entry->handler(app.handle, call);
  // Must be checked before the wait below, while the script is still sleeping.
  EXPECT_EQ(answers->load(), 0);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = answer.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "无法打开链接：没有找到可用的浏览器，请安装浏览器或设置默认浏览器。");
}

TEST_F(FolderBridgeSystemOpener, AMissingOpenerNamesThePackageThatBringsIt) {
  SKIP_WHERE(spawn_returns_before_exec);
  // Replaces the whole PATH with a folder that does not exist, so an installed xdg-open is not
  // found either. As a local it is destroyed before the fixture's own guard, which keeps the two
  // nested.
  EnvGuard empty("PATH", (tmp.path() / "nothing").string());
  auto r = open("https://www.gov.cn/", folder_bridge::kOpenerWaitLimit);
  ASSERT_FALSE(r.has_value());
  // The first part comes from strerror, so the expected text follows the system's wording for
  // ENOENT, which is error 2.
  EXPECT_EQ(r.error(), std::string(std::strerror(ENOENT)) +
                           " (os error 2)（找不到 xdg-open：请安装 xdg-utils）");
}

}  // namespace
}  // namespace folder_bridge_test

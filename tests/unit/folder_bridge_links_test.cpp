// open_external: which links are handed to the opener, unchanged, and which are refused.
#include <chrono>
#include <cstring>
#include <thread>

#include "folder_bridge/commands.h"
#include "folder_bridge/opener.h"
#include "tests/unit/folder_bridge_fixture.h"

namespace folder_bridge_test {
namespace {

constexpr char kHttpsOnly[] = "只能打开 https 官方页面";
constexpr char kOfficialOnly[] = "只能打开政府官方网站";

class FolderBridgeLinks : public ::testing::Test {
 protected:
  std::vector<std::string> opened;
  void SetUp() override {
    folder_bridge::set_link_opener(
        [this](const std::string& url) -> std::expected<void, std::string> {
          opened.push_back(url);
          return {};
        });
  }
  void TearDown() override { folder_bridge::set_link_opener({}); }
};

TEST_F(FolderBridgeLinks, OfficialHttpsLinksAreOpenedAsSent) {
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
    auto r = folder_bridge::open_external(link);
    EXPECT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(opened, std::vector<std::string>{link});
  }
}

TEST_F(FolderBridgeLinks, OtherLinksAreRefused) {
  struct Case {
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
    auto r = folder_bridge::open_external(c.link);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.refusal);
  }
  EXPECT_TRUE(opened.empty());
}

TEST_F(FolderBridgeLinks, AnOpenerThatCannotStartIsReported) {
  folder_bridge::set_link_opener([](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No such file or directory (os error 2)"));
  });
  EXPECT_EQ(folder_bridge::open_external("https://www.gov.cn/").error(),
            "No such file or directory (os error 2)");
}

// The system opener, with a stand-in program on PATH that records its arguments.
TEST(FolderBridgeSystemOpener, StartsTheProgramWithTheLinkAsItsOneArgument) {
  TempDir tmp;
  fs::path out = tmp.path() / "args";
  write_text(tmp.path() / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" + out.string() +
                                          ".tmp\"\nmv \"" + out.string() + ".tmp\" \"" +
                                          out.string() + "\"\n");
  ::chmod((tmp.path() / "xdg-open").c_str(), 0755);
  const char* old_path = ::getenv("PATH");
  EnvGuard path("PATH", tmp.path().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));

  std::string link = "https://x.gov.cn/a;$(touch pwned)&b=`id`";
  auto r = folder_bridge::system_open_link(link);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_text(out), "1|" + link + "|");
  EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
}

TEST(FolderBridgeSystemOpener, AMissingOpenerNamesThePackageThatBringsIt) {
  TempDir empty;
  EnvGuard path("PATH", empty.path().string());
  auto r = folder_bridge::system_open_link("https://www.gov.cn/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string(std::strerror(ENOENT)) +
                           " (os error 2)（找不到 xdg-open：请安装 xdg-utils）");
}

}  // namespace
}  // namespace folder_bridge_test

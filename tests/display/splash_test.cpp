// The splash page as the window shows it, and its failure hook.
#include <gtest/gtest.h>

#include "tests/display/harness.h"

namespace {

using display::probe;
using webview::Json;

// The page's visible state, as one object.
const char* kState =
    "({ring: getComputedStyle(document.getElementById('d')).display,"
    " status: document.getElementById('s').textContent,"
    " message: document.getElementById('e').textContent,"
    " messageHtml: document.getElementById('e').innerHTML,"
    " messageDisplay: getComputedStyle(document.getElementById('e')).display,"
    " whiteSpace: getComputedStyle(document.getElementById('e')).whiteSpace,"
    " children: document.getElementById('e').children.length,"
    " title: document.title,"
    " background: getComputedStyle(document.body).backgroundColor,"
    " ringTop: getComputedStyle(document.getElementById('d')).borderTopColor})";

class SplashPage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display::load("main", "varek://localhost/index.html")); }

  Json fail_then_state(const std::string& call) {
    auto s = probe("main", "(" + call + ", " + kState + ")");
    EXPECT_TRUE(s && s->contains("value")) << (s ? s->dump() : "no answer");
    return s ? (*s)["value"] : Json();
  }
};

TEST_F(SplashPage, StartsWithRingAndStartingText) {
  auto s = probe("main", kState);
  ASSERT_TRUE(s && s->contains("value"));
  Json v = (*s)["value"];
  EXPECT_EQ(v["title"], "Varek · Quillmar");
  EXPECT_EQ(v["status"], "正在启动本机服务，首次打开约需十几秒…");
  EXPECT_EQ(v["messageDisplay"], "none");
  EXPECT_NE(v["ring"], "none");
  EXPECT_EQ(v["background"], "rgb(243, 244, 246)");
  EXPECT_EQ(v["ringTop"], "rgb(10, 132, 200)");
}

TEST_F(SplashPage, FailShowsMarkupAsTextAndFlowsLineBreaks) {
  Json v = fail_then_state("window.__varekFail('<b>粗体</b>\\n第二行')");
  EXPECT_EQ(v["ring"], "none");
  EXPECT_EQ(v["status"], "本机服务没有启动成功");
  EXPECT_EQ(v["messageDisplay"], "block");
  EXPECT_EQ(v["message"], "<b>粗体</b>\n第二行");
  EXPECT_EQ(v["children"], 0) << "markup must not become elements";
  EXPECT_EQ(v["messageHtml"], "&lt;b&gt;粗体&lt;/b&gt;\n第二行");
  EXPECT_EQ(v["whiteSpace"], "normal") << "line breaks flow as blanks";
}

TEST_F(SplashPage, EmptyMessageStillSwitchesToFailedLook) {
  Json v = fail_then_state("window.__varekFail('')");
  EXPECT_EQ(v["ring"], "none");
  EXPECT_EQ(v["status"], "本机服务没有启动成功");
  EXPECT_EQ(v["messageDisplay"], "block");
  EXPECT_EQ(v["message"], "");
}

TEST_F(SplashPage, SecondCallReplacesTheMessageOnly) {
  fail_then_state("window.__varekFail('第一条')");
  Json v = fail_then_state("window.__varekFail('第二条')");
  EXPECT_EQ(v["message"], "第二条");
  EXPECT_EQ(v["status"], "本机服务没有启动成功");
  EXPECT_EQ(v["ring"], "none");
}

}  // namespace

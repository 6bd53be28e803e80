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

// Every test gets the start page loaded anew, so a failure shown by one test is not there for the
// next.
class SplashPage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display::load("main", "varek://localhost/index.html")); }

  // Runs `call` and reads the state in one expression: the comma operator evaluates the call,
  // drops its result and gives kState's object, so no other script runs between the two. `call`
  // must therefore be an expression without a semicolon.
  Json fail_then_state(const std::string& call) {
    auto s = probe("main", "(" + call + ", " + kState + ")");
    // ASSERT_* needs a function returning void, so a missing answer is recorded here and the
    // caller goes on with what is returned, a null Json if nothing came.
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
  // getComputedStyle gives colours as rgb(), whatever notation the stylesheet uses.
  EXPECT_EQ(v["background"], "rgb(243, 244, 246)");
  EXPECT_EQ(v["ringTop"], "rgb(10, 132, 200)");
}

TEST_F(SplashPage, FailShowsMarkupAsTextAndFlowsLineBreaks) {
  // The doubled backslash leaves the escape for JavaScript to read, which turns it into the real
  // line break expected below.
  Json v = fail_then_state("window.__varekFail('<b>粗体</b>\\n第二行')");
  EXPECT_EQ(v["ring"], "none");
  EXPECT_EQ(v["status"], "本机服务没有启动成功");
  EXPECT_EQ(v["messageDisplay"], "block");
  EXPECT_EQ(v["message"], "<b>粗体</b>\n第二行");
  // `children` counts elements alone: a text node gives 0, where a parsed bold element would give
  // 1.
  EXPECT_EQ(v["children"], 0) << "markup must not become elements";
  EXPECT_EQ(v["messageHtml"], "&lt;b&gt;粗体&lt;/b&gt;\n第二行");
  EXPECT_EQ(v["whiteSpace"], "normal") << "line breaks flow as blanks";
}

TEST_F(SplashPage, EmptyMessageStillSwitchesToFailedLook) {
  Json v = fail_then_state("window.__varekFail('')");
  EXPECT_EQ(v["ring"], "none");
  EXPECT_EQ(v["status"], "本机服务没有启动成功");
  // The box is shown even with nothing in it, so the look depends on the call and not on the text.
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

// A server that exited: the cause, the log's lines as lines, where the log is, and "重试", which
// asks the shell again and goes back to the starting look.
TEST_F(SplashPage, FailWithTheLogAndRetryShowsThemAndTheButtonAsksAgain) {
  // logLines divides the box's height by its line height: three lines of 18 pixels give 54 / 18 =
  // 3. Padding would add to the height, so the test asks for at least 3.0 and not for exactly 3.
  const char* kDetail =
      "({log: getComputedStyle(document.getElementById('l')).display,"
      " logText: document.getElementById('l').textContent,"
      " logLines: document.getElementById('l').offsetHeight /"
      "   parseFloat(getComputedStyle(document.getElementById('l')).lineHeight),"
      " path: document.getElementById('p').textContent,"
      " retry: getComputedStyle(document.getElementById('r')).display,"
      " retryText: document.getElementById('r').textContent})";
  auto s =
      probe("main",
            "(window.__varekFail('本机服务启动后立即退出（退出码 9）', {log: 'one\\ntwo\\nthree',"
            " logPath: '/d/server.log', retry: true}), " +
                std::string(kDetail) + ")");
  ASSERT_TRUE(s && s->contains("value")) << (s ? s->dump() : "no answer");
  Json v = (*s)["value"];
  EXPECT_EQ(v["log"], "block");
  EXPECT_EQ(v["logText"], "one\ntwo\nthree");
  EXPECT_GE(v["logLines"].get<double>(), 3.0) << "each line of the log on its own line";
  EXPECT_EQ(v["path"], "日志：/d/server.log");
  EXPECT_EQ(v["retry"], "block");
  EXPECT_EQ(v["retryText"], "重试");

  int asked = 0;
  const auto id = display::app().listen("server-retry", [&](std::string_view) { ++asked; });
  // The click and the state are one expression, so the starting look has to be back when click()
  // returns, before the shell has answered.
  auto after = probe("main", "(document.getElementById('r').click(), " + std::string(kState) + ")");
  ASSERT_TRUE(after && after->contains("value"));
  EXPECT_TRUE(display::pump_until([&] { return asked == 1; }));
  display::app().unlisten(id);
  Json back = (*after)["value"];
  EXPECT_NE(back["ring"], "none");
  EXPECT_EQ(back["status"], "正在启动本机服务…");
  EXPECT_EQ(back["messageDisplay"], "none");

  // Without the offer (an update on probation) there is no button, nor any log box.
  auto plain = probe("main", "(window.__varekFail('x'), " + std::string(kDetail) + ")");
  ASSERT_TRUE(plain && plain->contains("value"));
  // Log and button were both up earlier on this same page, so a call without details must leave
  // neither showing.
  EXPECT_EQ((*plain)["value"]["retry"], "none");
  EXPECT_EQ((*plain)["value"]["log"], "none");
}

}  // namespace

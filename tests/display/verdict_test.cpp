// The verdict on the pages of the window's server: shown once a page has loaded well and been
// painted, failed at once otherwise, and then the window is back on the splash page saying why.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/display/harness.h"
#include "tests/support/http_server.h"

namespace {

using display::PageVerdict;
using testing_support::HttpReply;
using testing_support::HttpServer;

constexpr const char* kStartPage = "varek://localhost/index.html";
constexpr const char* kFine = "<!doctype html><title>fine</title><p>fine</p>";
const HttpReply kReset{.raw = "", .reset = true};

HttpReply html(int status, std::string body) {
  return HttpReply{status, "text/html; charset=utf-8", std::move(body), {}};
}

// Waits until the main window has had `count` verdicts, and answers them.
std::vector<PageVerdict> verdicts(std::size_t count) {
  auto mine = [] {
    std::vector<PageVerdict> out;
    for (auto& v : display::page_verdicts())
      if (v.window == "main") out.push_back(v);
    return out;
  };
  (void)display::pump_until([&] { return mine().size() >= count; });
  return mine();
}

// What the main window shows once its failure text has arrived, or the last value seen.
std::string splash_message(const std::string& expected) {
  std::string seen;
  (void)display::pump_until([&] {
    auto s = display::probe("main",
                            "location.href + ' ' + document.getElementById('s').textContent + ' ' +"
                            " document.getElementById('e').textContent",
                            std::chrono::seconds(2));
    if (s && s->contains("value") && (*s)["value"].is_string()) seen = (*s)["value"];
    return seen == expected;
  });
  return seen;
}

class PageVerdicts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    server_.route("/fine", html(200, kFine));
    server_.route("/missing", html(404, "<p>missing</p>"));
    server_.route("/reset", kReset);
    ASSERT_TRUE(display::load("main", kStartPage));
    display::clear_page_verdicts();
    display::clear_failures_told();
  }
  void TearDown() override { EXPECT_TRUE(display::set_window_visible("main", true)); }

  HttpServer server_;
};

// Each case: what "/" answers, and the verdict on it. Then a good page is judged on its own.
TEST_F(PageVerdicts, JudgedOncePerDocument) {
  struct Case {
    const char* name;
    HttpReply root;
    bool hidden;  // the window is out of sight: nothing is painted, nothing waits for it
    std::optional<std::string> failure;  // "": the engine's own text
  } cases[] = {
      {"a page that loads", html(200, kFine), false, std::nullopt},
      {"a page that loads out of sight", html(200, kFine), true, std::nullopt},
      {"a server error", html(500, "<h1>Internal Server Error</h1>"), false, "HTTP 500"},
      {"a page not found", html(404, "<h1>Not Found</h1>"), false, "HTTP 404"},
      {"a server error out of sight", html(503, "busy"), true, "HTTP 503"},
      {"a connection reset", kReset, false, ""},
      {"a page cut off after it began",
       HttpReply{.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n"
                        "\r\n<!doctype html><p>the first half" +
                        std::string(8192, ' '),
                 .pieces = {"<p>more"},
                 .piece_delay = std::chrono::milliseconds(100),
                 .reset = true},
       false, ""},
      {"frames that fail inside a good page",
       html(200, "<p>outer</p><iframe src=/missing></iframe><iframe src=/reset></iframe>"), false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(display::load("main", kStartPage));
    display::clear_page_verdicts();
    display::clear_failures_told();
    ASSERT_TRUE(display::set_window_visible("main", !c.hidden));
    server_.route("/", c.root);
    const std::string root = server_.url("127.0.0.1", "/");
    ASSERT_TRUE(display::go("main", root));

    auto first = verdicts(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].url, root);
    if (!c.failure) {
      EXPECT_TRUE(first[0].shown) << first[0].message;
    } else {
      EXPECT_FALSE(first[0].shown);
      std::string reason = first[0].message;
      if (c.failure->empty()) {
        EXPECT_FALSE(reason.empty());
        EXPECT_FALSE(reason.starts_with("HTTP")) << reason;
      } else {
        EXPECT_EQ(reason, *c.failure);
      }
      // Back on the splash page, which says why, as the failure listener hears it.
      const std::string told = "本机服务的页面没有打开（" + reason + "）";
      const std::string expected = std::string(kStartPage) + " 本机服务没有启动成功 " + told;
      EXPECT_EQ(splash_message(expected), expected);
      EXPECT_EQ(display::failures_told(), std::vector<std::string>{told});
    }

    // The next document is judged anew; the first had its one verdict.
    const std::string fine = server_.url("127.0.0.1", "/fine");
    ASSERT_TRUE(display::go("main", fine));
    auto both = verdicts(2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_TRUE(both[1].shown);
    EXPECT_EQ(both[1].url, fine);
    ASSERT_TRUE(display::set_window_visible("main", true));
  }
}

// A page whose paint is still to come when the window goes out of sight: its verdict waits no
// longer (no frame is drawn out of sight). The page holds its thread for a moment after loading,
// so the paint cannot come first.
TEST_F(PageVerdicts, LeavingSightEndsTheWaitForPaint) {
  server_.route("/busy", html(200,
                              "<p>busy</p><script>onload = () => setTimeout(() => {"
                              " const end = Date.now() + 1500; while (Date.now() < end); }, 0)"
                              "</script>"));
  ASSERT_TRUE(display::load("main", server_.url("127.0.0.1", "/busy")));
  ASSERT_TRUE(display::set_window_visible("main", false));
  auto seen = verdicts(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].shown);
  EXPECT_EQ(seen[0].url, server_.url("127.0.0.1", "/busy"));
}

// A top-level load the window refuses (another loopback port) is no failure of the page shown.
TEST_F(PageVerdicts, RefusedNavigationKeepsThePage) {
  HttpServer elsewhere;
  ASSERT_TRUE(elsewhere.ok());
  elsewhere.route("/", html(200, kFine));
  server_.route("/", html(200, kFine));
  ASSERT_TRUE(display::go("main", server_.url("127.0.0.1", "/")));
  ASSERT_EQ(verdicts(1).size(), 1u);

  auto main = display::app().get_window("main");
  ASSERT_TRUE(main);
  (void)main->eval("location.href = '" + elsewhere.url("127.0.0.1", "/") + "'");
  ASSERT_TRUE(display::pump_until([&] { return !elsewhere.requests().empty(); }));
  ASSERT_TRUE(display::go("main", server_.url("127.0.0.1", "/fine")));
  auto seen = verdicts(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].shown && seen[1].shown);
  EXPECT_EQ(seen[1].url, server_.url("127.0.0.1", "/fine"));
  EXPECT_TRUE(display::failures_told().empty());
}

}  // namespace

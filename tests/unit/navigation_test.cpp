// Which top-level pages a window may show.
#include "webview/engine/navigation.h"

#include <gtest/gtest.h>

namespace {

// As for a window moved to the local server on 18787: that one loopback port, and no other.
TEST(TopWindowPages, OwnSchemeAndTheWindowsServer) {
  webview::AppConfig config;
  config.app_scheme = "varek";
  config.remote_origins = {"http://127.0.0.1:*/*"};
  struct Case {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"varek://localhost/index.html", true},
      {"VAREK://localhost/", true},
      {"http://127.0.0.1:18787/", true},
      {"http://127.0.0.1:18787/case?id=1#top", true},
      {"http://127.0.0.1:18788/", false},
      {"http://127.0.0.1:19001/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:8080", false},
      {"http://localhost:18787/", false},
      {"http://[::1]:18787/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://127.0.0.1:18787@evil.example/", false},
      {"http://127.0.0.1:123456/", false},
      {"http://127.0.0.10/", false},
      {"https://127.0.0.1/", false},
      {"https://www.gov.cn/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,hi", false},
      {"varek-ipc://localhost/app.version", false},
      {"varek:", true},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(webview::top_window_may_show(config, c.uri, 18787), c.allowed) << c.uri;
  // Before the window was moved to a server, and after it moved on to another port.
  EXPECT_FALSE(webview::top_window_may_show(config, "http://127.0.0.1:18787/", std::nullopt));
  EXPECT_TRUE(webview::top_window_may_show(config, "varek://localhost/", std::nullopt));
  EXPECT_FALSE(webview::top_window_may_show(config, "http://127.0.0.1:18787/", 18790));
  EXPECT_TRUE(webview::top_window_may_show(config, "http://127.0.0.1:18790/", 18790));
}

// The documents whose health is judged: the window's own server only, not its own scheme.
TEST(TopWindowPages, JudgedPagesAreTheWindowsServers) {
  webview::AppConfig config;
  config.remote_origins = {"http://127.0.0.1:*/*"};
  EXPECT_TRUE(webview::from_window_server(config, "http://127.0.0.1:18787/case", 18787));
  EXPECT_FALSE(webview::from_window_server(config, "http://127.0.0.1:18788/", 18787));
  EXPECT_FALSE(webview::from_window_server(config, "varek://localhost/index.html", 18787));
  EXPECT_FALSE(webview::from_window_server(config, "http://127.0.0.1:18787/", std::nullopt));
}

TEST(TopWindowPages, OnlyA2xxAnswerIsThePage) {
  struct Case {
    unsigned status;
    std::optional<std::string> failure;
  } cases[] = {
      {200, std::nullopt}, {204, std::nullopt}, {299, std::nullopt}, {0, "HTTP 0"},
      {101, "HTTP 101"},   {199, "HTTP 199"},   {300, "HTTP 300"},   {304, "HTTP 304"},
      {404, "HTTP 404"},   {500, "HTTP 500"},   {503, "HTTP 503"},
  };
  for (const auto& c : cases) EXPECT_EQ(webview::status_failure(c.status), c.failure) << c.status;
}

}  // namespace

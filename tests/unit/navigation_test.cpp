// Which top-level pages a window may show.
#include "webview/navigation.h"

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

}  // namespace

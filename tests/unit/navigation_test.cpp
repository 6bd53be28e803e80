// Which top-level pages a window may show.
#include "webview/navigation.h"

#include <gtest/gtest.h>

namespace {

TEST(TopWindowPages, OwnSchemeAndTheOriginsTheAccessTableGrants) {
  webview::AppConfig config;
  config.app_scheme = "varek";
  config.access["app.version"].push_back(
      {{webview::Origin::Kind::Remote, "http://127.0.0.1:*/*"}, {"main"}, {"main"}, {}});
  config.access["list_folder"].push_back({{webview::Origin::Kind::Local, {}}, {"main"}, {}, {}});
  struct Case {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"varek://localhost/index.html", true},
      {"VAREK://localhost/", true},
      {"http://127.0.0.1:18787/", true},
      {"http://127.0.0.1:18886/case?id=1#top", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080", true},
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
    EXPECT_EQ(webview::top_window_may_show(config, c.uri), c.allowed) << c.uri;
}

}  // namespace

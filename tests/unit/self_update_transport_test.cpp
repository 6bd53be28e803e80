// The update transport: libcurl opened at the first transfer, and the proxy of each request.
#include <gtest/gtest.h>

#include <string>

#include "self_update/curl_api.h"
#include "self_update/http.h"
#include "self_update/proxy.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped.h"

namespace {

// Checks how the updater reaches the network: loading libcurl, turning a proxy resolver's answer
// into curl's form, and making requests while the environment names a proxy. `proxy_for` picks the
// proxy for a URL, and `http_get` must then use it or name it in its failure. The guards set the
// proxy variables before any lookup, and they stay in force until the end of the test.
TEST(CurlLibrary, AMissingOrIncompleteLibraryIsNamed) {
  auto missing = self_update::load_curl("libvarek-no-such-curl.so.4");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("无法加载更新所需的网络库（")) << missing.error();
  EXPECT_NE(missing.error().find("libvarek-no-such-curl.so.4"), std::string::npos);
  EXPECT_TRUE(missing.error().ends_with("）"));
  // A library that is there but is not libcurl.
  auto other = self_update::load_curl("libz.so.1");
  // zlib can be loaded but has no `curl_global_init`, so the refusal comes from looking up the
  // functions and not from opening the file.
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().starts_with("更新所需的网络库太旧，缺少所需的函数（curl_global_init："))
      << other.error();
  auto real = self_update::curl_api();
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ(real, self_update::curl_api());  // loaded once
}

TEST(ProxyChoice, ResolverAnswersInTheClientsForm) {
  // An empty `curl` means the answer gives no proxy that can be used; `shown` is the form put into
  // messages.
  struct Case {
    const char* answer;
    std::optional<std::string> curl;
    std::string shown;
  };
  // The scheme is matched without regard to case, and plain `socks` becomes `socks5`, while
  // `socks4a` is kept.
  const Case cases[] = {
      {"http://127.0.0.1:9", "http://127.0.0.1:9", "127.0.0.1:9"},
      {"socks://proxy.example:1080", "socks5://proxy.example:1080", "proxy.example:1080"},
      {"SOCKS5://proxy.example:1080", "socks5://proxy.example:1080", "proxy.example:1080"},
      {"socks4a://p:1", "socks4a://p:1", "p:1"},
      {"https://p:443", "https://p:443", "p:443"},
      // Its password goes to the client, as written; the failure text shows host and port only.
      {"http://user:p%40ss@p:3128", "http://user:p%40ss@p:3128", "p:3128"},
      {"http://[::1]:8080", "http://[::1]:8080", "[::1]:8080"},
      {"http://p", "http://p", "p"},
      {"direct://", std::nullopt, ""},
      {"ftp://p:21", std::nullopt, ""},
      {"not a uri", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = self_update::curl_proxy_uri(c.answer);
    ASSERT_EQ(got.has_value(), c.curl.has_value());
    // Both sides are empty here, so nothing is left to compare.
    if (!got) continue;
    EXPECT_EQ(got->curl, *c.curl);
    EXPECT_EQ(got->shown, c.shown);
  }
}

TEST(ProxyChoice, LoopbackNeverGoesThroughAProxy) {
  testing_support::EnvGuard proxy("http_proxy", "http://127.0.0.1:9");
  // An inherited exclusion list could let these addresses bypass the proxy and hide a broken
  // loopback rule.
  testing_support::EnvGuard no_proxy("no_proxy", std::nullopt);
  for (const char* url : {"http://127.0.0.1:1/", "http://127.9.8.7/", "http://localhost:1/x",
                          "http://LOCALHOST/", "http://[::1]:1/", "https://127.0.0.1/"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(self_update::loopback_url(url));
    const auto choice = self_update::proxy_for(url, std::chrono::seconds(5));
    // An empty string that is present tells libcurl to use no proxy at all, even one from the
    // environment; an absent value would not say that.
    EXPECT_EQ(choice.curl_proxy, std::optional<std::string>(""));
    EXPECT_EQ(choice.shown, "");
  }
  for (const char* url : {"http://128.0.0.1/", "http://localhost.example/", "http://[::2]/",
                          "https://updates.example/latest.json", "not a url"})
    EXPECT_FALSE(self_update::loopback_url(url)) << url;
}

// The proxy of the environment, as GIO reads it outside GNOME: a dead one is named in the
// failure, and a loopback server is still reached directly.
TEST(ProxyTransfer, ADeadProxyIsNamedAndLoopbackGoesDirect) {
  testing_support::EnvGuard desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  testing_support::EnvGuard proxy("http_proxy", "http://127.0.0.1:9");
  testing_support::EnvGuard no_proxy("no_proxy", std::nullopt);
  self_update::HttpRequest request;
  // The name is not a loopback one, so the proxy applies. `.test` is reserved and never a public
  // domain.
  request.url = "http://updates.varek.test/p";
  request.insecure_transport = true;
  const auto choice = self_update::proxy_for(request.url, std::chrono::seconds(5));
  if (!choice.curl_proxy) GTEST_SKIP() << "GIO has no proxy resolver here (glib-networking)";
  EXPECT_EQ(choice.shown, "127.0.0.1:9");
  auto body = [](std::span<const char>, const self_update::HttpHead&) { return true; };
  auto failed = self_update::http_get(request, body);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("无法通过代理 127.0.0.1:9 连接更新服务器（"))
      << failed.error();
  EXPECT_TRUE(failed.error().ends_with("）"));

  testing_support::HttpServer server;
  server.route("/p", testing_support::HttpReply{200, "text/plain", "direct", {}});
  // Only the URL changes; the dead proxy is still set, so a reply proves that the request went
  // direct.
  request.url = server.url("127.0.0.1", "/p");
  std::string got;
  auto ok = self_update::http_get(request, [&](std::span<const char> piece, const auto&) {
    // A body may arrive in several pieces, so they are joined before the comparison.
    got.append(piece.data(), piece.size());
    return true;
  });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(got, "direct");
}

}  // namespace

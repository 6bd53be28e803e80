// The access check of the command channel, against the application's own command table.
#include "webview/channel/access.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shell/context.h"
#include "webview/base/command.h"

namespace {

using webview::AccessVerdict;

class Access : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto built = shell::build_context(shell::compiled_source());
    ASSERT_TRUE(built) << built.error();
    config_ = *built;
  }
  static void TearDownTestSuite() { config_.reset(); }

  // As for a window moved to the local server on 18787.
  static AccessVerdict check(std::string_view command, std::string_view window,
                             std::string_view origin,
                             std::optional<std::uint16_t> server_port = 18787) {
    return webview::check_access(*config_, command, window, origin, server_port);
  }

  static std::shared_ptr<const webview::AppConfig> config_;
};
std::shared_ptr<const webview::AppConfig> Access::config_;

struct OriginCase {
  const char* origin;
  AccessVerdict verdict;
};

TEST_F(Access, OwnSchemeAndTheWindowsServerAreAllowedInMain) {
  const OriginCase cases[] = {
      {"varek://localhost", AccessVerdict::Allowed},
      {"VAREK://localhost", AccessVerdict::Allowed},
      {"http://127.0.0.1:18787", AccessVerdict::Allowed},
      {"http://127.0.0.1:18787/", AccessVerdict::Allowed},
      // Another program's server on loopback, in the range or not.
      {"http://127.0.0.1:18788", AccessVerdict::NotAllowed},
      {"http://127.0.0.1:18999", AccessVerdict::NotAllowed},
      {"http://127.0.0.1", AccessVerdict::NotAllowed},  // port 80
      {"http://localhost:18787", AccessVerdict::NotAllowed},
      {"https://127.0.0.1:18787", AccessVerdict::NotAllowed},
      {"http://127.0.0.1.evil.com:18787", AccessVerdict::NotAllowed},
      {"http://evil.com:18787", AccessVerdict::NotAllowed},
      {"http://[::1]:18787", AccessVerdict::NotAllowed},
      {"http://127.0.0.2:18787", AccessVerdict::NotAllowed},
      {"file://", AccessVerdict::NotAllowed},
      {"null", AccessVerdict::NotAllowed},
      {"", AccessVerdict::NotAllowed},
      {"127.0.0.1:18787", AccessVerdict::NotAllowed},
      {"http://127.0.0.1:99999", AccessVerdict::NotAllowed},  // unparsable port
      {"http://127.0.0.1:18787 extra", AccessVerdict::NotAllowed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check("list_folder", "main", c.origin), c.verdict) << c.origin;
    EXPECT_EQ(check("window.title", "main", c.origin), c.verdict) << c.origin;
  }
  EXPECT_EQ(check("list_folder", "main", std::string_view("http://127.0.0.1:1\0@evil.com", 28)),
            AccessVerdict::NotAllowed);
}

// The trusted port is the window's, set when the shell moves it to a server: before that no
// remote page is trusted, and a move to another port takes the trust along.
TEST_F(Access, ARemoteOriginIsTrustedOnlyOnTheWindowsServerPort) {
  struct Case {
    const char* origin;
    std::optional<std::uint16_t> server_port;
    AccessVerdict verdict;
  };
  const Case cases[] = {
      {"http://127.0.0.1:18787", std::nullopt, AccessVerdict::NotAllowed},
      {"varek://localhost", std::nullopt, AccessVerdict::Allowed},
      {"http://127.0.0.1:18787", 18788, AccessVerdict::NotAllowed},
      {"http://127.0.0.1:18788", 18788, AccessVerdict::Allowed},
      {"http://127.0.0.1", 80, AccessVerdict::Allowed},
      {"http://127.0.0.1:80", 80, AccessVerdict::Allowed},
      {"http://localhost:18788", 18788, AccessVerdict::NotAllowed},
      {"https://127.0.0.1:18788", 18788, AccessVerdict::NotAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " on " +
                 (c.server_port ? std::to_string(*c.server_port) : "no server"));
    EXPECT_EQ(check("app.version", "main", c.origin, c.server_port), c.verdict);
    // An unknown name says nothing more to a caller that may not call at all.
    EXPECT_EQ(
        check("no_such_command", "main", c.origin, c.server_port),
        c.verdict == AccessVerdict::Allowed ? AccessVerdict::NotFound : AccessVerdict::NotAllowed);
  }
}

TEST_F(Access, OtherWindowsAreRefused) {
  for (const char* window : {"other", "", "Main", "main2", "*"})
    EXPECT_EQ(check("list_folder", window, "varek://localhost"), AccessVerdict::NotAllowed)
        << window;
}

TEST_F(Access, FacilityCommandsAreNotAllowedFromAnyPage) {
  for (const char* command :
       {"process.exit", "process.restart", "updater.check", "updater.download", "updater.install",
        "updater.download_and_install"}) {
    EXPECT_EQ(check(command, "main", "varek://localhost"), AccessVerdict::NotAllowed) << command;
    EXPECT_EQ(check(command, "main", "http://127.0.0.1:18787"), AccessVerdict::NotAllowed)
        << command;
  }
}

TEST_F(Access, UnknownNameIsNotFoundOnlyForACallerThatMayCallAnything) {
  EXPECT_EQ(check("no_such_command", "main", "http://127.0.0.1:18787"), AccessVerdict::NotFound);
  EXPECT_EQ(check("no_such_command", "main", "varek://localhost"), AccessVerdict::NotFound);
  EXPECT_EQ(check("no_such_command", "main", "http://localhost:18787"), AccessVerdict::NotAllowed);
  EXPECT_EQ(check("no_such_command", "other", "varek://localhost"), AccessVerdict::NotAllowed);
  EXPECT_EQ(check("no_such_command", "main", "null"), AccessVerdict::NotAllowed);
}

struct PatternCase {
  const char* pattern;
  const char* url;
  bool matches;
};

TEST(UrlPattern, MatchesSchemeHostPortAndPath) {
  const PatternCase cases[] = {
      {"http://127.0.0.1:*/*", "http://127.0.0.1:18787/", true},
      {"http://127.0.0.1:*/*", "http://127.0.0.1:18787/a/b?c=d#e", true},
      {"http://127.0.0.1:*/*", "http://127.0.0.1/", true},
      {"http://127.0.0.1:*/*", "HTTP://127.0.0.1:1/", true},
      {"http://127.0.0.1:*/*", "http://127.0.0.1.evil.com:1/", false},
      {"http://127.0.0.1:*/*", "http://x127.0.0.1:1/", false},
      {"http://127.0.0.1:*/*", "http://user@evil.com:1/", false},
      {"http://127.0.0.1:*/*", "https://127.0.0.1:1/", false},
      {"http://example.com:*/*", "http://EXAMPLE.com:1/", true},
      {"http://127.0.0.1:18787/*", "http://127.0.0.1:18787/x", true},
      {"http://127.0.0.1:18787/*", "http://127.0.0.1:18788/x", false},
      {"http://127.0.0.1/*", "http://127.0.0.1:80/x", true},  // the default port is no port
      {"http://127.0.0.1:80/*", "http://127.0.0.1/x", true},
      {"http://127.0.0.1/*", "http://127.0.0.1:8080/x", false},
      {"http://127.0.0.1:*/api/*", "http://127.0.0.1:1/api/health", true},
      {"http://127.0.0.1:*/api/*", "http://127.0.0.1:1/apix", false},
      {"http://127.0.0.1:*/exact", "http://127.0.0.1:1/exact", true},
      {"http://127.0.0.1:*/exact", "http://127.0.0.1:1/exact/more", false},
      {"http://[::1]:*/*", "http://[::1]:1/", true},
      {"*://127.0.0.1:*/*", "https://127.0.0.1:1/", true},
      {"http://*:*/*", "http://anything.example:1/", true},
      {"http://127.0.0.1:*/*", "not a url", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(webview::url_pattern_matches(c.pattern, c.url), c.matches)
        << c.pattern << " vs " << c.url;
}

// Where GLib's parser alone would judge differently from the normal form the rules compare: a
// host is percent-decoded and its numeric IPv4 and IPv6 forms written out, the path is compared
// as written (dot segments removed, never decoded), user information is no part of the host.
// Forms the engine never reports (one or three slashes, a scheme that starts with a digit, a
// "%" that starts no pair in the host) are refused.
TEST(UrlPattern, HostsAndPathsInTheirNormalForm) {
  const PatternCase cases[] = {
      {"http://127.0.0.1:*/*", "http://%31%32%37.0.0.1:1/", true},
      {"http://127.0.0.1:*/*", "http://2130706433:1/", true},
      {"http://127.0.0.1:*/*", "http://0x7f.0.0.1:1/", true},
      {"http://127.0.0.1:*/*", "http://0177.0.0.1:1/", true},
      {"http://127.0.0.1:*/*", "http://127.1:1/", true},
      {"http://127.0.0.1:*/*", "http://127.0.0.1.:1/", false},
      {"http://127.0.0.1:*/*", "http://127.0.0.1%3a1/", false},
      {"http://127.0.0.1:*/*", "http://127.0.0.1%2f@evil:1/", false},
      {"http://127.0.0.1:*/*", "http://%zz/", false},
      {"http://[::1]:*/*", "http://[0:0:0:0:0:0:0:1]:1/", true},
      {"http://[::1]:*/*", "http://[::1%25lo]:1/", true},
      {"http://[::1]:*/*", "http://[::1:1/", false},
      {"http://127.0.0.1:*/*", "http://[::ffff:127.0.0.1]:1/", false},
      {"http://127.0.0.1:*/*", "http://u:p@127.0.0.1:1/", true},
      {"http://127.0.0.1:*/*", "http://a@b@127.0.0.1:1/", false},
      {"http://127.0.0.1:*/*", "http://evil.com\\@127.0.0.1:1/", true},  // user information
      {"http://127.0.0.1:18787/*", "http://127.0.0.1:018787/", true},
      {"http://127.0.0.1:18787/*", "http://127.0.0.1:+18787/", false},
      {"http://127.0.0.1:18787/*", "http://127.0.0.1:65536/", false},
      {"http://127.0.0.1/*", "http://127.0.0.1:/", true},
      {"https://127.0.0.1/*", "HTTPS://127.0.0.1:443/", true},
      {"http://127.0.0.1:*/api/*", "http://127.0.0.1:1/x/../api/health", true},
      {"http://127.0.0.1:*/api/*", "http://127.0.0.1:1/api/../x", false},
      {"http://127.0.0.1:*/api/*", "http://127.0.0.1:1/%61pi/x", false},
      {"http://127.0.0.1:*/api/*", "http://127.0.0.1:1/%2e%2e/api/x", false},
      {"http://127.0.0.1:*/\u00fc/*", "http://127.0.0.1:1/\u00fc/x", true},
      {"http://127.0.0.1:*/\u00fc/*", "http://127.0.0.1:1/%C3%BC/x", false},
      {"http://127.0.0.1:*/*", "http:/127.0.0.1:1/", false},
      {"http://127.0.0.1:*/*", "http:///127.0.0.1:1/", false},
      {"*://127.0.0.1:*/*", "1http://127.0.0.1:1/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(webview::url_pattern_matches(c.pattern, c.url), c.matches)
        << c.pattern << " vs " << c.url;
}

TEST(UrlPattern, RejectsPatternsOfAnotherForm) {
  for (const char* bad :
       {"", "127.0.0.1:*/*", "http://127.0.0.1:*", "http://:*/*", "http://127.0.0.1:/*",
        "http://127.*.0.1:*/*", "http://127.0.0.1:8*/*", "http://127.0.0.1:*/*/x",
        "http://u@127.0.0.1:*/*", "ht*p://127.0.0.1:*/*", "http://127.0.0.1:99999/*"}) {
    EXPECT_FALSE(webview::parse_url_pattern(bad)) << bad;
    EXPECT_FALSE(webview::url_pattern_matches(bad, "http://127.0.0.1:1/")) << bad;
  }
  auto p = webview::parse_url_pattern("http://127.0.0.1:*/*");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->scheme, "http");
  EXPECT_EQ(p->host, "127.0.0.1");
  EXPECT_EQ(p->port, "*");
  EXPECT_EQ(p->path, "/*");
}

}  // namespace

namespace {

TEST_F(Access, ChannelGateRefusesBeforeTheBodyIsRead) {
  struct Case {
    const char* method;
    const char* origin;
    const char* command;
    const char* window;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"POST", "http://127.0.0.1:18787", "list_folder", "main", std::nullopt},
      {"POST", "varek://localhost", "window.title", "main", std::nullopt},
      {"GET", "varek://localhost", "app.version", "main", "Command app.version not allowed by ACL"},
      {"post", "varek://localhost", "app.version", "main",
       "Command app.version not allowed by ACL"},
      {"", "varek://localhost", "app.version", "main", "Command app.version not allowed by ACL"},
      {"POST", "", "app.version", "main", "Command app.version not allowed by ACL"},
      {"POST", "null", "app.version", "main", "Command app.version not allowed by ACL"},
      {"POST", "varek://localhost", "nope", "main", "Command nope not found"},
      {"POST", "varek://localhost", "nope", "other", "Command nope not allowed by ACL"},
      {"POST", "varek://localhost", "process.exit", "main",
       "Command process.exit not allowed by ACL"},
      {"POST", "http://127.0.0.1:18788", "app.version", "main",
       "Command app.version not allowed by ACL"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(webview::refuse_call(*config_, c.method, c.origin, c.command, c.window, 18787),
              c.refusal)
        << c.method << " " << c.origin << " " << c.command << " " << c.window;
}

// A name is judged without being copied, and a refusal quotes at most 64 characters of it, cut
// between characters; a name that only begins like a command is not that command.
TEST_F(Access, NamesThatCannotBeCommandsAreRefusedAndQuotedShort) {
  const std::string huge(64 * 1024 * 1024, 'x');
  const std::string long_name = "app.version" + std::string(300, 'y');
  std::string chinese;
  for (int i = 0; i < 70; ++i) chinese += "\u540d";  // 名, three bytes each
  struct Case {
    const char* name;
    std::string_view command;
    const char* origin;
    std::string refusal;
  };
  const std::string x64(64, 'x');
  const Case cases[] = {
      {"huge, allowed caller", huge, "varek://localhost", "Command " + x64 + "\u2026 not found"},
      {"huge, refused caller", huge, "http://localhost:18787",
       "Command " + x64 + "\u2026 not allowed by ACL"},
      {"a command and more", long_name, "varek://localhost",
       "Command " + long_name.substr(0, 64) + "\u2026 not found"},
      {"257 bytes", std::string_view(huge).substr(0, 257), "varek://localhost",
       "Command " + x64 + "\u2026 not found"},
      {"cut between characters", chinese, "varek://localhost",
       "Command " + chinese.substr(0, 64 * 3) + "\u2026 not found"},
      {"a NUL after a command", std::string_view("app.version\0x", 13), "varek://localhost",
       std::string("Command app.version\0x not found", 31)},
      {"bytes that are not UTF-8", "app.version\xed\xa0\x80", "varek://localhost",
       "Command app.version\uFFFD\uFFFD\uFFFD not found"},
      {"the replacement of a lone surrogate", "app.version\uFFFD", "varek://localhost",
       "Command app.version\uFFFD not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(webview::refuse_call(*config_, "POST", c.origin, c.command, "main", 18787),
              std::optional<std::string>(c.refusal));
  }
  // 64 characters exactly are quoted whole.
  EXPECT_EQ(webview::quoted_command(x64), x64);
}

}  // namespace
